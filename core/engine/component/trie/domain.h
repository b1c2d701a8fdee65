#pragma once

// DomainTrie: a table from domain patterns to values. A pattern is a plain name, a name with "*"
// labels (exactly one label each), a name with a leading "." (every deeper name) or a leading "+."
// (the name and every deeper name). Labels are stored lower-case from the top-level label down.
//
// The trie has no lock: one task fills it, then any number read it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::trie {

class DomainSet;

// Checks a pattern or host name and splits it into lower-case labels, left to right.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

// The error of Insert: "invalid domain".
extern const Error ErrInvalidDomain;

inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kDotWildcard = "";
inline constexpr std::string_view kComplexWildcard = "+";
inline constexpr std::string_view kDomainStep = ".";

// The value of a plain domain set.
struct Empty {};

namespace detail {
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
// Builds a compact set from pattern texts (NewDomainSet of any trie).
std::shared_ptr<DomainSet> NewDomainSetFromPatterns(std::vector<std::string> patterns);
}  // namespace detail

template <class T>
class DomainTrie;

template <class T>
class Node {
  public:
    const T& Data() const { return data_; }

  private:
    friend class DomainTrie<T>;
    using ChildMap =
        std::unordered_map<std::string, std::unique_ptr<Node>, detail::StringHash, std::equal_to<>>;

    const Node* getChild(std::string_view label) const {
        if (childMap_) {
            auto it = childMap_->find(label);
            return it == childMap_->end() ? nullptr : it->second.get();
        }
        if (childNode_ && childStr_ == label) return childNode_.get();
        return nullptr;
    }

    Node* getOrNewChild(std::string_view label) {
        if (childMap_) {
            auto& slot = (*childMap_)[std::string(label)];
            if (!slot) slot = std::make_unique<Node>();
            return slot.get();
        }
        if (!childNode_) {
            childStr_ = label;
            childNode_ = std::make_unique<Node>();
            return childNode_.get();
        }
        if (childStr_ == label) return childNode_.get();
        childMap_ = std::make_unique<ChildMap>();
        childMap_->emplace(std::move(childStr_), std::move(childNode_));
        childStr_.clear();
        auto& slot = (*childMap_)[std::string(label)];
        slot = std::make_unique<Node>();
        return slot.get();
    }

    template <class F>
    void forEachChild(F&& f) const {
        if (childMap_) {
            for (const auto& [label, child] : *childMap_) {
                if (child) f(label, *child);
            }
        } else if (childNode_) {
            f(childStr_, *childNode_);
        }
    }

    bool hasChild() const { return childNode_ || (childMap_ && !childMap_->empty()); }

    // Turns one-entry maps into single-child fields and sizes the others exactly.
    void optimize() {
        if (childMap_) {
            std::erase_if(*childMap_, [](const auto& e) { return !e.second; });
            if (childMap_->empty()) {
                childMap_.reset();
            } else if (childMap_->size() == 1) {
                auto it = childMap_->begin();
                childStr_ = it->first;
                childNode_ = std::move(it->second);
                childMap_.reset();
            } else {
                childMap_->rehash(0);
            }
        }
    }

    std::unique_ptr<ChildMap> childMap_;
    std::unique_ptr<Node> childNode_;
    std::string childStr_;
    bool inited_ = false;
    T data_{};
};

template <class T>
class DomainTrie {
  public:
    using NodeType = Node<T>;

    DomainTrie() = default;
    DomainTrie(DomainTrie&&) noexcept = default;
    DomainTrie& operator=(DomainTrie&& o) noexcept {
        if (this != &o) {
            DomainTrie old(std::move(*this));
            root_ = std::move(o.root_);
        }
        return *this;
    }
    // Frees the nodes one at a time: a deep chain would exhaust the stack node by node.
    ~DomainTrie() {
        std::vector<std::unique_ptr<NodeType>> pending;
        auto detach = [&](NodeType& n) {
            if (n.childNode_) pending.push_back(std::move(n.childNode_));
            if (n.childMap_) {
                for (auto& [label, child] : *n.childMap_) {
                    if (child) pending.push_back(std::move(child));
                }
                n.childMap_.reset();
            }
        };
        detach(root_);
        while (!pending.empty()) {
            std::unique_ptr<NodeType> n = std::move(pending.back());
            pending.pop_back();
            detach(*n);
        }
    }

    // Stores data under the pattern; a repeated pattern takes the new value.
    Error Insert(std::string_view domain, T data) {
        auto parts = ValidAndSplitDomain(domain);
        if (!parts) return ErrInvalidDomain;
        if ((*parts)[0] == kComplexWildcard) {
            std::vector<std::string> rest(parts->begin() + 1, parts->end());
            insert(rest, data);
            rest.insert(rest.begin(), std::string(kDotWildcard));
            insert(rest, std::move(data));
        } else {
            insert(*parts, std::move(data));
        }
        return {};
    }

