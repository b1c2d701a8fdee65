// Lexer and parser of override expressions.

#include <algorithm>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/strconv.h"

namespace core::adapter::provider {
namespace {

using K = overrideTokenKind;

// Bytes are classified one at a time, not as UTF-8 sequences; 0x85 and 0xA0 are the ISO 8859-1
// next-line and no-break space.
bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
           c == 0xA0;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII letters, and the bytes 0x80 to 0xFF whose ISO 8859-1 character is a letter.
bool isLetter(unsigned char c) {
    // Names beyond ASCII belong in quotes, because a multi-byte character is not seen as a unit: é
    // is C3 A9, and while C3 counts as a letter, A9 does not.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// Bytes allowed after the first one of a name. The hyphen is among them, so .ws-opts is one field,
// and .port-1 is the field "port-1" rather than a subtraction; the operator needs a space before
// it.
bool isIdentifierByte(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-'; }

// kEnd doubles as the answer for a character that starts no token. The lexer turns it into an
// error, so it never enters the token list from here. A lone '!' ends up there, as it is valid
// only as part of "!=".
K singleKind(char c) {
    switch (c) {
        case '.':
            return K::kDot;
        case '(':
            return K::kLeftParen;
        case ')':
            return K::kRightParen;
        case '[':
            return K::kLeftBracket;
        case ']':
            return K::kRightBracket;
        case '{':
            return K::kLeftBrace;
        case '}':
            return K::kRightBrace;
        case ',':
            return K::kComma;
        case ';':
            return K::kSemicolon;
        case ':':
            return K::kColon;
        case '|':
            return K::kPipe;
        case '+':
            return K::kPlus;
        case '-':
            return K::kMinus;
        case '*':
            return K::kStar;
        case '/':
            return K::kSlash;
        case '%':
            return K::kPercent;
        case '=':
            return K::kAssign;
        case '<':
            return K::kLess;
        case '>':
            return K::kGreater;
    }
    return K::kEnd;
}

struct TwoChar {
    char a, b;
    K kind;
};
// The lexer tries these pairs before the single characters. Otherwise "|=" would come out as a
// pipe and an assignment, and "//" as two divisions.
constexpr TwoChar kTwoChars[] = {
    {'!', '=', K::kNotEqual},       {'=', '=', K::kEqual},          {'<', '=', K::kLessEqual},
    {'>', '=', K::kGreaterEqual},   {'|', '=', K::kUpdateAssign},   {'+', '=', K::kAddAssign},
    {'-', '=', K::kSubtractAssign}, {'*', '=', K::kMultiplyAssign}, {'/', '/', K::kAlternative},
};

// The position of a name is its enum value: lookupOverrideStreamFunction casts the index to
// overrideStreamFunction, so "any_c" at index 1 becomes the enumerator with value 1. Names and
// enumerators have to be added, removed or reordered together.
constexpr std::string_view kStreamFunctionNames[] = {"all_c", "any_c",      "filter",     "from_entries",
                                                     "map",   "map_values", "to_entries", "with_entries"};
// Same rule as above, for overrideFunction: a name inserted in the middle without its enumerator
// shifts the meaning of each name after it.
constexpr std::string_view kFunctionNames[] = {
    "all",      "any",      "contains", "downcase", "flatten", "has",    "join", "keys",
    "length",   "not",      "reverse",  "select",   "sort",    "split",  "sub",  "test",
    "tonumber", "tostring", "trim",     "type",     "unique",  "upcase",
};

}  // namespace

// The comparison is exact and case-sensitive. nullopt leads parsePrimary to report an unknown
// function.
std::optional<overrideFunction> lookupOverrideFunction(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kFunctionNames); i++) {
        if (kFunctionNames[i] == name) return static_cast<overrideFunction>(i);
    }
    return std::nullopt;
}

std::optional<overrideStreamFunction> lookupOverrideStreamFunction(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kStreamFunctionNames); i++) {
        if (kStreamFunctionNames[i] == name) return static_cast<overrideStreamFunction>(i);
    }
    return std::nullopt;
}

