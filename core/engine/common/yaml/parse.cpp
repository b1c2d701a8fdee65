#include <algorithm>
#include <array>
#include <atomic>
#include <istream>
#include <optional>
#include <streambuf>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml.h>

#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/runtime/parallel.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/yaml/node.h"

namespace core::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::uint64_t kExpandedCap = std::uint64_t{1} << 40;

// A failure found while building the tree; carries the line it names.
struct BuildError {
    int line;
    std::string message;
};

// Reads a text without copying it.
class ViewBuf : public std::streambuf {
  public:
    ViewBuf(const char* data, std::size_t size) {
        char* p = const_cast<char*>(data);
        setg(p, p, p + size);
    }
};

Mark ToMark(const YAML::Mark& m) { return Mark{m.line + 1, m.column + 1}; }

// Share of the expanded nodes that may come from aliases, by document size: generous for small
// documents, tight for large ones, so that a document cannot make its readers walk far more nodes
// than it holds.
double AllowedAliasRatio(std::uint64_t expanded) {
    constexpr double kLow = 400000, kHigh = 4000000;
    if (expanded <= kLow) return 0.99;
    if (expanded >= kHigh) return 0.10;
    return 0.99 - 0.89 * ((static_cast<double>(expanded) - kLow) / (kHigh - kLow));
}

bool IsMergeKey(const Value& key) {
    return key.IsString() && !key.Quoted() && key.Tag().empty() && key.AsString() == "<<";
}

class Builder final : public YAML::EventHandler {
  public:
    explicit Builder(const ParseOptions& options) : options_(options) {}

    Value TakeRoot() { return std::move(root_); }
    std::uint64_t RealNodes() const { return realNodes_; }

