/*
 * Connects the theme and hot-key pages to the providers. ThemeSettings and HotKeySettings read the
 * container on each getter, compute a new value with the functions of app_rules, and write it back
 * through a notifier; their subscription then tells QML to read again. HotKeyRecorder watches the
 * application's key events while active and holds a binding that reaches the store only through
 * confirm(). AppThemeFollower goes the other way, pushing the stored theme, system brightness and
 * dynamic colours into a ThemeObject.
 */
#include "app/views/config/app_view_models.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>

#include <algorithm>

#include "app/common/theme/context.h"
#include "app/manager/keyboard.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/navigation.h"
#include "app/providers/state/system.h"
#include "app/views/config/app_rules.h"
#include "app/views/config/view_models.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace app::views::config {

namespace p = app::providers;

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// Takes the given container first, then the views' shared one, and last a process-wide one with
// default settings that is created once and never deleted.
p::Container& appContainerOrDetached(p::Container* given) {
    if (given) return *given;
    if (p::Container* c = viewContainer()) return *c;
    static p::Container* detached = new p::Container(p::buildConfigOverrides(models::Config::defaults()));
    return *detached;
}

// The store keeps colours as 64-bit 0xAARRGGBB. Narrowing keeps the low 32 bits, and since QRgb is
// unsigned, the way back never yields a negative number: opaque colours stay equal to the stored
// ones when compared.
QColor colorOfArgb(std::int64_t argb) { return QColor::fromRgba(static_cast<QRgb>(static_cast<std::uint32_t>(argb))); }
std::int64_t argbOf(const QColor& c) { return static_cast<std::int64_t>(c.rgba()); }

}  // namespace

// ---- Theme ----

ThemeSettings::ThemeSettings(QObject* parent) : ThemeSettings(appContainerOrDetached(nullptr), parent) {}

ThemeSettings::ThemeSettings(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    sub_ = container_->listenAny(p::themeSettingProvider.key, [this] {
        // Raised before the signal, so that a handler of changed() already sees the new number.
        ++revision_;
        emit changed();
    });
}

models::ThemeProps ThemeSettings::props() const { return container_->read(p::themeSettingProvider); }

// Replaces the whole record and ignores the notifier's current one, so `next` must be built from a
// fresh props(), or an edit made in between would be lost.
void ThemeSettings::write(const models::ThemeProps& next) {
    container_->notifier<p::ThemeSetting>(p::themeSettingProvider)->update([&](const models::ThemeProps&) {
        return next;
    });
}

QString ThemeSettings::themeMode() const { return Text(std::string(enums::NameOf(props().themeMode))); }

// Tile 0 is the transparent one that stands for no chosen colour, so colour i of the list is tile
// i + 1 throughout this class.
QVariantList ThemeSettings::tileColors() const {
    QVariantList out{QColor(Qt::transparent)};
    const auto t = props();
    for (auto c : t.primaryColors) out.push_back(colorOfArgb(c));
    return out;
}

int ThemeSettings::selectedTile() const {
    const auto t = props();
    if (!t.primaryColor) return 0;
    const auto& list = t.primaryColors.items();
    const auto it = std::find(list.begin(), list.end(), *t.primaryColor);
    // A chosen colour that is not in the list gives -1, which differs from tile 0, no colour at
    // all.
    return it == list.end() ? -1 : int(it - list.begin()) + 1;
}

int ThemeSettings::markedTile() const {
    if (!marked_) return -1;
    const auto t = props();
    const auto& list = t.primaryColors.items();
    const auto it = std::find(list.begin(), list.end(), *marked_);
    return it == list.end() ? -1 : int(it - list.begin()) + 1;
}

int ThemeSettings::variant() const { return int(enums::IndexOf(props().schemeVariant)); }

QStringList ThemeSettings::variantLabels() const {
    QStringList out;
    for (std::size_t i = 0; i < enums::SchemeVariant::kCount; ++i)
        out.push_back(Text(theme::label(enums::SchemeVariant(static_cast<enums::SchemeVariant::Value>(i)))));
    return out;
}

