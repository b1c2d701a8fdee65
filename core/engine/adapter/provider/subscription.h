#pragma once

// The traffic and expiry figures an HTTP provider's server reports in its "subscription-userinfo"
// header ("upload=1; download=2; total=3; expire=4").

#include <cstdint>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::adapter::provider {

struct SubscriptionInfo {
    int64_t Upload = 0;
    int64_t Download = 0;
    int64_t Total = 0;
    int64_t Expire = 0;
    friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Never fails: a field that does not parse is logged as a warning and stays 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

// A base-10 signed integer, else a real truncated toward zero; else "failed to parse value '%s'".
Result<int64_t> parseValue(std::string_view text);

}  // namespace core::adapter::provider
