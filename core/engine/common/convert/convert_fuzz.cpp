// Converts arbitrary texts, plain and base64-wrapped, into proxy mappings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/log/log.h"

// Rejected links log a warning each; printing them would cost most of the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    core::log::SetLevel(core::log::LogLevel::kSilent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto plain = core::convert::ConvertsV2Ray(text);
    (void)plain;
    auto wrapped = core::convert::ConvertsV2Ray(core::base64::Encode(core::base64::Encoding::kStd, text));
    (void)wrapped;
    (void)core::convert::splitHysteria2Ports(text);
    return 0;
}
