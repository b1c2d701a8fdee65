/*
 * Compiles the pattern of a regex rule and reports a failure under the rule's keyword.
 */
#include "core/engine/rules/common/regexp.h"

#include <fmt/format.h>

namespace core::rules::common {

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern, std::string_view keyword) {
    // A pattern of exactly the maximum length still passes; the error leaves the long text out.
    if (pattern.size() > kMaxPatternLength) {
        return errors::New(
            fmt::format("invalid {} pattern: longer than {} bytes", keyword, kMaxPatternLength));
    }
    auto re = pcre::Regexp::Compile(pattern, pcre::Options{.caseless = true});
    if (!re)
        return errors::New(fmt::format("invalid {} pattern `{}`: {}", keyword, pattern, re.Err().Message()));
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<const Regexp>(new Regexp(std::move(*re)));
}

}  // namespace core::rules::common
