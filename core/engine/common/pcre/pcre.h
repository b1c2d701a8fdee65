#pragma once

// Compiled expressions of the backtracking regular-expression engine with look-around and
// back-references (PCRE2), shared by every task that matches with them. Patterns and texts are
// UTF-8 and match by code point; a text that is not valid UTF-8 still matches where it can.
// Matching is bounded (match, depth and heap limits), so a pathological pattern costs a bounded
// amount of work on the task that runs it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::pcre {

struct Options {
    bool caseless = false;
};

class Regexp {
  public:
    // Patterns longer than this are refused before compiling.
    static constexpr std::size_t kMaxPatternLength = 8192;

    // The error is the engine's message with the offset it names ("missing closing parenthesis at
    // offset 1"), or "pattern longer than 8192 bytes".
    static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern, Options options = {});
    ~Regexp();
    Regexp(const Regexp&) = delete;
    Regexp& operator=(const Regexp&) = delete;

    const std::string& String() const { return pattern_; }

    // Whether the expression matches anywhere in the text; an evaluation that fails (a limit
    // reached) counts as no match.
    bool Find(std::string_view text) const;

    // text with every match replaced by replacement, in which $1, ${1}, $name and ${name} stand for
    // groups (empty when a group did not take part) and $$ for a dollar sign. Fails with the
    // engine's message, or when the result would be longer than maxResult bytes.
    Result<std::string> Replace(std::string_view text, std::string_view replacement,
                                std::size_t maxResult) const;

  private:
    Regexp(std::string pattern, void* code) : pattern_(std::move(pattern)), code_(code) {}
    std::string pattern_;
    void* code_;  // pcre2_code_8, kept out of the header
};

}  // namespace core::pcre
