#pragma once

// The view-models of the theme and hot-key screens (the application screen needs no more than
// `StateSettings` with "app.*" paths), the hot-key recorder's keyboard handler, and the object
// that makes the app's theme follow the theme settings.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <optional>
#include <vector>

#include "app/models/common.h"
#include "app/models/config.h"
#include "app/providers/container.h"
#include "app/widgets/theme/theme_object.h"

namespace app::views::config {

// The theme page. Colour tiles are indexed as shown: 0 the system colour (no primary colour),
// then the list's colours in order.
class ThemeSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
    Q_PROPERTY(QVariantList tileColors READ tileColors NOTIFY changed)
    Q_PROPERTY(int selectedTile READ selectedTile NOTIFY changed)
    // The tile marked for removal, or -1.
    Q_PROPERTY(int markedTile READ markedTile NOTIFY markedChanged)
    Q_PROPERTY(int variant READ variant NOTIFY changed)
    Q_PROPERTY(QStringList variantLabels READ variantLabels CONSTANT)
    Q_PROPERTY(bool isDefault READ isDefault NOTIFY changed)
    Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY changed)
    Q_PROPERTY(bool textScaleEnabled READ textScaleEnabled NOTIFY changed)
    Q_PROPERTY(double textScale READ textScale NOTIFY changed)
    Q_PROPERTY(QString textScaleText READ textScaleText NOTIFY changed)
    Q_PROPERTY(double minTextScale READ minTextScale CONSTANT)
    Q_PROPERTY(double maxTextScale READ maxTextScale CONSTANT)

  public:
    explicit ThemeSettings(QObject* parent = nullptr);
    ThemeSettings(providers::Container& container, QObject* parent = nullptr);

    int revision() const { return revision_; }
    QString themeMode() const;
    QVariantList tileColors() const;
    int selectedTile() const;
    int markedTile() const;
    int variant() const;
    QStringList variantLabels() const;
    bool isDefault() const;
    bool pureBlack() const;
    bool textScaleEnabled() const;
    double textScale() const;
    QString textScaleText() const;
    double minTextScale() const;
    double maxTextScale() const;

    Q_INVOKABLE void setThemeMode(const QString& mode);
    // A tap: clears the mark and selects the tile's colour.
    Q_INVOKABLE void selectTile(int tile);
    // A long press: marks the tile's colour (the system tile marks nothing).
    Q_INVOKABLE void markTile(int tile);
    Q_INVOKABLE void clearMark();
    // The first back clears a mark and answers true; otherwise false.
    Q_INVOKABLE bool back();
    Q_INVOKABLE void removeMarked();
    // False (nothing written) when the colour is already listed.
    Q_INVOKABLE bool addColor(const QColor& color);
    Q_INVOKABLE void reset();
    Q_INVOKABLE void setVariant(int variant);
    Q_INVOKABLE void setPureBlack(bool on);
    Q_INVOKABLE void setTextScaleEnabled(bool on);
    Q_INVOKABLE void setTextScale(double scale);
    Q_INVOKABLE int gridColumns(double width) const;
    Q_INVOKABLE double gridTileSide(double width) const;

  signals:
    void changed();
    void markedChanged();

  private:
    models::ThemeProps props() const;
    void write(const models::ThemeProps& next);
    providers::Container* container_;
    providers::Subscription sub_;
    std::optional<std::int64_t> marked_;
    int revision_ = 0;
};

// The hot-key page: the five actions' bindings, and the recorder's confirm and remove.
class HotKeySettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(int count READ count CONSTANT)

  public:
    explicit HotKeySettings(QObject* parent = nullptr);
    HotKeySettings(providers::Container& container, QObject* parent = nullptr);
    int revision() const { return revision_; }
    int count() const;
    Q_INVOKABLE QString label(int action) const;
    Q_INVOKABLE QString subtitle(int action) const;
    models::HotKeyAction binding(int action) const;
    // Stores the binding; answers the message of a refusal ("" when stored).
    QString confirm(const models::HotKeyAction& binding);
    Q_INVOKABLE void remove(int action);

  signals:
    void changed();

  private:
    providers::Container* container_;
    providers::Subscription sub_;
    int revision_ = 0;
};

// The recording dialog's state: the binding being recorded, changed by every key press that the
// application sees while `active`, from the keys held down at that moment.
class HotKeyRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(HotKeySettings* settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(int action READ action WRITE setAction NOTIFY recordedChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(bool hasKey READ hasKey NOTIFY recordedChanged)
    Q_PROPERTY(QStringList modifierLabels READ modifierLabels NOTIFY recordedChanged)
    Q_PROPERTY(QString keyLabel READ keyLabel NOTIFY recordedChanged)

  public:
    explicit HotKeyRecorder(QObject* parent = nullptr);
    ~HotKeyRecorder() override;
    HotKeySettings* settings() const { return settings_; }
    void setSettings(HotKeySettings* s);
    int action() const { return action_; }
    void setAction(int action);
    bool active() const { return active_; }
    void setActive(bool active);
    bool hasKey() const { return recorded_.key.has_value(); }
    QStringList modifierLabels() const;
    QString keyLabel() const;
    const models::HotKeyAction& recorded() const { return recorded_; }

    // The checks and the store of the confirm button: "" when stored, else the message to show.
    Q_INVOKABLE QString confirm();
    Q_INVOKABLE void remove();

    bool eventFilter(QObject* watched, QEvent* event) override;

  signals:
    void settingsChanged();
    void recordedChanged();
    void activeChanged();

  private:
    void load();
    QPointer<HotKeySettings> settings_;
    int action_ = 0;
    bool active_ = false;
    models::HotKeyAction recorded_;
    std::vector<std::int64_t> held_;  // HID usages of the keys down now
};

// Keeps a theme object (the app's `AppTheme`) on the theme settings: mode (the system's brightness
// for `system`), seed (the primary colour, else the system's accent), variant, pure black and
// text scale.
class AppThemeFollower : public QObject {
    Q_OBJECT
    Q_PROPERTY(app::widgets::theme::ThemeObject* theme READ theme WRITE setTheme NOTIFY themeChanged)

  public:
    explicit AppThemeFollower(QObject* parent = nullptr);
    AppThemeFollower(providers::Container& container, QObject* parent = nullptr);
    widgets::theme::ThemeObject* theme() const { return theme_; }
    void setTheme(widgets::theme::ThemeObject* theme);
    // The brightness the app shows now.
    models::Brightness brightness() const;

  signals:
    void themeChanged();

  private:
    void apply();
    providers::Container* container_;
    QPointer<widgets::theme::ThemeObject> theme_;
    std::vector<providers::Subscription> subs_;
};

// Adds the types above to module "ZelkVarnel.Config" 1.0.
void registerAppQmlTypes();

}  // namespace app::views::config
