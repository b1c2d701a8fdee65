/*
 * Decodes JSON text and YAML values into the Bool and Int64 cells and turns the cells back into
 * YAML values. JSON text goes through Parse first, while YAML arrives already parsed; both then
 * branch on the value's kind. A cell is written by a single Store once the value is accepted, so
 * concurrent readers see the old or the new value. Null resets the cell instead of failing.
 */
#include "core/engine/common/atomic/atomic.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::atomic {

namespace {

std::string_view TrimJSONSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    size_t b = s.find_first_not_of(kSpace);
    // substr would throw on npos, so blank text returns early. For " 12" followed by a newline, b
    // is 1 and the last kept index 2, giving length 2.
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
    // The false turns exceptions off: bad text yields a discarded value, which is turned into err.
    // Callers must test err before using the result.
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
        // The number is quoted from the input, so 1.50 is reported as written and not as the
        // parser would print it.
        kind = "number " + std::string(TrimJSONSpace(raw));
    } else if (j.is_boolean()) {
        kind = "bool";
    } else if (j.is_array()) {
        kind = "array";
    } else {
        // Null would land here too, but both callers handle it earlier.
        kind = "object";
    }
    return errors::New("json: cannot unmarshal " + kind + " into Go value of type " + typeName);
}

std::string_view ShortTag(yaml::Kind kind) {
    switch (kind) {
        case yaml::Kind::kNull:
            return "!!null";
        case yaml::Kind::kBool:
            return "!!bool";
        case yaml::Kind::kInt:
        case yaml::Kind::kUint:
            return "!!int";
        case yaml::Kind::kFloat:
            return "!!float";
        case yaml::Kind::kString:
            return "!!str";
        case yaml::Kind::kSequence:
            return "!!seq";
        case yaml::Kind::kMapping:
            return "!!map";
    }
    return "";
}

// The YAML decoder's message for a value of the wrong kind; long scalars are shortened.
Error CannotUnmarshalYAML(const yaml::Value& v, const char* typeName) {
    std::string what(ShortTag(v.GetKind()));
    if (v.IsScalar()) {
        const std::string& text = v.Text();
        // Up to 10 bytes are shown whole; the 11 bytes abcdefghijk become abcdefg... with the
        // first 7 kept.
        what += text.size() > 10 ? " `" + text.substr(0, 7) + "...`" : " `" + text + "`";
    }
    return gofmt::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s", v.GetMark().line,
                         what, typeName);
}

// The YAML 1.1 boolean words that a boolean target still accepts.
std::optional<bool> YAML11Bool(std::string_view s) {
    // Spellings must match exactly: yEs gives nullopt, which the caller turns into an error.
    for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
        if (s == w) return true;
    }
    for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
        if (s == w) return false;
    }
    return std::nullopt;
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

// The parser marks non-negative integers as unsigned, so they are compared with INT64_MAX before
// the conversion: 9223372036854775807 is stored, 9223372036854775808 is refused instead of
// wrapping. 1.0 and 1e3 parse as floating point and are refused too.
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

yaml::Value Bool::MarshalYAML() const { return yaml::Value(Load()); }

Error Bool::UnmarshalYAML(const yaml::Value& value) {
    if (value.IsNull()) {
        Store(false);
    } else if (value.IsBool()) {
        Store(value.AsBool());
    } else if (auto word = value.IsString() ? YAML11Bool(value.AsString()) : std::nullopt) {
        // The condition tests the optional, not the bool inside it, so off gets here and stores
        // false.
        Store(*word);
    } else {
        return CannotUnmarshalYAML(value, "bool");
    }
    return {};
}

yaml::Value Int64::MarshalYAML() const { return yaml::Value(Load()); }

// Goes by the value's kind alone; unlike Bool, it converts no strings.
Error Int64::UnmarshalYAML(const yaml::Value& value) {
    if (value.IsNull()) {
        Store(0);
    } else if (value.IsInt()) {
        Store(value.AsInt());
    } else {
        return CannotUnmarshalYAML(value, "int64");
    }
    return {};
}

}  // namespace core::atomic
