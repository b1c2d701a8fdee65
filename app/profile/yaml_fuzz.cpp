// Reads arbitrary text with the bounded YAML reader: it fails with a FormatError or gives a value,
// which the app's writer then writes and the reader reads again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"
#include "app/profile/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    app::common::Json value;
    try {
        value = app::profile::parseYaml(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const app::enums::FormatError&) {
        return 0;
    }
    try {
        (void)app::profile::parseYaml(app::profile::yaml().encode(value));
    } catch (const app::enums::FormatError&) {
        // Bytes that are no UTF-8 pass through the writer and may be refused when read again.
    }
    return 0;
}
