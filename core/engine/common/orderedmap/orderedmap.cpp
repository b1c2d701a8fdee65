/*
 * Keeps each pair in a hash table and also on a doubly linked list, so lookups go by key while
 * copying and encoding follow the list. The table owns the pairs; the list holds raw pointers,
 * which survive rehashing because each pair is its own allocation. Adding or removing a key
 * therefore has to update both. The two decoders fill a fresh map and move it in at the end, so a
 * failed decode leaves the current contents as they were.
 */
#include "core/engine/common/orderedmap/orderedmap.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/marshal_json.h"

namespace core::orderedmap {

// The table holds unique_ptrs and cannot be copied. Setting the pairs again in list order builds
// new ones with links of their own.
OrderedMap::OrderedMap(const OrderedMap& other) {
    for (Pair* p = other.head_; p; p = p->next_) Set(p->Key, p->Value);
}

OrderedMap& OrderedMap::operator=(const OrderedMap& other) {
    // Without this check, assigning a map to itself would clear the source before it is read.
    if (this != &other) {
        clear();
        for (Pair* p = other.head_; p; p = p->next_) Set(p->Key, p->Value);
    }
    return *this;
}

OrderedMap::OrderedMap(OrderedMap&& other) noexcept
    : pairs_(std::move(other.pairs_)), head_(other.head_), tail_(other.tail_) {
    // Moving the table moves the owning pointers, not the pairs, so the list ends taken from other
    // still point at live pairs. The source is emptied explicitly, to match its null ends and stay
    // usable.
    other.pairs_.clear();
    other.head_ = other.tail_ = nullptr;
}

OrderedMap& OrderedMap::operator=(OrderedMap&& other) noexcept {
    if (this != &other) {
        // This frees the pairs held so far, which leaves the old head_ and tail_ dangling until
        // the next two lines replace them.
        pairs_ = std::move(other.pairs_);
        head_ = other.head_;
        tail_ = other.tail_;
        other.pairs_.clear();
        other.head_ = other.tail_ = nullptr;
    }
    return *this;
}

void OrderedMap::clear() {
    pairs_.clear();
    head_ = tail_ = nullptr;
}

Pair* OrderedMap::find(std::string_view key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : it->second.get();
}

// Each neighbour is made to skip p, and where there is none the matching end of the map moves
// instead. Taking a out of a, b, c sets head_ to b and clears b's prev_. The table still owns p,
// so the caller must relink or erase it.
void OrderedMap::unlink(Pair* p) {
    (p->prev_ ? p->prev_->next_ : head_) = p->next_;
    (p->next_ ? p->next_->prev_ : tail_) = p->prev_;
    p->prev_ = p->next_ = nullptr;
}

// Expects p to be outside the list. When the list is empty tail_ is null, so head_ is set as well
// and p becomes both ends.
void OrderedMap::linkBack(Pair* p) {
    p->prev_ = tail_;
    p->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = p;
    tail_ = p;
}

void OrderedMap::linkFront(Pair* p) {
    p->next_ = head_;
    p->prev_ = nullptr;
    (head_ ? head_->prev_ : tail_) = p;
    head_ = p;
}

// mark must be in the list and must not be p.
void OrderedMap::linkBefore(Pair* p, Pair* mark) {
    p->next_ = mark;
    p->prev_ = mark->prev_;
    (mark->prev_ ? mark->prev_->next_ : head_) = p;
    // Has to come last, because the lines above still need mark's old neighbour.
    mark->prev_ = p;
}

void OrderedMap::linkAfter(Pair* p, Pair* mark) {
    p->prev_ = mark;
    p->next_ = mark->next_;
    (mark->next_ ? mark->next_->prev_ : tail_) = p;
    mark->next_ = p;
}

std::pair<yaml::Value, bool> OrderedMap::Get(std::string_view key) const {
    Pair* p = find(key);
    if (!p) return {yaml::Value(), false};
    return {p->Value, true};
}

Pair* OrderedMap::GetPair(std::string_view key) const { return find(key); }

std::pair<yaml::Value, bool> OrderedMap::Set(std::string key, yaml::Value value) {
    if (Pair* p = find(key)) {
        yaml::Value old = std::move(p->Value);
        p->Value = std::move(value);
        return {std::move(old), true};
    }
    auto pair = std::make_unique<Pair>();
    // Copied, not moved, because the same text is moved into the table as its key further down.
    pair->Key = key;
    pair->Value = std::move(value);
    // Taken before the unique_ptr is moved into the table, as linkBack needs the address
    // afterwards.
    Pair* raw = pair.get();
    pairs_.emplace(std::move(key), std::move(pair));
    linkBack(raw);
    return {yaml::Value(), false};
}

void OrderedMap::AddPairs(const std::vector<std::pair<std::string, yaml::Value>>& pairs) {
    for (const auto& [k, v] : pairs) Set(k, v);
}

std::pair<yaml::Value, bool> OrderedMap::Delete(std::string_view key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {yaml::Value(), false};
    // Unlinking and moving the value out both need the pair alive, so they come before the erase
    // that destroys it.
    unlink(it->second.get());
    yaml::Value old = std::move(it->second->Value);
    pairs_.erase(it);
    return {std::move(old), true};
}

namespace {
Error keyNotFound(std::string_view key) { return errors::Make<KeyNotFoundError>(std::string(key)); }
}  // namespace

Error OrderedMap::MoveToFront(std::string_view key) {
    Pair* p = find(key);
    if (!p) return keyNotFound(key);
    unlink(p);
    linkFront(p);
    return {};
}

Error OrderedMap::MoveToBack(std::string_view key) {
    Pair* p = find(key);
    if (!p) return keyNotFound(key);
    unlink(p);
    linkBack(p);
    return {};
}

Result<yaml::Value> OrderedMap::GetAndMoveToFront(std::string_view key) {
    // An Error tests true when it holds a failure. Past this line the key is known to be present,
    // so find cannot give null.
    if (Error err = MoveToFront(key)) return err;
    return find(key)->Value;
}

Result<yaml::Value> OrderedMap::GetAndMoveToBack(std::string_view key) {
    if (Error err = MoveToBack(key)) return err;
    return find(key)->Value;
}

Error OrderedMap::MoveBefore(std::string_view key, std::string_view mark) {
    Pair* p = find(key);
    if (!p) return keyNotFound(key);
    // Both keys are looked up before anything is unlinked, so a missing mark leaves the order
    // unchanged.
    Pair* m = find(mark);
    if (!m) return keyNotFound(mark);
    // Linking a pair next to itself would make it its own neighbour and cut it off from the list.
    if (p == m) return {};
    unlink(p);
    linkBefore(p, m);
    return {};
}

Error OrderedMap::MoveAfter(std::string_view key, std::string_view mark) {
    Pair* p = find(key);
    if (!p) return keyNotFound(key);
    Pair* m = find(mark);
    if (!m) return keyNotFound(mark);
    if (p == m) return {};
    unlink(p);
    linkAfter(p, m);
    return {};
}

Error OrderedMap::UnmarshalYAML(const yaml::Value& node) {
    if (!node.IsMapping()) {
        return gofmt::Errorf("pipeline must contain YAML mapping, has %v",
                             std::string(yaml::KindName(node.GetKind())));
    }
    OrderedMap fresh;
    for (const yaml::Mapping::Entry& e : node.AsMapping()) {
        std::string_view key;
        if (!yaml::KeyText(e.key, &key)) {
            return gofmt::Errorf("yaml: line %d: cannot unmarshal !!%s into string", e.key.GetMark().line,
                                 e.key.IsSequence() ? "seq" : "map");
        }
        fresh.Set(std::string(key), e.value);
    }
    *this = std::move(fresh);
    return {};
}

yaml::Value OrderedMap::MarshalYAML() const {
    yaml::Mapping m;
    for (Pair* p = head_; p; p = p->next_) m.Append(yaml::Value(p->Key), p->Value);
    return yaml::Value(std::move(m));
}

Error OrderedMap::UnmarshalJSON(std::string_view json) {
    std::size_t i = json.find_first_not_of(" \t\r\n");
    // Only a first character other than a brace is refused here. Empty or blank input goes on to
    // the parser, which throws, and its message becomes the error.
    if (i != std::string_view::npos && json[i] != '{') return errors::New("expect JSON object open with '{'");
    // The ordered variant keeps members in document order; the plain json type would sort them by
    // key.
    nlohmann::ordered_json doc;
    try {
        // A stream read takes one value and leaves whatever follows it unread.
        std::istringstream in{std::string(json)};
        in >> doc;
    } catch (const nlohmann::json::exception& e) {
        return errors::New(e.what());
    }
    if (!doc.is_object()) return errors::New("expect JSON object open with '{'");
    OrderedMap fresh;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        auto value = yaml::FromJson(it.value(), {.numbersAsFloat = true});
        if (!value) return value.Err();
        fresh.Set(it.key(), std::move(*value));
    }
    *this = std::move(fresh);
    return {};
}

// A line break goes before each colon and after each value: b with 1 and a with 2 give
// {"b"\n:1\n,"a"\n:2\n}. An empty map gives {}.
Result<std::string> OrderedMap::MarshalJSON() const {
    std::string out = "{";
    for (Pair* p = head_; p; p = p->next_) {
        if (p != head_) out += ',';
        auto key = gofmt::MarshalJSON(nlohmann::ordered_json(p->Key));
        if (!key) return key.Err();
        out += *key;
        out += "\n:";
        auto value = gofmt::MarshalJSON(yaml::ToJson(p->Value));
        if (!value) return value.Err();
        out += *value;
        out += '\n';
    }
    out += '}';
    return out;
}

Result<std::string> MarshalJSON(const std::optional<OrderedMap>& m) {
    if (!m) return std::string("null");
    return m->MarshalJSON();
}

}  // namespace core::orderedmap
