/*
 * Turns JSON values into block-style YAML text and reads YAML text back into JSON values. Writing
 * is a recursion in Writer that appends to one string: Value walks a container, Entry and Item
 * write what fits beside a key or dash and call Value again for what does not. Reading is driven
 * by yaml-cpp, whose parser calls Builder for each event; Builder keeps the open containers on a
 * stack and folds each finished one into its parent. Limits are checked during those events, so an
 * oversized structure stops the parse midway. Errors leave parseYaml as FormatError, with a line
 * number where one is known.
 */
#include "app/profile/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/emitterstyle.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <nlohmann/json.hpp>

#include "app/common/tasks.h"
#include "app/enum/errors.h"

namespace app::profile {
namespace {

using enums::FormatError;

// ---- Writing ----

bool IsDecimalNumber(std::string_view s) {
    // One leading minus is allowed, but no plus and no exponent. "-1.5" and ".5" count as numbers;
    // "5." and "1e5" do not.
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto dot = s.find('.');
    if (dot == std::string_view::npos) return digits(s);
    if (dot == 0) return digits(s.substr(1));
    return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

bool IsYamlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether a key written bare could read back as another token.
bool KeyNeedsQuotes(std::string_view k) {
    if (k.empty()) return true;
    // These are compared with the whole key. Written bare, a key null would reach Builder::OnNull
    // and come back as the key "~".
    static constexpr std::string_view kWords[] = {"true", "false", "null", "~", "?", ":", "-"};
    for (auto w : kWords)
        if (k == w) return true;
    if (IsDecimalNumber(k)) return true;
    // Blanks at either end of a bare key are not part of it for a reader, so they would be lost.
    if (IsYamlSpace(k.front()) || IsYamlSpace(k.back())) return true;
    if (k.find_first_of("\n\r") != std::string_view::npos) return true;
    if (std::string_view("{}[]>,&*#|@%").find(k.front()) != std::string_view::npos) return true;
    if (k.starts_with("- ") || k.starts_with("? ")) return true;
    // A colon matters only before a space or at the end: "a: b" is quoted, "a:b" stays bare.
    if (k.back() == ':' || k.find(": ") != std::string_view::npos) return true;
    // A "#" after a space starts a comment, so "x #y" is quoted while "x#y" is not.
    if (k.find(" #") != std::string_view::npos) return true;
    return false;
}

// Backslashes and double quotes are escaped; so are the control characters, which a reader would
// otherwise fold or refuse.
void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    // The bytes are taken as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up,
    // do not turn negative and fall under the control-character test below.
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\t':
                out += '\t';
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    // Two hex digits, high half first: byte 0x1b gives 1 and 11, written as \x1b.
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// A text with a line break becomes a literal block unless it holds characters a block cannot carry.
bool IsLiteralBlock(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.find('\n') == std::string::npos) return false;
    // Tabs may stay in a block, but a carriage return may not, as a reader takes it for a line
    // break. "a\rb\n" is therefore written quoted, on one line with escapes.
    return std::none_of(s.begin(), s.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f; });
}

// Whether the value fits on the line of its key or dash. Empty containers do, since block style
// has no way to show a container without entries; they become {} or [].
bool IsInline(const Json& v) {
    if (v.is_object() || v.is_array()) return v.empty();
    return !IsLiteralBlock(v);
}

void AppendScalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::string:
            AppendQuoted(out, v.get_ref<const std::string&>());
            break;
        // Callers send only empty containers here, so the fixed text loses nothing.
        case Json::value_t::object:
            out += "{}";
            break;
        case Json::value_t::array:
            out += "[]";
            break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // The JSON library dumps NaN and the infinities as null, so they get their YAML
            // spellings here. Finite values keep a fraction in the dump (1.0, not 1) and thus read
            // back as floats.
            if (std::isnan(d)) {
                out += ".nan";
            } else if (std::isinf(d)) {
                out += d > 0 ? ".inf" : "-.inf";
            } else {
                out += v.dump();
            }
            break;
        }
        default:
            out += v.dump();
    }
}

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    // Writes whole lines, each starting at `indent` and ending in a line feed. Entry and Item call
    // it only for containers with entries, so the last two branches serve a scalar at the top.
    // Scalars inside containers do not add to the depth checked here.
    void Value(const Json& v, int indent, int depth) {
        if (depth > common::kMaxJsonDepth) throw FormatError("yaml: value nests too deeply");
        if (v.is_object() && !v.empty()) {
            for (auto it = v.begin(); it != v.end(); ++it) Entry(it.key(), it.value(), indent, depth);
        } else if (v.is_array() && !v.empty()) {
            for (const Json& item : v) Item(item, indent, depth);
        } else if (IsLiteralBlock(v)) {
            Pad(indent);
            Block(v.get_ref<const std::string&>(), indent + 2);
        } else {
            Pad(indent);
            AppendScalar(out_, v);
            out_ += '\n';
        }
    }

  private:
    void Pad(int n) { out_.append(static_cast<std::size_t>(n), ' '); }

    void Entry(const std::string& key, const Json& v, int indent, int depth) {
        Pad(indent);
        if (KeyNeedsQuotes(key)) {
            AppendQuoted(out_, key);
        } else {
            out_ += key;
        }
        out_ += ':';
        if (IsLiteralBlock(v)) {
            out_ += ' ';
            Block(v.get_ref<const std::string&>(), indent + 2);
        } else if (IsInline(v)) {
            out_ += ' ';
            AppendScalar(out_, v);
            out_ += '\n';
        } else {
            out_ += '\n';
            Value(v, indent + 2, depth + 1);
        }
    }

    void Item(const Json& v, int indent, int depth) {
        if (IsLiteralBlock(v)) {
            Pad(indent);
            out_ += "- ";
            Block(v.get_ref<const std::string&>(), indent + 2);
        } else if (IsInline(v)) {
            Pad(indent);
            out_ += "- ";
            AppendScalar(out_, v);
            out_ += '\n';
        } else {
            // The nested value's first line starts right after the dash.
            const std::size_t at = out_.size() + static_cast<std::size_t>(indent);
            // Relies on Value starting its output with indent + 2 spaces. With an indent of 2,
            // four spaces are written and the one at offset 2 becomes the dash, giving "  - name:
            // ...". In a nested list the inner call has already set its own dash two columns
            // further right, which gives "- - 1".
            Value(v, indent + 2, depth + 1);
            out_[at] = '-';
        }
    }

    // The header and the lines of a literal block, its lines at `indent`.
    void Block(const std::string& s, int indent) {
        std::string_view body(s);
        // The chomping mark tells a reader how many trailing breaks to keep: "-" for none
        // ("a\nb"), no mark for one ("a\nb\n"), "+" for all of them ("a\n\n", or a lone "\n").
        std::string_view chomp = "-";
        if (body.ends_with('\n')) {
            body.remove_suffix(1);
            // A second trailing break would be dropped by the default chomping.
            chomp = body.ends_with('\n') || body.empty() ? "+" : "";
        }
        out_ += '|';
        // A first line that starts with a blank would be taken for deeper indentation.
        const auto firstText = body.find_first_not_of('\n');
        // The digit states the indentation relative to the parent, so further blanks belong to the
        // text: " a\nb" gets the header |2-.
        if (firstText != std::string_view::npos && body[firstText] == ' ') out_ += '2';
        out_ += chomp;
        out_ += '\n';
        std::size_t start = 0;
        while (true) {
            const auto end = body.find('\n', start);
            std::string_view line =
                body.substr(start, end == std::string_view::npos ? body.npos : end - start);
            // Empty lines get no padding, so the output has no trailing blanks from indentation.
            if (!line.empty()) {
                Pad(indent);
                out_ += line;
            }
            out_ += '\n';
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    std::string& out_;
};

// ---- Reading ----

struct BuildError {
    int line;
    std::string message;
};

// Share of the expanded nodes that may come from aliases, by document size, as the core allows it.
double AllowedAliasRatio(double expanded) {
    constexpr double kLow = 400000, kHigh = 4000000;
    if (expanded <= kLow) return 0.99;
    if (expanded >= kHigh) return 0.10;
    // Falls in a straight line between the two bounds. At 2200000 nodes, halfway, the share is
    // 0.99 - 0.445 = 0.545.
    return 0.99 - 0.89 * ((expanded - kLow) / (kHigh - kLow));
}

bool IsTrueWord(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool IsFalseWord(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

std::optional<Json> ParseInteger(std::string_view s) {
    bool negative = false;
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A leading zero alone does not mean octal: "010" is ten, and only "0o10" is eight.
    int base = 10;
    if (digits.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.starts_with("0o")) {
        base = 8;
        digits.remove_prefix(2);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // The whole text must be digits of the base, so "12ab" is no integer. On overflow from_chars
    // still moves past all the digits, which is why the range is tested separately.
    if (p != digits.data() + digits.size()) return std::nullopt;
    // A decimal number too large for 64 bits then goes to ParseFloat: 18446744073709551616 becomes
    // a double. A hexadecimal one fails there too and stays text.
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (!negative) {
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Json(static_cast<std::int64_t>(u));
        // Values above INT64_MAX are kept exact as unsigned, up to 18446744073709551615.
        return Json(u);
    }
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Json(-static_cast<std::int64_t>(u));
    // 2^63 has no positive signed form to negate, so the smallest integer is returned directly.
    if (u == static_cast<std::uint64_t>(INT64_MAX) + 1) return Json(INT64_MIN);
    return std::nullopt;
}

std::optional<Json> ParseFloat(std::string_view s) {
    std::string_view t = s;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
    if (t == ".inf" || t == ".Inf" || t == ".INF") return Json(s.front() == '-' ? -HUGE_VAL : HUGE_VAL);
    // Compared with the sign still on, so "-.nan" stays text.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::nan(""));
    // [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
    std::size_t i = 0, n = t.size();
    auto digitsAt = [&](std::size_t& j) {
        const std::size_t from = j;
        while (j < n && t[j] >= '0' && t[j] <= '9') ++j;
        return j > from;
    };
    bool mantissa = digitsAt(i);
    if (i < n && t[i] == '.') {
        ++i;
        // The call comes first so that it runs, and moves `i`, even when digits preceded the dot.
        // "1." and ".5" pass; "." alone has no mantissa and fails.
        mantissa = digitsAt(i) || mantissa;
    }
    if (!mantissa) return std::nullopt;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digitsAt(i)) return std::nullopt;
    }
    // Leftover characters make it text: "1.2.3" stops at the second dot.
    if (i != n) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise. An exponent too large, as
    // in "1e999", gives infinity.
    std::string text(s.front() == '+' ? s.substr(1) : s);
    return Json(std::strtod(text.c_str(), nullptr));
}

Json ResolvePlain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
    if (IsTrueWord(s)) return Json(true);
    if (IsFalseWord(s)) return Json(false);
    const char c = s.front();
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
        // Integers are tried first; ParseFloat would accept "1" as well and make it 1.0.
        if (auto i = ParseInteger(s)) return *i;
        if (auto f = ParseFloat(s)) return *f;
    }
    return Json(s);
}