    // The node of the best matching pattern: exact labels before "*", "*" before a leading ".".
    const NodeType* Search(std::string_view domain) const {
        if (!mayMatch(domain)) return nullptr;
        auto parts = ValidAndSplitDomain(domain);
        if (!parts || (*parts)[0].empty()) return nullptr;
        const NodeType* n = search(*parts);
        return n && n->inited_ ? n : nullptr;
    }

    // Visits every pattern ("+.b.c" for a leading-"." entry) until fn returns false.
    void Foreach(const std::function<bool(const std::string&, const T&)>& fn) const {
        struct Item {
            const NodeType* node;
            std::string_view label;
            size_t depth;
        };
        std::vector<Item> stack;
        std::vector<std::string_view> path;
        root_.forEachChild([&](const std::string& l, const NodeType& c) { stack.push_back({&c, l, 1}); });
        while (!stack.empty()) {
            Item it = stack.back();
            stack.pop_back();
            path.resize(it.depth);
            path[it.depth - 1] = it.label;
            if (it.node->inited_) {
                std::string text;
                for (size_t i = path.size(); i-- > 0;) {
                    if (i + 1 != path.size()) text += kDomainStep;
                    text += i + 1 == path.size() && path[i].empty() ? kComplexWildcard : path[i];
                }
                if (!fn(text, it.node->data_)) return;
            }
            it.node->forEachChild([&](const std::string& l, const NodeType& c) {
                stack.push_back({&c, l, it.depth + 1});
            });
        }
    }

    bool IsEmpty() const { return !root_.hasChild(); }

    // Compacts the nodes after the last Insert; Insert stays allowed.
    void Optimize() {
        std::vector<NodeType*> stack{&root_};
        while (!stack.empty()) {
            NodeType* n = stack.back();
            stack.pop_back();
            n->optimize();
            if (n->childMap_) {
                for (auto& [label, child] : *n->childMap_) stack.push_back(child.get());
            } else if (n->childNode_) {
                stack.push_back(n->childNode_.get());
            }
        }
    }

    // The compact read-only set of every pattern; null when the trie holds none.
    std::shared_ptr<DomainSet> NewDomainSet() const {
        std::vector<std::string> patterns;
        Foreach([&](const std::string& p, const T&) {
            patterns.push_back(p);
            return true;
        });
        return detail::NewDomainSetFromPatterns(std::move(patterns));
    }

  private:
    void insert(const std::vector<std::string>& labels, T data) {
        NodeType* n = &root_;
        for (size_t i = labels.size(); i-- > 0;) n = n->getOrNewChild(labels[i]);
        n->inited_ = true;
        n->data_ = std::move(data);
    }

    // Whether a pattern could match: every match starts at a child of the root named by the
    // name's last label or by a wildcard. Most names asked for share no last label with the
    // patterns, and that is known without splitting and lower-casing the whole name. Only a
    // plain ASCII label is checked here; anything else takes the full look-up.
    bool mayMatch(std::string_view domain) const {
        if (root_.getChild(kWildcard) || root_.getChild(kDotWildcard)) return true;
        size_t dot = domain.rfind('.');
        std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
        char lower[64];
        if (last.size() > sizeof lower) return true;
        for (size_t i = 0; i < last.size(); i++) {
            unsigned char c = static_cast<unsigned char>(last[i]);
            if (c >= 0x80) return true;
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        }
        return root_.getChild(std::string_view(lower, last.size())) != nullptr;
    }

    // The recursive look-up of the description, with an explicit stack: a pattern with very many
    // labels must not exhaust the thread's stack.
    const NodeType* search(const std::vector<std::string>& labels) const {
        struct Frame {
            const NodeType* node;
            size_t end;  // labels [0, end) remain
            int stage;
        };
        std::vector<Frame> stack;
        stack.push_back({&root_, labels.size(), 0});
        const NodeType* result = nullptr;  // what the last finished frame yielded
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.end == 0) {
                result = f.node;
                stack.pop_back();
                continue;
            }
            const std::string& label = labels[f.end - 1];
            if (f.stage == 0) {
                f.stage = 1;
                if (const NodeType* c = f.node->getChild(label)) {
                    stack.push_back({c, f.end - 1, 0});
                    continue;
                }
                result = nullptr;
            }
            if (f.stage == 1) {
                if (result && result->inited_) {
                    stack.pop_back();
                    continue;
                }
                f.stage = 2;
                if (const NodeType* c = f.node->getChild(kWildcard)) {
                    stack.push_back({c, f.end - 1, 0});
                    continue;
                }
                result = nullptr;
            }
            if (!(result && result->inited_)) result = f.node->getChild(kDotWildcard);
            stack.pop_back();
        }
        return result;
    }

    NodeType root_;
};

}  // namespace core::trie
