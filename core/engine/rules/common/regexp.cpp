#include "core/engine/rules/common/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace core::rules::common {

namespace {

// Bounds on one evaluation, so that a pathological pattern costs a bounded amount of work on the
// connection that triggers it instead of stalling its thread.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;
constexpr uint32_t kHeapLimitKiB = 8192;
constexpr uint32_t kParensNestLimit = 250;

struct MatchState {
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

}  // namespace

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern, std::string_view keyword) {
    auto fail = [&](std::string_view why) {
        return errors::New(fmt::format("invalid {} pattern `{}`: {}", keyword, pattern, why));
    };
    if (pattern.size() > kMaxPatternLength) {
        return errors::New(
            fmt::format("invalid {} pattern: longer than {} bytes", keyword, kMaxPatternLength));
    }
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_parens_nest_limit(cc, kParensNestLimit);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!re) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code, buf, sizeof(buf));
        return fail(fmt::format("{} at offset {}", reinterpret_cast<const char*>(buf), offset));
    }
    // The JIT is an optimisation only; the interpreter serves when it is unavailable.
    (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    return std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), re));
}

Regexp::~Regexp() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regexp::Find(std::string_view text) const {
    MatchState& s = State();
    if (text.data() == nullptr) text = "";  // the engine refuses a null subject even when empty
    int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                         text.size(), 0, 0, s.data, s.context);
    // 0 means the match did not fit the one-pair vector: still a match.
    return rc >= 0;
}

}  // namespace core::rules::common
