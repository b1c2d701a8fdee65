/*
 * Converts between packed sRGB colours and hue, chroma and tone, where hue and chroma come from
 * the CAM16 appearance model and tone is CIE L*. Reading a colour runs from ARGB through linear
 * RGB on a 0..100 scale, XYZ and cone responses to CAM16. Building one goes through solveToArgb,
 * which tries Newton's method first and falls back to a bisection along the surface of the RGB
 * cube. Both directions share constants from vc() and tables(), each built on first use, the
 * second from the first. The contrast functions at the end work on luminance alone.
 */
#include "app/common/theme/hct.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace app::theme {

namespace {

constexpr double kPi = 3.14159265358979323846;
using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// Each row sums to the matching component of kWhitePointD65 divided by 100, so linear RGB (100,
// 100, 100) lands on the white point. The middle row repeats the luminance weights of
// kYFromLinrgb; the two must stay equal, or the solver would aim at a different Y than
// lstarFromArgb measures.
constexpr Mat3 kSrgbToXyz{
    {{0.41233895, 0.35762064, 0.18051042}, {0.2126, 0.7152, 0.0722}, {0.01932141, 0.11916382, 0.95034478}}};
constexpr Mat3 kXyzToSrgb{{{3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
                           {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
                           {0.05562093689691305, -0.20395524564742123, 1.0571799111220335}}};
constexpr Mat3 kXyzToCam16Rgb{
    {{0.401288, 0.650173, -0.051461}, {-0.250268, 1.204414, 0.045854}, {-0.002079, 0.048952, 0.953127}}};
constexpr Vec3 kWhitePointD65{95.047, 100.0, 108.883};

Vec3 mul(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}
// Divides the transposed cofactors by the determinant, so the matrix must be invertible.
Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

double signum(double x) { return x < 0 ? -1.0 : x == 0 ? 0.0 : 1.0; }
double lerp(double a, double b, double t) { return (1.0 - t) * a + t * b; }

// sRGB component 0..255 to linear 0..100, and back.
double linearized(double component) {
    const double n = component / 255.0;
    // Below the threshold the curve is a straight line, which avoids the infinite slope a pure
    // power would have near black on the way back.
    return (n <= 0.040449936 ? n / 12.92 : std::pow((n + 0.055) / 1.055, 2.4)) * 100.0;
}
// Leaves the result unrounded and unclamped, because bisectToLimit needs the fractional position
// between two 8-bit values.
double trueDelinearized(double component) {
    const double n = component / 100.0;
    return (n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055) * 255.0;
}
// The clamp absorbs small overshoots from the solver, so a linear value of 100.005 still becomes
// 255.
int delinearized(double component) {
    return std::clamp(int(std::lround(trueDelinearized(component))), 0, 255);
}

Argb argbFromLinrgb(const Vec3& lin) {
    return argbFromRgb(delinearized(lin[0]), delinearized(lin[1]), delinearized(lin[2]));
}
Argb argbFromXyz(const Vec3& xyz) { return argbFromLinrgb(mul(kXyzToSrgb, xyz)); }
Vec3 linrgbFromArgb(Argb c) { return {linearized(redOf(c)), linearized(greenOf(c)), linearized(blueOf(c))}; }

// The cube root gives way to a line at small t; labInvf switches at the same point, so the two
// undo each other on both pieces.
double labF(double t) {
    constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}
double labInvf(double ft) {
    constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
    const double ft3 = ft * ft * ft;
    return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}

// The standard viewing conditions: D65, a mid-grey background, average surround.
struct ViewingConditions {
    // All of these depend only on the fixed conditions below. fromArgb, toArgb and the solver must
    // read the same values, or a round trip would not return to its starting colour.
    double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
    Vec3 rgbD;

    ViewingConditions() {
        // L* 50 has a Y of about 18.42, which makes the adapting luminance about 11.73.
        const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
        const double surround = 2.0;
        const Vec3 w = mul(kXyzToCam16Rgb, kWhitePointD65);
        const double f = 0.8 + surround / 10.0;
        // With surround 2, f is 1.0 and the first branch gives c = 0.69.
        c = f >= 0.9 ? lerp(0.59, 0.69, (f - 0.9) * 10.0) : lerp(0.525, 0.59, (f - 0.8) * 10.0);
        double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
        d = std::clamp(d, 0.0, 1.0);
        nc = f;
        // d is the degree of adaptation, about 0.85 here; at 1 the white point would be scaled
        // fully to 100 in each channel, at 0 left as it is.
        for (int i = 0; i < 3; ++i) rgbD[i] = d * (100.0 / w[i]) + 1.0 - d;
        const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
        const double k4 = k * k * k * k;
        const double k4F = 1.0 - k4;
        fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
        n = yFromLstar(50.0) / kWhitePointD65[1];
        z = 1.48 + std::sqrt(n);
        nbb = 0.725 / std::pow(n, 0.2);
        ncb = nbb;
        Vec3 a{};
        for (int i = 0; i < 3; ++i) {
            const double af = std::pow(fl * rgbD[i] * w[i] / 100.0, 0.42);
            a[i] = 400.0 * af / (af + 27.13);
        }
        // These are the weights fromArgb uses for p2, so white gives ac / aw = 1 and therefore J =
        // 100. Changing one without the other would shift every lightness.
        aw = (2.0 * a[0] + a[1] + 0.05 * a[2]) * nbb;
        fLRoot = std::pow(fl, 0.25);
    }
};

// A function-local static is built on the first call, so tables() can rely on it whatever the
// order in which static objects are initialised.
const ViewingConditions& vc() {
    static const ViewingConditions v;
    return v;
}

// Linear RGB to the discounted, luminance-scaled cone responses the adaptation takes, and back.
struct SolverTables {
    Mat3 scaledDiscountFromLinrgb;
    Mat3 linrgbFromScaledDiscount;
    std::array<double, 255> criticalPlanes;

    SolverTables() {
        const auto& v = vc();
        Mat3 m = mul(kXyzToCam16Rgb, kSrgbToXyz);
        // Scaling row i by the discount and fl folds the per-channel factors of fromArgb into the
        // matrix, which leaves only the power curve to chromaticAdaptation.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i][j] *= v.rgbD[i] * v.fl / 100.0;
        scaledDiscountFromLinrgb = m;
        linrgbFromScaledDiscount = inverse(m);
        // Entry i is the linear value at which rounding changes from 8-bit value i to i + 1,
        // giving 255 boundaries between 256 values.
        for (int i = 0; i < 255; ++i) criticalPlanes[i] = linearized(i + 0.5);
    }
};

const SolverTables& tables() {
    static const SolverTables t;
    return t;
}

constexpr Vec3 kYFromLinrgb{0.2126, 0.7152, 0.0722};

// fmod keeps the sign of its argument, so four full turns are added first. The input must be above
// -8 pi, which holds for the hue differences passed here.
double sanitizeRadians(double a) { return std::fmod(a + kPi * 8, kPi * 2); }

double chromaticAdaptation(double component) {
    const double af = std::pow(std::abs(component), 0.42);
    return signum(component) * 400.0 * af / (af + 27.13);
}

// Adapted values stay below 400 in magnitude on the forward path. Past 400 the quotient turns
// negative, and the max makes it 0, since a fractional power of a negative number is NaN.
double inverseChromaticAdaptation(double adapted) {
    const double abs = std::abs(adapted);
    const double base = std::max(0.0, 27.13 * abs / (400.0 - abs));
    return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// Applies the opponent formulas of fromArgb but returns radians in the atan2 range, which may be
// negative. Callers compare hues only through areInCyclicOrder, where a whole turn makes no
// difference.
double hueOf(const Vec3& linrgb) {
    const Vec3 s = mul(tables().scaledDiscountFromLinrgb, linrgb);
    const double rA = chromaticAdaptation(s[0]), gA = chromaticAdaptation(s[1]),
                 bA = chromaticAdaptation(s[2]);
    const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
    const double b = (rA + gA - 2.0 * bA) / 9.0;
    return std::atan2(b, a);
}

// True when turning upwards from a meets b strictly before c. In degrees, a = 350, b = 10, c = 30
// compares 20 with 40 and holds. When a equals c it is false for any b.
bool areInCyclicOrder(double a, double b, double c) {
    return sanitizeRadians(b - a) < sanitizeRadians(c - a);
}

// Finds the point on the line through source and target whose given axis equals coordinate. The
// ends must differ on that axis, or the division is by zero. If both ends have the same Y, so does
// the result.
Vec3 setCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis) {
    const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
    return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
            source[2] + (target[2] - source[2]) * t};
}

bool isBounded(double x) { return 0.0 <= x && x <= 100.0; }

// The n-th of the 12 points where the plane of constant Y meets the edges of the RGB cube, or
// (-1, -1, -1) when it misses that edge.
Vec3 nthVertex(double y, int n) {
    const double kR = kYFromLinrgb[0], kG = kYFromLinrgb[1], kB = kYFromLinrgb[2];
    // The two fixed coordinates run through the four corners of a cube face, and each group of
    // four n leaves another channel free. For y = 50 and n = 5, blue is 0 and red 100, so green is
    // (50 - 21.26) / 0.7152, about 40.2, and the edge is hit.
    const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
    const double coordB = n % 2 == 0 ? 0.0 : 100.0;
    if (n < 4) {
        const double g = coordA, b = coordB, r = (y - g * kG - b * kB) / kR;
        return isBounded(r) ? Vec3{r, g, b} : Vec3{-1, -1, -1};
    }
    if (n < 8) {
        const double b = coordA, r = coordB, g = (y - r * kR - b * kB) / kG;
        return isBounded(g) ? Vec3{r, g, b} : Vec3{-1, -1, -1};
    }
    const double r = coordA, g = coordB, b = (y - r * kR - g * kG) / kB;
    return isBounded(b) ? Vec3{r, g, b} : Vec3{-1, -1, -1};
}

// Narrows the polygon cut from the cube by constant Y to the side whose two end hues enclose the
// target. Each vertex inside the current hue interval replaces one end.
std::array<Vec3, 2> bisectToSegment(double y, double targetHue) {
    Vec3 left{-1, -1, -1}, right = left;
    double leftHue = 0, rightHue = 0;
    bool initialized = false, uncut = true;
    for (int n = 0; n < 12; ++n) {
        const Vec3 mid = nthVertex(y, n);
        // A hit has no negative channel, so a negative red marks an edge that was missed.
        if (mid[0] < 0) continue;
        const double midHue = hueOf(mid);
        if (!initialized) {
            left = right = mid;
            leftHue = rightHue = midHue;
            initialized = true;
            continue;
        }
        // After the first vertex both ends have the same hue and areInCyclicOrder would reject
        // everything; uncut lets the second vertex split the full circle.
        if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
            uncut = false;
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = mid;
                rightHue = midHue;
            } else {
                left = mid;
                leftHue = midHue;
            }
        }
    }
    return {left, right};
}

