#include <algorithm>
#include <istream>
#include <streambuf>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml.h>

#include "core/engine/common/gofmt/strconv.h"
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

}  // namespace

namespace detail {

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
    {
        Builder builder(options);
        if (FastReader(text, builder).Run()) return TakeBounded(builder);
    }
    return detail::ParseWithYamlCpp(text, options);
}

}  // namespace core::yaml
