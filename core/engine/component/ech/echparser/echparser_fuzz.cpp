// libFuzzer target: ECHConfigList bytes as a DNS answer or a configuration would carry them.
#include <cstddef>
#include <cstdint>

#include "core/engine/component/ech/echparser/echparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto list = core::echparser::ParseECHConfigList({data, size});
    if (list) {
        for (const auto& c : *list) {
            if (c.raw.size() != size_t{c.Length} + 4) __builtin_trap();
        }
    }
    (void)core::echparser::ParseECHConfig({data, size});
    return 0;
}
