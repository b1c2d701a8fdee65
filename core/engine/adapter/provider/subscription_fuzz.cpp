// The "subscription-userinfo" header as a provider's server sends it, and its number reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/adapter/provider/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    auto info = core::adapter::provider::NewSubscriptionInfo(header);
    (void)(info.Upload + info.Download);
    (void)core::adapter::provider::parseValue(header);
    return 0;
}
