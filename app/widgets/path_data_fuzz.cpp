// Feeds arbitrary text to the SVG path-data parser; every point it writes must be finite.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "app/widgets/glyph.h"

namespace {
struct Check : app::widgets::PathWriter {
    static void finite(double v) {
        if (!std::isfinite(v)) std::abort();
    }
    void moveTo(double x, double y) override { finite(x), finite(y); }
    void lineTo(double x, double y) override { finite(x), finite(y); }
    void cubicTo(double a, double b, double c, double d, double x, double y) override {
        finite(a), finite(b), finite(c), finite(d), finite(x), finite(y);
    }
    void close() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Check c;
    app::widgets::parsePathData(std::string_view(reinterpret_cast<const char*>(data), size), c);
    return 0;
}