// Finds the colour on the cube's surface with the wanted hue and luminance. Chroma is not an
// input: this is the answer when the requested chroma cannot be reached.
Vec3 bisectToLimit(double y, double targetHue) {
    auto [left, right] = bisectToSegment(y, targetHue);
    double leftHue = hueOf(left);
    const auto& planes = tables().criticalPlanes;
    for (int axis = 0; axis < 3; ++axis) {
        // No plane on this axis can separate the ends, and setCoordinate would divide by zero.
        if (left[axis] == right[axis]) continue;
        int lPlane, rPlane;
        if (left[axis] < right[axis]) {
            // Plane i sits at i + 0.5, hence the 0.5 taken off. Rounding outwards keeps the
            // segment inside the bracket: a component at 100.2 gives plane 99, at 99.5. The ends
            // of the range give -1 and 255, just outside the table.
            lPlane = int(std::floor(trueDelinearized(left[axis]) - 0.5));
            rPlane = int(std::ceil(trueDelinearized(right[axis]) - 0.5));
        } else {
            lPlane = int(std::ceil(trueDelinearized(left[axis]) - 0.5));
            rPlane = int(std::floor(trueDelinearized(right[axis]) - 0.5));
        }
        // The widest bracket, -1 to 255, spans 256 steps, so eight halvings bring it down to
        // neighbouring planes.
        for (int i = 0; i < 8 && std::abs(rPlane - lPlane) > 1; ++i) {
            const int mPlane = int(std::floor((lPlane + rPlane) / 2.0));
            const Vec3 mid = setCoordinate(left, planes[std::clamp(mPlane, 0, 254)], right, axis);
            const double midHue = hueOf(mid);
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = mid;
                rPlane = mPlane;
            } else {
                left = mid;
                leftHue = midHue;
                lPlane = mPlane;
            }
        }
    }
    // Each cut keeps part of the previous segment, so an axis already narrowed stays narrow and
    // the midpoint is within rounding distance of both ends.
    return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