bool ThemeSettings::isDefault() const { return IsDefaultColors(props()); }
bool ThemeSettings::pureBlack() const { return props().pureBlack; }
bool ThemeSettings::textScaleEnabled() const { return props().textScale.enable; }
double ThemeSettings::textScale() const { return ClampTextScale(props().textScale.scale); }
QString ThemeSettings::textScaleText() const { return Text(TextScalePercent(props().textScale.scale)); }
double ThemeSettings::minTextScale() const { return kMinTextScale; }
double ThemeSettings::maxTextScale() const { return kMaxTextScale; }

// A name that matches no mode writes nothing.
void ThemeSettings::setThemeMode(const QString& mode) {
    for (std::size_t i = 0; i < enums::ThemeMode::kCount; ++i) {
        if (enums::ThemeMode::kNames[i] == mode.toStdString())
            write(props().copyWith({.themeMode = static_cast<enums::ThemeMode::Value>(i)}));
    }
}

void ThemeSettings::selectTile(int tile) {
    // Comes before the range check, so even a tile out of range ends the marking.
    clearMark();
    auto next = props();
    const auto& list = next.primaryColors;
    // The tile equal to the list's size is valid, because tile 0 is not in the list: with 8
    // colours the tiles run from 0 to 8.
    if (tile < 0 || tile > int(list.size())) return;
    next.primaryColor = tile == 0 ? std::nullopt : std::optional(list[std::size_t(tile - 1)]);
    write(next);
}

// Remembers the colour rather than its position, so the mark follows the colour if the list
// changes. Tile 0 or a tile out of range removes the mark, and the signal is sent only when the
// mark really changes.
void ThemeSettings::markTile(int tile) {
    const auto t = props();
    const auto& list = t.primaryColors;
    const auto before = marked_;
    marked_ = tile >= 1 && tile <= int(list.size()) ? std::optional(list[std::size_t(tile - 1)]) : std::nullopt;
    if (marked_ != before) emit markedChanged();
}

void ThemeSettings::clearMark() {
    if (!marked_) return;
    marked_.reset();
    emit markedChanged();
}

// True means the action was used up by clearing the mark; this is the reverse of
// ListScreenModel::back(), where true lets the page go.
bool ThemeSettings::back() {
    if (!marked_) return false;
    clearMark();
    return true;
}

// Does nothing without a mark. RemoveColor also moves the selection when the marked colour was the
// chosen one.
void ThemeSettings::removeMarked() {
    if (!marked_) return;
    const auto marked = *marked_;
    write(RemoveColor(props(), marked));
    clearMark();
}

// False for an invalid colour as well as for one already listed; in neither case is anything
// written.
bool ThemeSettings::addColor(const QColor& color) {
    if (!color.isValid()) return false;
    const auto next = AddColor(props(), argbOf(color));
    if (!next) return false;
    write(*next);
    return true;
}

void ThemeSettings::reset() { write(ResetColors(props())); }

void ThemeSettings::setVariant(int v) {
    // Checked before the cast, which would otherwise make an enumerator that does not exist.
    if (v < 0 || v >= int(enums::SchemeVariant::kCount)) return;
    write(props().copyWith({.schemeVariant = static_cast<enums::SchemeVariant::Value>(v)}));
}

void ThemeSettings::setPureBlack(bool on) { write(props().copyWith({.pureBlack = on})); }

void ThemeSettings::setTextScaleEnabled(bool on) {
    // Copies the nested record too, so switching the scaling off keeps the stored scale for when
    // it is switched on again.
    write(props().copyWith({.textScale = props().textScale.copyWith({.enable = on})}));
}

void ThemeSettings::setTextScale(double scale) {
    write(props().copyWith({.textScale = props().textScale.copyWith({.scale = ClampTextScale(scale)})}));
}

int ThemeSettings::gridColumns(double width) const { return ColorGridOf(width).columns; }
double ThemeSettings::gridTileSide(double width) const { return ColorGridOf(width).side; }

// ---- Hot keys ----

namespace {

// Clamps an index from QML into the enumeration, so -1 gives the first action and a number past
// the end the last.
enums::HotAction actionOf(int index) {
    return static_cast<enums::HotAction::Value>(std::clamp(index, 0, int(enums::HotAction::kCount) - 1));
}

}  // namespace

