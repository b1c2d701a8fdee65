/*
 * Computes how borders scale, blend and open a gap for a floating label, and decides when
 * scrollables get a bar or a settling motion. Input border interpolation builds on the side and
 * radius versions, which share one linear mix that does not clamp t. Everything here is a pure
 * function of its arguments.
 */
#include "app/common/theme/shapes.h"

#include <algorithm>
#include <cmath>

namespace app::theme {

namespace {
double mix(double a, double b, double t) { return a + (b - a) * t; }
}  // namespace

BorderRadius BorderRadius::lerp(const BorderRadius& a, const BorderRadius& b, double t) {
    return {mix(a.topLeft, b.topLeft, t), mix(a.topRight, b.topRight, t), mix(a.bottomLeft, b.bottomLeft, t),
            mix(a.bottomRight, b.bottomRight, t)};
}

BorderSide BorderSide::scaled(double t) const {
    BorderSide s = *this;
    // A negative t would give a negative width, so the width stops at 0 and the style becomes
    // none.
    s.width = std::max(0.0, width * t);
    if (t <= 0) s.style = BorderStyle::none;
    return s;
}

BorderSide BorderSide::lerp(const BorderSide& a, const BorderSide& b, double t) {
    // The exact ends return the input itself, so a none side stays none instead of becoming a
    // solid transparent one.
    if (t == 0) return a;
    if (t == 1) return b;
    const double width = mix(a.width, b.width, t);
    // Possible when t overshoots: from width 2 to 0 at t = 1.5 the mix gives -1.
    if (width < 0) return none();
    if (a.style == b.style && a.strokeAlign == b.strokeAlign) {
        return {lerpArgb(a.color, b.color, t), width, a.style, a.strokeAlign};
    }
    // A side that is none fades from transparent of the other's colour.
    const Argb ca = a.style == BorderStyle::solid ? a.color : (b.color & 0x00FFFFFFu);
    const Argb cb = b.style == BorderStyle::solid ? b.color : (a.color & 0x00FFFFFFu);
    return {lerpArgb(ca, cb, t), width, BorderStyle::solid, mix(a.strokeAlign, b.strokeAlign, t)};
}

AppInputBorder AppInputBorder::copyWith(std::optional<BorderSide> side) const {
    return {side.value_or(side_), radius_, gapPadding_};
}

AppInputBorder AppInputBorder::scale(double t) const {
    return {side_.scaled(t), radius_.scaled(t), gapPadding_ * t};
}

std::optional<AppInputBorder> AppInputBorder::lerpFrom(const AppInputBorder* a, double t) const {
    if (!a) return scale(t);
    // Gap padding is not interpolated. It is the other border's value for every t.
    return AppInputBorder(BorderSide::lerp(a->side_, side_, t), BorderRadius::lerp(a->radius_, radius_, t),
                          a->gapPadding_);
}

std::optional<AppInputBorder> AppInputBorder::lerpTo(const AppInputBorder* b, double t) const {
    if (!b) return std::nullopt;
    return AppInputBorder(BorderSide::lerp(side_, b->side_, t), BorderRadius::lerp(radius_, b->radius_, t),
                          b->gapPadding_);
}

std::optional<RectF> AppInputBorder::gapClip(const RectF& rect, std::optional<double> gapStart,
                                             double gapExtent, double gapPercentage, bool rightToLeft) const {
    // Written as a negated comparison so that a NaN extent is rejected too.
    if (!gapStart || !(gapExtent > 0) || gapPercentage == 0 || std::isnan(gapPercentage)) return std::nullopt;
    const double w = side_.width;
    const RectF inner{rect.left + w / 2, rect.top + w / 2, std::max(0.0, rect.width - w),
                      std::max(0.0, rect.height - w)};
    // With padding 4, extent 40 and percentage 0.5 the gap is 24 wide. From a start of 12 it
    // begins at 8 left to right; right to left it extends back from 16, giving -8, which becomes
    // 0.
    const double e = mix(0, gapExtent + 2 * gapPadding_, gapPercentage);
    double s = rightToLeft ? *gapStart + gapPadding_ - e : *gapStart - gapPadding_;
    if (s < 0) s = 0;
    const double h = std::max(radius_.topLeft, radius_.topRight);
    // One stroke width is added above and below the taller top corner, so the cut covers the full
    // stroke.
    return RectF{inner.left + s, inner.top - w, e, h + 2 * w};
}

bool wantsScrollbar(ScrollBarWish wish, bool verticalAxis, bool desktopPlatform) {
    if (!verticalAxis) return false;
    switch (wish) {
        case ScrollBarWish::always:
            return true;
        case ScrollBarWish::never:
            return false;
        case ScrollBarWish::platform:
            return desktopPlatform;
    }
    return false;
}

Ballistic createBallisticSimulation(double pixels, double minExtent, double maxExtent, double velocity,
                                    double toleranceVelocity) {
    if (pixels > maxExtent || pixels < minExtent) {
        // Snap to the edge at once: the spring starts where it ends.
        const double target = pixels > maxExtent ? maxExtent : minExtent;
        // Only a negative velocity is carried over; a positive one becomes 0.
        return {Ballistic::Kind::spring, target, target, std::min(velocity, 0.0)};
    }
    if (std::abs(velocity) < toleranceVelocity) return {};
    // At an edge and moving outwards there is nowhere to go. Moving inwards from the same edge
    // still starts a clamping run.
    if ((velocity > 0 && pixels >= maxExtent) || (velocity < 0 && pixels <= minExtent)) return {};
    return {Ballistic::Kind::clamping, pixels, pixels, velocity};
}

}  // namespace app::theme
