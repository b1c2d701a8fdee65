#include "core/engine/component/wildcard/wildcard.h"

namespace core::wildcard {

namespace {

// Greedy walk that lets the last star take one more byte on a mismatch; linear in practice and
// never worse than pattern length times value length.
bool matchByString(std::string_view pattern, std::string_view value) {
    size_t p = 0, v = 0;
    size_t star = std::string_view::npos, mark = 0;
    while (v < value.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = v;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == value[v])) {
            ++p;
            ++v;
        } else if (star == std::string_view::npos) {
            return false;
        } else {
            v = ++mark;
            p = star + 1;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view value) {
    if (pattern.empty()) return value.empty();
    if (pattern == "*" || pattern == value) return true;
    return matchByString(pattern, value);
}

}  // namespace core::wildcard
