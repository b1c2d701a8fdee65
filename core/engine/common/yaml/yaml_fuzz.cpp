// Parses arbitrary text and, when it parses, walks every form the value model offers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/common/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::yaml::ParseOptions options;
    options.maxBytes = 1 << 20;
    auto v = core::yaml::Parse(std::string_view(reinterpret_cast<const char*>(data), size), options);
    if (!v) return 0;
    std::string text = core::yaml::Emit(*v);
    (void)core::yaml::ToJson(*v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto again = core::yaml::Parse(text, options);
    (void)again;
    return 0;
}
