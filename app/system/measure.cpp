/*
 * Lays text out with QTextLayout to find its size or whether it overflows, and remembers the
 * answers. computeTextSize and computeTextIsOverflow each look in a map of their own and call
 * layOut on a miss, so layouts_ counts misses, not calls. Line heights are the measured height of
 * a one-letter text, kept by style name. The cached values hold only for the theme_ and factor_
 * set at construction, which are not part of the keys. The key labels and fixed sizes at the end
 * use none of this state.
 */
#include "app/system/measure.h"

#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace app::system {

namespace {
// Returns a copy, because a later call may empty the map. A full map is cleared as a whole: with
// 512 entries the next miss leaves just one. If compute throws, nothing is stored.
template <class Map, class Key, class F>
auto cached(Map& cache, const Key& key, F compute) {
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() >= Measure::kCacheLimit) cache.clear();
    auto value = compute();
    cache.emplace(key, value);
    return value;
}
}  // namespace

// The heights are ratios, so labelSmall at factor 1 gets 16.0 / 11 * 11 = 16 pixels a line;
// integer division would cut the ratio to 1.
const TextTheme& defaultTextTheme() {
    // The type scale of the app's theme: size in logical pixels, weight, line height.
    static const TextTheme theme{
        {"labelSmall", {{}, 11, 500, 16.0 / 11}}, {"bodySmall", {{}, 12, 400, 16.0 / 12}},
        {"bodyMedium", {{}, 14, 400, 20.0 / 14}}, {"bodyLarge", {{}, 16, 400, 24.0 / 16}},
        {"titleSmall", {{}, 14, 500, 20.0 / 14}}, {"titleMedium", {{}, 16, 500, 24.0 / 16}},
    };
    return theme;
}

Measure Measure::of(const TextTheme& theme, double textScaleFactor) {
    return Measure(theme, std::clamp(textScaleFactor, 0.8, 1.4));
}

// Mixes the same fields that Key's equality compares, so equal keys hash alike. A field hashed but
// not compared would break lookups.
std::size_t Measure::KeyHash::operator()(const Key& k) const {
    std::size_t h = qHash(k.text.text);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(qHash(k.text.style.family));
    mix(std::hash<double>()(k.text.style.pixelSize));
    mix(std::size_t(k.text.style.weight));
    mix(std::hash<double>()(k.text.style.height));
    mix(std::size_t(k.text.maxLines));
    mix(std::size_t(k.text.direction));
    mix(std::hash<double>()(k.width));
    return h;
}

Measure::Layout Measure::layOut(const MeasuredText& t, double width) {
    ++layouts_;
    QFont font(t.style.family);
    // QFont takes whole pixels, at least 1: size 11 at factor 1.4 is 15.4 and becomes 15.
    font.setPixelSize(std::max(1, int(std::lround(t.style.pixelSize * factor_))));
    font.setWeight(QFont::Weight(t.style.weight));
    const QFontMetricsF metrics(font);
    // Multiplies the rounded pixel size, not the requested one: bodyMedium at factor 1.4 is a 20
    // pixel font with lines of 20 / 14 * 20, about 28.6.
    const double lineHeight = t.style.height > 0 ? t.style.height * font.pixelSize() : metrics.height();
    QTextLayout layout(t.text, font);
    QTextOption option;
    option.setTextDirection(t.direction);
    option.setWrapMode(std::isfinite(width) ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                            : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double w = 0;
    int lines = 0;
    bool overflow = false;
    // createLine returns an invalid line once the text is used up. The limit is tested after
    // asking for one more line, so text that fills exactly maxLines does not overflow.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        if (t.maxLines > 0 && lines == t.maxLines) {
            overflow = true;
            break;
        }
        // An unwrapped line needs some width too; this one is meant to be wider than real text.
        line.setLineWidth(std::isfinite(width) ? width : 1e7);
        w = std::max(w, line.naturalTextWidth());
        ++lines;
    }
    layout.endLayout();
    // A line can stay wider than the limit even when breaks are allowed anywhere, as when one
    // character is wider than it.
    if (std::isfinite(width) && w > width) overflow = true;
    // Counts at least one line, so the height does not drop to zero when no line was made.
    return {QSizeF(std::isfinite(width) ? std::min(w, width) : w, std::max(lines, 1) * lineHeight), overflow};
}

QSizeF Measure::computeTextSize(const MeasuredText& text) {
    // Infinity equals itself, so it works in a cache key, and in layOut it turns wrapping off.
    const double none = std::numeric_limits<double>::infinity();
    return cached(sizes_, Key{text, none}, [&] { return layOut(text, none).size; });
}

bool Measure::computeTextIsOverflow(const MeasuredText& text, double width) {
    return cached(overflows_, Key{text, width}, [&] { return layOut(text, width).overflow; });
}

// A name the theme lacks is measured with a default TextStyle, whose height of 0 means the font's
// own line height.
double Measure::lineHeight(const std::string& name) {
    if (auto it = lineHeights_.find(name); it != lineHeights_.end()) return it->second;
    const auto style = theme_.find(name);
    const double h =
        computeTextSize({QStringLiteral("X"), style == theme_.end() ? TextStyle{} : style->second}).height();
    lineHeights_[name] = h;
    return h;
}

// Letters, digits and F1 to F12 are worked out from their offset, as Qt numbers each run
// consecutively: Key_F5 is 4 past Key_F1 and gives "F5".
QString keyLabel(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return QString(QChar('A' + (key - Qt::Key_A)));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return QString(QChar('0' + (key - Qt::Key_0)));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return "F" + QString::number(key - Qt::Key_F1 + 1);
    static const std::map<int, QString> table{
        {Qt::Key_Return, "ENTER"},
        {Qt::Key_Enter, "ENTER"},
        {Qt::Key_Escape, "ESCAPE"},
        {Qt::Key_Backspace, "BACKSPACE"},
        {Qt::Key_Tab, "TAB"},
        {Qt::Key_Space, "SPACE"},
        {Qt::Key_Minus, "-"},
        {Qt::Key_Equal, "="},
        {Qt::Key_BracketLeft, "["},
        {Qt::Key_BracketRight, "]"},
        {Qt::Key_Backslash, "\\"},
        {Qt::Key_Semicolon, ";"},
        {Qt::Key_Apostrophe, "\""},
        {Qt::Key_QuoteLeft, "`"},
        {Qt::Key_Comma, ","},
        {Qt::Key_Period, "."},
        {Qt::Key_Slash, "/"},
        {Qt::Key_CapsLock, "CAPSLOCK"},
        {Qt::Key_Home, "HOME"},
        {Qt::Key_PageUp, "PAGEUP"},
        {Qt::Key_Delete, "DELETE"},
        {Qt::Key_End, "END"},
        {Qt::Key_PageDown, "PAGEDOWN"},
        {Qt::Key_Right, "→"},
        {Qt::Key_Left, "←"},
        {Qt::Key_Down, "↓"},
        {Qt::Key_Up, "↑"},
        {Qt::Key_Control, "CTRL"},
        {Qt::Key_Shift, "SHIFT"},
        {Qt::Key_Alt, "ALT"},
        {Qt::Key_Meta, "WIN"},
        {Qt::Key_Super_L, "WIN"},
        {Qt::Key_Super_R, "WIN"},
    };
    const auto it = table.find(key);
    return it == table.end() ? QStringLiteral("Unknown") : it->second;
}

QKeySequence controlSingleActivator() { return QKeySequence(Qt::CTRL | Qt::Key_W); }

QSizeF getCaptionButtonSize() { return QSizeF(46, 32); }

}  // namespace app::system
