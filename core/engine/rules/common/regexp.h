#pragma once

// Compiled case-insensitive regular expressions of the regex rules (a backtracking engine with
// look-around and back-references). One compiled expression is shared by every matching task.

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::rules::common {

class Regexp {
  public:
    // Patterns longer than this are refused before compiling.
    static constexpr size_t kMaxPatternLength = 8192;

    // Compiles the pattern; the error names the rule keyword and the pattern.
    static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern, std::string_view keyword);
    ~Regexp();
    Regexp(const Regexp&) = delete;
    Regexp& operator=(const Regexp&) = delete;

    // Whether the expression matches anywhere in the text; an evaluation that fails (a match limit
    // reached) counts as no match.
    bool Find(std::string_view text) const;
    const std::string& String() const { return pattern_; }

  private:
    Regexp(std::string pattern, void* code) : pattern_(std::move(pattern)), code_(code) {}
    std::string pattern_;
    void* code_;  // pcre2_code_8, kept out of the header
};

}  // namespace core::rules::common