// Splits the text into tokens and ends the list with a kEnd token, which the parser needs in order
// to stop. Each token keeps its zero-based byte offset; error messages add one to make it a
// column. The order of the checks matters: pairs come before single characters, and words before
// the fallback to singleKind.
Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view text) {
    std::vector<overrideToken> tokens;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto push = [&](K kind, std::size_t start, std::size_t end) {
        tokens.push_back(overrideToken{kind, std::string(text.substr(start, end - start)), start});
    };
    while (i < n) {
        // The cast keeps bytes from 0x80 up positive, so that the range checks in isLetter and
        // isSpace hold where char is signed.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isSpace(c)) {
            i++;
            continue;
        }
        // A '#' inside a string does not get here, because the string branch below consumes the
        // whole literal at once.
        if (c == '#') break;
        if (i + 1 < n) {
            const TwoChar* two =
                std::find_if(std::begin(kTwoChars), std::end(kTwoChars),
                             [&](const TwoChar& t) { return t.a == text[i] && t.b == text[i + 1]; });
            if (two != std::end(kTwoChars)) {
                push(two->kind, i, i + 2);
                i += 2;
                continue;
            }
        }
        if (c == '"') {
            // A backslash skips the byte after it, so an escaped quote does not end the string. If
            // the skip runs past the end of the text, j ends up above n, which is why the check is
            // j >= n and not equality.
            std::size_t j = i + 1;
            while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            if (j >= n) return gofmt::Errorf("unterminated string at column %d", i + 1);
            // The text is stored without its quotes but with its escapes still in place, because
            // parseString has to tell an interpolation from an escaped backslash. The offset is
            // that of the opening quote.
            tokens.push_back(overrideToken{K::kString, std::string(text.substr(i + 1, j - i - 1)), i});
            i = j + 1;
            continue;
        }
        if (isDigit(c)) {
            std::size_t j = i;
            // Only the shape of a number is found here; parseNumber decides whether it has a
            // value. A sign is not part of the token, so "-7" becomes kMinus and kNumber.
            if (c == '0' && j + 1 < n && (text[j + 1] == 'x' || text[j + 1] == 'X')) {
                j += 2;
                while (j < n && isHexDigit(static_cast<unsigned char>(text[j]))) j++;
            } else {
                while (j < n && isDigit(static_cast<unsigned char>(text[j]))) j++;
                if (j < n && text[j] == '.') {
                    j++;
                    while (j < n && isDigit(static_cast<unsigned char>(text[j]))) j++;
                }
                if (j < n && (text[j] == 'e' || text[j] == 'E')) {
                    j++;
                    if (j < n && (text[j] == '+' || text[j] == '-')) j++;
                    while (j < n && isDigit(static_cast<unsigned char>(text[j]))) j++;
                }
            }
            push(K::kNumber, i, j);
            i = j;
            continue;
        }
        if (isLetter(c) || c == '_') {
            std::size_t j = i + 1;
            while (j < n && isIdentifierByte(static_cast<unsigned char>(text[j]))) j++;
            push(K::kIdentifier, i, j);
            i = j;
            continue;
        }
        // '~' is passed on as an identifier so that parsePrimary can treat it like the word null.
        if (c == '~') {
            push(K::kIdentifier, i, i + 1);
            i++;
            continue;
        }
        const K kind = singleKind(static_cast<char>(c));
        if (kind == K::kEnd) return gofmt::Errorf("unexpected %q at column %d", c, i + 1);
        push(kind, i, i + 1);
        i++;
    }
    // Its offset is the length of the text, so an error about a missing token points one column
    // past the last character.
    tokens.push_back(overrideToken{K::kEnd, std::string(), n});
    return tokens;
}

// Resolves the escapes for a quote, a backslash and a newline. Any other escape keeps its
// backslash, which lets regular expressions be written plainly: \. and \\. both decode to \. here.
// columnBase is the one-based column of the first byte of raw, so that an error names a column of
// the whole expression.
Result<std::string> decodeOverrideString(std::string_view raw, std::size_t columnBase) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        if (i + 1 >= raw.size()) return gofmt::Errorf("invalid string escape at column %d", columnBase + i);
        const char next = raw[++i];
        if (next == '"' || next == '\\') {
            out.push_back(next);
        } else if (next == 'n') {
            out.push_back('\n');
        } else {
            out.push_back('\\');
            out.push_back(next);
        }
    }
    return out;
}

// ---- parser --------------------------------------------------------------------------------------

// Counts one level of the parser's recursion for as long as it lives.
class overrideDepthGuard {
  public:
    explicit overrideDepthGuard(overrideExprParser& p) : p_(p) { p_.depth_++; }
    ~overrideDepthGuard() { p_.depth_--; }
    // Kept apart from the constructor, which has no way to return an Error. The limit itself is
    // still allowed. On failure the caller returns and the destructor takes the level off again.
    Error Check() const {
        if (p_.depth_ <= kOverrideMaxNesting) return Error();
        return p_.errorAt(p_.cur(),
                          gofmt::Sprintf("expression nests deeper than %d levels", kOverrideMaxNesting));
    }

  private:
    overrideExprParser& p_;
};

namespace {

template <class T>
std::unique_ptr<T> node() {
    return std::make_unique<T>();
}

// Height of a node above these children. With no children it is 1, so a function without arguments
// counts as a single level.
int heightOf(const std::vector<overrideExprPtr>& children) {
    int h = 0;
    for (const auto& c : children) h = std::max(h, c->height);
    return h + 1;
}

// True for an empty list, which agrees with an empty array being constant.
bool allConstant(const std::vector<overrideExprPtr>& children) {
    return std::all_of(children.begin(), children.end(),
                       [](const overrideExprPtr& c) { return c->constant; });
}

bool allSingle(const std::vector<overrideExprPtr>& children) {
    return std::all_of(children.begin(), children.end(),
                       [](const overrideExprPtr& c) { return c->singleValued; });
}

}  // namespace