// Newton's method on J for the exact colour; 0 when it lies outside sRGB.
Argb findResultByJ(double hueRadians, double chroma, double y) {
    const auto& v = vc();
    // First guess from luminance alone: y = 18.42 starts at about 47.
    double j = std::sqrt(y) * 11.0;
    const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, v.n), 0.73);
    const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
    const double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
    const double hSin = std::sin(hueRadians), hCos = std::cos(hueRadians);
    // Each round turns J, chroma and hue into linear RGB by the inverse CAM16 steps, then compares
    // the resulting luminance with y.
    for (int round = 0; round < 5; ++round) {
        const double jn = j / 100.0;
        const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jn);
        const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
        const double ac = v.aw * std::pow(jn, 1.0 / v.c / v.z);
        const double p2 = ac / v.nbb;
        // Recovers the length of the opponent vector (a, b) from t, undoing the t formula in
        // fromArgb for a known hue.
        const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
        const double a = gamma * hCos, b = gamma * hSin;
        // The divisions by 1403 solve the three linear equations that define p2, a and b for the
        // cone responses.
        const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
        const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
        const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
        const Vec3 lin = mul(tables().linrgbFromScaledDiscount,
                             Vec3{inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA),
                                  inverseChromaticAdaptation(bA)});
        if (lin[0] < 0 || lin[1] < 0 || lin[2] < 0) return 0;
        const double fnj = kYFromLinrgb[0] * lin[0] + kYFromLinrgb[1] * lin[1] + kYFromLinrgb[2] * lin[2];
        if (fnj <= 0) return 0;
        // The fifth round accepts what it has even if the tolerance is not met. The slack above
        // 100 is removed by the clamp in delinearized.
        if (round == 4 || std::abs(fnj - y) < 0.002) {
            if (lin[0] > 100.01 || lin[1] > 100.01 || lin[2] > 100.01) return 0;
            return argbFromLinrgb(lin);
        }
        // The step treats luminance as proportional to J squared, so the slope is 2 * fnj / j.
        // With j = 50, fnj = 20 and y = 18, the next j is 47.5.
        j = j - (fnj - y) * j / (2 * fnj);
    }
    return 0;
}

}  // namespace

