/*
 * Runs a lookup for one address and decides, once it settles, how long the provider's state stays
 * alive. setIpQualityLookup fills a process-wide slot that ipQualityBuild reads, so it has to be
 * called before the first lookup. The outcome goes through a second Deferred, so the keep-alive
 * link is taken before the provider hears the result.
 */
#include "app/providers/ip_quality.h"

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/common/net/ip_quality.h"

namespace app::providers {

namespace {

struct Lookup {
    std::shared_ptr<common::net::HttpClient> client;
    common::net::IpQualityLookupOptions options;
};

Lookup& Current() {
    static Lookup lookup;
    return lookup;
}

}  // namespace

void setIpQualityLookup(std::shared_ptr<common::net::HttpClient> client,
                        const common::net::IpQualityLookupOptions& options) {
    Current() = Lookup{std::move(client), options};
}

common::Deferred<models::IpQuality> ipQualityBuild(Ref& ref, const Argument& address) {
    const std::string ip = address.as<std::string>();
    // The callback below captures this copy too, so replacing the client in the slot doesn't
    // destroy it under a running lookup.
    auto client = Current().client;
    if (!client) return common::Deferred<models::IpQuality>::failed(std::make_exception_ptr(
        std::runtime_error("no client for ip quality lookups")));
    common::net::CancelToken token;
    ref.onDispose([token] { token.cancel(); });
    const common::Duration cooldown = std::chrono::seconds(ref.read(ipQualityFailureCooldownSingle));
    auto mounted = ref.mountedFlag();
    Ref* self = &ref;
    auto result = common::Start(common::net::lookupIpQuality(*client, ip, token, Current().options));
    common::Deferred<models::IpQuality> out;
    result.onDone([result, out, mounted, self, ip, cooldown, client]() mutable {
        // Once unmounted, self may dangle: the outcome is only passed on, with no link and no
        // warning.
        if (!*mounted) {
            result.forwardTo(out);
            return;
        }
        if (!result.error()) {
            // Kept for the run: the link lives with the state it holds.
            auto link = std::make_shared<KeepAliveLink>(self->keepAlive());
            // The empty callback exists to own the link until disposal.
            self->onDispose([link] {});
        } else {
            // Rethrowing is how the exception's type is found; a failure of another type gets no
            // cool-down.
            try {
                std::rethrow_exception(result.error());
            } catch (const common::net::IpQualityLookupException& e) {
                common::commonPrint.log("ip quality lookup failed for " + ip + ": " + e.describe(),
                                        enums::LogLevel::warning);
                auto link = std::make_shared<KeepAliveLink>(self->keepAlive());
                common::Clock& clock = self->clock();
                const auto timer = clock.schedule(cooldown, [link] { link->close(); });
                // Disposal before the cool-down ends, 300 s by default, must take the timer off
                // the clock.
                self->onDispose([&clock, timer] { clock.cancel(timer); });
            } catch (...) {
            }
        }
        result.forwardTo(out);
    });
    return out;
}

// The bindings of the header's providers, declared there.
template ZV_BIND_FUNCTION(std::int64_t);
template ZV_BIND_ASYNC_FAMILY(models::IpQuality);

}  // namespace app::providers
