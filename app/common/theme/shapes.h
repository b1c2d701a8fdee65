#pragma once

// Radii and rounded-superellipse shapes, the outline border of text fields with its label gap,
// and the scroll-bar and ballistic rules of the app's scrollables.

#include <optional>

#include "app/common/theme/hct.h"

namespace app::theme {

struct EdgeInsets {
    double left = 0, top = 0, right = 0, bottom = 0;
    static constexpr EdgeInsets all(double v) { return {v, v, v, v}; }
    friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

struct RectF {
    double left = 0, top = 0, width = 0, height = 0;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
    friend bool operator==(const RectF&, const RectF&) = default;
};

struct BorderRadius {
    double topLeft = 0, topRight = 0, bottomLeft = 0, bottomRight = 0;
    static constexpr BorderRadius all(double r) { return {r, r, r, r}; }
    BorderRadius scaled(double t) const {
        return {topLeft * t, topRight * t, bottomLeft * t, bottomRight * t};
    }
    static BorderRadius lerp(const BorderRadius& a, const BorderRadius& b, double t);
    friend bool operator==(const BorderRadius&, const BorderRadius&) = default;
};

enum class BorderStyle { none, solid };

struct BorderSide {
    Argb color = 0xFF000000u;
    double width = 1;
    BorderStyle style = BorderStyle::solid;
    // -1 inside the shape's edge, 0 centred on it, 1 outside.
    double strokeAlign = -1;
    static constexpr BorderSide none() { return {0xFF000000u, 0, BorderStyle::none, -1}; }
    BorderSide scaled(double t) const;
    static BorderSide lerp(const BorderSide& a, const BorderSide& b, double t);
    friend bool operator==(const BorderSide&, const BorderSide&) = default;
};

struct RoundedSuperellipseBorder {
    BorderSide side = BorderSide::none();
    BorderRadius radius;
    friend bool operator==(const RoundedSuperellipseBorder&, const RoundedSuperellipseBorder&) = default;
};

struct AppRadius {
    static BorderRadius top() { return {28, 28, 0, 0}; }
    static BorderRadius all(double r) { return BorderRadius::all(r); }
    static BorderRadius vertical(double top, double bottom) { return {top, top, bottom, bottom}; }
};

struct AppShape {
    static RoundedSuperellipseBorder top() { return {BorderSide::none(), AppRadius::top()}; }
    static RoundedSuperellipseBorder all(double r) { return {BorderSide::none(), AppRadius::all(r)}; }
    static RoundedSuperellipseBorder of(const BorderRadius& r) { return {BorderSide::none(), r}; }
};

class AppInputBorder {
  public:
    AppInputBorder(BorderSide side, BorderRadius radius, double gapPadding)
        : side_(side), radius_(radius), gapPadding_(gapPadding) {}
    // The theme's base: a 1-wide black inside stroke, radius 16, gap padding 4.
    static AppInputBorder base() { return {BorderSide{}, BorderRadius::all(16), 4}; }

    const BorderSide& side() const { return side_; }
    const BorderRadius& borderRadius() const { return radius_; }
    double gapPadding() const { return gapPadding_; }

    bool isOutline() const { return true; }
    AppInputBorder copyWith(std::optional<BorderSide> side = std::nullopt) const;
    EdgeInsets dimensions() const { return EdgeInsets::all(side_.width); }
    AppInputBorder scale(double t) const;
    // Interpolation with another border of this kind; nullptr stands for no border at all.
    std::optional<AppInputBorder> lerpFrom(const AppInputBorder* a, double t) const;
    std::optional<AppInputBorder> lerpTo(const AppInputBorder* b, double t) const;
    RoundedSuperellipseBorder shape() const { return {side_, radius_}; }

    // The stretch `paint` cuts out of the outline's top edge for a floating label, or nothing
    // when the full outline is drawn.
    std::optional<RectF> gapClip(const RectF& rect, std::optional<double> gapStart, double gapExtent,
                                 double gapPercentage, bool rightToLeft) const;

    friend bool operator==(const AppInputBorder&, const AppInputBorder&) = default;

  private:
    BorderSide side_;
    BorderRadius radius_;
    double gapPadding_;
};

// The border of plain fields: no outline, takes no room, fills its plain rectangle.
struct NoInputBorder {
    static const NoInputBorder& instance() {
        static const NoInputBorder b;
        return b;
    }
    bool isOutline() const { return false; }
    const NoInputBorder& copyWith() const { return *this; }
    const NoInputBorder& scale(double) const { return *this; }
    EdgeInsets dimensions() const { return {}; }
    RectF getOuterPath(const RectF& r) const { return r; }

  private:
    NoInputBorder() = default;
};

enum class ScrollBarWish { platform, always, never };  // Base, ShowBar, HiddenBar behaviours
// Whether `buildScrollbar` wraps a scrollable in the app's bar.
bool wantsScrollbar(ScrollBarWish wish, bool verticalAxis, bool desktopPlatform);

// What `NextClampingScrollPhysics` starts when a drag ends.
struct Ballistic {
    enum class Kind { none, spring, clamping } kind = Kind::none;
    double start = 0, end = 0, velocity = 0;
};
Ballistic createBallisticSimulation(double pixels, double minExtent, double maxExtent, double velocity,
                                    double toleranceVelocity);

}  // namespace app::theme