Argb withAlpha(Argb c, double alpha) {
    // The negated comparison also catches NaN, which becomes fully transparent like a negative
    // value.
    if (!(alpha >= 0)) alpha = 0;
    const auto a = Argb(std::lround(std::min(alpha, 1.0) * 255.0));
    return (a << 24) | (c & 0x00FFFFFFu);
}

Argb lerpArgb(Argb a, Argb b, double t) {
    const auto ch = [&](int shift) {
        const double x = double((a >> shift) & 255), y = double((b >> shift) & 255);
        return Argb(std::lround(std::clamp(x + (y - x) * t, 0.0, 255.0))) << shift;
    };
    return ch(24) | ch(16) | ch(8) | ch(0);
}

double sanitizeDegrees(double degrees) {
    degrees = std::fmod(degrees, 360.0);
    // fmod keeps the sign, so -30 needs the extra turn to become 330.
    if (degrees < 0) degrees += 360.0;
    return degrees;
}

double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }

double lstarFromArgb(Argb argb) { return lstarFromY(mul(kSrgbToXyz, linrgbFromArgb(argb))[1]); }

// The luminance weights sum to 1, so a grey's linear channel equals its Y and one value serves all
// three channels.
Argb argbFromLstar(double lstar) {
    const int c = delinearized(yFromLstar(lstar));
    return argbFromRgb(c, c, c);
}

