// Decodes outside document text; every failure must be a returned error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/config/raw_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto raw = core::config::UnmarshalRawConfig(text);
    if (raw) (void)core::config::MarshalRawConfigJSON(*raw);
    return 0;
}
