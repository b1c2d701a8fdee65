/*
 * Holds a compiled pattern behind a shared pointer that is set only once compiling has succeeded;
 * a null pointer is the empty value.
 */
#include "core/engine/adapter/provider/regexp.h"

namespace core::adapter::provider {

Result<Regexp> Regexp::Compile(std::string_view pattern) {
    auto re = pcre::Regexp::Compile(pattern);
    if (!re) return re.Err();
    Regexp r;
    r.re_ = std::move(*re);
    return r;
}

Error Regexp::UnmarshalText(const std::string& text) {
    auto r = Compile(text);
    // Returning before the assignment keeps the previous pattern when text does not compile.
    if (!r) return r.Err();
    *this = std::move(*r);
    return Error();
}

const std::string& Regexp::String() const {
    static const std::string kNone;
    return re_ ? re_->String() : kNone;
}

Result<std::string> Regexp::Replace(std::string_view text, std::string_view replacement) const {
    // An empty value gives text back unchanged.
    if (!re_) return std::string(text);
    return re_->Replace(text, replacement, kMaxResult);
}

}  // namespace core::adapter::provider