// Returns the current token and steps past it, except at kEnd, where it stays put so that cur()
// remains inside the list however often it is called. The reference points into tokens_, which no
// parser method here changes, so callers may hold it across later calls.
const overrideToken& overrideExprParser::take() {
    const overrideToken& t = tokens_[pos_];
    if (t.kind != K::kEnd) pos_++;
    return t;
}

Error overrideExprParser::errorAt(const overrideToken& t, std::string_view message) const {
    return gofmt::Errorf("column %d: %s", t.pos + 1, message);
}

// The token is consumed even when it is the wrong one, and the error points at what was found
// there. Callers return at once on failure instead of trying another reading.
Error overrideExprParser::expect(K k, std::string_view message) {
    const overrideToken& t = take();
    if (t.kind != k) return errorAt(t, message);
    return Error();
}

// Complements the depth guard, which counts only recursion. A chain such as 1 + 2 + 3 is parsed in
// a loop without going deeper, yet each operator puts one more level on top of the left operand,
// and code that walks the tree recursively would go that deep.
Error overrideExprParser::checkHeight(const overrideValueExpr& e, const overrideToken& at) const {
    if (e.height <= kOverrideMaxNesting) return Error();
    return errorAt(at, gofmt::Sprintf("expression nests deeper than %d levels", kOverrideMaxNesting));
}

// Reads statements separated by pipes. An assignment or del ends at the pipe, so .udp = true |
// .name = "x" gives two statements. A filter statement reads on through the pipes itself, so in
// to_entries | map(.) | from_entries the loop runs once, and an assignment after a filter becomes
// a stage of that filter.
Result<std::vector<std::unique_ptr<const overrideStatement>>> overrideExprParser::parse() {
    // Also reached by text that holds nothing but spaces or a comment, since both leave only kEnd.
    if (at(K::kEnd)) return errors::New("expression is empty");
    std::vector<std::unique_ptr<const overrideStatement>> statements;
    for (;;) {
        auto s = parseStatement();
        if (!s) return s.Err();
        statements.push_back(std::move(*s));
        if (!at(K::kPipe)) break;
        take();
        if (at(K::kEnd)) return errorAt(cur(), "expected expression after pipe");
    }
    if (!at(K::kEnd)) return errorAt(cur(), gofmt::Sprintf("unexpected %q", cur().text));
    return statements;
}

// Entry point for a value expression, used for whole texts and for the inside of an interpolation.
// Tokens left over are an error, so a stray closing bracket is not silently ignored.
Result<overrideExprPtr> overrideExprParser::parseWhole() {
    auto e = parseUnion(true);
    if (!e) return e;
    if (!at(K::kEnd)) return errorAt(cur(), gofmt::Sprintf("unexpected %q", cur().text));
    return e;
}

// Tries the three forms in a fixed order. del comes first because it is in neither function table
// and would be reported as unknown by parsePrimary. Assignments come next, since the expression
// parser would otherwise turn them into stages of a filter. Whatever remains is a filter.
Result<std::unique_ptr<const overrideStatement>> overrideExprParser::parseStatement() {
    if (atIdentifier("del")) {
        take();
        if (Error err = expect(K::kLeftParen, "expected '(' after del")) return err;
        auto s = node<overrideDeleteStatement>();
        for (;;) {
            auto p = parsePath();
            if (!p) return p.Err();
            s->paths.push_back(std::move(*p));
            if (!at(K::kComma)) break;
            take();
        }
        if (Error err = expect(K::kRightParen, "expected ')' after del arguments")) return err;
        // A bare dot parses as a path with no segments, which would stand for the whole mapping.
        // The check runs after the closing parenthesis, so the column in the message is that of
        // the token behind it.
        for (const overridePath& p : s->paths) {
            if (p.segments.empty())
                return errorAt(cur(), "del(.) cannot be represented by a mapping override");
        }
        return std::unique_ptr<const overrideStatement>(std::move(s));
    }
    if (startsAssignment()) {
        auto s = node<overrideAssignStatement>();
        if (at(K::kLeftParen)) {
            auto t = parseAssignmentTarget();
            if (!t) return t.Err();
            s->target = std::move(*t);
        } else {
            auto p = parsePath();
            if (!p) return p.Err();
            s->path = std::move(*p);
        }
        if (!isOverrideAssignOperator(cur().kind))
            return errorAt(cur(), "expected assignment operator after path");
        s->op = take().kind;
        // Passing false leaves the next pipe for parse(), where it separates statements. A value
        // that needs a pipe of its own goes in parentheses, as in .count = (.tags | length).
        auto v = parseValue(false);
        if (!v) return v.Err();
        s->value = std::move(*v);
        return std::unique_ptr<const overrideStatement>(std::move(s));
    }
    auto e = parseUnion(true);
    if (!e) return e.Err();
    auto s = node<overrideFilterStatement>();
    s->expression = std::move(*e);
    return std::unique_ptr<const overrideStatement>(std::move(s));
}

