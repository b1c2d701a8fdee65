#pragma once

// Text measuring with bounded caches, the keyboard keys' labels and the small fixed sizes of the
// app's own title bar.

#include <QFont>
#include <QKeySequence>
#include <QSizeF>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

namespace app::system {

struct TextStyle {
    QString family;
    double pixelSize = 14;
    int weight = 400;
    // The line height as a multiple of the size; 0 keeps the font's own.
    double height = 0;
    bool operator==(const TextStyle&) const = default;
};

struct MeasuredText {
    QString text;
    TextStyle style;
    int maxLines = 0;  // 0: no limit
    Qt::LayoutDirection direction = Qt::LeftToRight;
    bool operator==(const MeasuredText&) const = default;
};

// The theme's text styles by name ("labelSmall", "bodyMedium", ...).
using TextTheme = std::map<std::string, TextStyle>;
const TextTheme& defaultTextTheme();

class Measure {
  public:
    static constexpr std::size_t kCacheLimit = 512;

    // The factor is kept between 0.8 and 1.4.
    static Measure of(const TextTheme& theme, double textScaleFactor);

    QSizeF computeTextSize(const MeasuredText& text);
    bool computeTextIsOverflow(const MeasuredText& text, double width);
    double labelSmallHeight() { return lineHeight("labelSmall"); }
    double bodySmallHeight() { return lineHeight("bodySmall"); }
    double bodyMediumHeight() { return lineHeight("bodyMedium"); }
    double bodyLargeHeight() { return lineHeight("bodyLarge"); }
    double titleSmallHeight() { return lineHeight("titleSmall"); }
    double titleMediumHeight() { return lineHeight("titleMedium"); }

    std::size_t sizeCacheEntries() const { return sizes_.size(); }
    // How many texts were laid out.
    std::size_t layouts() const { return layouts_; }

  private:
    struct Key {
        MeasuredText text;
        double width;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct Layout {
        QSizeF size;
        bool overflow;
    };
    Measure(const TextTheme& theme, double factor) : theme_(theme), factor_(factor) {}
    Layout layOut(const MeasuredText& text, double width);
    double lineHeight(const std::string& name);

    TextTheme theme_;
    double factor_;
    std::unordered_map<Key, QSizeF, KeyHash> sizes_;
    std::unordered_map<Key, bool, KeyHash> overflows_;
    std::map<std::string, double> lineHeights_;
    std::size_t layouts_ = 0;
};

// A key's label for the hot-key settings; "Unknown" for a key outside the table.
QString keyLabel(int qtKey);
// Control+W, which closes the window.
QKeySequence controlSingleActivator();
// The minimum and maximum size of each title-bar button, in logical pixels.
QSizeF getCaptionButtonSize();

}  // namespace app::system
