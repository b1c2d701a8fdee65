// The providers: the compatible provider of a group's own proxies (its JSON form, its health check,
// the closing of the handle), list replacement, HTTP providers served by nginx (subscription
// figures, versions of changed and unchanged content, the body size cap), and the connections a
// load ends.

#include "core/engine/adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine/adapter/provider/override_testing.h"
#include "core/engine/adapter/provider/parser.h"
#include "core/engine/adapter/provider/proxies_testing.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "tests/support/eventually.h"
#include "tests/support/home.h"
#include "tests/support/nginx_headers.h"

namespace core::adapter::provider {
namespace {

using namespace std::chrono_literals;
using tests::support::NginxWithDirectives;
using tests::support::TempDir;
using tests::support::WriteFile;

TEST(CompatibleProvider, WrapsTheGivenListAndRefusesAnEmptyOne) {
    auto counter = std::make_shared<TestCounter>();
    auto empty = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, false, {}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.Err().Message(), "provider need one proxy at least");

    auto proxies = FakeProxies(2, counter, 0ms);
    auto hc = NewHealthCheck(proxies, "http://main.test/", 0, 0, true,
                             *utils::NewUnsignedRanges<uint16_t>("200/204"));
    auto p = NewCompatibleProvider("g", proxies, hc);
    ASSERT_TRUE(p) << p.Err().Message();
    EXPECT_EQ((*p)->Name(), "g");
    EXPECT_EQ((*p)->Count(), 2u);
    EXPECT_EQ((*p)->Version(), 0u);
    EXPECT_EQ((*p)->Type(), ProviderType::Proxy);
    EXPECT_EQ((*p)->VehicleType(), VehicleType::Compatible);
    EXPECT_EQ((*p)->HealthCheckURL(), "http://main.test/");
    EXPECT_FALSE(runtime::RunSync((*p)->Update()));
    EXPECT_FALSE(runtime::RunSync((*p)->Initial()));

    auto json = (*p)->MarshalJSON();
    ASSERT_TRUE(json) << json.Err().Message();
    EXPECT_EQ(
        *json,
        R"({"name":"g","type":"Proxy","vehicleType":"Compatible","proxies":[{"name":"p0","type":"Direct"},)"
        R"({"name":"p1","type":"Direct"}],"testUrl":"http://main.test/","expectedStatus":"200/204",)"
        R"("updatedAt":"0001-01-01T00:00:00Z"})");

