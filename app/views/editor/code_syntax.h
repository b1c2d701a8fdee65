#pragma once

// The editor's grammars: a line tokenizer for YAML, JavaScript and JSON that carries what spans
// lines (a block comment, a template string, a YAML block scalar) in one state number, and the
// fold finder that gives the line ranges the gutter can fold. Both are pure functions of the text,
// so the fuzzers and the tests run them without a display.

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace app::views::editor {

enum class Language { yaml, javaScript, json };

// "yaml", "javascript" or "json" (the highlight modes' keys); none for another name.
std::optional<Language> languageFromKey(QStringView key);

enum class TokenKind { keyword, string, number, comment, key, literal, punctuation, meta };

struct Token {
    qsizetype start = 0;
    qsizetype length = 0;
    TokenKind kind = TokenKind::keyword;
    friend bool operator==(const Token&, const Token&) = default;
};

// The state before the first line.
inline constexpr int kInitialState = -1;

// Lines longer than this are left plain: one such line must not stall every keystroke.
inline constexpr qsizetype kMaxHighlightedLine = 20000;

// The tokens of one line (without its line break), in order and without overlap, given the state
// the line before left; `state` becomes the state after this line.
std::vector<Token> tokenizeLine(QStringView line, Language language, int& state);

struct FoldRegion {
    int startLine = 0;  // 0-based
    int endLine = 0;    // the last line folded with it; after startLine
    friend bool operator==(const FoldRegion&, const FoldRegion&) = default;
};

// The foldable ranges, by start line, one (the longest) per start line: bracket pairs on
// different lines for JSON and JavaScript (strings and comments skipped), indentation blocks for
// YAML.
std::vector<FoldRegion> findFolds(QStringView text, Language language);

}  // namespace app::views::editor
