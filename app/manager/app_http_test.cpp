// The app's own HTTP traffic wired to the state: the routing rule follows the settings and the
// proxy, and the dashboard's address check and quality lookup go through the one request object.

#include "app/manager/app_http.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/common/dav.h"
#include "app/common/fake_clock.h"
#include "app/common/net/fake_service.h"
#include "app/common/qt_test_support.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/ip_quality.h"

namespace app::manager {
namespace {

namespace p = providers;
namespace net = common::net;
using namespace std::chrono_literals;

struct AppHttpTest : ::testing::Test {
    AppHttpTest() { common::TestApp(); }
    ~AppHttpTest() override {
        p::setIpCheck({});
        p::setIpQualityLookup(nullptr, {});
        common::setDAVNetwork({});
        net::DorvaneHttpOverrides::uninstall();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    static models::Config Settings() {
        models::Config config;
        config.patchVarnelConfig = config.patchVarnelConfig.copyWith({.mixedPort = 7999, .globalUa = "mine/1"});
        config.networkProps.authentication = {.enable = true, .username = "u", .password = "p"};
        config.appSettingProps.checkCertificate = false;
        return config;
    }
    common::FakeClock clock;
    p::Container container{[] {
                               auto o = p::buildAppStateOverrides(models::AppState{});
                               for (auto& x : p::buildConfigOverrides(Settings())) o.push_back(std::move(x));
                               return o;
                           }(),
                           &clock};
};

TEST_F(AppHttpTest, TheRuleFollowsTheProxyAndTheSettings) {
    installAppHttp(container, "3.4.5");
    const net::RoutingReader* reader = net::DorvaneHttpOverrides::reader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(net::findProxyForReader(reader, "https://localhost/sub"), "DIRECT");
    container.notifier<p::RunTime>(p::runTimeProvider)->setState(1);
    EXPECT_EQ(net::findProxyForReader(reader, "https://localhost/sub"), "PROXY u:p@localhost:7999");
    EXPECT_EQ(net::findProxyForReader(reader, "https://127.0.0.1/sub"), "DIRECT");
    const net::RoutingSettings s = (*reader)();
    EXPECT_FALSE(s.checkCertificate);
    EXPECT_EQ(s.userAgent, "mine/1");
    EXPECT_TRUE(net::allowBadCertificateForReader(reader, "CA", "localhost", 443));
    ASSERT_NE(appRequest(), nullptr);
}

TEST_F(AppHttpTest, TheAddressCheckAndItsQualityGoThroughTheRequestObject) {
    std::vector<std::unique_ptr<net::FakeService>> fakes;
    net::IpCheckServices services{{}};
    for (int i = 0; i < 7; ++i) {
        fakes.push_back(std::make_unique<net::FakeService>([i](const net::FakeRequest&) {
            return i == 2 ? net::FakeAnswer{.body = R"({"ip": "127.0.0.1", "country_code": "NL"})"}
                          : net::FakeAnswer{.status = 500};
        }));
        services.addresses.push_back("http://127.0.0.1:" + std::to_string(fakes.back()->port()) + "/json");
    }
    net::FakeService quality([](const net::FakeRequest&) {
        return net::FakeAnswer{.body = R"({"ip": "127.0.0.1", "type": "hosting"})"};
    });
    net::IpQualityLookupOptions options{.services = {{}}, .clock = &clock};
    for (int i = 0; i < 6; ++i) options.services.origins.push_back("http://127.0.0.1:" + std::to_string(quality.port()));
    installAppHttp(container, "3.4.5", services, options);

    container.notifier<p::Init>(p::initProvider)->setState(true);
    container.notifier<p::NetworkDetection>(p::networkDetectionProvider)->startCheck();
    clock.advance(300ms);
    ASSERT_TRUE(common::SpinUntil([&] {
        container.flush();
        return container.read(p::networkDetectionProvider).ipInfo.has_value();
    }));
    EXPECT_EQ(container.read(p::networkDetectionProvider).ipInfo->countryCode, "NL");
    EXPECT_EQ(fakes[2]->requests().back().headers.at("user-agent"), net::kBrowserUserAgent);

    auto watch = container.listen<p::AsyncValue<models::IpQuality>>(p::ipQualityProvider("127.0.0.1"),
                                                                    [](auto&, auto&) {});
    ASSERT_TRUE(common::SpinUntil([&] { return !container.read(p::ipQualityProvider("127.0.0.1")).isLoading(); }));
    const auto found = container.read(p::ipQualityProvider("127.0.0.1"));
    ASSERT_TRUE(found.hasValue());
    EXPECT_EQ(found.value->type, enums::IpType::hosting);
}

TEST_F(AppHttpTest, SubscriptionsFollowRedirectsOnTheFactorysClient) {
    installAppHttp(container, "3.4.5");
    net::FakeService web([](const net::FakeRequest& r) {
        if (r.target == "/moved") return net::FakeAnswer{.status = 302, .headers = {{"Location", "/sub?token=s3cret"}}};
        if (r.target == "/loop") return net::FakeAnswer{.status = 302, .headers = {{"Location", "/loop"}}};
        if (r.target.starts_with("/sub"))
            return net::FakeAnswer{.body = "proxies: []\n",
                                   .headers = {{"subscription-userinfo", "upload=1; download=2"},
                                               {"content-disposition", "attachment; filename=a.yaml"}}};
        return net::FakeAnswer{.status = 404};
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
    auto download = appDownloader();
    const auto wait = [](common::Deferred<providers::actions::Download> d) {
        EXPECT_TRUE(common::SpinUntil([&] { return d.done(); }));
        return d;
    };
    const auto got = wait(download(base + "/moved", "ua/1"));
    ASSERT_FALSE(got.error());
    EXPECT_EQ(got.get().bytes, "proxies: []\n");
    EXPECT_EQ(got.get().userInfo, "upload=1; download=2");
    EXPECT_EQ(got.get().contentDisposition, "attachment; filename=a.yaml");
    EXPECT_EQ(web.requests().back().headers.at("user-agent"), "ua/1");
    // Endless redirects end after five; a missing file fails without the address's path or query.
    for (const char* path : {"/loop", "/missing?token=s3cret"}) {
        const auto failed = wait(download(base + path, "ua/1"));
        ASSERT_TRUE(failed.error()) << path;
        try {
            std::rethrow_exception(failed.error());
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("HTTP"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(web.requests().size(), 2u + 6u + 1u);
}

// The backup's WebDAV client takes the same rule: while the proxy runs, its requests reach the
// mixed port (a fake proxy here).
TEST_F(AppHttpTest, WebDavRequestsTakeTheProxyRule) {
    installAppHttp(container, "3.4.5");
    net::FakeService proxy([](const net::FakeRequest&) { return net::FakeAnswer{.contentType = "text/plain"}; });
    const int port = proxy.port();
    net::DorvaneHttpOverrides::install([port] {
        return net::RoutingSettings{.started = true, .mixedPort = port, .authentication = true, .user = "u", .password = "p"};
    });
    common::DAVTransport dav("me", "secret", "http://localhost:9/dav");
    auto done = dav.options();
    ASSERT_TRUE(common::SpinUntil([&] { return done.isFinished(); }));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "OPTIONS");
    EXPECT_TRUE(proxy.requests()[0].target.starts_with("http://localhost:9/dav")) << proxy.requests()[0].target;
}

}  // namespace
}  // namespace app::manager