    // The roots of a document's pieces, each read by a builder of its own (realNodes in all),
    // made into the one root the whole document gives: the first piece's mark, every entry in
    // order, a piece of items (items[i]) going on with the sequence the entry before it ends in,
    // and the checks of the root and of each sequence made whole.
    void MergeRoots(const std::vector<Value>& roots, const std::vector<bool>& items,
                    std::uint64_t realNodes) {
        auto root = std::make_shared<detail::Node>();
        root->kind = Kind::kMapping;
        root->mark = roots.front().NodePtr()->mark;
        stack_.push_back(Frame{std::move(root), YAML::NullAnchor, false, Value()});
        std::uint64_t merged = 0;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (items[i]) throw BuildError{0, "a piece of items follows no sequence"};
            const Mapping& entries = roots[i].AsMapping();
            for (std::size_t e = 0; e < entries.size(); ++e) {
                AddValue(entries[e].key);
                const bool goesOn = e + 1 == entries.size() && i + 1 < roots.size() && items[i + 1];
                if (!goesOn) {
                    AddValue(entries[e].value);
                    continue;
                }
                const Value& first = entries[e].value;
                if (!first.IsSequence()) throw BuildError{0, "a piece of items follows no sequence"};
                auto seq = std::make_shared<detail::Node>();
                seq->kind = Kind::kSequence;
                seq->mark = first.NodePtr()->mark;
                seq->tag = first.NodePtr()->tag;
                stack_.push_back(Frame{std::move(seq), YAML::NullAnchor, false, Value()});
                for (const Value& v : first.AsSequence()) AddValue(v);
                while (i + 1 < roots.size() && items[i + 1]) {
                    for (const Value& v : roots[++i].AsSequence()) AddValue(v);
                }
                ++merged;
                Close();
            }
        }
        // The pieces' roots are no nodes of the document, and each sequence made whole was counted
        // in its first piece; Close counts the merged nodes again.
        realNodes_ += realNodes - roots.size() - merged;
        Close();
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingAnchorName_ = name; }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto n = std::make_shared<detail::Node>();
        n->mark = ToMark(mark);
        Add(std::move(n), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) {
            auto name = names_.find(anchor);
            throw BuildError{mark.line + 1, "anchor '" +
                                                (name == names_.end() ? std::string() : name->second) +
                                                "' value contains itself"};
        }
        AddValue(it->second);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Scalar(mark, tag, anchor, value);
    }

    // The scalar's text is taken over, not copied.
    void Scalar(const YAML::Mark& mark, std::string_view tag, YAML::anchor_t anchor, std::string value) {
        auto n = std::make_shared<detail::Node>();
        n->mark = ToMark(mark);
        if (tag == "?") {
            detail::ResolvePlain(*n, std::move(value));
        } else if (tag == "!") {
            n->kind = Kind::kString;
            n->quoted = true;
            n->text = std::move(value);
        } else {
            n->tag = tag;
            ResolveTagged(*n, n->tag, value, mark);
        }
        Add(std::move(n), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        Open(Kind::kSequence, mark, tag, anchor);
    }
    void OnSequenceEnd() override { Close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        Open(Kind::kMapping, mark, tag, anchor);
    }
    void OnMapEnd() override { Close(); }

  private:
    struct Frame {
        std::shared_ptr<detail::Node> node;
        YAML::anchor_t anchor;
        bool hasKey = false;
        Value key;
    };

    void ResolveTagged(detail::Node& n, const std::string& tag, const std::string& value,
                       const YAML::Mark& mark) {
        std::string_view shortTag = tag;
        if (shortTag.substr(0, kTagPrefix.size()) != kTagPrefix) {
            // A tag of the document's own: the scalar stays a text.
            n.kind = Kind::kString;
            n.text = value;
            return;
        }
        shortTag.remove_prefix(kTagPrefix.size());
        if (shortTag == "str" || shortTag == "binary" || shortTag == "timestamp") {
            n.kind = Kind::kString;
            n.text = value;
            return;
        }
        detail::ResolvePlain(n, value);
        if (shortTag == "null" || shortTag == "bool" || shortTag == "int" || shortTag == "float") {
            Kind want = shortTag == "null"   ? Kind::kNull
                        : shortTag == "bool" ? Kind::kBool
                        : shortTag == "int"  ? Kind::kInt
                                             : Kind::kFloat;
            if (want == Kind::kFloat && n.kind == Kind::kInt) {
                n.kind = Kind::kFloat;
                n.num.f = static_cast<double>(n.num.i);
            } else if (want == Kind::kFloat && n.kind == Kind::kUint) {
                n.kind = Kind::kFloat;
                n.num.f = static_cast<double>(n.num.u);
            } else if (want == Kind::kInt && n.kind == Kind::kUint) {
                // still an integer
            } else if (n.kind != want) {
                static const char* kShort[] = {"!!null", "!!bool", "!!int", "!!int", "!!float", "!!str"};
                const char* got = n.kind <= Kind::kString ? kShort[static_cast<int>(n.kind)] : "!!str";
                throw BuildError{mark.line + 1, std::string("cannot decode ") + got + " `" + value +
                                                    "` as a !!" + std::string(shortTag)};
            }
        }
    }

    void Open(Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
        if (static_cast<int>(stack_.size()) >= options_.maxDepth) {
            throw BuildError{mark.line + 1, "exceeded max depth of " + std::to_string(options_.maxDepth)};
        }
        NoteAnchor(anchor);
        auto n = std::make_shared<detail::Node>();
        n->kind = kind;
        n->mark = ToMark(mark);
        if (tag != "?" && tag != "!") n->tag = tag;
        stack_.push_back(Frame{std::move(n), anchor, false, Value()});
    }

    void Close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        detail::Node& n = *frame.node;
        if (n.kind == Kind::kMapping) FinishMapping(n);
        std::uint64_t expanded = 1;
        int depth = 0;
        auto account = [&](const Value& v) {
            const auto& child = v.NodePtr();
            expanded += child ? child->expanded : 1;
            depth = std::max(depth, child ? child->depth : 0);
        };
        if (n.kind == Kind::kSequence) {
            for (const Value& v : n.seq) account(v);
        } else {
            for (const Mapping::Entry& e : n.map) {
                account(e.key);
                account(e.value);
            }
        }
        n.expanded = std::min(expanded, kExpandedCap);
        n.depth = depth + 1;
        if (n.depth > options_.maxDepth) {
            throw BuildError{n.mark.line, "exceeded max depth of " + std::to_string(options_.maxDepth)};
        }
        if (n.expanded >= kExpandedCap) throw BuildError{n.mark.line, "document contains excessive aliasing"};
        Register(frame.anchor, frame.node);
        realNodes_++;
        AddValue(Value(std::shared_ptr<const detail::Node>(std::move(frame.node))));
    }

    // Merge keys, then the check for repeated keys.
    void FinishMapping(detail::Node& n) {
        const Mapping& raw = n.map;
        bool hasMerge = false;
        if (options_.mergeKeys) {
            for (const Mapping::Entry& e : raw) hasMerge = hasMerge || IsMergeKey(e.key);
        }
        if (hasMerge) {
            std::unordered_map<std::string, bool> explicitKeys;
            for (const Mapping::Entry& e : raw) {
                std::string_view text;
                if (!IsMergeKey(e.key) && KeyText(e.key, &text))
                    explicitKeys.emplace(std::string(text), true);
            }
            Mapping merged;
            std::unordered_map<std::string, bool> taken;
            for (const Mapping::Entry& e : raw) {
                if (!IsMergeKey(e.key)) {
                    merged.Append(e.key, e.value);
                    continue;
                }
                std::vector<const Mapping*> sources;
                if (e.value.IsMapping()) {
                    sources.push_back(&e.value.AsMapping());
                } else if (e.value.IsSequence()) {
                    for (const Value& item : e.value.AsSequence()) {
                        if (!item.IsMapping()) {
                            throw BuildError{item.GetMark().line,
                                             "map merge requires map or sequence of maps as the value"};
                        }
                        sources.push_back(&item.AsMapping());
                    }
                } else {
                    throw BuildError{e.value.GetMark().line ? e.value.GetMark().line : n.mark.line,
                                     "map merge requires map or sequence of maps as the value"};
                }
                for (const Mapping* src : sources) {
                    for (const Mapping::Entry& m : *src) {
                        std::string_view text;
                        if (KeyText(m.key, &text)) {
                            std::string k(text);
                            if (explicitKeys.count(k) || !taken.emplace(k, true).second) continue;
                        }
                        merged.Append(m.key, m.value);
                    }
                }
            }
            n.map = std::move(merged);
        }
        if (options_.allowDuplicateKeys || n.map.size() < 2) return;
        std::unordered_map<std::string, int> seen;
        for (const Mapping::Entry& e : n.map) {
            std::string_view text;
            if (!KeyText(e.key, &text)) continue;
            auto [it, inserted] = seen.emplace(std::string(text), e.key.GetMark().line);
            if (!inserted) {
                throw BuildError{e.key.GetMark().line, "mapping key " + gofmt::Quote(text) +
                                                           " already defined at line " +
                                                           std::to_string(it->second)};
            }
        }
    }

    void NoteAnchor(YAML::anchor_t anchor) {
        if (anchor == YAML::NullAnchor) return;
        names_[anchor] = std::move(pendingAnchorName_);
        pendingAnchorName_.clear();
    }

    void Register(YAML::anchor_t anchor, const std::shared_ptr<detail::Node>& node) {
        if (anchor != YAML::NullAnchor) anchors_[anchor] = Value(std::shared_ptr<const detail::Node>(node));
    }

    void Add(std::shared_ptr<detail::Node> node, YAML::anchor_t anchor) {
        NoteAnchor(anchor);
        Register(anchor, node);
        realNodes_++;
        AddValue(Value(std::shared_ptr<const detail::Node>(std::move(node))));
    }

    void AddValue(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        if (top.node->kind == Kind::kSequence) {
            top.node->seq.push_back(std::move(v));
        } else if (!top.hasKey) {
            top.key = std::move(v);
            top.hasKey = true;
        } else {
            top.node->map.Append(std::move(top.key), std::move(v));
            top.key = Value();
            top.hasKey = false;
        }
    }

    const ParseOptions& options_;
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Value> anchors_;
    std::unordered_map<YAML::anchor_t, std::string> names_;
    std::string pendingAnchorName_;
    Value root_;
    std::uint64_t realNodes_ = 0;
};

