// Arbitrary JSON as the core's map of a profile: parsed or refused, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/common/json.h"
#include "app/providers/state/system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto map = app::common::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)app::providers::buildVarnelConfig(map);
    } catch (const std::exception&) {
    }
    return 0;
}
