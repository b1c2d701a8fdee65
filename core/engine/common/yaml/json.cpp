/*
 * Converts between Value trees and nlohmann's ordered JSON, keeping the order of mapping entries
 * both ways. Reading JSON is bounded by a depth limit and reports a breach through Result, while
 * writing has no error result and folds what JSON cannot hold into null or text. A round trip can
 * therefore lose kinds: non-string keys come back as strings and non-finite reals as null.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/engine/common/yaml/yaml.h"

namespace core::yaml {
namespace {

// depth counts the collections around j, and only arrays and objects are checked against maxDepth.
// With maxDepth 2, [[1]] is read, its scalar sitting at depth 2, but [[[]]] fails at the third
// array.
Result<Value> FromJsonAt(const nlohmann::ordered_json& j, const FromJsonOptions& options, int depth) {
    using T = nlohmann::ordered_json::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded:
            return Value();
        case T::boolean:
            return Value(j.get<bool>());
        case T::number_integer:
            // A double holds consecutive integers exactly only up to 2^53: 9007199254740993
            // becomes 9007199254740992 here.
            if (options.numbersAsFloat) return Value(static_cast<double>(j.get<std::int64_t>()));
            return Value(j.get<std::int64_t>());
        case T::number_unsigned:
            if (options.numbersAsFloat) return Value(static_cast<double>(j.get<std::uint64_t>()));
            return Value(j.get<std::uint64_t>());
        case T::number_float:
            return Value(j.get<double>());
        case T::string:
            return Value(j.get<std::string>());
        case T::binary:
            return Value(std::string(j.get_binary().begin(), j.get_binary().end()));
        case T::array: {
            // The break leads to the depth error after the switch.
            if (depth >= options.maxDepth) break;
            Sequence seq;
            seq.reserve(j.size());
            for (const auto& item : j) {
                auto v = FromJsonAt(item, options, depth + 1);
                if (!v) return v.Err();
                seq.push_back(std::move(*v));
            }
            return Value(std::move(seq));
        }
        case T::object: {
            if (depth >= options.maxDepth) break;
            Mapping map;
            for (const auto& [key, item] : j.items()) {
                auto v = FromJsonAt(item, options, depth + 1);
                if (!v) return v.Err();
                map.Append(Value(key), std::move(*v));
            }
            return Value(std::move(map));
        }
    }
    return errors::New("json: exceeded max depth of " + std::to_string(options.maxDepth));
}

}  // namespace

nlohmann::ordered_json ToJson(const Value& value) {
    switch (value.GetKind()) {
        case Kind::kNull:
            return nullptr;
        case Kind::kBool:
            return value.AsBool();
        case Kind::kInt:
            return value.AsInt();
        case Kind::kUint:
            return value.AsUint();
        case Kind::kFloat:
            if (!std::isfinite(value.AsFloat())) return nullptr;
            return value.AsFloat();
        case Kind::kString:
            return value.AsString();
        case Kind::kSequence: {
            auto arr = nlohmann::ordered_json::array();
            for (const Value& item : value.AsSequence()) arr.push_back(ToJson(item));
            return arr;
        }
        case Kind::kMapping: {
            auto obj = nlohmann::ordered_json::object();
            for (const Mapping::Entry& e : value.AsMapping()) {
                std::string_view text;
                // A key that KeyText gives no text for is named by its compact JSON, as [1,2]
                // would be for a sequence. The replace handler substitutes U+FFFD for invalid
                // UTF-8, where the default one throws.
                std::string key = KeyText(e.key, &text)
                                      ? std::string(text)
                                      : ToJson(e.key).dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace);
                // When two keys give the same text, the later value overwrites the earlier one but
                // keeps its position.
                obj[key] = ToJson(e.value);
            }
            return obj;
        }
    }
    return nullptr;
}

Result<Value> FromJson(const nlohmann::ordered_json& json, const FromJsonOptions& options) {
    return FromJsonAt(json, options, 0);
}

}  // namespace core::yaml