// Looks ahead without consuming anything: pos_ is put back in the dot case and not moved in the
// other. A path that fails to parse gives false here, and the error is reported when
// parseStatement reads the same tokens again as a filter.
bool overrideExprParser::startsAssignment() {
    if (at(K::kDot)) {
        const std::size_t saved = pos_;
        const bool ok = parsePath().Ok() && isOverrideAssignOperator(cur().kind);
        pos_ = saved;
        return ok;
    }
    if (!at(K::kLeftParen)) return false;
    int open = 0;
    // Finds the parenthesis that matches the first one and looks at the token behind it. In (.port
    // > 1) and (.n < 5) that token is "and", so this is a filter; in (.l[] | select(. > 1)) |= . *
    // 10 the inner pair is skipped and "|=" follows. Parentheses inside strings do not count, as a
    // string is one token.
    for (std::size_t i = pos_; i < tokens_.size() && tokens_[i].kind != K::kEnd; i++) {
        if (tokens_[i].kind == K::kLeftParen) {
            open++;
        } else if (tokens_[i].kind == K::kRightParen && --open == 0) {
            // tokens_[i + 1] exists, because the list ends with kEnd and the loop stops before
            // that token.
            return isOverrideAssignOperator(tokens_[i + 1].kind);
        }
    }
    return false;
}

// Reads a target such as (.l[] | select(. > 1)) as stages in written order: here the path .l[] and
// then a condition. Each stage sets either its path or its condition. A target made of conditions
// alone is refused, because it names no place to write to.
Result<overrideAssignmentTarget> overrideExprParser::parseAssignmentTarget() {
    if (Error err = expect(K::kLeftParen, "expected '('")) return err;
    overrideAssignmentTarget target;
    bool hasPath = false;
    for (;;) {
        overrideTargetStage stage;
        if (atIdentifier("select")) {
            take();
            if (Error err = expect(K::kLeftParen, "expected '(' after select")) return err;
            auto c = parseValue(true);
            if (!c) return c.Err();
            stage.condition = std::move(*c);
            if (Error err = expect(K::kRightParen, "expected ')' after select condition")) return err;
        } else {
            auto p = parsePath();
            if (!p) return p.Err();
            stage.path = std::move(*p);
            hasPath = true;
        }
        target.stages.push_back(std::move(stage));
        if (!at(K::kPipe)) break;
        take();
    }
    if (Error err = expect(K::kRightParen, "expected ')' after assignment path")) return err;
    if (!hasPath) return errorAt(cur(), "conditional assignment must select a path");
    return target;
}

// Reads a path from its leading dot. A lone dot gives no segments and means the input itself. The
// first name follows the dot directly; after that come .name, [], [name], ["name"] and [number] in
// any order. The limit is checked inside the loop, so an overlong path stops as soon as it passes
// it.
Result<overridePath> overrideExprParser::parsePath() {
    if (Error err = expect(K::kDot, "expected path starting with '.'")) return err;
    overridePath path;
    auto field = [&](const overrideToken& t) -> Error {
        overridePathSegment seg;
        if (t.kind == K::kString) {
            // t.pos is the zero-based offset of the opening quote, so the first byte inside has
            // the one-based column pos + 2. With the quote at offset 8, the content starts at
            // column 10.
            auto key = decodeOverrideString(t.text, t.pos + 2);
            if (!key) return errorAt(t, key.Err().Message());
            seg.key = std::move(*key);
        } else {
            // The word is taken as it is written, so names that mean something elsewhere, such as
            // type, null or select, are ordinary field names after a dot.
            seg.key = t.text;
        }
        path.segments.push_back(std::move(seg));
        return Error();
    };
    auto segmentLimit = [&]() -> Error {
        if (path.segments.size() <= kOverrideMaxPathSegments) return Error();
        return errorAt(cur(), gofmt::Sprintf("path has more than %d segments", kOverrideMaxPathSegments));
    };
    if (at(K::kIdentifier) || at(K::kString)) {
        if (Error err = field(take())) return err;
    }
    while (at(K::kDot) || at(K::kLeftBracket)) {
        if (take().kind == K::kDot) {
            if (!at(K::kIdentifier) && !at(K::kString))
                return errorAt(cur(), "expected field name after '.'");
            if (Error err = field(take())) return err;
        } else if (at(K::kRightBracket)) {
            take();
            overridePathSegment seg;
            seg.kind = overridePathSegmentKind::kIterate;
            path.segments.push_back(seg);
        } else {
            const overrideToken& t = take();
            if (t.kind == K::kIdentifier || t.kind == K::kString) {
                if (Error err = field(t)) return err;
            } else if (t.kind == K::kNumber || t.kind == K::kMinus) {
                // The lexer delivers a sign and its digits as two tokens, so they are joined
                // again: [-1] becomes the text "-1". The value is stored with its sign and no
                // bounds are applied, as the length of the array is not known while parsing.
                std::string text = t.text;
                const overrideToken* number = &t;
                if (t.kind == K::kMinus) {
                    if (!at(K::kNumber)) return errorAt(cur(), "expected array index after '-'");
                    number = &take();
                    text += number->text;
                }
                auto index = gofmt::ParseInt(text, 10, 64);
                if (!index) return errorAt(*number, gofmt::Sprintf("invalid array index %q", text));
                overridePathSegment seg;
                seg.kind = overridePathSegmentKind::kIndex;
                seg.index = *index;
                path.segments.push_back(seg);
            } else {
                return errorAt(t, "expected field name or array index");
            }
            if (Error err = expect(K::kRightBracket, "expected ']' after path index")) return err;
        }
        if (Error err = segmentLimit()) return err;
    }
    if (Error err = segmentLimit()) return err;
    return path;
}

