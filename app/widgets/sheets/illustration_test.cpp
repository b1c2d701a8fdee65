/*
 * Runs recolourSvg over small snippets and compares the whole output, so changes outside the
 * colours would show as well.
 */
#include "app/widgets/sheets/illustration.h"

#include <gtest/gtest.h>

namespace app::widgets::sheets {
namespace {

// The replacements differ from each other, so a colour mapped to the wrong role fails. They are
// expected in lower case, as QColor names them.
TEST(Illustration, RecoloursTheFourColoursOnly) {
    const IllustrationColors c{QColor("#c9a227"), QColor("#111111"), QColor("#222222"), QColor("#333333")};
    struct Case {
        const char *in, *out;
    } cases[] = {
        {R"(<rect fill="#6750A4"/>)", R"(<rect fill="#c9a227"/>)"},
        {R"(<rect fill="#6750a4" stroke="#C4C7C5"/>)", R"(<rect fill="#c9a227" stroke="#111111"/>)"},
        {"fill:#E8DEF8;stop-color:#fdf7ff", "fill:#222222;stop-color:#333333"},
        // An opaque 8-digit form counts; any other alpha or a longer run does not.
        {"#FF6750A4 #806750A4 #6750A4B #6750A", "#c9a227 #806750A4 #6750A4B #6750A"},
        {"#123456 # #", "#123456 # #"},
        {"", ""},
    };
    for (const Case& t : cases) EXPECT_EQ(recolourSvg(t.in, c), QByteArray(t.out)) << t.in;
}

}  // namespace
}  // namespace app::widgets::sheets
