#pragma once

// The palette picker's colour sums, as the singleton `Hct` of "ZelkVarnel.Sheets": HCT to colour and
// back, the slider tracks' gradient stops and the scheme preview's tiles.

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

namespace app::widgets::sheets {

class HctColors : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    // The opaque colour of (hue, chroma, tone); hue taken modulo 360, chroma at least 0 and tone
    // within 0..100, a NaN read as 0.
    Q_INVOKABLE QColor toColor(double hue, double chroma, double tone) const;
    // {hue, chroma, tone} of the colour.
    Q_INVOKABLE QVariantMap fromColor(const QColor& color) const;
    // The hue track's 37 colours (hue 0, 10, …, 360 at chroma 100, tone 60).
    Q_INVOKABLE QVariantList hueStops() const;
    // The chroma track's 50 colours (chroma i / 49 × 150 at the hue, tone 60).
    Q_INVOKABLE QVariantList chromaStops(double hue) const;
    // The scheme preview of a `ThemeObject`: eight {label, fill, text}.
    Q_INVOKABLE QVariantList previewTiles(QObject* themeObject) const;
};

}  // namespace app::widgets::sheets
