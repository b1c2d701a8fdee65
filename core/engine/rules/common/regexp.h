#pragma once

// Compiled case-insensitive regular expressions of the regex rules (a backtracking engine with
// look-around and back-references). One compiled expression is shared by every matching task.

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/pcre/pcre.h"

namespace core::rules::common {

class Regexp {
  public:
    // Patterns longer than this are refused before compiling.
    static constexpr size_t kMaxPatternLength = pcre::Regexp::kMaxPatternLength;

    // Compiles the pattern; the error names the rule keyword and the pattern.
    static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern, std::string_view keyword);

    // Whether the expression matches anywhere in the text; an evaluation that fails (a match limit
    // reached) counts as no match.
    bool Find(std::string_view text) const { return re_->Find(text); }
    const std::string& String() const { return re_->String(); }

  private:
    explicit Regexp(std::shared_ptr<const pcre::Regexp> re) : re_(std::move(re)) {}
    std::shared_ptr<const pcre::Regexp> re_;
};

}  // namespace core::rules::common
