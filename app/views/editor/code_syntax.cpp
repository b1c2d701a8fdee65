/*
 * Turns one line of YAML, JavaScript or JSON into coloured tokens, and a whole text into foldable
 * line ranges. tokenizeLine normalises the incoming state and hands the line to one tokenizer,
 * which appends tokens from left to right and leaves the state for the next line, so lines must be
 * fed in order with the same variable. A state of 0 means nothing is open. findFolds works on the
 * full text instead: bracketFolds does its own scan for JavaScript and JSON, while indentFolds
 * runs the YAML tokenizer on the rows to know which ones lie inside a block scalar.
 */
#include "app/views/editor/code_syntax.h"

#include <algorithm>
#include <map>
#include <utility>

namespace app::views::editor {
namespace {

// States of the JavaScript lines.
constexpr int kJsBlockComment = 1;
// The state numbers of the languages share one int, and a state has meaning just for the language
// that produced it.
constexpr int kJsTemplate = 2;
// A YAML block scalar under a key indented by n has the state kYamlBlock + n.
constexpr int kYamlBlock = 1000;

bool isIdentStart(QChar c) { return c.isLetter() || c == u'_' || c == u'$'; }
bool isIdentPart(QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$'; }
bool isBracket(QChar c) { return c == u'{' || c == u'}' || c == u'[' || c == u']' || c == u'(' || c == u')'; }

// The end of a quoted string that starts at `at` (the quote), past the closing quote, or the line
// end when it stays open. `backslash` tells whether a backslash escapes the next character.
qsizetype quotedEnd(QStringView line, qsizetype at, bool backslash = true) {
    // The caller must pass an index inside the line, since the quote is read from it.
    const QChar quote = line[at];
    qsizetype i = at + 1;
    while (i < line.size()) {
        if (backslash && line[i] == u'\\') {
            // This can step past the end when a backslash is the last character; the loop then
            // stops and the line size is returned, so the result never exceeds the line.
            i += 2;
            continue;
        }
        if (line[i] == quote) {
            // YAML's single quotes escape themselves.
            if (!backslash && i + 1 < line.size() && line[i + 1] == quote) {
                // With backslash off, 'it''s' has quotes at 0, 3, 4 and 6: the pair at 3 and 4 is
                // skipped and the result is 7.
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return line.size();
}

// Callers pass the index after the number's first character, so line[i - 1] exists. Letters are
// accepted, which takes in forms such as 0xFF, and a sign is accepted after e or E, so 1e-5 stays
// one token.
qsizetype numberEnd(QStringView line, qsizetype i) {
    while (i < line.size()) {
        const QChar c = line[i];
        if (c.isLetterOrNumber() || c == u'.' || c == u'_') {
            ++i;
        } else if ((c == u'+' || c == u'-') && (line[i - 1] == u'e' || line[i - 1] == u'E')) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// A minus counts just when a digit follows it directly. JSON and YAML use this test; tokenizeJs
// has its own without the minus, so in a-1 the sign stays an operator and the number is 1.
bool startsNumber(QStringView line, qsizetype i) {
    if (line[i].isDigit()) return true;
    return (line[i] == u'.' || line[i] == u'-') && i + 1 < line.size() && line[i + 1].isDigit();
}

const std::vector<QStringView>& jsKeywords() {
    // Built once on first use. The views point at string literals, which live as long as the
    // program.
    static const std::vector<QStringView> words = {
        u"async",    u"await",   u"break",    u"case",   u"catch",  u"class",  u"const",      u"continue",
        u"debugger", u"default", u"delete",   u"do",     u"else",   u"export", u"extends",    u"finally",
        u"for",      u"from",    u"function", u"if",     u"import", u"in",     u"instanceof", u"let",
        u"new",      u"of",      u"return",   u"static", u"super",  u"switch", u"this",       u"throw",
        u"try",      u"typeof",  u"var",      u"void",   u"while",  u"with",   u"yield"};
    return words;
}

bool isJsLiteral(QStringView w) {
    return w == u"true" || w == u"false" || w == u"null" || w == u"undefined" || w == u"NaN" ||
           w == u"Infinity";
}

// Spaces, operators and names that are neither keyword nor literal get no token. An empty line
// skips the loop and so passes an open comment or template on unchanged.
void tokenizeJs(QStringView line, int& state, std::vector<Token>& out) {
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n) {
        // This branch and the template one below run just at the start of a line that continues an
        // earlier one: a construct opened further down either closes there, which resets the
        // state, or uses up the line.
        if (state == kJsBlockComment) {
            const qsizetype close = line.indexOf(u"*/", i);
            const qsizetype end = close < 0 ? n : close + 2;
            out.push_back({i, end - i, TokenKind::comment});
            if (close >= 0) state = 0;
            i = end;
            continue;
        }
        if (state == kJsTemplate) {
            qsizetype j = i;
            while (j < n && line[j] != u'`') j += line[j] == u'\\' ? 2 : 1;
            // A trailing backslash moves j to n + 1, so the end is clamped to n. The test j < n
            // then tells a real closing backtick from the line end.
            const qsizetype end = std::min(n, j + 1);
            out.push_back({i, end - i, TokenKind::string});
            if (j < n) state = 0;
            i = end;
            continue;
        }
        const QChar c = line[i];
        if (c.isSpace()) {
            ++i;
        } else if (c == u'/' && i + 1 < n && line[i + 1] == u'/') {
            out.push_back({i, n - i, TokenKind::comment});
            i = n;
        } else if (c == u'/' && i + 1 < n && line[i + 1] == u'*') {
            state = kJsBlockComment;
            const qsizetype close = line.indexOf(u"*/", i + 2);
            const qsizetype end = close < 0 ? n : close + 2;
            out.push_back({i, end - i, TokenKind::comment});
            if (close >= 0) state = 0;
            i = end;
        } else if (c == u'"' || c == u'\'') {
            // An unclosed quote colours the rest of the line but sets no state, so the next line
            // starts as plain code.
            const qsizetype end = quotedEnd(line, i);
            out.push_back({i, end - i, TokenKind::string});
            i = end;
        } else if (c == u'`') {
            state = kJsTemplate;
            qsizetype j = i + 1;
            while (j < n && line[j] != u'`') j += line[j] == u'\\' ? 2 : 1;
            const qsizetype end = std::min(n, j + 1);
            out.push_back({i, end - i, TokenKind::string});
            if (j < n) state = 0;
            i = end;
        } else if (c.isDigit() || (c == u'.' && i + 1 < n && line[i + 1].isDigit())) {
            const qsizetype end = numberEnd(line, i + 1);
            out.push_back({i, end - i, TokenKind::number});
            i = end;
        } else if (isIdentStart(c)) {
            qsizetype j = i + 1;
            while (j < n && isIdentPart(line[j])) ++j;
            // The whole word is compared, so a name like format is not split into the keyword for
            // and a rest.
            const QStringView word = line.mid(i, j - i);
            const auto& kw = jsKeywords();
            if (std::find(kw.begin(), kw.end(), word) != kw.end())
                out.push_back({i, j - i, TokenKind::keyword});
            else if (isJsLiteral(word))
                out.push_back({i, j - i, TokenKind::literal});
            i = j;
        } else {
            if (isBracket(c)) out.push_back({i, 1, TokenKind::punctuation});
            ++i;
        }
    }
}

void tokenizeJson(QStringView line, std::vector<Token>& out) {
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n) {
        const QChar c = line[i];
        if (c.isSpace()) {
            ++i;
        } else if (c == u'"') {
            const qsizetype end = quotedEnd(line, i);
            // A string is a key when the next non-blank character is a colon. In {"a": "b"} the
            // string at 1 becomes a key of length 3 and the one at 6 a plain string.
            qsizetype j = end;
            while (j < n && line[j].isSpace()) ++j;
            out.push_back({i, end - i, j < n && line[j] == u':' ? TokenKind::key : TokenKind::string});
            i = end;
        } else if (startsNumber(line, i)) {
            const qsizetype end = numberEnd(line, i + 1);
            out.push_back({i, end - i, TokenKind::number});
            i = end;
        } else if (c.isLetter()) {
            qsizetype j = i + 1;
            while (j < n && c.isLetter() && line[j].isLetter()) ++j;
            const QStringView word = line.mid(i, j - i);
            if (word == u"true" || word == u"false" || word == u"null")
                out.push_back({i, j - i, TokenKind::literal});
            i = j;
        } else {
            if (isBracket(c)) out.push_back({i, 1, TokenKind::punctuation});
            ++i;
        }
    }
}

// The match is case-sensitive and exact: yes is a literal, Yes is a string.
bool isYamlLiteral(QStringView w) {
    static const QStringView words[] = {u"true", u"false", u"True", u"False", u"TRUE", u"FALSE", u"null",
                                        u"Null", u"NULL",  u"~",    u"yes",   u"no",   u"on",    u"off"};
    return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// A tab counts as one column, like a space. For a blank line the result equals the line size,
// which callers use as their test for blankness.
qsizetype indentOf(QStringView line) {
    qsizetype i = 0;
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    return i;
}

// A plain scalar value from `i`: up to a comment (" #") or the line end, trailing blanks dropped.
void yamlValue(QStringView line, qsizetype i, qsizetype keyIndent, int& state, std::vector<Token>& out) {
    // Each call emits the piece at i and, unless that piece ends the line, calls itself for what
    // follows. That is how an anchor or tag can stand before a quoted value and a comment after
    // it.
    const qsizetype n = line.size();
    while (i < n && line[i].isSpace()) ++i;
    if (i >= n) return;
    const QChar c = line[i];
    if (c == u'#') {
        out.push_back({i, n - i, TokenKind::comment});
        return;
    }
    if (c == u'|' || c == u'>') {
        // Modifiers written against the indicator, as in |2-, join the same token.
        qsizetype j = i + 1;
        while (j < n && !line[j].isSpace()) ++j;
        out.push_back({i, j - i, TokenKind::meta});
        // For a key indented by 2 the state becomes 1002, so following lines indented by 3 or more
        // are block text. The cap keeps the cast to int in range.
        state = kYamlBlock + static_cast<int>(std::min<qsizetype>(keyIndent, 100000));
        yamlValue(line, j, keyIndent, state, out);
        return;
    }
    if (c == u'&' || c == u'*' || c == u'!') {
        qsizetype j = i + 1;
        while (j < n && !line[j].isSpace()) ++j;
        out.push_back({i, j - i, TokenKind::meta});
        yamlValue(line, j, keyIndent, state, out);
        return;
    }
    if (c == u'"' || c == u'\'') {
        const qsizetype end = quotedEnd(line, i, c == u'"');
        out.push_back({i, end - i, TokenKind::string});
        yamlValue(line, end, keyIndent, state, out);
        return;
    }
    if (c == u'{' || c == u'}' || c == u'[' || c == u']' || c == u',') {
        out.push_back({i, 1, TokenKind::punctuation});
        yamlValue(line, i + 1, keyIndent, state, out);
        return;
    }
    // A # starts a comment just after a blank: a#b # c gives the string a#b and the comment # c.
    qsizetype end = i;
    while (end < n && !(line[end] == u'#' && end > i && line[end - 1].isSpace())) ++end;
    qsizetype last = end;
    while (last > i && line[last - 1].isSpace()) --last;
    const QStringView word = line.mid(i, last - i);
    // The number must reach the end of the value. In 2024-01-15 numberEnd stops at 4, so the whole
    // value is a string.
    bool numeric = startsNumber(line, i) && numberEnd(line, i + 1) >= last;
    const TokenKind kind = isYamlLiteral(word) ? TokenKind::literal
                           : numeric           ? TokenKind::number
                                               : TokenKind::string;
    out.push_back({i, last - i, kind});
    if (end < n) out.push_back({end, n - end, TokenKind::comment});
}

void tokenizeYaml(QStringView line, int& state, std::vector<Token>& out) {
    const qsizetype n = line.size();
    const qsizetype indent = indentOf(line);
    if (state >= kYamlBlock) {
        if (indent >= n) return;  // a blank line stays in the block
        // The block needs a deeper indent than its key. A line at the key's indent or less ends it
        // and falls through, to be read as ordinary YAML.
        if (indent > state - kYamlBlock) {
            out.push_back({indent, n - indent, TokenKind::string});
            return;
        }
        state = 0;
    }
    // Also turns kInitialState into 0, which indentFolds passes in directly.
    state = 0;
    if (indent >= n) return;
    if (line[indent] == u'#') {
        out.push_back({indent, n - indent, TokenKind::comment});
        return;
    }
    // Document markers count at column 0 alone. Without this test a bare --- would reach yamlValue
    // and become a string.
    if (indent == 0 && (line.startsWith(u"---") || line.startsWith(u"..."))) {
        out.push_back({0, 3, TokenKind::meta});
        yamlValue(line, 3, 0, state, out);
        return;
    }
    qsizetype i = indent;
    // List markers.
    while (i + 1 <= n && line[i] == u'-' && (i + 1 == n || line[i + 1] == u' ')) {
        // One token per marker, so - - a gives two. A dash without a space or line end after it is
        // left for the value, which keeps -5 a number.
        out.push_back({i, 1, TokenKind::punctuation});
        i += 1;
        while (i < n && line[i] == u' ') ++i;
    }
    if (i >= n) return;
    // A key: quoted or plain, followed by ':' and a blank or the line end.
    qsizetype keyEnd = -1;
    // Skipping the quoted text first keeps a colon inside the quotes from ending the key, as in
    // "a: b": 1.
    if (line[i] == u'"' || line[i] == u'\'') {
        const qsizetype end = quotedEnd(line, i, line[i] == u'"');
        qsizetype j = end;
        while (j < n && line[j] == u' ') ++j;
        if (j < n && line[j] == u':' && (j + 1 == n || line[j + 1].isSpace())) keyEnd = end;
    } else if (line[i] != u'{' && line[i] != u'[') {
        for (qsizetype j = i; j < n; ++j) {
            // A colon inside a trailing comment must not turn the text before it into a key.
            if (line[j] == u'#' && j > i && line[j - 1].isSpace()) break;
            // The colon needs a blank or the line end after it, so 10:30 is a value and a:b: 1 has
            // the key a:b.
            if (line[j] == u':' && (j + 1 == n || line[j + 1].isSpace())) {
                keyEnd = j;
                break;
            }
        }
    }
    if (keyEnd < 0) {
        yamlValue(line, i, indent, state, out);
        return;
    }
    qsizetype keyLast = keyEnd;
    while (keyLast > i && line[keyLast - 1].isSpace()) --keyLast;
    out.push_back({i, keyLast - i, TokenKind::key});
    // After a quoted key, keyEnd is just past the quote and blanks may precede the colon; after a
    // plain key it is the colon itself.
    const qsizetype colon = line.indexOf(u':', keyEnd);
    out.push_back({colon, 1, TokenKind::punctuation});
    yamlValue(line, colon + 1, indent, state, out);
}

void keepLongest(std::map<int, int>& ends, int start, int end) {
    if (end <= start) return;
    auto [it, fresh] = ends.emplace(start, end);
    if (!fresh) it->second = std::max(it->second, end);
}

// Every line break passed must be counted exactly once, also inside strings and comments, or all
// later folds would shift.
std::vector<FoldRegion> bracketFolds(QStringView text, bool javaScript) {
    std::map<int, int> ends;
    std::vector<std::pair<QChar, int>> open;
    int line = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\n') {
            ++line;
        } else if (c == u'"' || (javaScript && (c == u'\'' || c == u'`'))) {
            // Plain strings end at the line; template strings may span lines.
            for (++i; i < n && text[i] != c; ++i) {
                if (text[i] == u'\\') {
                    ++i;
                    // An escaped line break is counted here but leaves the string open.
                    if (i < n && text[i] == u'\n') ++line;
                } else if (text[i] == u'\n') {
                    ++line;
                    // i rests on the line break, already counted, and the outer loop steps over
                    // it. The // case instead stops before the break, so that the outer loop
                    // counts it.
                    if (c != u'`') break;
                }
            }
        } else if (javaScript && c == u'/' && i + 1 < n && text[i + 1] == u'/') {
            while (i + 1 < n && text[i + 1] != u'\n') ++i;
        } else if (javaScript && c == u'/' && i + 1 < n && text[i + 1] == u'*') {
            for (i += 2; i < n && !(text[i] == u'*' && i + 1 < n && text[i + 1] == u'/'); ++i)
                if (text[i] == u'\n') ++line;
            // Moves from the star to the slash, which the outer loop then passes. An unclosed
            // comment leaves i beyond n, which ends the scan.
            ++i;
        } else if (c == u'{' || c == u'[' || c == u'(') {
            open.emplace_back(c, line);
        } else if (c == u'}' || c == u']' || c == u')') {
            const QChar want = c == u'}' ? u'{' : c == u']' ? u'[' : u'(';
            // A stray closer closes nothing; a mismatched one closes up to its partner.
            auto it =
                std::find_if(open.rbegin(), open.rend(), [&](const auto& o) { return o.first == want; });
            if (it == open.rend()) continue;
            // Read before the erase below, which invalidates the iterator.
            const int startLine = it->second;
            // std::next(it).base() is the forward iterator to the matched opener, so it and all
            // openers inside it go. In { ( } the round bracket is dropped without a fold.
            open.erase(std::next(it).base(), open.end());
            keepLongest(ends, startLine, line);
        }
    }
    std::vector<FoldRegion> out;
    for (const auto& [s, e] : ends) out.push_back({s, e});
    return out;
}

std::vector<FoldRegion> indentFolds(QStringView text) {
    // An open row with its indent, its own line and the last line known to belong to it. Indents
    // grow strictly from the bottom of the stack to the top.
    struct Open {
        qsizetype indent;
        int line;
        int last;
    };
    std::map<int, int> ends;
    std::vector<Open> stack;
    auto close = [&](std::size_t keep) {
        while (stack.size() > keep) {
            const Open o = stack.back();
            stack.pop_back();
            keepLongest(ends, o.line, o.last);
            // A child's end is passed to its parent. With rows indented 0, 2, 4, 0, the last row
            // closes all three before it: row 2 has no fold, row 1 folds to 2, and row 0 also gets
            // 2 from its child.
            if (!stack.empty()) stack.back().last = std::max(stack.back().last, o.last);
        }
    };
    int line = 0;
    int blockState = kInitialState;
    qsizetype at = 0;
    // The bound includes the size, so a last row without a line break is visited, and an empty
    // text gives one blank row.
    while (at <= text.size()) {
        qsizetype nl = text.indexOf(u'\n', at);
        if (nl < 0) nl = text.size();
        const QStringView row = text.mid(at, nl - at);
        const qsizetype indent = indentOf(row);
        const bool blank = indent >= row.size();
        const bool comment = !blank && row[indent] == u'#';
        // Uses the state left by the rows before, so it must be worked out before the tokenizer
        // updates blockState. Block text that looks like keys then opens no folds.
        const bool inBlock = blockState >= kYamlBlock && (blank || indent > blockState - kYamlBlock);
        if (!blank && !comment && !inBlock) {
            // Rows of equal or deeper indent are closed, as siblings or their children; the
            // remaining top is the parent. Blank rows never move last, so trailing blank lines
            // stay outside a fold.
            std::size_t keep = stack.size();
            while (keep > 0 && stack[keep - 1].indent >= indent) --keep;
            close(keep);
            if (!stack.empty()) stack.back().last = line;
            stack.push_back({indent, line, line});
        } else if (!blank && !stack.empty()) {
            // Comments and block scalar lines belong to the open block.
            stack.back().last = line;
        }
        if (!blank || blockState < kYamlBlock) {
            // The tokens are thrown away; the call is made for the state alone. Rows over the
            // limit reset it to 0 as in tokenizeLine. Blank rows inside a block are skipped,
            // because they leave it open.
            std::vector<Token> scratch;
            int s = blockState;
            if (row.size() <= kMaxHighlightedLine)
                tokenizeYaml(row, s, scratch);
            else
                s = 0;
            blockState = s;
        }
        ++line;
        at = nl + 1;
    }
    close(0);
    std::vector<FoldRegion> out;
    for (const auto& [s, e] : ends) out.push_back({s, e});
    return out;
}

}  // namespace

std::optional<Language> languageFromKey(QStringView key) {
    if (key == u"yaml") return Language::yaml;
    if (key == u"javascript") return Language::javaScript;
    if (key == u"json") return Language::json;
    return std::nullopt;
}

std::vector<Token> tokenizeLine(QStringView line, Language language, int& state) {
    std::vector<Token> out;
    if (line.size() > kMaxHighlightedLine) {
        // The skipped line is not scanned, so whatever was open before it is forgotten and the
        // next line starts fresh.
        state = 0;
        return out;
    }
    // Without this an empty first JavaScript line would hand -1 back to the caller.
    if (state == kInitialState) state = 0;
    switch (language) {
        case Language::javaScript:
            tokenizeJs(line, state, out);
            break;
        case Language::json:
            state = 0;
            tokenizeJson(line, out);
            break;
        case Language::yaml:
            tokenizeYaml(line, state, out);
            break;
    }
    // Empty tokens do occur: the YAML line ": x" yields a key of length 0. Erasing keeps the order
    // of the rest.
    std::erase_if(out, [](const Token& t) { return t.length <= 0; });
    return out;
}

std::vector<FoldRegion> findFolds(QStringView text, Language language) {
    switch (language) {
        case Language::yaml:
            return indentFolds(text);
        case Language::javaScript:
            return bracketFolds(text, true);
        case Language::json:
            return bracketFolds(text, false);
    }
    return {};
}

}  // namespace app::views::editor
