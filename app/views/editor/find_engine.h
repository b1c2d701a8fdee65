#pragma once

// The editor's find engine: every match of a plain text or a regular expression in a document, in
// UTF-16 offsets as the text layout counts them. A regular expression runs under a step budget, so
// a pattern that would backtrack without end stops with an error instead of holding the UI.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace app::views::editor {

struct FindOptions {
    bool caseSensitive = false;
    bool regex = false;
};

struct FindLimits {
    // Backtracking steps one match attempt may take.
    std::uint32_t matchSteps = 200000;
    // Steps of the whole search, over all attempts; the engine stops when they run out.
    std::uint64_t totalSteps = 20000000;
    // Matches listed at most.
    std::size_t maxMatches = 100000;
};

struct FindMatch {
    qsizetype start = 0;
    qsizetype length = 0;
    friend bool operator==(const FindMatch&, const FindMatch&) = default;
};

struct FindResult {
    std::vector<FindMatch> matches;
    // An invalid pattern, or one too costly to finish: the text for the find panel.
    std::optional<QString> error;
    // The list stops early (the match cap or the step budget).
    bool truncated = false;
};

// Empty matches are skipped; matches do not overlap. An empty pattern finds nothing.
FindResult findAll(QStringView text, const QString& pattern, FindOptions options, FindLimits limits = {});

// The match to move to from `current` (-1: none yet) with `count` matches: the next or the
// previous one, wrapping at either end; -1 without matches.
int stepMatch(int current, int count, bool forward);

// The first match at or after `position`, wrapping to the first; -1 without matches.
int matchAtOrAfter(const std::vector<FindMatch>& matches, qsizetype position);

}  // namespace app::views::editor
