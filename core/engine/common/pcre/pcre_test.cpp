/*
 * Runs compiling, searching and replacing on small patterns and compares results and error texts,
 * including the bounds on pattern length, nesting and result size.
 */
#include "core/engine/common/pcre/pcre.h"

#include <gtest/gtest.h>

namespace core::pcre {
namespace {

std::shared_ptr<const Regexp> MustCompile(std::string_view pattern, Options options = {}) {
    auto re = Regexp::Compile(pattern, options);
    EXPECT_TRUE(re.Ok()) << pattern << ": " << re.Err().Message();
    return re.Ok() ? *re : nullptr;
}

TEST(Pcre, MatchesWithLookAroundByCodePoint) {
    auto re = MustCompile("(?<!x)a(?=b)");
    // Here a follows c and precedes b, so both conditions hold. The next two texts each break one:
    // x before a, then no b after it.
    EXPECT_TRUE(re->Find("cab"));
    EXPECT_FALSE(re->Find("xab"));
    EXPECT_FALSE(re->Find("ac"));
    // The first three bytes encode one code point, so the anchored dot takes them together.
    EXPECT_TRUE(MustCompile("^.x$")->Find("\xE9\xA6\x99x"));  // one dot, one character
    EXPECT_TRUE(
        MustCompile("b")->Find("\xFF"
                               "b"));  // invalid UTF-8 still matches elsewhere
    EXPECT_FALSE(MustCompile("A")->Find("a"));
    EXPECT_TRUE(MustCompile("A", Options{.caseless = true})->Find("a"));
    // A default string_view has a null data pointer, yet the empty pattern must still match it.
    EXPECT_TRUE(MustCompile("")->Find(std::string_view()));
}

TEST(Pcre, CompileErrorsNameTheOffset) {
    EXPECT_EQ(Regexp::Compile("(").Err().Message(), "missing closing parenthesis at offset 1");
    EXPECT_EQ(Regexp::Compile(std::string(Regexp::kMaxPatternLength + 1, 'a')).Err().Message(),
              "pattern longer than 8192 bytes");
    // The pattern is balanced and only 600 bytes long, but 300 levels exceed the nesting limit of
    // 250.
    EXPECT_FALSE(Regexp::Compile(std::string(300, '(') + std::string(300, ')')).Ok());
}

TEST(Pcre, ReplacesEveryMatchWithGroups) {
    // In the third row group 2 takes no part, so $2 is empty. In the fifth the empty pattern
    // matches at three positions: before a, between the letters and after b.
    const struct {
        const char* pattern;
        const char* text;
        const char* replacement;
        const char* want;
    } cases[] = {
        {"(?<!x)a(?=b)", "ab xab ab", "[$0]", "[a]b xab [a]b"},
        {"(?<cc>[A-Z]{2})-(\\d)", "US-1 and DE-2", "${cc}_$2_$$", "US_1_$ and DE_2_$"},
        {"(a)|(z)", "ab", "<$2>", "<>b"},
        {"^.", "\xE9\xA6\x99x", "_", "_x"},
        {"", "ab", "-", "-a-b-"},
        {"q", "ab", "$9", "ab"},  // no match, nothing to expand
    };
    for (const auto& c : cases) {
        auto r = MustCompile(c.pattern)->Replace(c.text, c.replacement, 1 << 20);
        ASSERT_TRUE(r.Ok()) << c.pattern << ": " << r.Err().Message();
        EXPECT_EQ(*r, c.want) << c.pattern;
    }
    // Unlike the last row above, this text does match, so $9 is expanded and the missing group
    // becomes an error.
    auto unknown = MustCompile("a")->Replace("a", "$9", 1 << 20);
    ASSERT_FALSE(unknown.Ok());
    EXPECT_EQ(unknown.Err().Message(), "unknown substring");
}

TEST(Pcre, ReplacementsAreBounded) {
    auto all = MustCompile("");
    // 2001 empty matches of 1000 bytes plus the 2000 original bytes make 2003000, above the limit
    // of 1048576.
    auto big = all->Replace(std::string(2000, 'x'), std::string(1000, 'y'), 1 << 20);
    ASSERT_FALSE(big.Ok());
    EXPECT_EQ(big.Err().Message(), "result longer than 1048576 bytes");
    // Three insertions plus two letters make exactly 5 bytes. The limit is inclusive, so 5 passes
    // and 4 fails.
    auto fits = all->Replace("xx", "y", 5);
    ASSERT_TRUE(fits.Ok());
    EXPECT_EQ(*fits, "yxyxy");
    EXPECT_FALSE(all->Replace("xx", "y", 4).Ok());
}

}  // namespace
}  // namespace core::pcre
