#pragma once

// The HCT colour space (hue and chroma of CAM16, tone of CIE L*) and its tonal palettes.
// Colours are 32-bit ARGB values.

#include <cstdint>
#include <map>

namespace app::theme {

using Argb = std::uint32_t;

constexpr Argb argbFromRgb(int r, int g, int b) {
    return 0xFF000000u | (Argb(r & 255) << 16) | (Argb(g & 255) << 8) | Argb(b & 255);
}
constexpr int alphaOf(Argb c) { return int(c >> 24); }
constexpr int redOf(Argb c) { return int((c >> 16) & 255); }
constexpr int greenOf(Argb c) { return int((c >> 8) & 255); }
constexpr int blueOf(Argb c) { return int(c & 255); }
// The colour with its alpha replaced (not multiplied) by `alpha` in 0..1.
Argb withAlpha(Argb c, double alpha);

// Each channel (alpha too) interpolated from a to b at t.
Argb lerpArgb(Argb a, Argb b, double t);

// CIE L* of a colour, 0..100 (alpha ignored).
double lstarFromArgb(Argb argb);
// The grey of a given L*.
Argb argbFromLstar(double lstar);
double yFromLstar(double lstar);
double lstarFromY(double y);
// L*a*b* under D65.
void labFromArgb(Argb argb, double lab[3]);

struct Cam16 {
    double hue = 0, chroma = 0, j = 0, q = 0, m = 0, s = 0;
    double jstar = 0, astar = 0, bstar = 0;

    static Cam16 fromArgb(Argb argb);
    static Cam16 fromJch(double j, double c, double h);
    double distance(const Cam16& o) const;
    Argb toArgb() const;
};

class Hct {
  public:
    static Hct from(double hue, double chroma, double tone);
    static Hct fromArgb(Argb argb);

    double hue() const { return hue_; }
    double chroma() const { return chroma_; }
    double tone() const { return tone_; }
    Argb toArgb() const { return argb_; }

  private:
    explicit Hct(Argb argb);
    double hue_ = 0, chroma_ = 0, tone_ = 0;
    Argb argb_ = 0;
};

// The sRGB colour closest to the given hue, chroma and tone: the tone is kept and the chroma is
// lowered where the colour lies outside sRGB.
Argb solveToArgb(double hue, double chroma, double tone);

class TonalPalette {
  public:
    TonalPalette() = default;
    static TonalPalette fromHueAndChroma(double hue, double chroma) { return TonalPalette(hue, chroma); }
    static TonalPalette fromHct(const Hct& hct) { return TonalPalette(hct.hue(), hct.chroma()); }

    double hue() const { return hue_; }
    double chroma() const { return chroma_; }
    Argb tone(double t) const;
    Hct getHct(double t) const { return Hct::fromArgb(tone(t)); }

  private:
    TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
    double hue_ = 0, chroma_ = 0;
    mutable std::map<double, Argb> cache_;
};

namespace contrast {
double ratioOfTones(double a, double b);
// The lightest/darkest tone reaching `ratio` against `tone`, or -1 when none does.
double lighter(double tone, double ratio);
double darker(double tone, double ratio);
double lighterUnsafe(double tone, double ratio);
double darkerUnsafe(double tone, double ratio);
}  // namespace contrast

double sanitizeDegrees(double degrees);

}  // namespace app::theme
