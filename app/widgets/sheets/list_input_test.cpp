/*
 * Covers splitting, the verdicts of both checks and a large paste, calling the free functions
 * rather than the QML wrapper.
 */
#include "app/widgets/sheets/list_input.h"

#include <gtest/gtest.h>

namespace app::widgets::sheets {
namespace {

// The left-to-right mark and the control character are not white space, so trimming keeps them and
// the marked "a" differs from the plain one.
TEST(ListInput, SplitsAtBothCommas) {
    struct Case {
        QString text;
        QStringList values;
    } cases[] = {
        {QStringLiteral("a, b\uFF0Ca, ,c"), {"a", "b", "c"}},
        {QStringLiteral(", \uFF0C"), {}},
        {QStringLiteral(""), {}},
        {QStringLiteral("  x y  "), {"x y"}},
        {QStringLiteral("\u200Ea\u200E,a"), {QStringLiteral("\u200Ea\u200E"), "a"}},
        {QStringLiteral("\ta\n,\x01"), {"a", QStringLiteral("\x01")}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitValues(c.text), c.values) << c.text.toStdString();
}

// Each row is checked against the same two current values. The limit is inclusive: ten letters
// pass at 10, eleven do not, and -1 lifts it.
TEST(ListInput, AddAndEditChecks) {
    const QStringList current{"a", "b"};
    struct Case {
        QString text;
        int maxLength;
        ValueVerdict verdict;
    } cases[] = {
        {"c, d", 10, ValueVerdict::valid},
        {"b", 10, ValueVerdict::exists},
        {"c, b", 10, ValueVerdict::exists},
        {QStringLiteral(", \uFF0C"), 10, ValueVerdict::empty},
        {"abcdefghijk", 10, ValueVerdict::tooLong},
        {"abcdefghij", 10, ValueVerdict::valid},
        // Ten characters, twenty UTF-16 units.
        {QString::fromUtf8("😀😀😀😀😀😀😀😀😀😀"), 10, ValueVerdict::valid},
        {"abcdefghijk", -1, ValueVerdict::valid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkAddedText(c.text, current, c.maxLength), c.verdict) << c.text.toStdString();

    EXPECT_EQ(checkEditedText("b", "a", current), ValueVerdict::exists);
    EXPECT_EQ(checkEditedText("a", "a", current), ValueVerdict::valid);
    // Neither split nor trimmed, the text equals no row, though it contains "b".
    EXPECT_EQ(checkEditedText(" b,c ", "a", current), ValueVerdict::valid);
}

TEST(ListInput, LargePasteStaysLinear) {
    QString text;
    QStringList current;
    for (int i = 0; i < 5000; ++i) {
        text += QString::number(i) + u',';
        current.append(QStringLiteral("x%1").arg(i));
    }
    // Follows the last number's comma, so the run of 1,048,576 letters is a value of its own: 5000
    // + 1 = 5001.
    text += QString(1 << 20, u'y');
    const QStringList values = splitValues(text);
    ASSERT_EQ(values.size(), 5001);
    EXPECT_EQ(checkAddedText(text, current, 2048), ValueVerdict::tooLong);
    // The current entries start with "x", so none matches and both lookups go through every value.
    EXPECT_EQ(checkAddedText(text, current, -1), ValueVerdict::valid);
}

}  // namespace
}  // namespace app::widgets::sheets