// Builds one value from the parser's events. A container is pushed by Open and handed to its
// parent by Close; scalars, nulls and aliases go straight to Add. Each node travels with its node
// count and depth, which lets OnAlias judge the cost of a copy before making it.
class Builder final : public YAML::EventHandler {
  public:
    explicit Builder(const YamlLimits& limits) : limits_(limits) {}

    Json Take() { return std::move(root_); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override { done_ = true; }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Add(mark, Json(nullptr), "~", 1, 0, anchor);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // An anchor is recorded when its node ends, so a container holding an alias to itself ends
        // up here and no cycle can form.
        if (it == anchors_.end()) throw BuildError{mark.line + 1, "unknown anchor"};
        const Anchored& a = it->second;
        // The depth is that of the open containers plus that of the copied value. A scalar has
        // depth 0, so an alias to one fits at any level.
        if (static_cast<int>(stack_.size()) + a.depth > limits_.maxDepth) throw DepthError(mark);
        expanded_ += static_cast<double>(a.nodes);
        // The share of copied nodes is (expanded - real) / expanded. Up to 400000 expanded nodes
        // any share passes. The test comes before Add, so a refused alias is not copied.
        if (expanded_ > 400000 && (expanded_ - real_) / expanded_ > AllowedAliasRatio(expanded_)) {
            throw BuildError{mark.line + 1, "document contains excessive aliasing"};
        }
        Add(mark, a.value, a.keyText, a.nodes, a.depth, YAML::NullAnchor, /*real=*/false);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // yaml-cpp gives plain scalars the tag "?" and quoted or block ones "!". A tag ending in
        // ":str" keeps the text, so `!!str 123` is "123"; other tags are resolved as if plain.
        Json v = tag == "?"                            ? ResolvePlain(value)
                 : tag == "!" || tag.ends_with(":str") ? Json(value)
                                                       : ResolvePlain(value);
        // The source text goes along for use as a mapping key: a key written 0x10 stays "0x10" and
        // does not become 16.
        Add(mark, std::move(v), value, 1, 0, anchor);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        Open(mark, Json::array(), anchor);
    }
    void OnSequenceEnd() override { Close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        Open(mark, Json::object(), anchor);
    }
    void OnMapEnd() override { Close(); }

