#pragma once

// Regular expressions of the providers' name patterns: the look-around engine with its default
// options (case-sensitive, no flags). A Regexp is a small value that shares its compiled form, so
// option records can hold one and decode it from a text.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/pcre/pcre.h"

namespace core::adapter::provider {

class Regexp {
  public:
    // Longest result of a replacement.
    static constexpr std::size_t kMaxResult = 1 << 20;

    Regexp() = default;
    static Result<Regexp> Compile(std::string_view pattern);
    // Compiles text into this value (the option decoder's text form).
    Error UnmarshalText(const std::string& text);

    bool Valid() const { return re_ != nullptr; }
    const std::string& String() const;
    // False for an empty value and when the engine fails.
    bool MatchString(std::string_view text) const { return re_ && re_->Find(text); }
    // Every match replaced, with the engine's group substitutions ($1, ${name}, $$).
    Result<std::string> Replace(std::string_view text, std::string_view replacement) const;

  private:
    std::shared_ptr<const pcre::Regexp> re_;
};

}  // namespace core::adapter::provider
