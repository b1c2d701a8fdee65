#include "core/engine/component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace core::wildcard {
namespace {

TEST(Wildcard, Match) {
    struct Case {
        std::string_view pattern, value;
        bool want;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"**", "", true},
        {"***", "anything", true},
        {"*", "a.b.c", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*.shop.test", "a.b.shop.test", true},
        {"*.shop.test", "shop.test", false},
        {"shop.test", "shop.test", true},
        {"?", "", false},
        {"a*", "a", true},
        {"*a", "ba", true},
        {"*a", "ab", false},
        {"*ab*ab", "xabyabab", true},
        // "?" takes one byte of a multi-byte character.
        {"?", "\xc3\xa4", false},
        {"??", "\xc3\xa4", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Match(c.pattern, c.value), c.want) << c.pattern << " vs " << c.value;
    }
}

}  // namespace
}  // namespace core::wildcard
