// The regular expressions of test and sub (RE2 syntax, leftmost-first).
//
// Patterns come from outside input and are compiled at every call, so the compile itself is
// bounded: the pattern's length, how far its counted repetitions expand (the engine expands them,
// and its compile time grows faster than their sum), and the program's memory. A small cache of
// each thread spares the work for a pattern used again, but every call is charged the same, so
// whether an expression runs out of budget never depends on the cache.

#include <re2/re2.h>

#include <algorithm>
#include <list>
#include <map>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"

namespace core::adapter::provider {
namespace {

constexpr std::size_t kMaxPatternBytes = 1024;
constexpr std::size_t kMaxExpansion = 1000;
constexpr std::int64_t kMaxMem = 256 << 10;
constexpr std::size_t kCacheEntries = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A counted repetition {n}, {n,} or {n,m} at p[i]: its largest count (n + 1 for {n,}, whose tail
// the engine keeps as a star) and the position after it; false when the brace is a literal.
bool countedRepetition(std::string_view p, std::size_t i, std::size_t* count, std::size_t* next) {
    std::size_t j = i + 1, n = 0, m = 0;
    const std::size_t start = j;
    while (j < p.size() && isDigit(p[j])) n = std::min<std::size_t>(n * 10 + (p[j++] - '0'), 100000);
    if (j == start) return false;
    m = n;
    if (j < p.size() && p[j] == ',') {
        j++;
        const std::size_t upper = j;
        m = 0;
        while (j < p.size() && isDigit(p[j])) m = std::min<std::size_t>(m * 10 + (p[j++] - '0'), 100000);
        if (j == upper) m = n + 1;
    }
    if (j >= p.size() || p[j] != '}') return false;
    *count = std::max<std::size_t>(std::max(n, m), 1);
    *next = j + 1;
    return true;
}

// How many atoms the pattern holds once counted repetitions are written out, counting nested
// repetitions as multiplied; stops counting past the bound.
std::size_t expansion(std::string_view p) {
    std::vector<std::size_t> groups{0};  // atoms of each open group
    std::size_t last = 0;                // atoms of the last atom or group, which a quantifier repeats
    for (std::size_t i = 0; i < p.size() && groups.front() <= kMaxExpansion;) {
        const char c = p[i];
        std::size_t count = 0, next = 0;
        if (c == '{' && countedRepetition(p, i, &count, &next)) {
            groups.back() += last * (count - 1);
            last *= count;
            i = next;
            continue;
        }
        if (c == '(') {
            groups.push_back(0);
            last = 0;
            i++;
            continue;
        }
        if (c == ')' && groups.size() > 1) {
            last = groups.back();
            groups.pop_back();
            groups.back() += last;
            i++;
            continue;
        }
        if (c == '*' || c == '+' || c == '?' || c == '|' || c == '^' || c == '$') {
            i++;
            continue;
        }
        if (c == '[') {
            // A class is one atom: skip to its closing bracket (one right after the start or "^" is
            // a member).
            i++;
            if (i < p.size() && p[i] == '^') i++;
            if (i < p.size() && p[i] == ']') i++;
            while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
            i++;
        } else if (c == '\\') {
            // One escape is one atom: \pL, \p{Greek}, \x41 and \x{41} included.
            const char e = i + 1 < p.size() ? p[i + 1] : 0;
            i += 2;
            if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
                while (i < p.size() && p[i] != '}') i++;
                i++;
            } else if (e == 'p' || e == 'P') {
                i++;
            } else if (e == 'x') {
                i += 2;
            }
        } else {
            i++;
        }
        last = 1;
        groups.back() += 1;
    }
    std::size_t total = 0;
    for (std::size_t g : groups) total += g;
    return total;
}

class RegexpCache {
  public:
    std::shared_ptr<const RE2> Find(const std::string& pattern) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first != pattern) continue;
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().second;
        }
        return nullptr;
    }
    void Add(const std::string& pattern, std::shared_ptr<const RE2> re) {
        entries_.emplace_front(pattern, std::move(re));
        if (entries_.size() > kCacheEntries) entries_.pop_back();
    }

  private:
    std::list<std::pair<std::string, std::shared_ptr<const RE2>>> entries_;  // most recent first
};

bool isNameRune(UChar32 c) { return c == '_' || u_isalpha(c) || u_isdigit(c); }

