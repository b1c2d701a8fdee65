#include "app/widgets/cards.h"

#include <algorithm>
#include <cmath>

namespace app::widgets {

SchemeColors SchemeColors::standIn(bool dark) {
    SchemeColors s;
    s.dark = dark;
    if (!dark) {
        s.primary = QColor(0x41, 0x5f, 0x91);
        s.onPrimary = QColor(0xff, 0xff, 0xff);
        s.inversePrimary = QColor(0xaa, 0xc7, 0xff);
        s.onSecondaryContainer = QColor(0x3e, 0x47, 0x59);
        s.error = QColor(0xba, 0x1a, 0x1a);
        s.surface = QColor(0xf9, 0xf9, 0xff);
        s.surfaceBright = QColor(0xf9, 0xf9, 0xff);
        s.surfaceContainer = QColor(0xed, 0xed, 0xf4);
        s.surfaceContainerHighest = QColor(0xe2, 0xe2, 0xe9);
        s.onSurface = QColor(0x19, 0x1c, 0x20);
        s.onSurfaceVariant = QColor(0x44, 0x47, 0x4e);
        s.outlineVariant = QColor(0xc4, 0xc6, 0xd0);
    } else {
        s.primary = QColor(0xaa, 0xc7, 0xff);
        s.onPrimary = QColor(0x0a, 0x30, 0x5f);
        s.inversePrimary = QColor(0x41, 0x5f, 0x91);
        s.onSecondaryContainer = QColor(0xda, 0xe2, 0xf9);
        s.error = QColor(0xff, 0xb4, 0xab);
        s.surface = QColor(0x11, 0x13, 0x18);
        s.surfaceBright = QColor(0x37, 0x39, 0x3e);
        s.surfaceContainer = QColor(0x1d, 0x20, 0x24);
        s.surfaceContainerHighest = QColor(0x32, 0x35, 0x3a);
        s.onSurface = QColor(0xe2, 0xe2, 0xe9);
        s.onSurfaceVariant = QColor(0xc4, 0xc6, 0xd0);
        s.outlineVariant = QColor(0x44, 0x47, 0x4e);
    }
    return s;
}

QColor withAlpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(std::clamp(a, 0.0, 1.0)));
    return c;
}

QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    auto mix = [a](double t, double b) { return t * a + b * (1 - a); };
    return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                            static_cast<float>(mix(top.greenF(), bottom.greenF())),
                            static_cast<float>(mix(top.blueF(), bottom.blueF())), 1.0f);
}

CardColors commonCardColors(const SchemeColors& s, const CardState& st) {
    CardColors c;
    const bool filled = st.type == CommonCardType::filled;
    if (!st.isSelected)
        c.background = s.glassTile();
    else if (st.solidSelected)
        c.background = s.primary;
    else
        c.background = over(withAlpha(s.primary, s.dark ? 0.2 : 0.1), s.glassTile());

    if (st.isError)
        c.foreground = s.error;
    else if (filled)
        c.foreground = st.isSelected ? s.onSecondaryContainer : s.onSurfaceVariant;
    else if (!st.isSelected)
        c.foreground = s.onSurfaceVariant;
    else
        c.foreground = st.solidSelected ? s.onPrimary : s.onSurface;

    c.icon = st.isError ? s.error : s.primary;

    const bool active = st.hovered || st.focused || st.pressed;
    if (st.isError && filled)
        c.border = BorderSide{s.error, 1};
    else if (st.isError && active)
        c.border = BorderSide{withAlpha(s.error, st.isSelected ? 0.8 : 0.38), 1};
    else if (st.isError)
        c.border = BorderSide{withAlpha(s.error, st.isSelected ? 0.6 : 0.3), 1};
    else if (filled)
        c.border.reset();
    else if (st.focused)
        c.border = BorderSide{s.primary, 1.5};
    else if (st.isSelected && !st.solidSelected)
        c.border = BorderSide{s.primary, 1.5};
    return c;
}

QColor disabledMaskColor(const QColor& c) {
    const double y = 0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue() + 30;
    const int v = static_cast<int>(std::lround(std::clamp(y, 0.0, 255.0)));
    return QColor(v, v, v, c.alpha());
}

}  // namespace app::widgets
