/*
 * Builds, compares and edits the values of configuration documents. A value points to a shared
 * node that is filled first and then held as const, so copies cost a pointer; a null built in code
 * has no node, and the accessors allow for that. Collections work out their depth and node count
 * from their children when they are built. A mapping keeps its entries in a vector and, once it is
 * large enough, a hash index from key text to position, which copies share until one of them has
 * to change it.
 */
#include <algorithm>
#include <cmath>

#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/yaml/node.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::yaml {
namespace {

// The accessors return references, so the fallbacks for values of another kind must outlive every
// call.
const std::string kEmptyText;
const Sequence kEmptySequence;
const Mapping kEmptyMapping;

std::shared_ptr<detail::Node> NewNode(Kind kind) {
    auto n = std::make_shared<detail::Node>();
    n->kind = kind;
    return n;
}

// Node counts stop growing here instead of wrapping around.
constexpr std::uint64_t kNodesCap = std::uint64_t{1} << 62;

// A child without a node is a null: it counts as one and adds no depth. Both operands stay at or
// below the cap of 2^62, so their sum fits 64 bits before it is clamped. The caller adds the
// collection's own level of depth afterwards.
void AddNodes(detail::Node& n, const std::shared_ptr<const detail::Node>& child) {
    n.expanded = std::min(kNodesCap, n.expanded + (child ? child->expanded : 1));
    if (child) n.depth = std::max(n.depth, child->depth);
}

}  // namespace

// The non-finite values get spellings that ResolvePlain reads back as reals. Precision -1 asks for
// the shortest digits that still give the same double, so 1e6 becomes "1e+06".
std::string detail::FloatText(double f) {
    if (std::isnan(f)) return ".nan";
    if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
    return gofmt::FormatFloat(f, 'g', -1, 64);
}

std::string_view KindName(Kind kind) {
    switch (kind) {
        case Kind::kNull:
            return "null";
        case Kind::kBool:
            return "bool";
        case Kind::kInt:
            return "int";
        case Kind::kUint:
            return "uint";
        case Kind::kFloat:
            return "float";
        case Kind::kString:
            return "string";
        case Kind::kSequence:
            return "sequence";
        case Kind::kMapping:
            return "mapping";
    }
    return "unknown";
}

Value::Value(bool b) {
    auto n = NewNode(Kind::kBool);
    n->num.b = b;
    n->text = b ? "true" : "false";
    // From here on the node is reached through a pointer to const, so kind, payload and text must
    // be complete.
    node_ = std::move(n);
}

Value Value::MakeInt(std::int64_t i) {
    auto n = NewNode(Kind::kInt);
    n->num.i = i;
    n->text = std::to_string(i);
    return Value(std::shared_ptr<const detail::Node>(std::move(n)));
}

Value Value::MakeUint(std::uint64_t u) {
    // Equality compares kinds first, so a small number must not be kUint in one value and kInt in
    // another.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return MakeInt(static_cast<std::int64_t>(u));
    auto n = NewNode(Kind::kUint);
    n->num.u = u;
    n->text = std::to_string(u);
    return Value(std::shared_ptr<const detail::Node>(std::move(n)));
}

Value::Value(double f) {
    auto n = NewNode(Kind::kFloat);
    n->num.f = f;
    n->text = detail::FloatText(f);
    node_ = std::move(n);
}

Value::Value(std::string s) {
    auto n = NewNode(Kind::kString);
    n->text = std::move(s);
    node_ = std::move(n);
}

Value::Value(Sequence seq) {
    auto n = NewNode(Kind::kSequence);
    // The children are counted before the move below empties seq.
    for (const Value& v : seq) AddNodes(*n, v.node_);
    // Depth holds that of the deepest child so far; this collection adds one level.
    n->depth++;
    n->seq = std::move(seq);
    node_ = std::move(n);
}

Value::Value(Mapping map) {
    auto n = NewNode(Kind::kMapping);
    for (const Mapping::Entry& e : map) {
        // Keys count as nodes too, and a collection used as a key can set the depth.
        AddNodes(*n, e.key.node_);
        AddNodes(*n, e.value.node_);
    }
    n->depth++;
    n->map = std::move(map);
    node_ = std::move(n);
}

Kind Value::GetKind() const { return node_ ? node_->kind : Kind::kNull; }
// The kind test also covers a missing node, since GetKind gives kNull for it; the accessors below
// rely on the same.
bool Value::AsBool() const { return IsBool() && node_->num.b; }
std::int64_t Value::AsInt() const { return IsInt() ? node_->num.i : 0; }
std::uint64_t Value::AsUint() const { return IsUint() ? node_->num.u : 0; }
double Value::AsFloat() const { return IsFloat() ? node_->num.f : 0.0; }
const std::string& Value::AsString() const { return IsString() ? node_->text : kEmptyText; }
const Sequence& Value::AsSequence() const { return IsSequence() ? node_->seq : kEmptySequence; }
const Mapping& Value::AsMapping() const { return IsMapping() ? node_->map : kEmptyMapping; }
// A null is a scalar but may have no node, hence the extra test.
const std::string& Value::Text() const { return node_ && IsScalar() ? node_->text : kEmptyText; }
bool Value::Quoted() const { return node_ && node_->quoted; }
const std::string& Value::Tag() const { return node_ ? node_->tag : kEmptyText; }
Mark Value::GetMark() const { return node_ ? node_->mark : Mark{}; }

const Value* Value::Find(std::string_view key) const { return IsMapping() ? node_->map.Find(key) : nullptr; }

int Value::Depth() const { return node_ ? node_->depth : 0; }
std::uint64_t Value::Nodes() const { return node_ ? node_->expanded : 1; }