// Appends the replacement template with $1, ${1}, $name, ${name} and $$ expanded against a match.
void expandTemplate(std::string& out, std::string_view tmpl, const RE2& re,
                    const std::vector<re2::StringPiece>& groups) {
    const std::map<std::string, int>& names = re.NamedCapturingGroups();
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const std::size_t dollar = tmpl.find('$', i);
        if (dollar == std::string_view::npos) break;
        out.append(tmpl.substr(i, dollar - i));
        i = dollar + 1;
        if (i < tmpl.size() && tmpl[i] == '$') {
            out.push_back('$');
            i++;
            continue;
        }
        const bool brace = i < tmpl.size() && tmpl[i] == '{';
        std::size_t j = brace ? i + 1 : i;
        const std::size_t nameStart = j;
        while (j < tmpl.size()) {
            UChar32 c;
            auto k = static_cast<int32_t>(j);
            U8_NEXT(reinterpret_cast<const uint8_t*>(tmpl.data()), k, static_cast<int32_t>(tmpl.size()), c);
            if (c < 0 || !isNameRune(c)) break;
            j = static_cast<std::size_t>(k);
        }
        std::string_view name = tmpl.substr(nameStart, j - nameStart);
        if (name.empty() || (brace && (j >= tmpl.size() || tmpl[j] != '}'))) {
            out.push_back('$');  // malformed: the dollar stands for itself
            continue;
        }
        i = brace ? j + 1 : j;
        int group = 0;
        for (char c : name) {
            if (!isDigit(c) || group >= 100000000) {
                group = -1;
                break;
            }
            group = group * 10 + (c - '0');
        }
        if (name.size() > 1 && name[0] == '0') group = -1;
        if (group < 0) {
            auto it = names.find(std::string(name));
            group = it == names.end() ? -1 : it->second;
        }
        if (group >= 0 && static_cast<std::size_t>(group) < groups.size() &&
            groups[group].data() != nullptr) {
            out.append(groups[group].data(), groups[group].size());
        }
    }
    out.append(tmpl.substr(std::min(i, tmpl.size())));
}

// What a search over n bytes may cost: the engine falls back to simulating the program over every
// byte when its memory for the faster search runs out.
std::int64_t searchSteps(const RE2& re, std::size_t n) {
    return static_cast<std::int64_t>(n / 16 + n * static_cast<std::size_t>(re.ProgramSize()) / 256 + 1);
}

}  // namespace

Result<std::shared_ptr<const RE2>> compileOverrideRegexp(const std::string& pattern, overrideBudget& budget) {
    auto invalid = [](std::string why) {
        return gofmt::Errorf("invalid regular expression: %w", errors::New(why));
    };
    if (pattern.size() > kMaxPatternBytes)
        return invalid(gofmt::Sprintf("pattern longer than %d bytes", kMaxPatternBytes));
    const std::size_t atoms = expansion(pattern);
    if (atoms > kMaxExpansion) {
        return invalid(gofmt::Sprintf("repetitions expand the pattern past %d atoms", kMaxExpansion));
    }
    // Compile time grows about with the square of the written-out pattern.
    const auto size = static_cast<std::int64_t>(std::max(atoms, pattern.size()));
    if (Error err = budget.Take(size + size * size / 4 + 16)) return err;
    thread_local RegexpCache cache;
    if (auto re = cache.Find(pattern)) return re;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kMaxMem);
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) return invalid(re->error());
    cache.Add(pattern, re);
    return std::shared_ptr<const RE2>(std::move(re));
}

Result<bool> overrideRegexpTest(const RE2& re, const std::string& text, overrideBudget& budget) {
    if (Error err = budget.Take(searchSteps(re, text.size()))) return err;
    return RE2::PartialMatch(text, re);
}

// Every non-overlapping match replaced, leftmost-first; an empty match right after a match is not
// replaced again.
Result<Value> overrideRegexpSub(const std::string& input, const RE2& re, const std::string& tmpl,
                                overrideBudget& budget) {
    if (Error err = budget.Take(searchSteps(re, input.size()))) return err;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
    std::string out;
    std::size_t searchPos = 0, lastMatchEnd = 0;
    const re2::StringPiece text(input);
    while (searchPos <= input.size()) {
        if (!re.Match(text, searchPos, input.size(), RE2::UNANCHORED, groups.data(),
                      static_cast<int>(groups.size())))
            break;
        if (Error err = budget.Take(1, static_cast<std::int64_t>(tmpl.size()))) return err;
        const auto start = static_cast<std::size_t>(groups[0].data() - input.data());
        const std::size_t end = start + groups[0].size();
        out.append(input, lastMatchEnd, start - lastMatchEnd);
        if (end > lastMatchEnd || start == 0) expandTemplate(out, tmpl, re, groups);
        lastMatchEnd = end;
        const std::size_t width = searchPos < input.size() ? utf8SequenceLength(input, searchPos) : 0;
        if (searchPos + width > end) {
            searchPos += width;
        } else if (searchPos + 1 > end) {
            searchPos++;
        } else {
            searchPos = end;
        }
    }
    out.append(input, lastMatchEnd, std::string::npos);
    return newOverrideString(std::move(out), budget);
}

}  // namespace core::adapter::provider
