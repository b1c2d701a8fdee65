#include "app/manager/app_http.h"

#include <atomic>
#include <memory>

#include <QUrl>

#include "app/common/coro.h"
#include "app/common/dav.h"
#include "app/common/log.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/ip_quality.h"
#include "app/providers/state/system.h"

namespace app::manager {

namespace p = providers;
namespace net = common::net;

namespace {

std::unique_ptr<net::Request>& HeldRequest() {
    static auto* request = new std::unique_ptr<net::Request>();
    return *request;
}

// One address check. A newer check drops the one before, whose requests are cancelled then; the
// notifier's flag marks a dropped check, whose answer is not used.
common::Deferred<std::optional<models::IpInfo>> CheckIp(net::Request& request,
                                                        std::shared_ptr<std::atomic<bool>> dropped) {
    static auto* last = new std::optional<net::CancelToken>();
    if (*last) (*last)->cancel();
    net::CancelToken token;
    *last = token;
    auto result = common::Start(request.checkIp(token));
    common::Deferred<std::optional<models::IpInfo>> out;
    result.onDone([result, out, dropped]() mutable {
        if (result.error() || dropped->load()) {
            out.complete(std::nullopt);
            return;
        }
        out.complete(result.get().data);
    });
    return out;
}

QCoro::Task<providers::actions::Download> Download(std::shared_ptr<net::HttpClient> client, std::string url,
                                                  std::string userAgent) {
    namespace a = providers::actions;
    std::string address = std::move(url);
    for (int hop = 0;; ++hop) {
        net::HttpRequest request{.address = address,
                                 .headers = {{"User-Agent", userAgent}},
                                 .connectTimeout = std::chrono::seconds(30),
                                 .maxBody = static_cast<std::int64_t>(a::kMaxSubscriptionBytes)};
        std::optional<net::HttpResponse> got;
        try {
            got = co_await client->send(std::move(request));
        } catch (const net::HttpError& e) {
            if (e.kind() == net::HttpError::Kind::tooLarge)
                throw common::MessageException("The subscription is larger than 64 MiB");
            throw common::MessageException(e.what());
        }
        const int status = got->status;
        const auto location = got->header("location");
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location &&
            hop < 5) {
            const QUrl from(QString::fromStdString(address));
            const QUrl to = from.resolved(QUrl(QString::fromStdString(*location)));
            if (to.isValid() && (to.scheme() == "https" || (to.scheme() == "http" && from.scheme() == "http"))) {
                address = to.toString(QUrl::FullyEncoded).toStdString();
                continue;
            }
        }
        if (status < 200 || status > 299)
            throw common::MessageException("HTTP " + std::to_string(status) + " from " + net::redactAddress(address));
        a::Download d;
        d.bytes = std::move(got->body);
        d.userInfo = got->header("subscription-userinfo");
        d.contentDisposition = got->header("content-disposition");
        co_return d;
    }
}

}  // namespace

providers::actions::Downloader appDownloader() {
    // One client for every download, made on first use (after the factory is installed).
    auto client = std::make_shared<std::shared_ptr<net::HttpClient>>();
    return [client](const std::string& url, const std::string& userAgent) {
        if (!*client) *client = net::DorvaneHttpOverrides::createHttpClient();
        return common::Start(Download(*client, url, userAgent));
    };
}

net::RoutingSettings routingSettingsOf(p::Container& c) {
    const auto network = c.read(p::networkSettingProvider);
    return net::RoutingSettings{
        .started = c.read(p::isStartProvider),
        .suspended = c.read(p::suspendProvider),
        .mixedPort = static_cast<int>(c.read(p::patchVarnelConfigProvider).mixedPort),
        .authentication = network.authentication.enable,
        .user = network.authentication.username,
        .password = network.authentication.password,
        .checkCertificate = c.read(p::appSettingProvider).checkCertificate,
        .userAgent = c.read(p::patchVarnelConfigProvider).globalUa.value_or(""),
    };
}

void installAppHttp(p::Container& container, std::string version, net::IpCheckServices ipCheck,
                    net::IpQualityLookupOptions ipQuality) {
    p::Container* c = &container;
    net::DorvaneHttpOverrides::install([c] { return routingSettingsOf(*c); });
    HeldRequest() = std::make_unique<net::Request>(std::move(version), std::move(ipCheck));
    net::Request* request = HeldRequest().get();
    providers::actions::setDownloader(appDownloader());
    common::setDAVNetwork({.manager = [] { return net::DorvaneHttpOverrides::createNetworkAccessManager(); },
                           .watch = [](QNetworkReply* reply) { net::DorvaneHttpOverrides::watch(reply); }});
    p::setIpCheck([request](std::shared_ptr<std::atomic<bool>> dropped) { return CheckIp(*request, dropped); });
    // The general client, shared: the lookups keep it as long as they run.
    p::setIpQualityLookup(std::shared_ptr<net::HttpClient>(&request->dio(), [](net::HttpClient*) {}),
                          ipQuality);
}

net::Request* appRequest() { return HeldRequest().get(); }

}  // namespace app::manager
