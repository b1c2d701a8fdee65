/*
 * Searches a text for a plain string or a PCRE2 regular expression and picks the match to move to.
 * findAll turns away an empty pattern and hands the rest to one of two scanners, which collect
 * non-overlapping matches from left to right until the text, the match cap or the step budget runs
 * out. The index helpers work on that list: matchAtOrAfter relies on its ascending order,
 * stepMatch needs just its size.
 */
#include "app/views/editor/find_engine.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <memory>

namespace app::views::editor {
namespace {

struct Budget {
    std::uint64_t used = 0;
    std::uint64_t total = 0;
    bool exhausted = false;
};

// Called before each pattern item the matcher tries: the step count of the whole search.
int countStep(pcre2_callout_block_16*, void* data) {
    auto* budget = static_cast<Budget*>(data);
    // A negative return makes PCRE2 abandon the whole match with that code; a positive one would
    // fail this path alone and let backtracking go on. With a total of 5, the sixth call stops the
    // search.
    if (++budget->used <= budget->total) return 0;
    budget->exhausted = true;
    return PCRE2_ERROR_CALLOUT;
}

// One character on from `at`: a surrogate pair is one character.
PCRE2_SIZE nextCharacter(QStringView text, PCRE2_SIZE at) {
    PCRE2_SIZE next = at + 1;
    // The bound check comes first, so `at` may equal the text length: nothing is read and the
    // result is one past the end.
    if (next < static_cast<PCRE2_SIZE>(text.size()) &&
        QChar::isHighSurrogate(text[static_cast<qsizetype>(at)].unicode()) &&
        QChar::isLowSurrogate(text[static_cast<qsizetype>(next)].unicode()))
        ++next;
    return next;
}

QString errorText(int code) {
    PCRE2_UCHAR16 buffer[256];
    const int n = pcre2_get_error_message_16(code, buffer, 256);
    return n > 0 ? QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer), n)
                 : QStringLiteral("regex error");
}

FindResult findPlain(QStringView text, const QString& pattern, FindOptions options,
                     const FindLimits& limits) {
    FindResult out;
    const auto cs = options.caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    qsizetype at = 0;
    while ((at = text.indexOf(pattern, at, cs)) >= 0) {
        // Checked once a further match is known, so a list that exactly fills the cap is not
        // marked truncated.
        if (out.matches.size() >= limits.maxMatches) {
            out.truncated = true;
            break;
        }
        out.matches.push_back({at, pattern.size()});
        // Stepping by the whole pattern keeps matches apart: "aa" in "aaaa" is found at 0 and 2.
        // An empty pattern would never move on, so findAll must keep it out.
        at += pattern.size();
    }
    return out;
}

FindResult findRegex(QStringView text, const QString& pattern, FindOptions options,
                     const FindLimits& limits) {
    FindResult out;
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_MULTILINE | PCRE2_AUTO_CALLOUT;
    if (!options.caseSensitive) flags |= PCRE2_CASELESS;
    int code = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code_16, decltype(&pcre2_code_free_16)> re(
        pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(pattern.utf16()),
                         static_cast<PCRE2_SIZE>(pattern.size()), flags, &code, &offset, nullptr),
        &pcre2_code_free_16);
    if (!re) {
        out.error = errorText(code);
        return out;
    }
    std::unique_ptr<pcre2_match_data_16, decltype(&pcre2_match_data_free_16)> md(
        pcre2_match_data_create_from_pattern_16(re.get(), nullptr), &pcre2_match_data_free_16);
    std::unique_ptr<pcre2_match_context_16, decltype(&pcre2_match_context_free_16)> ctx(
        pcre2_match_context_create_16(nullptr), &pcre2_match_context_free_16);
    // Declared outside the loop so the count runs on over all attempts, while the match limit
    // below starts afresh with each pcre2_match_16 call.
    Budget budget{.total = limits.totalSteps};
    pcre2_set_callout_16(ctx.get(), countStep, &budget);
    pcre2_set_match_limit_16(ctx.get(), limits.matchSteps);
    pcre2_set_depth_limit_16(ctx.get(), 10000);
    pcre2_set_heap_limit_16(ctx.get(), 64 * 1024);  // KiB

    const auto* subject = reinterpret_cast<PCRE2_SPTR16>(text.utf16());
    const auto length = static_cast<PCRE2_SIZE>(text.size());
    PCRE2_SIZE start = 0;
    // After an empty match the next try at the same place must not be empty (the usual way a
    // global match moves on), so "(?=b)|b" still finds the b.
    std::uint32_t retryFlags = 0;
    while (start <= length) {
        const int rc = pcre2_match_16(re.get(), subject, length, start, retryFlags, md.get(), ctx.get());
        if (rc == PCRE2_ERROR_NOMATCH) {
            // A miss without retry flags means nothing is left up to the end; a miss with them
            // rules out this one place. For "(?=b)|b" on "ab", the first try gives an empty match
            // at 1, the retry there records {1, 1}, and the try at 2 ends the loop.
            if (retryFlags == 0) break;
            retryFlags = 0;
            start = nextCharacter(text, start);
            continue;
        }
        if (rc < 0) {
            // Matches found before the stop stay in the result beside the error.
            out.truncated = true;
            out.error = budget.exhausted || rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
                                rc == PCRE2_ERROR_HEAPLIMIT
                            ? QStringLiteral("The pattern is too complex to search with")
                            : errorText(rc);
            break;
        }
        retryFlags = 0;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_16(md.get());
        const PCRE2_SIZE begin = ov[0], end = ov[1];
        if (end > begin) {
            if (out.matches.size() >= limits.maxMatches) {
                out.truncated = true;
                break;
            }
            out.matches.push_back({static_cast<qsizetype>(begin), static_cast<qsizetype>(end - begin)});
            start = end;
        } else {
            start = end;
            retryFlags = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        }
    }
    return out;
}

}  // namespace

FindResult findAll(QStringView text, const QString& pattern, FindOptions options, FindLimits limits) {
    if (pattern.isEmpty()) return {};
    return options.regex ? findRegex(text, pattern, options, limits)
                         : findPlain(text, pattern, options, limits);
}

int stepMatch(int current, int count, bool forward) {
    if (count <= 0) return -1;
    // Without a valid current match, forward enters at the first and backward at the last.
    if (current < 0 || current >= count) return forward ? 0 : count - 1;
    return forward ? (current + 1) % count : (current + count - 1) % count;
}

int matchAtOrAfter(const std::vector<FindMatch>& matches, qsizetype position) {
    if (matches.empty()) return -1;
    // With starts 2, 5 and 9, position 6 gives index 2 and position 10 wraps to 0. A match that
    // begins before the position but reaches over it is passed by.
    auto it = std::lower_bound(matches.begin(), matches.end(), position,
                               [](const FindMatch& m, qsizetype p) { return m.start < p; });
    return it == matches.end() ? 0 : static_cast<int>(it - matches.begin());
}

}  // namespace app::views::editor
