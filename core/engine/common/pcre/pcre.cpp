/*
 * Wraps PCRE2 so that compiling, searching and replacing run under fixed limits. Compile gives out
 * a shared expression that Find and Replace only read, while the match context comes from
 * per-thread state, so threads can use one expression at the same time. Replace starts with an
 * estimated buffer and tries again with the size the engine asks for.
 */
#include "core/engine/common/pcre/pcre.h"

// Must come before the include: it makes the unsuffixed PCRE2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "core/engine/common/gofmt/gofmt.h"

namespace core::pcre {
namespace {

// Running into a limit during a match gives a negative code, which Find turns into false and
// Replace into an error. The nesting limit applies at compile time instead.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;
constexpr uint32_t kHeapLimitKiB = 8192;
constexpr uint32_t kParensNestLimit = 250;

std::string EngineMessage(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof(buf));
    return reinterpret_cast<const char*>(buf);
}

struct MatchState {
    // One pair is enough, because Find asks only whether there is a match, not where its groups
    // lie.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, kMatchLimit);
        pcre2_set_depth_limit(c, kDepthLimit);
        pcre2_set_heap_limit(c, kHeapLimitKiB);
        return c;
    }();
    ~MatchState() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
    }
};

// Match data is per thread: a compiled expression is shared, its scratch space is not.
MatchState& State() {
    thread_local MatchState state;
    return state;
}

PCRE2_SPTR Text(std::string_view text) {
    // The engine refuses a null subject even when it is empty.
    return reinterpret_cast<PCRE2_SPTR>(text.data() ? text.data() : "");
}

const pcre2_code* Code(void* code) { return static_cast<const pcre2_code*>(code); }

}  // namespace

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern, Options options) {
    if (pattern.size() > kMaxPatternLength)
        return gofmt::Errorf("pattern longer than %d bytes", kMaxPatternLength);
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_parens_nest_limit(cc, kParensNestLimit);
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a text with broken UTF-8 be searched around the bad bytes; with
    // PCRE2_UTF alone the match would end in an error.
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (options.caseless) flags |= PCRE2_CASELESS;
    pcre2_code* re = pcre2_compile(Text(pattern), pattern.size(), flags, &code, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!re) return gofmt::Errorf("%s at offset %d", EngineMessage(code), offset);
    // The JIT is an optimisation only; the interpreter serves when it is unavailable.
    (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    // The Regexp now owns the compiled code and frees it in its destructor. Its constructor is
    // private, which rules out make_shared.
    return std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), re));
}

Regexp::~Regexp() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regexp::Find(std::string_view text) const {
    MatchState& s = State();
    // 0 means the match did not fit the one-pair vector: still a match.
    return pcre2_match(Code(code_), Text(text), text.size(), 0, 0, s.data, s.context) >= 0;
}

Result<std::string> Regexp::Replace(std::string_view text, std::string_view replacement,
                                    std::size_t maxResult) const {
    // OVERFLOW_LENGTH makes a buffer that is too small report the full size needed, which the
    // retry below relies on.
    const uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    // The extra byte past maxResult holds the engine's final zero. For "xx", "y" and a limit of 5
    // this is min(67, 6) = 6 bytes, just enough for "yxyxy" and its zero.
    std::string out(std::min(text.size() + replacement.size() + 64, maxResult + 1), '\0');
    for (;;) {
        // Goes in as the capacity and on success comes back as the result's length without the
        // zero.
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(Code(code_), Text(text), text.size(), 0, options, nullptr,
                                        State().context, Text(replacement), replacement.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            if (out.size() > maxResult) break;
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) return errors::New(EngineMessage(rc));
        // length now holds the room the result needs, its final zero included.
        if (length > maxResult + 1 || length <= out.size()) break;
        // The buffer strictly grows here and stays within maxResult + 1, so the loop ends.
        out.assign(length, '\0');
    }
    return gofmt::Errorf("result longer than %d bytes", maxResult);
}

}  // namespace core::pcre