// Feeds a document to the builder through libyaml, several times faster than yaml-cpp's scanner on
// large documents. False when libyaml refuses the text or the builder fails: the caller then
// parses again with yaml-cpp, whose verdict and messages stand, so the fast path changes what a
// document means only where the two parsers read valid YAML differently.
class FastReader {
  public:
    FastReader(std::string_view text, Builder& builder) : builder_(builder) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~FastReader() { yaml_parser_delete(&parser_); }
    FastReader(const FastReader&) = delete;
    FastReader& operator=(const FastReader&) = delete;

    bool Run() {
        try {
            for (;;) {
                Event event;
                if (!yaml_parser_parse(&parser_, &event.e)) return false;
                if (!Handle(event.e)) return ok_;
            }
        } catch (const BuildError&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

  private:
    // Released on every way out, a builder's failure included.
    struct Event {
        yaml_event_t e{};
        ~Event() { yaml_event_delete(&e); }
    };

    static YAML::Mark ToYamlMark(const yaml_mark_t& m) {
        YAML::Mark mark;
        mark.pos = static_cast<int>(m.index);
        mark.line = static_cast<int>(m.line);
        mark.column = static_cast<int>(m.column);
        return mark;
    }

    static std::string Tag(const yaml_char_t* tag, const char* implicit) {
        return tag ? std::string(reinterpret_cast<const char*>(tag)) : std::string(implicit);
    }

    // A new anchor id for each definition, as yaml-cpp numbers them; a later definition of a name
    // takes it over.
    YAML::anchor_t Anchor(const yaml_char_t* name, const YAML::Mark& mark) {
        if (!name) return YAML::NullAnchor;
        const std::string text(reinterpret_cast<const char*>(name));
        const YAML::anchor_t id = ++lastAnchor_;
        byName_[text] = id;
        builder_.OnAnchor(mark, text);
        return id;
    }

    // False once the first document has ended (or the stream had none).
    bool Handle(const yaml_event_t& e) {
        const YAML::Mark mark = ToYamlMark(e.start_mark);
        switch (e.type) {
            case YAML_DOCUMENT_END_EVENT:
            case YAML_STREAM_END_EVENT:
                return false;
            case YAML_ALIAS_EVENT: {
                auto it = byName_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
                if (it == byName_.end()) return ok_ = false;
                builder_.OnAlias(mark, it->second);
                return true;
            }
            case YAML_SCALAR_EVENT: {
                const auto& s = e.data.scalar;
                const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
                const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
                const YAML::anchor_t anchor = Anchor(s.anchor, mark);
                // yaml-cpp hands untagged plain nulls on as nulls without their text.
                if (plain && !s.tag &&
                    (value.empty() || value == "~" || value == "null" || value == "Null" ||
                     value == "NULL")) {
                    builder_.OnNull(mark, anchor);
                } else if (!s.tag) {
                    builder_.Scalar(mark, plain ? "?" : "!", anchor, std::string(value));
                } else {
                    builder_.Scalar(mark, reinterpret_cast<const char*>(s.tag), anchor, std::string(value));
                }
                return true;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
                const yaml_char_t* tag = sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag;
                const YAML::anchor_t anchor =
                    Anchor(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, mark);
                if (sequence) {
                    builder_.OnSequenceStart(mark, Tag(tag, "?"), anchor, YAML::EmitterStyle::Default);
                } else {
                    builder_.OnMapStart(mark, Tag(tag, "?"), anchor, YAML::EmitterStyle::Default);
                }
                return true;
            }
            case YAML_SEQUENCE_END_EVENT:
                builder_.OnSequenceEnd();
                return true;
            case YAML_MAPPING_END_EVENT:
                builder_.OnMapEnd();
                return true;
            default:
                return true;
        }
    }

    Builder& builder_;
    yaml_parser_t parser_;
    std::unordered_map<std::string, YAML::anchor_t> byName_;
    YAML::anchor_t lastAnchor_ = YAML::NullAnchor;
    bool ok_ = true;
};

// Builds the common shape of configuration documents straight from the text, without libyaml's
// tokens and events: block mappings and sequences, one-line flow collections, plain and quoted
// one-line scalars, comments. Anything else (anchors, tags, block scalars, scalars over several
// lines, document markers, tabs, escapes beyond the simple ones, whatever libyaml would refuse)
// makes it give up, and the document is read through libyaml as before. Marks are those libyaml
// gives: 0-based lines, columns in characters.
class PlainScanner {
    struct Refused {};

  public:
    PlainScanner(std::string_view text, Builder& builder) : s_(text), builder_(builder) {}
    // The piece of text from `from` (the start of 0-based line `line`) to its end, with the marks
    // it has in the whole text.
    PlainScanner(std::string_view text, Builder& builder, std::size_t from, int line)
        : s_(text),
          builder_(builder),
          begin_(from),
          pos_(from),
          lineStart_(from),
          line_(line),
          colLine_(from),
          colPos_(from) {}

    // False when the document is outside the shape above or the builder refused it.
    bool Run() {
        if (!Printable()) return false;
        try {
            if (!NextContent()) return true;  // nothing but comments: a null document
            const int indent = Column(pos_);
            if (!Node(-1, indent)) return false;
            return !NextContent();  // a second node (or document) is left to libyaml
        } catch (const Refused&) {
            return false;
        } catch (const BuildError&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

  private:
    // Only LF breaks, spaces, printable ASCII and valid UTF-8 of printable characters; libyaml's
    // other breaks (NEL, LS, PS), a byte-order mark and control characters send the text back.
    bool Printable() const {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t n = s_.size();
        for (std::size_t i = begin_; i < n;) {
            while (i < n && kAscii[p[i]]) ++i;
            if (i == n) break;
            const unsigned char c = p[i];
            if (c < 0x80) return false;
            std::uint32_t cp = 0;
            int len = 0;
            if (c >= 0xc2 && c <= 0xdf) {
                cp = c & 0x1f, len = 2;
            } else if (c >= 0xe0 && c <= 0xef) {
                cp = c & 0x0f, len = 3;
            } else if (c >= 0xf0 && c <= 0xf4) {
                cp = c & 0x07, len = 4;
            } else {
                return false;
            }
            if (i + len > n) return false;
            for (int k = 1; k < len; ++k) {
                if ((p[i + k] & 0xc0) != 0x80) return false;
                cp = (cp << 6) | (p[i + k] & 0x3f);
            }
            if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
            if ((cp < 0xa0) || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0x2028 || cp == 0x2029 ||
                cp == 0xfeff || cp == 0xfffe || cp == 0xffff) {
                return false;
            }
            i += len;
        }
        return true;
    }

    // Printable ASCII and the line feed.
    static constexpr auto kAscii = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
        t['\n'] = true;
        return t;
    }();
    // Bytes a plain scalar must look at; every other one is part of it.
    static constexpr auto kPlainStop = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : {'\0', '\n', ' ', ':', ',', '[', ']', '{', '}'}) t[c] = true;
        return t;
    }();

    char At(std::size_t p) const { return p < s_.size() ? s_[p] : '\0'; }
    static bool Blank(char c) { return c == ' ' || c == '\n' || c == '\0'; }
    static bool FlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

    // Column of a position on the current line, in characters; counted on from the last position
    // asked for, as marks are mostly asked for in order.
    int Column(std::size_t p) const {
        if (colLine_ != lineStart_ || p < colPos_) {
            colLine_ = lineStart_;
            colPos_ = lineStart_;
            col_ = 0;
        }
        for (std::size_t i = colPos_; i < p; ++i) col_ += (static_cast<unsigned char>(s_[i]) & 0xc0) != 0x80;
        colPos_ = p;
        return col_;
    }
    YAML::Mark MarkAt(std::size_t p) const {
        YAML::Mark m;
        m.pos = static_cast<int>(p);
        m.line = line_;
        m.column = Column(p);
        return m;
    }

    // From anywhere on a line: past blanks, comments and line ends to the next content, which must
    // not be a document marker or a directive. False at the end of the text.
    bool NextContent() {
        for (;;) {
            while (At(pos_) == ' ') ++pos_;
            const char c = At(pos_);
            if (c == '\0') return false;
            if (c == '#' || c == '\n') {
                if (c == '#' && pos_ > lineStart_ && s_[pos_ - 1] != ' ') throw Refused{};
                while (At(pos_) != '\n' && At(pos_) != '\0') ++pos_;
                if (At(pos_) == '\0') return false;
                ++pos_;
                ++line_;
                lineStart_ = pos_;
                continue;
            }
            if (pos_ == lineStart_) {
                const std::string_view rest = s_.substr(pos_, 4);
                if (c == '%' ||
                    ((rest.substr(0, 3) == "---" || rest.substr(0, 3) == "...") && Blank(At(pos_ + 3)))) {
                    throw Refused{};
                }
            }
            return true;
        }
    }

    // The rest of a line after a node: blanks and an optional comment.
    bool EndOfLine() {
        std::size_t p = pos_;
        while (At(p) == ' ') ++p;
        const char c = At(p);
        if (c == '\0' || c == '\n') {
            pos_ = p;
            return true;
        }
        if (c == '#' && p > pos_) {
            pos_ = p;
            return true;
        }
        return false;
    }

    // The indentation of the next line holding anything but blanks (comments count), or -1.
    int NextLineIndent() const {
        std::size_t p = pos_;
        while (At(p) != '\n' && At(p) != '\0') ++p;
        while (At(p) == '\n') {
            ++p;
            std::size_t q = p;
            while (At(q) == ' ') ++q;
            if (At(q) == '\0') return -1;
            if (At(q) != '\n') return static_cast<int>(q - p);
            p = q;
        }
        return -1;
    }

    // A one-line scalar at pos_: its text and where it ends. Plain scalars stop at ": ", " #", the
    // line's end and, in flow context, at flow indicators.
    struct Scalar {
        bool quoted = false;
        std::string text;
    };

    bool PlainStart(char c, char next, bool flow) const {
        switch (c) {
            case '?':
            case ':':
                // In flow context libyaml takes both as indicators wherever a token starts.
                return !flow && !Blank(next);
            case '-':
                return !Blank(next) && !(flow && FlowIndicator(next));
            case ',':
            case '[':
            case ']':
            case '{':
            case '}':
            case '#':
            case '&':
            case '*':
            case '!':
            case '|':
            case '>':
            case '\'':
            case '"':
            case '%':
            case '@':
            case '`':
                return false;
            default:
                return c != ' ' && c != '\n' && c != '\0';
        }
    }

    bool ReadScalar(bool flow, Scalar& out) {
        const char c = At(pos_);
        if (c == '\'' || c == '"') return ReadQuoted(c, out);
        if (!PlainStart(c, At(pos_ + 1), flow)) return false;
        std::size_t p = pos_, last = pos_;
        const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t n = s_.size();
        for (;;) {
            if (p < n && !kPlainStop[bytes[p]]) {
                while (p < n && !kPlainStop[bytes[p]]) ++p;
                last = p;
                continue;
            }
            const char ch = At(p);
            if (ch == '\0' || ch == '\n') break;
            if (ch == ' ') {
                if (At(p + 1) == '#') break;
                ++p;
                continue;
            }
            if (ch == ':') {
                const char next = At(p + 1);
                if (Blank(next)) break;
                if (flow && (FlowIndicator(next) || next == '?')) return false;  // libyaml refuses "a:]"
            }
            if (flow && FlowIndicator(ch)) break;
            last = ++p;
        }
        out.quoted = false;
        out.text.assign(s_.data() + pos_, last - pos_);
        pos_ = last;
        return true;
    }

    bool ReadQuoted(char q, Scalar& out) {
        std::size_t p = pos_ + 1;
        out.text.clear();
        for (;;) {
            const char ch = At(p);
            if (ch == '\0' || ch == '\n') return false;
            if (q == '\'') {
                if (ch == '\'') {
                    if (At(p + 1) != '\'') break;
                    out.text.push_back('\'');
                    p += 2;
                    continue;
                }
            } else if (ch == '"') {
                break;
            } else if (ch == '\\') {
                char e = 0;
                switch (At(p + 1)) {
                    case '\\':
                        e = '\\';
                        break;
                    case '"':
                        e = '"';
                        break;
                    case '/':
                        e = '/';
                        break;
                    case 'n':
                        e = '\n';
                        break;
                    case 't':
                        e = '\t';
                        break;
                    case 'r':
                        e = '\r';
                        break;
                    case '0':
                        e = '\0';
                        break;
                    case 'a':
                        e = '\a';
                        break;
                    case 'b':
                        e = '\b';
                        break;
                    case 'e':
                        e = '\x1b';
                        break;
                    case 'f':
                        e = '\f';
                        break;
                    case 'v':
                        e = '\v';
                        break;
                    case ' ':
                        e = ' ';
                        break;
                    default:
                        return false;
                }
                out.text.push_back(e);
                p += 2;
                continue;
            }
            out.text.push_back(ch);
            ++p;
        }
        out.quoted = true;
        pos_ = p + 1;
        return true;
    }

    void Emit(Scalar& sc, const YAML::Mark& mark) {
        const std::string_view t = sc.text;
        if (!sc.quoted && (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL")) {
            builder_.OnNull(mark, YAML::NullAnchor);
        } else {
            builder_.Scalar(mark, sc.quoted ? "!" : "?", YAML::NullAnchor, std::move(sc.text));
        }
    }

    // A key on this line: a scalar followed by ':' and a blank. Leaves pos_ after the ':'.
    bool ReadKey(Scalar& key, std::size_t* colon) {
        const std::size_t save = pos_;
        if (!ReadScalar(false, key)) {
            pos_ = save;
            return false;
        }
        std::size_t p = pos_;
        while (At(p) == ' ') ++p;
        // libyaml looks for a key's ':' within 1024 characters.
        if (At(p) != ':' || !Blank(At(p + 1)) || p - save > 1000) {
            pos_ = save;
            return false;
        }
        *colon = p;
        pos_ = p + 1;
        return true;
    }

    // A node whose first content is at pos_ (column `indent`), inside a block collection indented
    // `parent`.
    bool Node(int parent, int indent) {
        const char c = At(pos_);
        if (c == '-' && Blank(At(pos_ + 1))) return Sequence(indent);
        if (c == '[' || c == '{') {
            if (!Flow()) return false;
            return EndOfLine();
        }
        Scalar key;
        std::size_t colon = 0;
        const std::size_t save = pos_;
        if (ReadKey(key, &colon)) {
            pos_ = save;
            return Mapping(indent);
        }
        return Value(parent);
    }

    // A scalar that ends its line, inside a block collection indented `parent`.
    bool Value(int parent) {
        Scalar sc;
        const YAML::Mark mark = MarkAt(pos_);
        if (!ReadScalar(false, sc)) return false;
        if (!EndOfLine()) return false;
        // A plain scalar would go on over more indented lines.
        if (!sc.quoted && NextLineIndent() > parent) return false;
        Emit(sc, mark);
        return true;
    }

    // The value of an entry whose line ends after its indicator: a node on the lines below, more
    // indented, a mapping's indentless sequence, or else an empty value placed after the indicator.
    bool NodeBelow(int indent, std::size_t emptyAt, bool mappingValue) {
        const YAML::Mark empty = MarkAt(emptyAt);
        const int saveLine = line_;
        const std::size_t saveStart = lineStart_, savePos = pos_;
        const bool more = NextContent();
        const int next = more ? Column(pos_) : -1;
        if (more && next > indent) return Node(indent, next);
        if (mappingValue && more && next == indent && At(pos_) == '-' && Blank(At(pos_ + 1))) {
            return Sequence(indent, true);
        }
        line_ = saveLine, lineStart_ = saveStart, pos_ = savePos;
        builder_.OnNull(empty, YAML::NullAnchor);
        return true;
    }

    bool Mapping(int indent) {
        builder_.OnMapStart(MarkAt(pos_), "?", YAML::NullAnchor, YAML::EmitterStyle::Default);
        for (;;) {
            Scalar key;
            std::size_t colon = 0;
            const YAML::Mark keyMark = MarkAt(pos_);
            if (!ReadKey(key, &colon)) return false;
            Emit(key, keyMark);
            while (At(pos_) == ' ') ++pos_;
            if (!EndOfLine()) {
                // The value on the key's line.
                const char c = At(pos_);
                if (c == '[' || c == '{') {
                    if (!Flow() || !EndOfLine()) return false;
                } else if (!Value(indent)) {
                    return false;
                }
            } else if (!NodeBelow(indent, colon + 1, true)) {
                return false;
            }
            if (!NextContent()) break;
            const int next = Column(pos_);
            if (next < indent) break;
            if (next > indent) return false;
            if (At(pos_) == '-' && Blank(At(pos_ + 1))) {
                // An indentless sequence ends at its mapping's next key; a dash here is an error.
                return false;
            }
        }
        builder_.OnMapEnd();
        return true;
    }

    // Entries "- " at column `indent`; an indentless one (a mapping's value) stops at the first
    // line of that column that is not an entry.
    bool Sequence(int indent, bool indentless = false) {
        builder_.OnSequenceStart(MarkAt(pos_), "?", YAML::NullAnchor, YAML::EmitterStyle::Default);
        for (;;) {
            const std::size_t dash = pos_;
            ++pos_;
            while (At(pos_) == ' ') ++pos_;
            if (EndOfLine()) {
                if (!NodeBelow(indent, dash + 1, false)) return false;
            } else {
                const char c = At(pos_);
                if (c == '-' && Blank(At(pos_ + 1))) return false;  // "- - x"
                if (!Node(indent, Column(pos_))) return false;
            }
            if (!NextContent()) break;
            const int next = Column(pos_);
            if (next < indent) break;
            if (next > indent) return false;
            if (At(pos_) != '-' || !Blank(At(pos_ + 1))) {
                if (indentless) break;
                return false;
            }
        }
        builder_.OnSequenceEnd();
        return true;
    }

    // A flow collection that closes on its own line.
    bool Flow() {
        const char open = At(pos_);
        const YAML::Mark mark = MarkAt(pos_);
        ++pos_;
        const bool map = open == '{';
        if (map) {
            builder_.OnMapStart(mark, "?", YAML::NullAnchor, YAML::EmitterStyle::Flow);
        } else {
            builder_.OnSequenceStart(mark, "?", YAML::NullAnchor, YAML::EmitterStyle::Flow);
        }
        const char close = map ? '}' : ']';
        while (At(pos_) == ' ') ++pos_;
        if (At(pos_) == close) {
            ++pos_;
            map ? builder_.OnMapEnd() : builder_.OnSequenceEnd();
            return true;
        }
        for (;;) {
            while (At(pos_) == ' ') ++pos_;
            if (map) {
                Scalar key;
                const YAML::Mark keyMark = MarkAt(pos_);
                if (!ReadScalar(true, key)) return false;
                while (At(pos_) == ' ') ++pos_;
                if (At(pos_) != ':' || !Blank(At(pos_ + 1))) return false;
                ++pos_;
                while (At(pos_) == ' ') ++pos_;
                Emit(key, keyMark);
            }
            if (!FlowNode()) return false;
            while (At(pos_) == ' ') ++pos_;
            const char c = At(pos_);
            if (c == close) {
                ++pos_;
                break;
            }
            if (c != ',') return false;
            ++pos_;
            while (At(pos_) == ' ') ++pos_;
            if (At(pos_) == close) return false;  // a trailing comma is left to libyaml
        }
        map ? builder_.OnMapEnd() : builder_.OnSequenceEnd();
        return true;
    }

    bool FlowNode() {
        const char c = At(pos_);
        if (c == '[' || c == '{') return Flow();
        Scalar sc;
        const YAML::Mark mark = MarkAt(pos_);
        if (!ReadScalar(true, sc)) return false;
        std::size_t p = pos_;
        while (At(p) == ' ') ++p;
        if (At(p) == ':') return false;              // a single pair in a sequence
        if (At(p) == '#' && p > pos_) return false;  // a comment inside
        Emit(sc, mark);
        return true;
    }

    std::string_view s_;
    Builder& builder_;
    std::size_t begin_ = 0;
    std::size_t pos_ = 0;
    std::size_t lineStart_ = 0;
    int line_ = 0;
    mutable std::size_t colLine_ = 0, colPos_ = 0;
    mutable int col_ = 0;
};

Error LineError(int line, const std::string& message) {
    if (line <= 0) return errors::New("yaml: " + message);
    return errors::New("yaml: line " + std::to_string(line) + ": " + message);
}

// The bound on aliases over the whole tree, once it is built.
Result<Value> TakeBounded(Builder& builder) {
    Value root = builder.TakeRoot();
    const auto& node = root.NodePtr();
    if (node && node->expanded > 400000) {
        const double real = static_cast<double>(builder.RealNodes());
        const double expanded = static_cast<double>(node->expanded);
        if ((expanded - real) / expanded > AllowedAliasRatio(node->expanded)) {
            return errors::New("yaml: document contains excessive aliasing");
        }
    }
    return root;
}

// Documents at least this long whose top level is a plain block mapping are read in pieces on
// every processor: a profile's hundreds of thousands of lines are most of its parse.
constexpr std::size_t kPiecesFrom = 256u << 10;
constexpr std::size_t kPieceAtLeast = 64u << 10;

bool KeyStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The document read as pieces that each start with a key at the first column (where, in the shape
// the plain scanner reads, nothing but a new entry of the top-level mapping can start), or nothing
// when the text is not of that shape or a piece is not read: the caller then reads it whole, and
// that verdict stands.
// Whether a top-level key's line ends at its ':' (blanks and a comment aside): its value is on
// the lines below.
bool ValueBelow(std::string_view line) {
    if (std::size_t hash = line.find(" #"); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return !line.empty() && line.back() == ':';
}

std::optional<Value> readInPieces(std::string_view text, const ParseOptions& options) {
    struct Piece {
        std::size_t from;
        int line;
        bool items;  // more items of the block sequence the piece before ends in
    };
    std::vector<Piece> pieces = {{0, 0, false}};
    const std::size_t want = std::max(kPieceAtLeast, text.size() / (4 * runtime::LoopCount()));
    bool content = false;
    bool valueBelow = false;  // the last top-level key's value starts on a line below
    int itemIndent = -1;      // the column of the items when that value is a block sequence
    bool cut = false;         // that sequence goes on in later pieces
    int line = 0;
    for (std::size_t p = 0; p < text.size(); ++line) {
        std::size_t end = text.find('\n', p);
        if (end == std::string_view::npos) end = text.size();
        const char c = text[p];
        if (KeyStart(c)) {
            // A piece of items must end before the next entry: read alone, it is a sequence.
            if (content && (cut || p - pieces.back().from >= want)) pieces.push_back({p, line, false});
            content = true;
            valueBelow = ValueBelow(text.substr(p, end - p));
            itemIndent = -1;
            cut = false;
        } else if (c == ' ') {
            std::size_t q = p;
            while (q < end && text[q] == ' ') ++q;
            const int indent = static_cast<int>(q - p);
            const bool item = q < end && text[q] == '-' && (q + 1 == end || text[q + 1] == ' ');
            if (q == end || text[q] == '#') {
                // a blank line or a comment
            } else if (valueBelow) {
                valueBelow = false;
                itemIndent = item ? indent : -1;
            } else if (item && indent == itemIndent && p - pieces.back().from >= want) {
                pieces.push_back({p, line, true});
                cut = true;
            }
        } else if (c != '\n' && c != '#') {
            return std::nullopt;
        }
        if (end == text.size()) break;
        p = end + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    std::vector<Value> roots(pieces.size());
    std::vector<std::uint64_t> real(pieces.size(), 0);
    std::atomic<bool> failed{false};
    runtime::ParallelFor(pieces.size(), [&](std::size_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t end = i + 1 < pieces.size() ? pieces[i + 1].from : text.size();
        Builder builder(options);
        if (!PlainScanner(text.substr(0, end), builder, pieces[i].from, pieces[i].line).Run()) {
            failed = true;
            return;
        }
        roots[i] = builder.TakeRoot();
        real[i] = builder.RealNodes();
        if (!(pieces[i].items ? roots[i].IsSequence() : roots[i].IsMapping())) failed = true;
    });
    if (failed.load()) return std::nullopt;
    std::vector<bool> items(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) items[i] = pieces[i].items;
    Builder whole(options);
    try {
        std::uint64_t all = 0;
        for (std::uint64_t r : real) all += r;
        whole.MergeRoots(roots, items, all);
    } catch (const BuildError&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    auto merged = TakeBounded(whole);
    if (!merged) return std::nullopt;
    return std::move(*merged);
}

}  // namespace

namespace detail {

std::optional<Value> ParseCommonShape(std::string_view text, const ParseOptions& options) {
    Builder builder(options);
    if (!PlainScanner(text, builder).Run()) return std::nullopt;
    auto v = TakeBounded(builder);
    if (!v) return std::nullopt;
    return *v;
}

Result<Value> ParseWithLibyaml(std::string_view text, const ParseOptions& options) {
    Builder builder(options);
    if (!FastReader(text, builder).Run()) return errors::New("yaml: libyaml refused the document");
    return TakeBounded(builder);
}

Result<Value> ParseWithYamlCpp(std::string_view text, const ParseOptions& options) {
    Builder builder(options);
    try {
        ViewBuf buf(text.data(), text.size());
        std::istream in(&buf);
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
    } catch (const BuildError& e) {
        return LineError(e.line, e.message);
    } catch (const YAML::ParserException& e) {
        return LineError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
    } catch (const YAML::Exception& e) {
        return LineError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
    } catch (const std::bad_alloc&) {
        return errors::New("yaml: out of memory");
    }
    return TakeBounded(builder);
}

}  // namespace detail

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
    if (text.size() > options.maxBytes) {
        return errors::New("yaml: document of " + std::to_string(text.size()) +
                           " bytes is larger than the limit of " + std::to_string(options.maxBytes));
    }
    if (text.size() >= kPiecesFrom && runtime::LoopCount() > 1) {
        if (std::optional<Value> v = readInPieces(text, options)) return std::move(*v);
    }
    return detail::ParseWhole(text, options);
}

namespace detail {

std::optional<Value> ParseInPieces(std::string_view text, const ParseOptions& options) {
    return readInPieces(text, options);
}

Result<Value> ParseWhole(std::string_view text, const ParseOptions& options) {
    {
        Builder builder(options);
        if (PlainScanner(text, builder).Run()) return TakeBounded(builder);
    }
    {
        Builder builder(options);
        if (FastReader(text, builder).Run()) return TakeBounded(builder);
    }
    return ParseWithYamlCpp(text, options);
}

}  // namespace detail

}  // namespace core::yaml