  private:
    struct Frame {
        Json value;
        YAML::anchor_t anchor;
        YAML::Mark mark;
        // The container counts itself, so [1, 2] has 3 nodes. Depth likewise starts at 1, and
        // [[1]] reaches 2.
        std::uint64_t nodes = 1;
        int depth = 1;
        // For a mapping, the key waiting for its value; while it is unset, the next node is taken
        // as a key. Sequences leave it unset.
        std::optional<std::string> key;
    };
    struct Anchored {
        Json value;
        // Lets an alias to a scalar serve as a key with the text its anchor had.
        std::string keyText;
        std::uint64_t nodes;
        int depth;
    };

    BuildError DepthError(const YAML::Mark& mark) const {
        return BuildError{mark.line + 1, "exceeded max depth of " + std::to_string(limits_.maxDepth)};
    }

    void Open(const YAML::Mark& mark, Json empty, YAML::anchor_t anchor) {
        if (done_) return;
        // With a limit of 128 the 128th container still opens and the 129th is refused.
        if (static_cast<int>(stack_.size()) >= limits_.maxDepth) throw DepthError(mark);
        if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key) {
            throw BuildError{mark.line + 1, "mapping keys must be scalars"};
        }
        stack_.push_back(Frame{std::move(empty), anchor, mark, 1, 1, std::nullopt});
    }

    void Close() {
        if (done_) return;
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Add(f.mark, std::move(f.value), {}, f.nodes, f.depth, f.anchor);
    }

    void Add(const YAML::Mark& mark, Json v, const std::string& keyText, std::uint64_t nodes, int depth,
             YAML::anchor_t anchor, bool real = true) {
        if (done_) return;
        if (real) {
            real_ += 1;
            expanded_ += 1;
        }
        // Must come before the moves below, which empty `v`.
        if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{v, keyText, nodes, depth};
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& parent = stack_.back();
        parent.nodes += nodes;
        parent.depth = std::max(parent.depth, depth + 1);
        if (parent.value.is_array()) {
            parent.value.push_back(std::move(v));
        } else if (!parent.key) {
            // Open already refuses a container written as a key; this catches one that arrives
            // through an alias.
            if (v.is_object() || v.is_array())
                throw BuildError{mark.line + 1, "mapping keys must be scalars"};
            parent.key = keyText;
        } else {
            // A repeated key takes the later value.
            parent.value[*parent.key] = std::move(v);
            parent.key.reset();
        }
    }

    // Held by reference, so the limits must outlive the builder.
    const YamlLimits& limits_;
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    Json root_;
    double real_ = 0, expanded_ = 0;
    bool done_ = false;
};

