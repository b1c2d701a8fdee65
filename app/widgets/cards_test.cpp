#include "app/widgets/cards.h"

#include <gtest/gtest.h>

namespace app::widgets {
namespace {

TEST(CommonCard, ColourTables) {
    for (bool dark : {false, true}) {
        const SchemeColors s = SchemeColors::standIn(dark);
        using T = CommonCardType;
        struct Case {
            CardState st;
            QColor background, foreground;
            std::optional<BorderSide> border;
        } cases[] = {
            {{T::plain}, s.glassTile(), s.onSurfaceVariant, std::nullopt},
            {{T::plain, false, false, false, false, true}, s.glassTile(), s.onSurfaceVariant, BorderSide{s.primary, 1.5}},
            {{T::plain, true, true}, s.primary, s.onPrimary, std::nullopt},
            {{T::plain, true, true, false, false, true}, s.primary, s.onPrimary, BorderSide{s.primary, 1.5}},
            {{T::plain, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()), s.onSurface,
             BorderSide{s.primary, 1.5}},
            {{T::filled, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()), s.onSecondaryContainer,
             std::nullopt},
            {{T::filled}, s.glassTile(), s.onSurfaceVariant, std::nullopt},
            {{T::filled, false, false, true}, s.glassTile(), s.error, BorderSide{s.error, 1}},
            {{T::plain, false, false, true}, s.glassTile(), s.error, BorderSide{withAlpha(s.error, 0.3), 1}},
            {{T::plain, true, false, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()), s.error,
             BorderSide{withAlpha(s.error, 0.6), 1}},
            {{T::plain, false, false, true, true}, s.glassTile(), s.error, BorderSide{withAlpha(s.error, 0.38), 1}},
            {{T::plain, true, false, true, false, false, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()),
             s.error, BorderSide{withAlpha(s.error, 0.8), 1}},
        };
        int i = 0;
        for (const auto& c : cases) {
            const CardColors got = commonCardColors(s, c.st);
            EXPECT_EQ(got.background, c.background) << "case " << i << " dark " << dark;
            EXPECT_EQ(got.foreground, c.foreground) << "case " << i;
            EXPECT_EQ(got.border, c.border) << "case " << i;
            EXPECT_EQ(got.icon, c.st.isError ? s.error : s.primary) << "case " << i;
            ++i;
        }
    }
}

TEST(DisabledMask, GreyAndLighter) {
    EXPECT_EQ(disabledMaskColor(Qt::black), QColor(30, 30, 30));
    EXPECT_EQ(disabledMaskColor(Qt::white), QColor(255, 255, 255));  // clipped
    EXPECT_EQ(disabledMaskColor(QColor(255, 0, 0, 128)), QColor(84, 84, 84, 128));
}

TEST(FloatLayout, ContentKeepsRoomAboveTheButton) {
    EXPECT_EQ(floatContentInset(40), 112);
    EXPECT_EQ(floatContentInset(0), 72);
}

}  // namespace
}  // namespace app::widgets
