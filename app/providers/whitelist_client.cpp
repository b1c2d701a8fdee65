#include "app/providers/whitelist_client.h"

#include "app/common/coro.h"
#include "app/common/net/firewall_client.h"

namespace app::providers {

namespace {

struct ProxyState {
    std::function<bool()> isStart = [] { return false; };
    std::function<bool()> suspend = [] { return false; };
};

ProxyState& State() {
    static ProxyState state;
    return state;
}

QCoro::Task<std::string> Route() {
    const auto e = co_await whitelistRoute();
    co_return e;
}

}  // namespace

void setWhitelistProxyState(std::function<bool()> isStart, std::function<bool()> suspend) {
    State() = ProxyState{std::move(isStart), std::move(suspend)};
}

Deferred<std::string> whitelistRoute() {
    Deferred<std::string> out;
    if (!State().isStart() || State().suspend()) {
        out.complete("DIRECT");
        return out;
    }
    auto endpoint = common::net::zelkDirectListener().endpoint();
    endpoint.onDone([endpoint, out]() mutable {
        if (endpoint.error()) {
            out.fail(endpoint.error());
        } else {
            out.complete(common::net::zelkRouteOf(endpoint.get()));
        }
    });
    return out;
}

std::shared_ptr<WhitelistClient> makeZelkFirewallClient(const common::net::ZelkServiceOrigins& origins) {
    auto transport = std::make_shared<common::net::ZelkDirectTransport>([] { return Route(); }, origins);
    auto client = std::make_shared<common::net::ZelkFirewallClient>(transport, origins);
    auto out = std::make_shared<WhitelistClient>();
    // A malformed Mosk token fails the operation; the scheduler turns that into an error result.
    out->whitelist = [client](const ZelkToken& t) { return common::Start(client->whitelist(t)); };
    out->query = [client](const ZelkToken& t) { return common::Start(client->query(t)); };
    out->poll = [client](const ZelkToken& t) { return common::Start(client->poll(t)); };
    out->resetConnections = [client] { client->resetConnections(); };
    return out;
}

}  // namespace app::providers
