#include "core/engine/common/atomic/atomic.h"

#include <nlohmann/json.hpp>

namespace core::atomic {

namespace {

std::string_view TrimJSONSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Parses one JSON value; on failure err holds the decoder's message.
nlohmann::json Parse(std::string_view json, Error& err) {
    std::string_view trimmed = TrimJSONSpace(json);
    if (trimmed.empty()) {
        err = errors::New("unexpected end of JSON input");
        return {};
    }
    nlohmann::json j = nlohmann::json::parse(trimmed, nullptr, false);
    if (j.is_discarded()) err = errors::New("invalid JSON: " + std::string(trimmed));
    return j;
}

// The decoder's message for a value of the wrong JSON kind.
Error CannotUnmarshal(const nlohmann::json& j, std::string_view raw, const char* typeName) {
    std::string kind;
    if (j.is_string()) {
        kind = "string";
    } else if (j.is_number()) {
        kind = "number " + std::string(TrimJSONSpace(raw));
    } else if (j.is_boolean()) {
        kind = "bool";
    } else if (j.is_array()) {
        kind = "array";
    } else {
        kind = "object";
    }
    return errors::New("json: cannot unmarshal " + kind + " into Go value of type " + typeName);
}

}  // namespace

Error Bool::UnmarshalJSON(std::string_view json) {
    Error err;
    nlohmann::json j = Parse(json, err);
    if (err) return err;
    if (j.is_null()) {
        Store(false);
    } else if (j.is_boolean()) {
        Store(j.get<bool>());
    } else {
        return CannotUnmarshal(j, json, "bool");
    }
    return {};
}

Error Int64::UnmarshalJSON(std::string_view json) {
    Error err;
    nlohmann::json j = Parse(json, err);
    if (err) return err;
    if (j.is_null()) {
        Store(0);
    } else if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) {
        Store(j.get<int64_t>());
    } else {
        return CannotUnmarshal(j, json, "int64");
    }
    return {};
}

}  // namespace core::atomic
