#include "app/widgets/icons.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

#include "app/common/log.h"
#include "app/widgets/harness/harness.h"
#include "app/widgets/quick_items.h"

namespace app::widgets {
namespace {

std::string pngBytes() {
    QImage img(4, 4, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out.toStdString();
}

// A PNG whose header claims `w` x `h` pixels (the header's checksum made to match).
std::string pngClaiming(quint32 w, quint32 h) {
    std::string png = pngBytes();
    auto put = [&](std::size_t at, quint32 v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, w);
    put(20, h);
    quint32 crc = 0xffffffffu;
    for (std::size_t i = 12; i < 29; ++i) {  // the chunk type and its 13 bytes of data
        crc ^= static_cast<unsigned char>(png[i]);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    put(29, ~crc);
    return png;
}

std::string dataUrl(const std::string& bytes) {
    return "data:image/png;base64," + QByteArray::fromStdString(bytes).toBase64().toStdString();
}

TEST(DataUrlIconCache, EvictsTheLeastRecentlyUsed) {
    DataUrlIconCache cache;
    auto src = [](int i) { return "data:image/png;base64," + QByteArray::number(i).toBase64().toStdString(); };
    for (int i = 0; i < 64; ++i) cache.get(src(i));
    cache.get(src(0));  // used again: now the newest
    cache.get(src(64));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.contains(src(0)));
    EXPECT_FALSE(cache.contains(src(1)));
    // A failed decode is remembered as well.
    EXPECT_FALSE(cache.get("data:image/png;base64,@@@").has_value());
    EXPECT_TRUE(cache.contains("data:image/png;base64,@@@"));
}

TEST(TargetIcon, SourcesAndBadInput) {
    harness::GuiApp();
    std::vector<std::string> lines;
    common::commonPrint.setOutput([&](const std::string& l) { lines.push_back(l); });
    using K = TargetIconSource::Kind;
    EXPECT_EQ(resolveTargetIcon("").kind, K::placeholder);
    EXPECT_EQ(resolveTargetIcon(QString::fromStdString(dataUrl(pngBytes()))).kind, K::image);
    // Decoded bytes are drawn only as raster images.
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
    EXPECT_EQ(resolveTargetIcon(QString::fromStdString(dataUrl(svg))).kind, K::placeholder);
    EXPECT_EQ(resolveTargetIcon(QString::fromStdString(dataUrl("not an image"))).kind, K::placeholder);
    // A payload far beyond any icon is refused before decoding.
    EXPECT_EQ(resolveTargetIcon(QString::fromStdString(dataUrl(std::string(20u << 20, 'x')))).kind, K::placeholder);
    // An image beyond the decoder's allocation limit is refused, not allocated.
    EXPECT_EQ(resolveTargetIcon(QString::fromStdString(dataUrl(pngClaiming(60000, 60000)))).kind, K::placeholder);
    EXPECT_FALSE(decodeRasterIcon(pngClaiming(4, 4)).isNull());
    // Broken Base64 or no payload: handed on as a URL (which ends with the placeholder).
    lines.clear();
    const auto broken = resolveTargetIcon("data:image/png;base64,%%%%");
    EXPECT_EQ(broken.kind, K::url);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(resolveTargetIcon("data:image/png,plain").kind, K::url);
    EXPECT_EQ(resolveTargetIcon("https://127.0.0.1/icon.png").kind, K::url);
    common::commonPrint.setOutput({});
}

TEST(TargetIcon, PlaceholderIsTheIconsFontGlyph) {
    harness::GuiApp();
    registerWidgetsQml();
    ASSERT_TRUE(QFontDatabase::families().contains("Icons"));
    EXPECT_TRUE(QFontMetricsF(QFont("Icons")).inFontUcs4(kPlaceholderCodePoint));
    // Drawn in the item's colour: the frame is coloured, the opening above the hill is not.
    TargetIconItem icon;
    icon.setSize(QSizeF(48, 48));
    icon.setProperty("color", QColor(Qt::black));
    ASSERT_TRUE(icon.showsPlaceholder());
    QImage img(48, 48, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    {
        QPainter p(&img);
        icon.paint(&p);
    }
    EXPECT_LT(img.pixelColor(24, 8).red(), 60);   // the frame's top edge
    EXPECT_LT(img.pixelColor(8, 24).red(), 60);   // its left edge
    EXPECT_GT(img.pixelColor(16, 14).red(), 200);  // the opening
    EXPECT_LT(img.pixelColor(31, 17).red(), 60);  // the sun
}

TEST(SpanOf, SplitsEmojiRuns) {
    struct Case {
        QString text;
        std::vector<TextSpan> want;
    } cases[] = {
        {QStringLiteral("ab🇯🇵"), {{"ab", false}, {QStringLiteral("🇯🇵"), true}}},
        {QStringLiteral("😀😀"), {{QStringLiteral("😀"), true}, {QStringLiteral("😀"), true}}},
        {QStringLiteral("hi 👍🏽!"), {{"hi ", false}, {QStringLiteral("👍🏽"), true}, {"!", false}}},
        {QStringLiteral("👨‍👩‍👧x"), {{QStringLiteral("👨‍👩‍👧"), true}, {"x", false}}},
        {QStringLiteral("1️⃣2"), {{QStringLiteral("1️⃣"), true}, {"2", false}}},
        {QStringLiteral("© ©️"), {{QStringLiteral("© "), false}, {QStringLiteral("©️"), true}}},
        {QStringLiteral("🏴󠁧󠁢󠁳󠁣󠁴󠁿"), {{QStringLiteral("🏴󠁧󠁢󠁳󠁣󠁴󠁿"), true}}},
        {QString(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(spanOf(c.text), c.want) << c.text.toStdString();
    // A lone surrogate is plain text.
    const QString lone = QString("a") + QChar(0xD83D) + QString("b");
    EXPECT_EQ(spanOf(lone), (std::vector<TextSpan>{{lone, false}}));
    // A long joiner run is one sequence.
    QString run = QStringLiteral("👍");
    for (int i = 0; i < 1000; ++i) run += QChar(0x200D) + QStringLiteral("👍");
    EXPECT_EQ(spanOf(run), (std::vector<TextSpan>{{run, true}}));
    EXPECT_EQ(emojiRichText(QStringLiteral("<b>🇯🇵")), QStringLiteral("&lt;b&gt;<font face=\"Twemoji\">🇯🇵</font>"));
}

}  // namespace
}  // namespace app::widgets
