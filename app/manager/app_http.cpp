#include "app/manager/app_http.h"

#include <atomic>
#include <memory>

#include "app/common/coro.h"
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

}  // namespace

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
    p::setIpCheck([request](std::shared_ptr<std::atomic<bool>> dropped) { return CheckIp(*request, dropped); });
    // The general client, shared: the lookups keep it as long as they run.
    p::setIpQualityLookup(std::shared_ptr<net::HttpClient>(&request->dio(), [](net::HttpClient*) {}),
                          ipQuality);
}

net::Request* appRequest() { return HeldRequest().get(); }

}  // namespace app::manager