HotKeySettings::HotKeySettings(QObject* parent) : HotKeySettings(appContainerOrDetached(nullptr), parent) {}

HotKeySettings::HotKeySettings(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    sub_ = container_->listenAny(p::hotKeyActionsProvider.key, [this] {
        ++revision_;
        emit changed();
    });
}

int HotKeySettings::count() const { return int(enums::HotAction::kCount); }

QString HotKeySettings::label(int action) const { return Text(theme::label(actionOf(action))); }

models::HotKeyAction HotKeySettings::binding(int action) const {
    return container_->read(p::getHotKeyActionProvider(actionOf(action)));
}

QString HotKeySettings::subtitle(int action) const { return Text(HotKeySubtitle(binding(action))); }

// Returns the localized message to show, or an empty string once the binding is stored. The list
// is written only after the check has passed.
QString HotKeySettings::confirm(const models::HotKeyAction& b) {
    const auto& stored = container_->read(p::hotKeyActionsProvider);
    const auto& s = l10n::currentAppLocalizations();
    switch (CheckHotKey(stored, b)) {
        case HotKeyCheck::invalid:
            return Text(s.inputCorrectHotkey());
        case HotKeyCheck::conflict:
            return Text(s.hotkeyConflict());
        case HotKeyCheck::ok:
            break;
    }
    // A complete new list, made before the update starts, so the notifier's callback does not
    // depend on `stored`.
    const auto next = UpdateOrAddHotKey(stored, b);
    container_->notifier<p::HotKeyActions>(p::hotKeyActionsProvider)->update([&](const auto&) { return next; });
    return {};
}

// The action keeps an entry without a key. Its subtitle then reads as no hot key, and CheckHotKey
// never finds a conflict with it.
void HotKeySettings::remove(int action) {
    const auto next =
        UpdateOrAddHotKey(container_->read(p::hotKeyActionsProvider), models::HotKeyAction{.action = actionOf(action)});
    container_->notifier<p::HotKeyActions>(p::hotKeyActionsProvider)->update([&](const auto&) { return next; });
}

HotKeyRecorder::HotKeyRecorder(QObject* parent) : QObject(parent) {}

// Takes the event filter off the application if recording is still on.
HotKeyRecorder::~HotKeyRecorder() { setActive(false); }

void HotKeyRecorder::setSettings(HotKeySettings* s) {
    if (settings_ == s) return;
    settings_ = s;
    load();
    emit settingsChanged();
}

// Loads again even for the same action, which drops a recording that was not confirmed.
void HotKeyRecorder::setAction(int action) {
    action_ = action;
    load();
}

// Begins from the stored binding, so the dialog shows the present chord until a key is pressed.
void HotKeyRecorder::load() {
    recorded_ = settings_ ? settings_->binding(action_) : models::HotKeyAction{.action = actionOf(action_)};
    emit recordedChanged();
}

void HotKeyRecorder::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    // Cleared on starting and on stopping: a key still down when recording ends has its release
    // unseen and would otherwise count as held next time.
    held_.clear();
    if (auto* app = QCoreApplication::instance()) {
        if (active) {
            // Installed on the application, so key events are seen whichever item has the focus.
            app->installEventFilter(this);
        } else {
            app->removeEventFilter(this);
        }
    }
    emit activeChanged();
}

QStringList HotKeyRecorder::modifierLabels() const {
    QStringList out;
    for (const auto& m : OrderedModifiers(recorded_.modifiers)) out.push_back(Text(ModifierLabel(m)));
    return out;
}

QString HotKeyRecorder::keyLabel() const { return recorded_.key ? Text(KeyLabel(*recorded_.key)) : QString(); }

QString HotKeyRecorder::confirm() {
    if (!settings_) return {};
    return settings_->confirm(recorded_);
}

void HotKeyRecorder::remove() {
    if (settings_) settings_->remove(action_);
}