    runtime::RunSync((*p)->HealthCheck());
    EXPECT_EQ(counter->Count("http://main.test/"), 2);
}

TEST(CompatibleProvider, ClosingOrReleasingTheHandleClosesTheHealthCheckOnce) {
    auto counter = std::make_shared<TestCounter>();
    auto proxies = FakeProxies(1, counter, 0ms);
    for (bool explicitClose : {true, false}) {
        auto hc = NewHealthCheck(proxies, "http://main.test/", 0, 0, false, {});
        {
            auto p = NewCompatibleProvider("g", proxies, hc);
            ASSERT_TRUE(p);
            if (explicitClose) {
                EXPECT_FALSE((*p)->Close());
                EXPECT_FALSE((*p)->Close());
            }
        }
        const int before = counter->Total();
        runtime::RunSync(hc->check());  // a closed check tests nothing
        EXPECT_EQ(counter->Total(), before);
    }
}

TEST(CompatibleProvider, RegisteredURLsReachItsHealthCheck) {
    auto counter = std::make_shared<TestCounter>();
    auto proxies = FakeProxies(2, counter, 0ms);
    auto p = NewCompatibleProvider("g", proxies, NewHealthCheck(proxies, "", 0, 0, false, {}));
    ASSERT_TRUE(p);
    (*p)->RegisterHealthCheckTask("http://group.test/", {}, "p1", 30);
    EXPECT_EQ((*p)->GetHealthCheck()->interval(), 30s);
    runtime::RunSync((*p)->HealthCheck());
    EXPECT_EQ(counter->Count("http://group.test/"), 1);
}

TEST(ProviderState, ANewListCountsTheVersionUpAndIsCheckedAtOnceWhenChecksArePeriodic) {
    auto counter = std::make_shared<TestCounter>();
    for (auto interval : {HealthCheck::Duration::zero(), HealthCheck::Duration(std::chrono::hours(1))}) {
        providerState state;
        state.healthCheck = std::make_shared<HealthCheck>(HealthCheck::ProxyList{}, "http://main.test/", 1s,
                                                          interval, false, utils::IntRanges<uint16_t>{});
        const int before = counter->Total();
        state.setProxies(FakeProxies(3, counter, 0ms));
        state.setProxies(FakeProxies(2, counter, 0ms));
        EXPECT_EQ(state.version, 2u);
        EXPECT_EQ(state.healthCheck->proxies().size(), 2u);
        if (interval == HealthCheck::Duration::zero()) {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(counter->Total(), before);
        } else {
            // Two checks started at once share one run, over whichever list it read.
            EXPECT_TRUE(tests::Eventually([&] { return counter->Total() > before; }));
        }
    }
}

const char kUserInfo[] = "upload=1; download=2; total=300; expire=1700000000";

// nginx serving a root whose /sub.yaml answers with a subscription-userinfo header.
struct Served {
    TempDir root;
    std::unique_ptr<NginxWithDirectives> nginx;
    Served() {
        auto n = NginxWithDirectives::Start(
            root.Path(), std::string("location = /sub.yaml { add_header subscription-userinfo \"") +
                             kUserInfo + "\" always; }");
        if (n) nginx = std::move(*n);
    }
    void Put(const std::string& file, int proxies) {
        std::string text = "proxies:\n";
        for (int i = 0; i < proxies; ++i) text += "- {name: n" + std::to_string(i) + ", type: direct}\n";
        WriteFile(root.Path() / file, text);
    }
};

using testing_support::MappingOf;

yaml::Mapping HttpMapping(const std::string& url) {
    yaml::Mapping m;
    m.Set("type", "http");
    m.Set("url", url);
    return m;
}

TEST(ProxySetProvider, AnHTTPProviderReportsTheServersSubscriptionFigures) {
    tests::support::TestHome();
    Served server;
    if (!server.nginx) GTEST_SKIP() << "nginx is not installed";
    server.Put("sub.yaml", 2);
    server.Put("plain.yaml", 2);

    auto parsed = ParseProxyProvider("sub", HttpMapping(server.nginx->Url("/sub.yaml")), nullptr);
    ASSERT_TRUE(parsed) << parsed.Err().Message();
    auto p = std::dynamic_pointer_cast<ProxySetProvider>(*parsed);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetSubscriptionInfo(), nullptr);
    Error err = runtime::RunSync(p->Initial());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(p->Count(), 2u);
    EXPECT_EQ(p->Version(), 1u);
    ASSERT_NE(p->GetSubscriptionInfo(), nullptr);
    EXPECT_EQ(*p->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 300, 1700000000}));
    auto json = nlohmann::ordered_json::parse(*p->MarshalJSON());
    EXPECT_EQ(json["vehicleType"], "HTTP");
    EXPECT_EQ(json["subscriptionInfo"].dump(),
              R"({"Upload":1,"Download":2,"Total":300,"Expire":1700000000})");
    EXPECT_NE(json["updatedAt"], "0001-01-01T00:00:00Z");
    EXPECT_TRUE(tests::Eventually([] { return cachefile::Cache().GetSubscriptionInfo("sub") == kUserInfo; }));
    EXPECT_FALSE(p->Close());

    // A provider of that name whose server sends no header starts from the stored figures and
    // leaves them stored.
    auto again = ParseProxyProvider("sub", HttpMapping(server.nginx->Url("/plain.yaml")), nullptr);
    ASSERT_TRUE(again);
    auto q = std::dynamic_pointer_cast<ProxySetProvider>(*again);
    ASSERT_FALSE(runtime::RunSync(q->Initial()));
    ASSERT_NE(q->GetSubscriptionInfo(), nullptr);
    EXPECT_EQ(*q->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 300, 1700000000}));
    EXPECT_EQ(cachefile::Cache().GetSubscriptionInfo("sub"), kUserInfo);
}

TEST(ProxySetProvider, ABodyLargerThanAPayloadCanBeIsNotReadWhole) {
    tests::support::TestHome();
    Served server;
    if (!server.nginx) GTEST_SKIP() << "nginx is not installed";
    WriteFile(server.root.Path() / "huge.yaml", "proxies:\n# ");
    std::filesystem::resize_file(server.root.Path() / "huge.yaml", 100 << 20);  // sparse: quick to make
    auto parsed = ParseProxyProvider("huge",
                                     MappingOf("type: http\nurl: " + server.nginx->Url("/huge.yaml") +
                                               "\n"
                                               "payload: [{name: fallback, type: direct}]\n"),
                                     nullptr);
    ASSERT_TRUE(parsed) << parsed.Err().Message();
    Error err = runtime::RunSync((*parsed)->Initial());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "response body of 104857600 bytes exceeds the size limit of 67108864 bytes");
    EXPECT_EQ((*parsed)->Count(), 1u);  // the fallback stays
    EXPECT_EQ((*parsed)->Proxies()[0]->Name(), "fallback");
}