class ViewBuf : public std::streambuf {
  public:
    // Reads the caller's bytes in place, so they must outlive the stream. With no underflow
    // override, the end of the range is the end of input. The cast is needed because setg takes
    // non-const pointers.
    ViewBuf(const char* data, std::size_t size) {
        char* p = const_cast<char*>(data);
        setg(p, p, p + size);
    }
};

std::string LineError(int line, const std::string& message) {
    return line > 0 ? "yaml: line " + std::to_string(line) + ": " + message : "yaml: " + message;
}

}  // namespace

std::string Yaml::encode(const Json& value) const {
    std::string out;
    Writer(out).Value(value, 0, 0);
    return out;
}

const Yaml& yaml() {
    static const Yaml instance;
    return instance;
}

std::string _encodeYaml(const Json& value) { return yaml().encode(value); }

QFuture<std::string> encodeYamlTask(Json value) {
    return common::runInBackground([](const Json& v) { return _encodeYaml(v); }, std::move(value));
}

Json parseYaml(std::string_view text, const YamlLimits& limits) {
    if (text.size() > limits.maxBytes) throw FormatError("yaml: document is larger than the limit");
    Builder builder(limits);
    try {
        ViewBuf buf(text.data(), text.size());
        std::istream in(&buf);
        YAML::Parser parser(in);
        // Handles one document and ignores what follows it. When there is none, no event sets the
        // root and the result stays null.
        parser.HandleNextDocument(builder);
    } catch (const BuildError& e) {
        throw FormatError(LineError(e.line, e.message));
    } catch (const YAML::Exception& e) {
        // Some parser errors carry no position; 0 makes LineError leave the line out.
        throw FormatError(LineError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg));
    }
    return builder.Take();
}

}  // namespace app::profile
