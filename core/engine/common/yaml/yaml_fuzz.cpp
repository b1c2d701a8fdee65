// Parses arbitrary text and, when it parses, walks every form the value model offers. Whatever
// the scanner of the common shape takes must read in libyaml as the same tree, marks included.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/common/yaml/node.h"
#include "core/engine/common/yaml/yaml.h"

namespace {

bool SameMarks(const core::yaml::Value& a, const core::yaml::Value& b) {
    if (a.GetMark().line != b.GetMark().line || a.GetMark().column != b.GetMark().column ||
        a.Quoted() != b.Quoted() || a.Text() != b.Text() || a.Size() != b.Size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.AsSequence().size(); ++i) {
        if (!SameMarks(a.AsSequence()[i], b.AsSequence()[i])) return false;
    }
    for (std::size_t i = 0; i < a.AsMapping().size(); ++i) {
        if (!SameMarks(a.AsMapping()[i].key, b.AsMapping()[i].key) ||
            !SameMarks(a.AsMapping()[i].value, b.AsMapping()[i].value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::yaml::ParseOptions options;
    options.maxBytes = 1 << 20;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto scanned = core::yaml::detail::ParseCommonShape(input, options)) {
        auto read = core::yaml::detail::ParseWithLibyaml(input, options);
        if (!read || !(*scanned == *read) || !SameMarks(*scanned, *read)) __builtin_trap();
    }
    auto v = core::yaml::Parse(input, options);
    if (!v) return 0;
    std::string text = core::yaml::Emit(*v);
    (void)core::yaml::ToJson(*v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto again = core::yaml::Parse(text, options);
    (void)again;
    return 0;
}
