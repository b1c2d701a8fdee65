#pragma once

// The typed value model of configuration documents. A document parses into a tree of immutable,
// shared nodes: null, booleans, signed and unsigned integers, reals, texts, sequences and ordered
// mappings. Scalars resolve as a Go-style YAML decoder resolves them into generic values, and every
// scalar keeps its text as written, so a reader that wants a text ("080", "1.0", "yes") gets exactly
// that. Aliases share the anchored node instead of copying it; the parser bounds how far they may
// expand.
//
// Parsing is blocking work: run Parse on the worker pool (runtime::Blocking) for large documents.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/errors/errors.h"

namespace core::yaml {

enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kSequence, kMapping };

// "null", "bool", "int", "uint", "float", "string", "sequence", "mapping".
std::string_view KindName(Kind kind);

// Where a node starts in its document, 1-based; {0, 0} for values built in code.
struct Mark {
    int line = 0;
    int column = 0;
};

class Value;
class Mapping;
using Sequence = std::vector<Value>;

namespace detail {
struct Node;
}

class Value {
  public:
    // Null.
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b);
    template <class I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>,
                               int> = 0>
    Value(I i) : Value(FromInteger(i)) {}
    Value(double f);
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(Sequence seq);
    Value(Mapping map);

    Kind GetKind() const;
    bool IsNull() const { return GetKind() == Kind::kNull; }
    bool IsBool() const { return GetKind() == Kind::kBool; }
    bool IsInt() const { return GetKind() == Kind::kInt; }
    bool IsUint() const { return GetKind() == Kind::kUint; }
    bool IsFloat() const { return GetKind() == Kind::kFloat; }
    bool IsString() const { return GetKind() == Kind::kString; }
    bool IsSequence() const { return GetKind() == Kind::kSequence; }
    bool IsMapping() const { return GetKind() == Kind::kMapping; }
    bool IsScalar() const { return !IsSequence() && !IsMapping(); }

    // The typed payloads; a value of another kind gives false, 0, 0.0 or the empty text.
    bool AsBool() const;
    std::int64_t AsInt() const;
    std::uint64_t AsUint() const;
    double AsFloat() const;
    const std::string& AsString() const;
    // An empty sequence or mapping for values of another kind.
    const Sequence& AsSequence() const;
    const Mapping& AsMapping() const;

    // A scalar's text: as written in the document, or the canonical text of a value built in code
    // ("true", "42", "1.5", the text itself). Empty for null built in code and for collections.
    const std::string& Text() const;
    // The scalar was written quoted (or as a block literal); such a scalar is always a text.
    bool Quoted() const;
    // The explicit tag in its expanded form ("tag:yaml.org,2002:str", "!local"); empty when none.
    const std::string& Tag() const;
    Mark GetMark() const;

    // Mapping look-up by text key (see Mapping::Find); nullptr for other kinds or an absent key.
    const Value* Find(std::string_view key) const;
    // Number of elements of a sequence or entries of a mapping; 0 otherwise.
    std::size_t Size() const;
    // Nesting depth of collections (0 for a scalar) and the number of nodes with every shared
    // subtree counted each time it appears (saturating), so that code building values from values
    // can bound what a later walk over them costs.
    int Depth() const;
    std::uint64_t Nodes() const;

    // Deep equality of kind, payload and structure; marks, tags and quoting are not compared.
    friend bool operator==(const Value& a, const Value& b);
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

    // Internal: the node behind this value.
    const std::shared_ptr<const detail::Node>& NodePtr() const { return node_; }
    explicit Value(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}

  private:
    template <class I>
    static Value FromInteger(I i) {
        if constexpr (std::is_signed_v<I>) {
            return MakeInt(static_cast<std::int64_t>(i));
        } else {
            return MakeUint(static_cast<std::uint64_t>(i));
        }
    }
    static Value MakeInt(std::int64_t i);
    // Values up to the largest int64 become kInt, as a Go-style decoder gives them.
    static Value MakeUint(std::uint64_t u);

    std::shared_ptr<const detail::Node> node_;
};

// An ordered mapping. Entries keep document order; keys are values of any kind. Look-up by text
// matches every scalar key by its text (a null key by the empty text), the way a Go-style decoder
// matches keys when it fills text-keyed maps and records. Duplicate keys are kept only when the
// parser was told to allow them; look-ups then find the last one.
class Mapping {
  public:
    struct Entry {
        Value key;
        Value value;
    };
    using const_iterator = std::vector<Entry>::const_iterator;

    Mapping() = default;
    Mapping(std::initializer_list<std::pair<std::string_view, Value>> entries);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }

    // The value of the last entry whose key reads as key; nullptr when absent. A key present with a
    // null value gives a pointer to that null.
    const Value* Find(std::string_view key) const;
    bool Contains(std::string_view key) const { return Find(key) != nullptr; }

    // Replaces the value of an entry whose key reads as key, keeping its place, or appends one.
    void Set(std::string_view key, Value value);
    // Appends an entry without looking for an equal key.
    void Append(Value key, Value value);
    // Removes every entry whose key reads as key; true when one was removed.
    bool Erase(std::string_view key);

    friend bool operator==(const Mapping& a, const Mapping& b);

  private:
    static constexpr std::size_t kIndexFrom = 16;
    void Index(std::size_t pos);
    void Reindex();
    std::vector<Entry> entries_;
    // Text key to the position of its last entry, kept once the mapping grows past kIndexFrom.
    std::shared_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

// The text a scalar key is looked up by, or false for a collection key.
bool KeyText(const Value& key, std::string_view* out);

struct ParseOptions {
    // Documents longer than this are refused before parsing.
    std::size_t maxBytes = 64u << 20;
    // Deepest nesting of sequences and mappings, aliases expanded.
    int maxDepth = 128;
    // Keep repeated keys of a mapping (the Go decoder refuses them unless it hands the raw node on).
    bool allowDuplicateKeys = false;
    // Expand merge keys ("<<") into their mappings; when off they stay ordinary entries.
    bool mergeKeys = true;
};

// Parses the first document of text. Empty text, or text with comments only, gives null. Errors
// name the line: "yaml: line 3: ...".
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

struct EmitOptions {
    int indent = 2;
    // Write every text scalar double-quoted; otherwise texts are quoted only where a plain scalar
    // would read back as something else.
    bool doubleQuoteStrings = false;
    // Write booleans and numbers in their canonical form ("true", "255", "1e+06", ".inf") rather
    // than as the document wrote them ("True", "0xff", "1_000_000.0").
    bool canonicalScalars = false;
};

// Block-style YAML text of a value, ending in a line feed.
std::string Emit(const Value& value, const EmitOptions& options = {});

// JSON forms. Mappings become objects (keys by their text; a repeated key keeps its first place and
// its last value), non-finite reals become null.
nlohmann::ordered_json ToJson(const Value& value);

struct FromJsonOptions {
    // Every JSON number becomes a real, as Go's JSON decoder gives numbers to generic values.
    bool numbersAsFloat = false;
    int maxDepth = 128;
};
// Fails only when the JSON nests deeper than options.maxDepth.
Result<Value> FromJson(const nlohmann::ordered_json& json, const FromJsonOptions& options = {});

}  // namespace core::yaml