// Turns key presses into a recorded chord without consuming them. With Ctrl pressed, the record is
// the key CTRL without a modifier; with K pressed while Ctrl is down, it becomes control and K.
// Releases only shorten the held list, so the chord stays on show after the keys are let go.
bool HotKeyRecorder::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::ApplicationDeactivate) held_.clear();  // releases elsewhere are not seen
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return QObject::eventFilter(watched, event);
    // A key event reaches the window and then each item on its way: take it once.
    if (!watched->isWindowType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The X server's key code names the physical key; without one (another platform, a synthetic
    // event) the toolkit's key stands in.
    std::optional<std::int64_t> usage;
    if (key->nativeScanCode() != 0 && QGuiApplication::platformName() == QLatin1String("xcb"))
        usage = manager::HidUsageOfX11Keycode(key->nativeScanCode());
    // Also tried when the key code lookup on xcb finds no usage.
    if (!usage) usage = manager::HidUsageOfQtKey(key->key());
    if (!usage) return false;
    if (type == QEvent::KeyRelease) {
        // A held key that repeats can send releases in between; counting those would drop a
        // modifier that is still down.
        if (!key->isAutoRepeat()) std::erase(held_, *usage);
        return false;
    }
    // Repeated presses must not add the key twice.
    if (std::find(held_.begin(), held_.end(), *usage) == held_.end()) held_.push_back(*usage);
    recorded_ = RecordKey(actionOf(action_), *usage, held_);
    emit recordedChanged();
    return false;
}

// ---- The app's theme ----

AppThemeFollower::AppThemeFollower(QObject* parent) : AppThemeFollower(appContainerOrDetached(nullptr), parent) {}

// Three sources can change the look, and each leads to a full apply(). Nothing is applied here, as
// the theme arrives later through setTheme().
AppThemeFollower::AppThemeFollower(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {
    auto again = [this] { apply(); };
    subs_.push_back(container_->listenAny(p::themeSettingProvider.key, again));
    subs_.push_back(container_->listenAny(p::systemBrightnessProvider.key, again));
    subs_.push_back(container_->listenAny(p::dynamicColorProvider.key, again));
}

void AppThemeFollower::setTheme(widgets::theme::ThemeObject* theme) {
    if (theme_ == theme) return;
    theme_ = theme;
    // Applied before the signal, so a handler of themeChanged() finds the new theme already set
    // up. A null theme makes apply() return at once.
    apply();
    emit themeChanged();
}

models::Brightness AppThemeFollower::brightness() const {
    switch (container_->read(p::themeSettingProvider).themeMode) {
        case enums::ThemeMode::light:
            return models::Brightness::light;
        case enums::ThemeMode::dark:
            return models::Brightness::dark;
        case enums::ThemeMode::system:
            break;
    }
    // Reached for the system mode alone; the other two ignore the platform's brightness.
    return container_->read(p::systemBrightnessProvider);
}

void AppThemeFollower::apply() {
    if (!theme_) return;
    const auto& t = container_->read(p::themeSettingProvider);
    const auto b = brightness();
    // The seed `genColorScheme` takes for the app's own scheme.
    std::int64_t seed;
    if (t.primaryColor) {
        seed = *t.primaryColor;
    } else {
        const auto& d = container_->read(p::dynamicColorProvider);
        // Without a chosen colour, the seed for the current brightness is used, and the accent
        // colour when that seed is absent.
        seed = (b == models::Brightness::light ? d.lightSeed : d.darkSeed).value_or(d.accentColor);
    }
    theme_->setDark(b == models::Brightness::dark);
    theme_->setVariant(int(enums::IndexOf(t.schemeVariant)));
    theme_->setPureBlack(t.pureBlack);
    // While scaling is off the theme gets 1.0, whatever scale is stored.
    theme_->setTextScale(t.textScale.enable ? ClampTextScale(t.textScale.scale) : 1.0);
    theme_->setSeed(colorOfArgb(seed));
}

// Must run before QML that imports these types is loaded.
void registerAppQmlTypes() {
    qmlRegisterType<ThemeSettings>("ZelkVarnel.Config", 1, 0, "ThemeSettings");
    qmlRegisterType<HotKeySettings>("ZelkVarnel.Config", 1, 0, "HotKeySettings");
    qmlRegisterType<HotKeyRecorder>("ZelkVarnel.Config", 1, 0, "HotKeyRecorder");
    qmlRegisterType<AppThemeFollower>("ZelkVarnel.Config", 1, 0, "AppThemeFollower");
}

}  // namespace app::views::config
