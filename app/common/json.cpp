#include "app/common/json.h"

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"

namespace app::common {

Json ParseJson(std::string_view text, int maxDepth) {
    // The callback sees every value as it is opened, with its depth; refusing deep ones here keeps
    // the parser from ever building them.
    auto guard = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            throw enums::FormatError("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), guard);
    } catch (const Json::exception& e) {
        throw enums::FormatError(std::string("invalid JSON: ") + e.what());
    }
}

std::string_view JsonKind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::string:
            return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            break;
    }
    return "discarded";
}

}  // namespace app::common