// A single expression is returned as it is, without a wrapper. A union node exists only when there
// is at least one comma, which is why it can be marked as not single-valued without counting.
Result<overrideExprPtr> overrideExprParser::parseUnion(bool pipes) {
    const overrideToken& start = cur();
    auto first = parseValue(pipes);
    if (!first || !at(K::kComma)) return first;
    auto u = node<overrideUnionExpr>();
    u->values.push_back(std::move(*first));
    while (at(K::kComma)) {
        take();
        auto next = parseValue(pipes);
        if (!next) return next;
        u->values.push_back(std::move(*next));
    }
    u->height = heightOf(u->values);
    u->constant = allConstant(u->values);
    u->singleValued = false;
    if (Error err = checkHeight(*u, start)) return err;
    return overrideExprPtr(std::move(u));
}

// The recursive paths of the grammar pass through here: parentheses, arguments, array elements,
// map values and assigned values. One guard at this point therefore bounds the parser's use of the
// stack. With pipes set to false the first pipe is left for the caller.
Result<overrideExprPtr> overrideExprParser::parseValue(bool pipes) {
    overrideDepthGuard guard(*this);
    if (Error err = guard.Check()) return err;
    const overrideToken& start = cur();
    auto first = parseStage(pipes);
    if (!first || !pipes || !at(K::kPipe)) return first;
    auto p = node<overridePipelineExpr>();
    p->stages.push_back(std::move(*first));
    while (at(K::kPipe)) {
        take();
        auto next = parseStage(true);
        if (!next) return next;
        p->stages.push_back(std::move(*next));
    }
    p->height = heightOf(p->stages);
    // Later stages read only what the first one gives.
    p->constant = p->stages.front()->constant;
    // One stage that can give several values is enough to make the whole pipeline do so.
    p->singleValued = allSingle(p->stages);
    if (Error err = checkHeight(*p, start)) return err;
    return overrideExprPtr(std::move(p));
}

// A path has to be read in full before it is clear whether an assignment follows. If none does,
// the position is restored and the path is read again as the first operand of a larger expression,
// as in .port + 1.
Result<overrideExprPtr> overrideExprParser::parseStage(bool pipes) {
    if (at(K::kDot)) {
        const std::size_t saved = pos_;
        auto path = parsePath();
        if (path && isOverrideAssignOperator(cur().kind)) {
            const overrideToken& opToken = take();
            // The value stops at a pipe, so .name = "x" | .name is an update followed by a second
            // stage, not an update whose value is a pipeline.
            auto value = parseValue(false);
            if (!value) return value;
            auto u = node<overrideValueUpdateExpr>();
            u->path = std::move(*path);
            u->op = opToken.kind;
            u->value = std::move(*value);
            u->height = u->value->height + 1;
            if (Error err = checkHeight(*u, opToken)) return err;
            return overrideExprPtr(std::move(u));
        }
        pos_ = saved;
    }
    // Level 2 is the alternative operator. Where pipes are not allowed, "or" and "and" are
    // therefore left unread as well, and a value that uses them needs parentheses.
    return parseBinary(pipes ? 0 : 2);
}

Result<overrideExprPtr> overrideExprParser::binary(std::string op, overrideExprPtr left,
                                                   overrideExprPtr right, const overrideToken& at) {
    auto b = node<overrideBinaryExpr>();
    b->op = std::move(op);
    // Height and flags are read before the operands are moved; after the moves below, left and
    // right are null.
    b->height = std::max(left->height, right->height) + 1;
    b->constant = left->constant && right->constant;
    b->singleValued = left->singleValued && right->singleValued;
    b->left = std::move(left);
    b->right = std::move(right);
    if (Error err = checkHeight(*b, at)) return err;
    return overrideExprPtr(std::move(b));
}

// The operator text of the current token when it belongs to a binary level, from the loosest (or)
// to the tightest (multiplicative); empty otherwise.
std::string_view overrideExprParser::binaryOperator(int level) const {
    const overrideToken& t = cur();
    switch (level) {
        case 0:
            return atIdentifier("or") ? "or" : "";
        case 1:
            return atIdentifier("and") ? "and" : "";
        case 2:
            return t.kind == K::kAlternative ? "//" : "";
        case 3:
            // Relies on the order of overrideTokenKind: each kind between kEqual and kGreaterEqual
            // counts as a comparison. A new kind placed in that range would be read as one.
            return t.kind >= K::kEqual && t.kind <= K::kGreaterEqual ? std::string_view(t.text) : "";
        case 4:
            return t.kind == K::kPlus || t.kind == K::kMinus ? std::string_view(t.text) : "";
        default:
            // This is the tightest level. A level added to the switch also has to be counted in
            // kBinaryLevels, because parseBinary hands over to parseUnary at kBinaryLevels - 1.
            return t.kind == K::kStar || t.kind == K::kSlash || t.kind == K::kPercent
                       ? std::string_view(t.text)
                       : "";
    }
}