TEST(ProxySetProvider, OnlyChangedContentIsParsedAndCountsTheVersionUp) {
    const auto& home = tests::support::TestHome();
    Served server;
    if (!server.nginx) GTEST_SKIP() << "nginx is not installed";
    server.Put("list.yaml", 2);
    auto parses = std::make_shared<std::atomic<int>>(0);
    auto inner = NewProxiesParser("v", nullptr, "", "", "", "", {}, "");
    ASSERT_TRUE(inner);
    ProxiesParser counting = [inner = *inner, parses](std::string_view buf) {
        ++*parses;
        return inner(buf);
    };
    auto vehicle = std::make_shared<resource::HTTPVehicle>(
        server.nginx->Url("/list.yaml"), (home / "v.yaml").string(), "", http::Header{}, 20s, 0);
    auto hc = NewHealthCheck({}, "", 0, 0, false, {});
    auto made = NewProxySetProvider("v", 0s, {}, counting, vehicle, hc);
    ASSERT_TRUE(made) << made.Err().Message();
    auto p = *made;
    EXPECT_EQ(p->Version(), 0u);
    EXPECT_EQ(p->Count(), 0u);

    ASSERT_FALSE(runtime::RunSync(p->Initial()));
    EXPECT_EQ(p->Version(), 1u);
    EXPECT_EQ(hc->proxies().size(), 2u);
    EXPECT_FALSE(runtime::RunSync(p->Update()));  // the same content
    EXPECT_EQ(*parses, 1);
    EXPECT_EQ(p->Version(), 1u);

    server.Put("list.yaml", 3);
    EXPECT_FALSE(runtime::RunSync(p->Update()));
    EXPECT_EQ(*parses, 2);
    EXPECT_EQ(p->Version(), 2u);
    EXPECT_EQ(p->Count(), 3u);
    EXPECT_EQ(hc->proxies().size(), 3u);

    WriteFile(server.root.Path() / "list.yaml", "proxies: []\n");  // refused: the list stays
    Error err = runtime::RunSync(p->Update());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "file doesn't have any proxy");
    EXPECT_EQ(p->Version(), 2u);
    EXPECT_EQ(p->Count(), 3u);
}

// Loading a provider ends the connections that were made through the proxies of a provider of the
// same name (the one an earlier configuration had), and only those.
TEST(ProxySetProvider, LoadingClosesTheConnectionsMadeThroughItsOldProxies) {
    const auto& home = tests::support::TestHome();
    WriteFile(home / "remote.yaml", "proxies:\n  - {name: d, type: dns}\n");
    WriteFile(home / "other.yaml", "proxies:\n  - {name: e, type: dns}\n");
    auto load = [](const std::string& name) {
        auto p = ParseProxyProvider(name, MappingOf("type: file\npath: " + name + ".yaml\n"), nullptr);
        EXPECT_TRUE(p) << p.Err().Message();
        EXPECT_FALSE(runtime::RunSync((*p)->Initial()));
        return *p;
    };
    auto dialTracked = [](const std::shared_ptr<baseProvider>& p) {
        auto m = std::make_shared<constant::Metadata>();
        auto c = runtime::RunSync(p->Proxies().at(0)->DialContext(runtime::Context::Background(), m));
        EXPECT_TRUE(c) << c.Err().Message();
        return statistic::NewTCPTracker(*c, statistic::DefaultManager(), m, nullptr, 0, 0, true);
    };
    auto old = load("remote");
    auto other = load("other");
    auto through = dialTracked(old);
    auto beside = dialTracked(other);
    ASSERT_EQ(through->ProviderChains(), constant::Chain{"remote"});
    const std::string throughID = statistic::AsTracker(through)->ID();
    const std::string besideID = statistic::AsTracker(beside)->ID();

    auto fresh = load("remote");
    EXPECT_EQ(statistic::DefaultManager().Get(throughID), nullptr);
    EXPECT_NE(statistic::DefaultManager().Get(besideID), nullptr);
    beside->Close();
}

}  // namespace
}  // namespace core::adapter::provider