void labFromArgb(Argb argb, double lab[3]) {
    const Vec3 xyz = mul(kSrgbToXyz, linrgbFromArgb(argb));
    const double fx = labF(xyz[0] / kWhitePointD65[0]);
    const double fy = labF(xyz[1] / kWhitePointD65[1]);
    const double fz = labF(xyz[2] / kWhitePointD65[2]);
    lab[0] = 116.0 * fy - 16;
    lab[1] = 500.0 * (fx - fy);
    lab[2] = 200.0 * (fy - fz);
}

Cam16 Cam16::fromArgb(Argb argb) {
    const auto& v = vc();
    const Vec3 xyz = mul(kSrgbToXyz, linrgbFromArgb(argb));
    const Vec3 rgbC = mul(kXyzToCam16Rgb, xyz);
    Vec3 rgbA{};
    for (int i = 0; i < 3; ++i) {
        const double d = v.rgbD[i] * rgbC[i];
        const double af = std::pow(v.fl * std::abs(d) / 100.0, 0.42);
        rgbA[i] = signum(d) * 400.0 * af / (af + 27.13);
    }
    const double a = (11.0 * rgbA[0] + -12.0 * rgbA[1] + rgbA[2]) / 11.0;
    const double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
    const double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
    const double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;
    double hue = std::atan2(b, a) * 180.0 / kPi;
    // atan2 yields -180..180 degrees; the shift brings the hue into the range the rest of the code
    // works with.
    if (hue < 0)
        hue += 360.0;
    else if (hue >= 360)
        hue -= 360.0;
    const double hueRadians = hue * kPi / 180.0;
    const double ac = p2 * v.nbb;
    Cam16 r;
    r.hue = hue;
    r.j = 100.0 * std::pow(ac / v.aw, v.c * v.z);
    r.q = (4.0 / v.c) * std::sqrt(r.j / 100.0) * (v.aw + 4.0) * v.fLRoot;
    const double huePrime = hue < 20.14 ? hue + 360 : hue;
    const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
    const double p1 = 50000.0 / 13.0 * eHue * v.nc * v.ncb;
    // The 0.305 keeps the divisor above zero for black, where the responses are all 0 and t, and
    // with it chroma, comes out as 0.
    const double t = p1 * std::hypot(a, b) / (u + 0.305);
    const double alpha = std::pow(1.64 - std::pow(0.29, v.n), 0.73) * std::pow(t, 0.9);
    // Alpha is kept apart from J so that saturation below needs no division by a lightness that
    // may be 0.
    r.chroma = alpha * std::sqrt(r.j / 100.0);
    r.m = r.chroma * v.fLRoot;
    r.s = 50.0 * std::sqrt(alpha * v.c / (v.aw + 4.0));
    // jstar, astar and bstar are the CAM16-UCS coordinates that distance() compares. J = 50
    // becomes 85 / 1.35, about 63, while 0 and 100 stay put.
    r.jstar = (1.0 + 100.0 * 0.007) * r.j / (1.0 + 0.007 * r.j);
    const double mstar = 1.0 / 0.0228 * std::log1p(0.0228 * r.m);
    r.astar = mstar * std::cos(hueRadians);
    r.bstar = mstar * std::sin(hueRadians);
    return r;
}