std::size_t Value::Size() const {
    if (IsSequence()) return node_->seq.size();
    if (IsMapping()) return node_->map.size();
    return 0;
}

bool operator==(const Value& a, const Value& b) {
    // Shared subtrees are equal without a walk, and so are two nulls without nodes.
    if (a.node_ == b.node_) return true;
    // No conversion between number kinds: the integer 1 and the real 1.0 differ.
    if (a.GetKind() != b.GetKind()) return false;
    switch (a.GetKind()) {
        case Kind::kNull:
            return true;
        case Kind::kBool:
            return a.AsBool() == b.AsBool();
        case Kind::kInt:
            return a.AsInt() == b.AsInt();
        case Kind::kUint:
            return a.AsUint() == b.AsUint();
        case Kind::kFloat:
            // NaN is unequal to itself in C++; here two NaNs match, so trees that hold .nan can
            // still compare equal.
            return a.AsFloat() == b.AsFloat() || (std::isnan(a.AsFloat()) && std::isnan(b.AsFloat()));
        case Kind::kString:
            return a.AsString() == b.AsString();
        case Kind::kSequence:
            return a.AsSequence() == b.AsSequence();
        case Kind::kMapping:
            return a.AsMapping() == b.AsMapping();
    }
    return false;
}

namespace {

// KeyText(key) == text without the calls: look-ups of small mappings compare every key.
bool KeyIs(const Value& key, std::string_view text) {
    const detail::Node* n = key.NodePtr().get();
    // A null written as "~" may keep that text in its node, so the kind is tested before the text:
    // a null key matches the empty text only.
    if (n == nullptr || n->kind == Kind::kNull) return text.empty();
    if (n->kind == Kind::kSequence || n->kind == Kind::kMapping) return false;
    return n->text == text;
}

}  // namespace

// The view points into the key's node and is valid only while that node lives. For a collection
// key, out is left untouched.
bool KeyText(const Value& key, std::string_view* out) {
    if (!key.IsScalar()) return false;
    *out = key.IsNull() ? std::string_view() : std::string_view(key.Text());
    return true;
}

Mapping::Mapping(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    // Set rather than Append: a key repeated in the list keeps its first place and takes its last
    // value.
    for (const auto& [k, v] : entries) Set(k, v);
}

const Value* Mapping::Find(std::string_view key) const {
    if (index_) {
        auto it = index_->find(std::string(key));
        return it == index_->end() ? nullptr : &entries_[it->second].value;
    }
    // Backwards, so that the last of several equal keys wins, as it does in the index.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (KeyIs(it->key, key)) return &it->value;
    }
    return nullptr;
}

void Mapping::Index(std::size_t pos) {
    if (!index_) {
        // Up to 16 entries are searched directly; the 17th builds the index.
        if (entries_.size() <= kIndexFrom) return;
        Reindex();
        return;
    }
    std::string_view text;
    // Overwriting an earlier position keeps the index on the last entry of a repeated key.
    if (KeyText(entries_[pos].key, &text)) (*index_)[std::string(text)] = pos;
}

void Mapping::Reindex() {
    if (entries_.size() <= kIndexFrom) {
        index_.reset();
        return;
    }
    // A new map instead of clearing the old one, which copies of this mapping may still use.
    index_ = std::make_shared<std::unordered_map<std::string, std::size_t>>();
    index_->reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); i++) {
        std::string_view text;
        if (KeyText(entries_[i].key, &text)) (*index_)[std::string(text)] = i;
    }
}

void Mapping::Set(std::string_view key, Value value) {
    if (index_) {
        auto it = index_->find(std::string(key));
        if (it != index_->end()) {
            // No position changes, so an index shared with copies can stay shared.
            entries_[it->second].value = std::move(value);
            return;
        }
    } else {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (KeyIs(it->key, key)) {
                it->value = std::move(value);
                return;
            }
        }
    }
    // A key added here is a string, while a replaced entry keeps its key of whatever kind.
    Append(Value(key), std::move(value));
}

void Mapping::Append(Value key, Value value) {
    entries_.push_back(Entry{std::move(key), std::move(value)});
    // The index is shared between copies of a mapping; a copy that grows gets its own.
    if (index_ && index_.use_count() > 1)
        index_ = std::make_shared<std::unordered_map<std::string, std::size_t>>(*index_);
    Index(entries_.size() - 1);
}

bool Mapping::Erase(std::string_view key) {
    auto matches = [&](const Entry& e) { return KeyIs(e.key, key); };
    const auto first = std::find_if(entries_.begin(), entries_.end(), matches);
    if (first == entries_.end()) return false;
    // Taken before the erase, which invalidates the iterator.
    const auto from = static_cast<std::size_t>(first - entries_.begin());
    entries_.erase(std::remove_if(first, entries_.end(), matches), entries_.end());
    // A shared or outgrown index is rebuilt; an own one only moves the entries behind the first
    // removed one.
    if (!index_ || index_.use_count() > 1 || entries_.size() <= kIndexFrom) {
        Reindex();
        return true;
    }
    index_->erase(std::string(key));
    // Entries before the first removed one keep their positions. Going upwards leaves a repeated
    // key at its last entry.
    for (std::size_t i = from; i < entries_.size(); i++) {
        std::string_view text;
        if (!KeyText(entries_[i].key, &text)) continue;
        if (auto it = index_->find(std::string(text)); it != index_->end()) it->second = i;
    }
    return true;
}

bool operator==(const Mapping& a, const Mapping& b) {
    if (a.size() != b.size()) return false;
    // Order counts: the same entries in another order make a different mapping.
    for (std::size_t i = 0; i < a.size(); i++) {
        if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
    }
    return true;
}

}  // namespace core::yaml
