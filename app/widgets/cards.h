#pragma once

// The colour rules of the kit's cards and the small layout rules of the disabled mask and the
// floating layout, as plain functions the QML components ask.

#include <QColor>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <optional>
#include <vector>

namespace app::widgets {

// The colour roles the kit reads. `standIn` gives a fixed light or dark set, which the kit shows
// until the app theme hands it its schemes (`KitLook`).
struct SchemeColors {
    QColor primary, onPrimary, inversePrimary;
    QColor onSecondaryContainer;
    QColor error;
    QColor surface, surfaceBright, surfaceContainer, surfaceContainerHighest;
    QColor onSurface, onSurfaceVariant, outlineVariant;
    bool dark = false;
    static SchemeColors standIn(bool dark);
    // The glass tile colour: surface-bright in a light theme, surface-container in a dark one.
    QColor glassTile() const { return dark ? surfaceContainer : surfaceBright; }
};

enum class CommonCardType { plain, filled };

struct CardState {
    CommonCardType type = CommonCardType::plain;
    bool isSelected = false;
    bool solidSelected = false;
    bool isError = false;
    bool hovered = false;
    bool focused = false;
    bool pressed = false;
};

struct BorderSide {
    QColor color;
    double width = 0;
    bool operator==(const BorderSide&) const = default;
};

struct CardColors {
    QColor background, foreground, icon;
    std::optional<BorderSide> border;  // none: no side
};
CardColors commonCardColors(const SchemeColors& scheme, const CardState& state);

// `c` with its alpha replaced by `a`.
QColor withAlpha(QColor c, double a);
// `top` composited over an opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom);

// The disabled look of one colour: every channel becomes its luminance plus 30 (of 255), alpha
// stays.
QColor disabledMaskColor(const QColor& c);
// The same on the premultiplied pixels of `area` in `image` (ARGB32, premultiplied or not), as the
// shader does it on a layer: the grey is the luminance of the premultiplied colour plus 30 times
// the alpha, and never above the alpha.
void applyDisabledMask(QImage& image, const QRect& area);

// The floating layout: the content keeps 72 free above the inherited bottom inset.
constexpr double kFloatContentInset = 72;
constexpr double kFloatWrapperMargin = 16;
inline double floatContentInset(double inheritedInset) { return kFloatContentInset + inheritedInset; }

// A rounded card's shape, `w` x `h`: its face, and its smooth outline `lineWidth` wide with a
// half-pixel fade out over what is behind and one into the face. The outline comes in pieces (the
// four straight sides and each corner in two halves) that keep clear of the card's content, so the
// scene graph batches the outlines of a page of cards in one draw call and its icons and texts in
// one each; the face is a few large triangles and a fan at each corner, meeting the outline's
// inner edge vertex for vertex (a software rasteriser pays for each triangle in each tile).
struct EdgeVertex {
    float x = 0, y = 0;
    float line = 0, face = 0;  // the weights of the line's and the face's colour
};
struct EdgePiece {
    std::vector<EdgeVertex> vertices;
    std::vector<uint16_t> indices;  // triangles
};
struct CardShape {
    EdgePiece face;
    std::vector<EdgePiece> edge;
};
// `pixel`: the size of a device pixel in the card's units (1 / the device pixel ratio), the fades'
// width.
CardShape cardShape(double w, double h, double radius, double lineWidth, double pixel = 1);

}  // namespace app::widgets