// Fills the derived fields with the formulas of fromArgb, so the result can be used with
// distance(). The hue is in degrees, and j must be above 0 because alpha divides by its root.
Cam16 Cam16::fromJch(double j, double c, double h) {
    const auto& v = vc();
    Cam16 r;
    r.j = j;
    r.chroma = c;
    r.hue = h;
    r.q = 4.0 / v.c * std::sqrt(j / 100.0) * (v.aw + 4.0) * v.fLRoot;
    r.m = c * v.fLRoot;
    const double alpha = c / std::sqrt(j / 100.0);
    r.s = 50.0 * std::sqrt(alpha * v.c / (v.aw + 4.0));
    const double hueRadians = h * kPi / 180.0;
    r.jstar = (1.0 + 100.0 * 0.007) * j / (1.0 + 0.007 * j);
    const double mstar = 1.0 / 0.0228 * std::log1p(0.0228 * r.m);
    r.astar = mstar * std::cos(hueRadians);
    r.bstar = mstar * std::sin(hueRadians);
    return r;
}

// The exponent compresses large differences: a gap of 10 in jstar alone gives about 6.0, not 14.1.
double Cam16::distance(const Cam16& o) const {
    const double dJ = jstar - o.jstar, dA = astar - o.astar, dB = bstar - o.bstar;
    return 1.41 * std::pow(std::sqrt(dJ * dJ + dA * dA + dB * dB), 0.63);
}

