// The tray's native half: a QSystemTrayIcon with a QMenu built from the app's item maps. A click
// on the icon reports "onIconActivated", a request for the menu "onMenuRequested"; the app then
// asks for "openMenu".

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner::plugins {

namespace {
const QString kTrayChannel = QStringLiteral("tray");

// The tray's one shared state. It owns the icon and the menu, both null until the first "show",
// and only points to the messenger.
struct TrayHalf {
    std::unique_ptr<QSystemTrayIcon> icon;
    std::unique_ptr<QMenu> menu;
    QString iconPath;
    Messenger* messenger = nullptr;
};

// The first call needs the application object to exist, because it connects to its `aboutToQuit`.
// The static flag makes that connection once, however often this is called.
TrayHalf& tray() {
    static TrayHalf half;
    // Widgets must go before the application object; the static outlives it.
    static const bool released =
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
            half.menu.reset();
            half.icon.reset();
        });
    (void)released;
    return half;
}

// Needs the messenger that `RegisterTray` stores. An error answer, such as when the app does not
// listen yet, is logged and the event is not repeated.
void report(const QString& method, const QVariant& args = {}) {
    const auto answer = tray().messenger->callApp(kTrayChannel, method, args);
    if (answer.contains("error")) Log("tray: " + answer["error"].toString().toStdString());
}

// Builds a complete new menu from the item maps and swaps it in at the end, rather than changing
// the old one.
void buildMenu(const QVariantList& items) {
    auto menu = std::make_unique<QMenu>();
    for (const auto& v : items) {
        const auto item = v.toMap();
        const QString type = item.value("type").toString();
        if (type == "separator") {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.value("label").toString());
        // An item without an "enabled" entry counts as enabled.
        action->setEnabled(item.value("enabled", true).toBool());
        if (type == "checkbox") {
            action->setCheckable(true);
            // Qt flips the tick itself on a click; the next "show" sets it from the app's map
            // again.
            action->setChecked(item.value("checked").toBool());
        }
        const qint64 id = item.value("id").toLongLong();
        // Only the id is copied into the handler, as the item map ends with this round. The action
        // is the context, so the connection goes with it.
        QObject::connect(action, &QAction::triggered, action, [id] {
            report(QStringLiteral("onMenuItemSelected"), QVariantMap{{"id", id}});
        });
    }
    // Destroys the previous menu together with its actions and their connections.
    tray().menu = std::move(menu);
}

// Serves both the first display and later updates: the icon is made once, so its signal is
// connected once, while tooltip and menu are set anew on each call.
bool show(const QVariantMap& args) {
    auto& t = tray();
    if (!t.icon) {
        t.icon = std::make_unique<QSystemTrayIcon>();
        QObject::connect(
            t.icon.get(), &QSystemTrayIcon::activated, t.icon.get(),
            [](QSystemTrayIcon::ActivationReason reason) {
                // The menu is not attached to the icon as its context menu, so Qt reports the
                // request here and the app decides. Other reasons, such as a middle click, are
                // ignored.
                if (reason == QSystemTrayIcon::Context) {
                    report(QStringLiteral("onMenuRequested"));
                } else if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    report(QStringLiteral("onIconActivated"));
                }
            });
    }
    const QString path = args.value("icon").toMap().value("path").toString();
    // The image is loaded only when the path changes. An unreadable path is remembered too, so it
    // is logged once and not on each update.
    if (path != t.iconPath) {
        QIcon icon(path);
        if (icon.isNull()) Log("tray: cannot read the icon " + path.toStdString());
        t.icon->setIcon(icon);
        t.iconPath = path;
    }
    t.icon->setToolTip(args.value("toolTip").toString());
    buildMenu(args.value("menu").toList());
    if (!QSystemTrayIcon::isSystemTrayAvailable()) Log("tray: no tray host; the icon shows when one appears");
    t.icon->show();
    return true;
}
}  // namespace

void RegisterTray(Registrar& r) {
    // Set before the handler is installed, because `report` uses the pointer without a check.
    tray().messenger = &r.messenger;
    r.messenger.setNativeHandler(kTrayChannel, [](const QString& method, const QVariant& args) -> QVariant {
        auto& t = tray();
        if (method == "show") return show(args.toMap());
        if (method == "hide") {
            if (t.icon) t.icon->hide();
            return {};
        }
        if (method == "hasTrayHost") return QSystemTrayIcon::isSystemTrayAvailable();
        if (method == "openMenu") {
            // Does nothing before the first "show" or after "hide". `popup` returns at once, so
            // the app's call does not wait for the user's choice.
            if (t.menu && t.icon && t.icon->isVisible()) t.menu->popup(QCursor::pos());
            return {};
        }
        throw ChannelError{"unknown method " + method};
    });
}

QVariantMap TrayDump() {
    auto& t = tray();
    QVariantList entries;
    if (t.menu) {
        for (QAction* a : t.menu->actions()) {
            if (a->isSeparator()) {
                entries.append(QVariantMap{{"separator", true}});
                continue;
            }
            entries.append(QVariantMap{{"label", a->text()},
                                       {"checkable", a->isCheckable()},
                                       {"checked", a->isChecked()},
                                       {"enabled", a->isEnabled()}});
        }
    }
    // Before the first "show" there is no icon, and this reports it as not visible with an empty
    // tooltip.
    return {{"visible", t.icon && t.icon->isVisible()},
            {"icon", t.iconPath},
            {"toolTip", t.icon ? t.icon->toolTip() : QString()},
            {"trayHost", QSystemTrayIcon::isSystemTrayAvailable()},
            {"menu", entries}};
}

// Goes through the same `triggered` signal as a click, so the app receives "onMenuItemSelected".
// When labels repeat, the first match is taken.
bool TriggerTrayEntry(const QString& label) {
    auto& t = tray();
    if (!t.menu) return false;
    for (QAction* a : t.menu->actions()) {
        if (!a->isSeparator() && a->text() == label) {
            a->trigger();
            return true;
        }
    }
    return false;
}

}  // namespace runner::plugins