// Precedence climbing with one call per level: an operand is whatever the next tighter level
// returns, so 1 + 2 * 3 groups the product first. The loop folds to the left, which makes 10 - 3 -
// 2 into (10 - 3) - 2 and thus 5.
Result<overrideExprPtr> overrideExprParser::parseBinary(int level) {
    auto operand = [&] { return level == kBinaryLevels - 1 ? parseUnary() : parseBinary(level + 1); };
    auto left = operand();
    while (left) {
        const std::string_view op = binaryOperator(level);
        if (op.empty()) break;
        const overrideToken& opToken = take();
        auto right = operand();
        if (!right) return right;
        // The operator is copied into a string, because binaryOperator returns a view that may
        // point into a token.
        left = binary(std::string(op), std::move(*left), std::move(*right), opToken);
    }
    return left;
}

// Handles a minus where an operand is expected; a minus between two operands has already been
// taken by parseBinary. The sign is joined to the digits before conversion, so
// -9223372036854775808 is readable although its positive counterpart does not fit 64 bits.
Result<overrideExprPtr> overrideExprParser::parseUnary() {
    if (!at(K::kMinus)) return parsePrimary();
    const overrideToken& minus = take();
    if (!at(K::kNumber)) return errorAt(minus, "unary '-' is only supported for number literals");
    const overrideToken& number = take();
    return parseNumber(number, "-" + number.text);
}

// The spelling decides the type: 0x1F and 31 give an integer, while 31.0 and 3.1e1 give a
// floating-point value. The text may carry a leading minus, but t is the token that errors point
// to.
Result<overrideExprPtr> overrideExprParser::parseNumber(const overrideToken& t, const std::string& text) {
    auto lit = node<overrideLiteralExpr>();
    lit->constant = true;
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    // Hexadecimal is tested before the search for '.', 'e' and 'E', because those letters are also
    // hex digits: 0x1e would otherwise be taken for a float with an exponent.
    const bool hex = digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (hex) {
        // A signed hexadecimal number such as -0x10 is refused, through the same error as any
        // other bad number.
        auto v = negative ? Result<std::int64_t>(errors::New("negative"))
                          : gofmt::ParseInt(digits.substr(2), 16, 64);
        if (!v) return errorAt(t, gofmt::Sprintf("invalid number %q", text));
        lit->value = Value(*v);
    } else if (text.find_first_of(".eE") == std::string::npos) {
        auto v = gofmt::ParseInt(text, 10, 64);
        if (!v) return errorAt(t, gofmt::Sprintf("invalid number %q", text));
        lit->value = Value(*v);
    } else {
        auto v = gofmt::ParseFloat(text, 64);
        if (!v) return errorAt(t, gofmt::Sprintf("invalid number %q", text));
        lit->value = Value(*v);
    }
    return overrideExprPtr(std::move(lit));
}

