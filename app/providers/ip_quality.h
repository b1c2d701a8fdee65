#pragma once

// The quality of an exit address, looked up once per address: a success is kept for the app's
// run, a failure for a cool-down before the services are asked again, and a lookup nobody waits
// for any more has its requests cancelled.

#include <chrono>
#include <memory>

#include "app/models/ip_quality.h"
#include "app/providers/catalogue.h"
#include "app/providers/kinds.h"

namespace app::common::net {
class HttpClient;
struct IpQualityLookupOptions;
}  // namespace app::common::net

namespace app::providers {

// The client and services the lookups use (the app's general request client) until the request
// object is wired in; without one a lookup fails.
void setIpQualityLookup(std::shared_ptr<common::net::HttpClient> client,
                        const common::net::IpQualityLookupOptions& options);

common::Deferred<models::IpQuality> ipQualityBuild(Ref& ref, const Argument& address);

// The cool-down in seconds (the container prints its values, which a duration has no text for).
extern template ZV_BIND_FUNCTION(std::int64_t);
extern template ZV_BIND_ASYNC_FAMILY(models::IpQuality);
inline const auto ipQualityFailureCooldownSingle = BindFunction<std::int64_t>(
    catalogue::ipQualityFailureCooldownProvider(), [](Ref&) -> std::int64_t { return 300; });
inline const auto ipQualityFamily =
    BindAsyncFamily<models::IpQuality>(catalogue::ipQualityProvider(), &ipQualityBuild);
inline Provider<AsyncValue<models::IpQuality>> ipQualityProvider(const std::string& address) {
    return ipQualityFamily.member(Argument::of(address));
}

}  // namespace app::providers
