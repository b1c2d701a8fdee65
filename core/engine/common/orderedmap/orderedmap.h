#pragma once

// A text-keyed map that keeps the order in which keys were first inserted, through YAML and JSON.
// The DNS policy mappings use it: their entries are consulted in document order. Values are kept
// as decoded (the YAML value model); only the top level keeps its order.
//
// No lock of its own: it is built on one task while a document is parsed and only read afterwards.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::orderedmap {

class OrderedMap;

class Pair {
  public:
    std::string Key;
    yaml::Value Value;

    // The neighbouring pairs; nullptr at either end.
    Pair* Prev() const { return prev_; }
    Pair* Next() const { return next_; }

  private:
    friend class OrderedMap;
    Pair* prev_ = nullptr;
    Pair* next_ = nullptr;
};

// "missing key: %v".
class KeyNotFoundError final : public errors::ErrorNode {
  public:
    explicit KeyNotFoundError(std::string key) : MissingKey(std::move(key)) {}
    std::string Message() const override { return "missing key: " + MissingKey; }
    std::string MissingKey;
};

class OrderedMap {
  public:
    OrderedMap() = default;
    OrderedMap(const OrderedMap& other);
    OrderedMap& operator=(const OrderedMap& other);
    OrderedMap(OrderedMap&& other) noexcept;
    OrderedMap& operator=(OrderedMap&& other) noexcept;
    ~OrderedMap() = default;

    // The value and whether the key is present.
    std::pair<yaml::Value, bool> Get(std::string_view key) const;
    std::pair<yaml::Value, bool> Load(std::string_view key) const { return Get(key); }
    // The value, or null when absent.
    yaml::Value Value(std::string_view key) const { return Get(key).first; }
    Pair* GetPair(std::string_view key) const;

    // A present key takes the new value and keeps its place; a new key goes to the end. Gives the
    // previous value and whether the key was present.
    std::pair<yaml::Value, bool> Set(std::string key, yaml::Value value);
    std::pair<yaml::Value, bool> Store(std::string key, yaml::Value value) {
        return Set(std::move(key), std::move(value));
    }
    void AddPairs(const std::vector<std::pair<std::string, yaml::Value>>& pairs);
    std::pair<yaml::Value, bool> Delete(std::string_view key);

    std::size_t Len() const { return pairs_.size(); }
    Pair* Oldest() const { return head_; }
    Pair* Newest() const { return tail_; }

    // A missing key gives a KeyNotFoundError and moves nothing.
    Error MoveToFront(std::string_view key);
    Error MoveToBack(std::string_view key);
    Result<yaml::Value> GetAndMoveToFront(std::string_view key);
    Result<yaml::Value> GetAndMoveToBack(std::string_view key);
    // key is looked up first, then mark; the first one missing is the error.
    Error MoveBefore(std::string_view key, std::string_view mark);
    Error MoveAfter(std::string_view key, std::string_view mark);

    // A YAML mapping, else "pipeline must contain YAML mapping, has %v". Repeated keys keep the
    // place of the first and the value of the last.
    Error UnmarshalYAML(const yaml::Value& node);
    yaml::Value MarshalYAML() const;
    // A JSON object; what follows its closing brace is not read.
    Error UnmarshalJSON(std::string_view json);
    Result<std::string> MarshalJSON() const;

  private:
    Pair* find(std::string_view key) const;
    void unlink(Pair* p);
    void linkBack(Pair* p);
    void linkFront(Pair* p);
    void linkBefore(Pair* p, Pair* mark);
    void linkAfter(Pair* p, Pair* mark);
    void clear();

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::unique_ptr<Pair>, Hash, std::equal_to<>> pairs_;
    Pair* head_ = nullptr;
    Pair* tail_ = nullptr;
};

// The JSON text of a map that may be absent: null for an absent one.
Result<std::string> MarshalJSON(const std::optional<OrderedMap>& m);

}  // namespace core::orderedmap