Result<overrideExprPtr> overrideExprParser::parsePrimary() {
    const overrideToken& t = cur();
    switch (t.kind) {
        case K::kDot: {
            auto path = parsePath();
            if (!path) return path.Err();
            auto p = node<overridePathExpr>();
            p->path = std::move(*path);
            // Only [] can turn one input into several values; a field or an index gives at most
            // one.
            p->singleValued = std::none_of(
                p->path.segments.begin(), p->path.segments.end(),
                [](const overridePathSegment& seg) { return seg.kind == overridePathSegmentKind::kIterate; });
            return overrideExprPtr(std::move(p));
        }
        case K::kIdentifier: {
            take();
            if (t.text == "null" || t.text == "~" || t.text == "true" || t.text == "false") {
                auto lit = node<overrideLiteralExpr>();
                lit->constant = true;
                // For null and '~' the value is left as the node was created, so the default of
                // overrideLiteralExpr::value has to stand for null.
                if (t.text == "true" || t.text == "false") lit->value = Value(t.text == "true");
                return overrideExprPtr(std::move(lit));
            }
            std::vector<overrideExprPtr> args;
            // Parentheses are optional: length and length() both give an empty argument list. How
            // many arguments a function takes is not checked in this parser.
            if (at(K::kLeftParen)) {
                take();
                if (at(K::kRightParen)) {
                    take();
                } else {
                    for (;;) {
                        auto a = parseValue(true);
                        if (!a) return a;
                        args.push_back(std::move(*a));
                        // A semicolon separates arguments as in jq, and a comma does the same. A
                        // comma therefore does not form a union inside a call unless the argument
                        // has parentheses of its own.
                        if (!at(K::kComma) && !at(K::kSemicolon)) break;
                        take();
                    }
                    if (Error err = expect(K::kRightParen, "expected ')' after function arguments"))
                        return err;
                }
            }
            // Computed before the arguments are moved into the node.
            const int height = heightOf(args);
            if (auto fn = lookupOverrideStreamFunction(t.text)) {
                auto f = node<overrideStreamFunctionExpr>();
                f->name = t.text;
                f->fn = *fn;
                f->args = std::move(args);
                f->height = height;
                return overrideExprPtr(std::move(f));
            }
            if (auto fn = lookupOverrideFunction(t.text)) {
                auto f = node<overrideFunctionExpr>();
                f->name = t.text;
                f->fn = *fn;
                f->args = std::move(args);
                f->height = height;
                return overrideExprPtr(std::move(f));
            }
            return errorAt(t, gofmt::Sprintf("unknown function %q", t.text));
        }
        case K::kString:
            take();
            return parseString(t);
        case K::kNumber:
            take();
            return parseNumber(t, t.text);
        case K::kLeftParen: {
            take();
            // Parentheses leave no node behind; they only allow commas, pipes and the loose
            // operators where the surrounding rule would stop. For this reason (1, 2) | . * 3 can
            // feed a union into a pipeline.
            auto inner = parseUnion(true);
            if (!inner) return inner;
            if (Error err = expect(K::kRightParen, "expected ')'")) return err;
            return inner;
        }
        case K::kLeftBracket: {
            take();
            auto a = node<overrideArrayExpr>();
            a->constant = true;
            if (at(K::kRightBracket)) {
                take();
                return overrideExprPtr(std::move(a));
            }
            // Commas separate elements here, and each element may contain pipes, as in [.l[] | . *
            // 2]. After a comma another element is required, so [1,] fails with "expected value".
            for (;;) {
                auto v = parseValue(true);
                if (!v) return v;
                a->values.push_back(std::move(*v));
                if (!at(K::kComma)) break;
                take();
            }
            if (Error err = expect(K::kRightBracket, "expected ']' after array")) return err;
            a->height = heightOf(a->values);
            a->constant = allConstant(a->values);
            return overrideExprPtr(std::move(a));
        }
        case K::kLeftBrace: {
            take();
            auto m = node<overrideMapExpr>();
            m->constant = true;
            if (at(K::kRightBrace)) {
                take();
                return overrideExprPtr(std::move(m));
            }
            int height = 0;
            for (;;) {
                const overrideToken& keyToken = take();
                // Keys have to be quoted strings, and they are decoded without interpolation.
                // Repeated keys are not detected: each pair becomes an entry, in the order
                // written.
                if (keyToken.kind != K::kString) return errorAt(keyToken, "expected quoted map key");
                if (Error err = expect(K::kColon, "expected ':' after map key")) return err;
                auto key = decodeOverrideString(keyToken.text, keyToken.pos + 2);
                if (!key) return errorAt(keyToken, key.Err().Message());
                auto v = parseValue(true);
                if (!v) return v;
                height = std::max(height, (*v)->height);
                m->constant = m->constant && (*v)->constant;
                m->entries.push_back(overrideMapEntry{std::move(*key), std::move(*v)});
                if (!at(K::kComma)) break;
                take();
            }
            if (Error err = expect(K::kRightBrace, "expected '}' after map")) return err;
            m->height = height + 1;
            return overrideExprPtr(std::move(m));
        }
        default:
            // take() does not move past kEnd, so an expression that breaks off, such as 1 +, is
            // also reported here, at the column behind the text.
            take();
            return errorAt(t, "expected value");
    }
}