// Runs fromArgb backwards from j, chroma and hue alone. A colour outside sRGB is clipped channel
// by channel, which can shift its hue; solveToArgb avoids that by giving up chroma instead.
Argb Cam16::toArgb() const {
    const auto& v = vc();
    const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(j / 100.0);
    const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, v.n), 0.73), 1.0 / 0.9);
    const double hRad = hue * kPi / 180.0;
    const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
    const double ac = v.aw * std::pow(j / 100.0, 1.0 / v.c / v.z);
    const double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
    const double p2 = ac / v.nbb;
    const double hSin = std::sin(hRad), hCos = std::cos(hRad);
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos, b = gamma * hSin;
    const Vec3 rgbA{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                    (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                    (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
    Vec3 f{};
    for (int i = 0; i < 3; ++i) {
        const double base = std::max(0.0, (27.13 * std::abs(rgbA[i])) / (400.0 - std::abs(rgbA[i])));
        f[i] = signum(rgbA[i]) * (100.0 / v.fl) * std::pow(base, 1.0 / 0.42) / v.rgbD[i];
    }
    // These rows are the inverse of kXyzToCam16Rgb and must change together with it.
    const Vec3 xyz{1.86206786 * f[0] - 1.01125463 * f[1] + 0.14918677 * f[2],
                   0.38752654 * f[0] + 0.62144744 * f[1] - 0.00897398 * f[2],
                   -0.01584150 * f[0] - 0.03412294 * f[1] + 1.04996444 * f[2]};
    return argbFromXyz(xyz);
}

Argb solveToArgb(double hue, double chroma, double tone) {
    if (!std::isfinite(hue)) hue = 0;
    // Near-zero chroma and the ends of the tone range have no useful hue, so they become a grey.
    // The negated tests send NaN here too, and a NaN tone ends as black.
    if (!(chroma >= 0.0001) || !(tone >= 0.0001) || tone > 99.9999) {
        return argbFromLstar(std::isnan(tone) ? 0.0 : std::clamp(tone, 0.0, 100.0));
    }
    // Only positive infinity can still arrive here; a large finite chroma keeps the solver's
    // arithmetic finite.
    if (!std::isfinite(chroma)) chroma = 1000;
    const double hueRadians = sanitizeDegrees(hue) / 180.0 * kPi;
    const double y = yFromLstar(tone);
    if (const Argb exact = findResultByJ(hueRadians, chroma, y)) return exact;
    return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

// Hue, chroma and tone are measured from the finished colour. After from() they hold what sRGB
// could reach at 8 bits, so chroma_ may be well below the one requested.
Hct::Hct(Argb argb) : argb_(argb) {
    const Cam16 cam = Cam16::fromArgb(argb);
    hue_ = cam.hue;
    chroma_ = cam.chroma;
    tone_ = lstarFromArgb(argb);
}

Hct Hct::from(double hue, double chroma, double tone) { return Hct(solveToArgb(hue, chroma, tone)); }
Hct Hct::fromArgb(Argb argb) { return Hct(argb); }

// Solves each tone once and then serves it from cache_, keyed by the exact double. A first request
// writes to the cache although the method is const.
Argb TonalPalette::tone(double t) const {
    auto it = cache_.find(t);
    if (it == cache_.end()) it = cache_.emplace(t, Hct::from(hue_, chroma_, t).toArgb()).first;
    return it->second;
}

namespace contrast {

namespace {
// Ordering the two values first makes the ratio at least 1 for luminances in 0..100. White against
// black gives 105 / 5 = 21.
double ratioOfYs(double y1, double y2) {
    const double lighter = std::max(y1, y2), darker = std::min(y1, y2);
    return (lighter + 5.0) / (darker + 5.0);
}
}  // namespace

double ratioOfTones(double a, double b) {
    return ratioOfYs(yFromLstar(std::clamp(a, 0.0, 100.0)), yFromLstar(std::clamp(b, 0.0, 100.0)));
}

// Solves the ratio formula for the lighter luminance and returns its tone, or -1 if none fits in
// 0..100. Tone 40 at ratio 3 has Y 11.25, needs Y 43.75 and gives about 72.5.
double lighter(double tone, double ratio) {
    if (tone < 0.0 || tone > 100.0) return -1.0;
    const double darkY = yFromLstar(tone);
    const double lightY = ratio * (darkY + 5.0) - 5.0;
    const double real = ratioOfYs(lightY, darkY);
    if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
    // The 0.4 pushes the tone slightly past the exact solution, leaving a margin over the
    // requested ratio.
    const double value = lstarFromY(lightY) + 0.4;
    return value < 0 || value > 100 ? -1 : value;
}

// Mirror of lighter(): tone 60 at ratio 4.5 needs Y 2.36 and gives about 16.9. A negative darkY
// yields a negative tone, which the range check turns into -1.
double darker(double tone, double ratio) {
    if (tone < 0.0 || tone > 100.0) return -1.0;
    const double lightY = yFromLstar(tone);
    const double darkY = ((lightY + 5.0) / ratio) - 5.0;
    const double real = ratioOfYs(lightY, darkY);
    if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
    const double value = lstarFromY(darkY) - 0.4;
    return value < 0 || value > 100 ? -1 : value;
}

// Falls back to white when no tone qualifies, so the ratio may be missed: tone 50 at 4.5 returns
// 100, which reaches only about 4.48.
double lighterUnsafe(double tone, double ratio) {
    const double v = lighter(tone, ratio);
    return v < 0 ? 100.0 : v;
}
// Falls back to black in the same way, so callers that need the ratio itself must check it with
// ratioOfTones.
double darkerUnsafe(double tone, double ratio) {
    const double v = darker(tone, ratio);
    return v < 0 ? 0.0 : v;
}

}  // namespace contrast

}  // namespace app::theme
