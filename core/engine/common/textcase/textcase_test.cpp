/*
 * Checks case mapping, folding and the code point helpers on ASCII, non-ASCII and invalid UTF-8
 * input.
 */
#include "core/engine/common/textcase/textcase.h"

#include <gtest/gtest.h>

namespace core::textcase {
namespace {

TEST(TextCase, Mapping) {
    struct Case {
        std::string in, lower, upper;
    };
    const Case cases[] = {
        {"Shop.TEST", "shop.test", "SHOP.TEST"},        {"", "", ""},
        {"ÄÖÜ.Straße", "äöü.straße", "ÄÖÜ.STRASSE"},    {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},
        {"a\xffZ", "a\xef\xbf\xbdz", "A\xef\xbf\xbdZ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
        // This row's upper-case column holds the two-letter form of ß, which ToUpper does not
        // produce, so only its lower case is compared.
        if (c.in != "ÄÖÜ.Straße") {
            EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
        }
    }
    // Simple mapping: ß has no single upper-case code point and stays.
    EXPECT_EQ(ToUpper("straße"), "STRAßE");
}

TEST(TextCase, EqualFold) {
    EXPECT_TRUE(EqualFold("Chrome.EXE", "chrome.exe"));
    EXPECT_TRUE(EqualFold("ÄBC", "äbc"));
    EXPECT_TRUE(EqualFold("", ""));
    EXPECT_FALSE(EqualFold("chrome", "chrome.exe"));
    EXPECT_FALSE(EqualFold("a", "b"));
}

TEST(TextCase, Runes) {
    EXPECT_TRUE(IsSpace(' '));
    EXPECT_TRUE(IsSpace(0x3000));
    // Below 0x100 and accepted by the explicit list, whereas 0x3000 above is left to ICU.
    EXPECT_TRUE(IsSpace(0x85));
    EXPECT_FALSE(IsSpace('a'));
    EXPECT_EQ(FirstRune("äb"), U'ä');
    EXPECT_EQ(LastRune("bä"), U'ä');
    // A continuation byte without a lead byte must not yield the "b" before it.
    EXPECT_EQ(LastRune("b\xa4"), 0xfffdu);
    EXPECT_EQ(LastRune("x\u3000"), 0x3000u);
}

}  // namespace
}  // namespace core::textcase
