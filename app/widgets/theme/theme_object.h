#pragma once

// The theme as the views read it: one object per scheme (the app's own, or a preview's), built
// from a seed, a variant, a brightness and the pure-black flag, with the colours, glass roles and
// text styles of `buildAppTheme` as properties. Animations follow the desktop's setting unless a
// test sets them.

#include <QColor>
#include <QObject>
#include <QQmlPropertyMap>
#include <QVariantMap>

#include <memory>

#include "app/common/theme/app_theme.h"
#include "app/common/theme/platform_settings.h"

namespace app::widgets::theme {

class ThemeObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor seed READ seed WRITE setSeed NOTIFY changed)
    Q_PROPERTY(int variant READ variant WRITE setVariant NOTIFY changed)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
    Q_PROPERTY(bool pureBlack READ pureBlack WRITE setPureBlack NOTIFY changed)
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY changed)
    Q_PROPERTY(bool animationsDisabled READ animationsDisabled WRITE setAnimationsDisabled NOTIFY
                   animationsDisabledChanged)
    // The colour roles by name, as an object whose properties the views read one at a time: a map
    // handed to QML became a new script object of every role at each read, and the collector's
    // work after them was most of a busy page's time.
    Q_PROPERTY(QQmlPropertyMap* colors READ colorsObject NOTIFY changed)
    Q_PROPERTY(QQmlPropertyMap* glass READ glassObject NOTIFY changed)
    Q_PROPERTY(bool glassDark READ dark NOTIFY changed)
    // Counts the rebuilds. A binding does not re-read an invokable's result when the theme
    // changes, so the colour invokables below take it as their last argument: reading it ties
    // the binding to `changed`.
    Q_PROPERTY(int revision READ revision NOTIFY changed)

  public:
    explicit ThemeObject(QObject* parent = nullptr);

    QColor seed() const { return seed_; }
    void setSeed(const QColor& c);
    int variant() const { return variant_; }
    void setVariant(int v);
    bool dark() const { return dark_; }
    void setDark(bool d);
    bool pureBlack() const { return pureBlack_; }
    void setPureBlack(bool b);
    double textScale() const;
    void setTextScale(double s);
    bool animationsDisabled() const { return animationsDisabled_; }
    void setAnimationsDisabled(bool d);
    QVariantMap colors() const { return colors_; }
    QVariantMap glass() const { return glass_; }
    QQmlPropertyMap* colorsObject() const { return colorsObject_; }
    QQmlPropertyMap* glassObject() const { return glassObject_; }
    int revision() const { return revision_; }

    const app::theme::Theme& theme() const { return theme_; }

    // The colour invokables take `revision` (unused here) so that a binding calling them follows
    // the theme: `AppTheme.surfaceLevel("page", AppTheme.revision)`. It has no default, so a call
    // without it fails loudly instead of keeping the old colour.
    // `delayColor` of the scheme.
    Q_INVOKABLE QColor delayColor(double delayMs, int revision) const;
    // A `GlassTone` by name ("accent", "success", ...); the neutral grey for an unknown name.
    Q_INVOKABLE QColor toneColor(const QString& tone, int revision) const;
    // The colour of a `SurfaceLevel` by name ("page", "card", "block", "inset").
    Q_INVOKABLE QColor surfaceLevel(const QString& level, int revision) const;
    // A text style as {pixelSize, lineHeight, weight, letterSpacing, color}: an app style
    // ("body", "pageTitle", ...) through `of`, or a slot of the text theme ("labelSmall").
    Q_INVOKABLE QVariantMap textStyle(const QString& name, bool emphasized = false) const;
    // `SliderDefaultsM3`: the Material 3 slider values a slider copies and overrides.
    Q_INVOKABLE QVariantMap sliderDefaults() const;
    // `showSnackBar`'s margin in a window of that width, as {left, top, right, bottom}.
    Q_INVOKABLE QVariantMap snackBarMargin(double windowWidth) const;
    // `motionDuration`.
    Q_INVOKABLE int motionDuration(int ms) const { return animationsDisabled_ ? 0 : ms; }
    // `ap` under the app's text scale.
    Q_INVOKABLE double ap(double length) const { return app::theme::ap(length); }
    // The colour with its alpha replaced.
    Q_INVOKABLE QColor withAlpha(const QColor& c, double alpha) const;

    static QColor toQColor(app::theme::Argb c);
    // Follows later changes of the desktop's animation setting (the app's own theme does).
    void followPlatformAnimations();

  signals:
    void changed();
    void animationsDisabledChanged();

  public:
    // Hands this theme's schemes, brightness and animation setting to the kit's components, now
    // and at each change (the app's own theme does).
    void driveKitLook();

  private:
    void rebuild();
    void pushKitLook() const;

    QColor seed_{0x00, 0x7A, 0xFF};
    int variant_ = int(app::enums::SchemeVariant::fidelity);
    bool dark_ = false, pureBlack_ = false, animationsDisabled_ = false;
    int revision_ = 0;
    app::theme::Theme theme_;
    QVariantMap colors_, glass_;
    QQmlPropertyMap* colorsObject_ = new QQmlPropertyMap(this);
    QQmlPropertyMap* glassObject_ = new QQmlPropertyMap(this);
    std::unique_ptr<app::theme::AnimationSettingWatcher> watcher_;
    bool drivesKit_ = false;
};

// Registers the kit's C++ types under "ZelkVarnel.Theme" 1.0 and the app's theme as the singleton
// `AppTheme` (owned by the caller, which keeps it alive while the engine runs), which from then on
// also drives the kit's look.
void registerQmlTypes(ThemeObject* appTheme);

}  // namespace app::widgets::theme