// Splits a string into literal text and interpolated expressions. The raw text \(.server):\(.port)
// gives three parts: the expression .server, the text ":" and the expression .port. A string
// without interpolation becomes a plain literal node instead. literalStart marks where the text
// not yet stored begins.
Result<overrideExprPtr> overrideExprParser::parseString(const overrideToken& t) {
    const std::string& raw = t.text;
    const std::size_t columnBase = t.pos + 2;
    auto s = node<overrideStringExpr>();
    std::size_t literalStart = 0;
    auto literal = [&](std::size_t end) -> Error {
        auto text = decodeOverrideString(std::string_view(raw).substr(literalStart, end - literalStart),
                                         columnBase + literalStart);
        if (!text) return errorAt(t, text.Err().Message());
        // Empty pieces are dropped, so a string that starts with an interpolation or has two side
        // by side gets no blank parts.
        if (!text->empty()) s->parts.push_back(overrideStringPart{std::move(*text), nullptr});
        return Error();
    };
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '\\') {
            i++;
            continue;
        }
        // Skipping both bytes keeps an escaped backslash together: in \\(x) the second backslash
        // belongs to the first, and the parenthesis is ordinary text.
        if (i + 1 >= raw.size() || raw[i + 1] != '(') {
            i += 2;
            continue;
        }
        if (Error err = literal(i)) return err;
        std::size_t j = i + 2;
        // Counts parentheses opened within the interpolation. In \(.l | map(. + 1)) the one after
        // map raises the count to 1 and its partner lowers it to 0, so only the last one closes
        // the interpolation.
        int open = 0;
        bool closed = false;
        while (j < raw.size()) {
            const char c = raw[j];
            if (c == '\\') {
                j += 2;
            } else if (c == '"') {
                j++;
                while (j < raw.size() && !(raw[j] == '"' && raw[j - 1] != '\\')) j++;
                j++;
            } else if (c == '(') {
                open++;
                j++;
            } else if (c == ')') {
                if (open == 0) {
                    closed = true;
                    break;
                }
                open--;
                j++;
            } else {
                j++;
            }
        }
        if (!closed) return errorAt(t, "unterminated interpolation");
        std::string inner;
        inner.reserve(j - i - 2);
        for (std::size_t k = i + 2; k < j; k++) {
            // Quotes inside an interpolation have to be escaped, or the lexer would have ended the
            // string there. The backslash is removed so that \(.a + \"x\") is parsed as .a + "x";
            // other escapes stay for the inner lexer.
            if (raw[k] == '\\' && k + 1 < j && raw[k + 1] == '"') continue;
            inner.push_back(raw[k]);
        }
        // The inner text gets a parser of its own. Handing over the depth makes nested
        // interpolations count towards the same limit, where a count from zero would let them nest
        // without bound. Columns in the inner message count from the start of the interpolation;
        // the outer one is that of the string.
        auto e = parseOverrideValueExpr(inner, depth_ + 1);
        if (!e) return errorAt(t, gofmt::Sprintf("invalid interpolation: %v", e.Err()));
        s->parts.push_back(overrideStringPart{std::string(), std::move(*e)});
        i = j + 1;
        // The text behind the closing parenthesis is the start of the next literal piece.
        literalStart = i;
    }
    const bool interpolated = std::any_of(s->parts.begin(), s->parts.end(), [](const overrideStringPart& p) {
        return p.expression != nullptr;
    });
    if (!interpolated) {
        // With no interpolation literalStart is still 0, so this decodes the whole string. An
        // empty string gets its literal here too, although it has no parts.
        auto text =
            decodeOverrideString(std::string_view(raw).substr(literalStart), columnBase + literalStart);
        if (!text) return errorAt(t, text.Err().Message());
        auto lit = node<overrideLiteralExpr>();
        lit->constant = true;
        lit->value = Value(std::move(*text));
        return overrideExprPtr(std::move(lit));
    }
    // Stores the text behind the last interpolation.
    if (Error err = literal(raw.size())) return err;
    int height = 0;
    s->constant = true;
    for (const auto& p : s->parts) {
        if (!p.expression) continue;
        height = std::max(height, p.expression->height);
        // Literal text does not vary with the input, so the string is constant when each embedded
        // expression is.
        s->constant = s->constant && p.expression->constant;
    }
    s->height = height + 1;
    if (Error err = checkHeight(*s, t)) return err;
    return overrideExprPtr(std::move(s));
}

// depth is the nesting already used by an enclosing parser. The length limit is applied only in
// NewOverrideExpr; the texts of interpolations are pieces of an expression that was measured
// there.
Result<overrideExprPtr> parseOverrideValueExpr(std::string_view text, int depth) {
    auto tokens = lexOverrideExpr(text);
    if (!tokens) return tokens.Err();
    overrideExprParser parser(std::move(*tokens), depth);
    return parser.parseWhole();
}

// The length is checked before lexing, so an oversized text costs no work. The text is kept next
// to the statements, which are held through a shared pointer to const: whoever shares the pointer
// shares one tree that is not modified.
Result<OverrideExpr> NewOverrideExpr(std::string_view text) {
    if (text.size() > kOverrideMaxTextBytes) {
        return gofmt::Errorf("expression is longer than %d bytes", kOverrideMaxTextBytes);
    }
    auto tokens = lexOverrideExpr(text);
    if (!tokens) return tokens.Err();
    overrideExprParser parser(std::move(*tokens));
    auto statements = parser.parse();
    if (!statements) return statements.Err();
    OverrideExpr expr;
    expr.source_ = std::string(text);
    expr.statements_ =
        std::make_shared<const std::vector<std::unique_ptr<const overrideStatement>>>(std::move(*statements));
    return expr;
}

// The new expression is built completely before it replaces the current one, so a text that fails
// to parse leaves the object as it was.
Error OverrideExpr::UnmarshalText(const std::string& text) {
    auto parsed = NewOverrideExpr(text);
    if (!parsed) return parsed.Err();
    *this = std::move(*parsed);
    return Error();
}

// An object that was never given a text has no statement list. The static empty vector lets
// callers loop over the result without a null check, and returning a reference to it is valid
// because it lives as long as the program.
const std::vector<std::unique_ptr<const overrideStatement>>& OverrideExpr::statements() const {
    static const std::vector<std::unique_ptr<const overrideStatement>> kNone;
    return statements_ ? *statements_ : kNone;
}

}  // namespace core::adapter::provider
