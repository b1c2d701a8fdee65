#pragma once

// The tray: `Tray`, the app's half of the tray plug-in (channel "tray"), which shows the icon
// with its menu and turns the native half's calls into `TrayEvent`s; `AppTray`, which builds the
// icon and menu from the tray state.

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/common/deferred.h"
#include "app/models/state.h"
#include "app/system/channel.h"

namespace app::tray {

struct TrayIcon {
    std::string asset;
    bool isTemplate = false;
    int size = 18;
    std::string position = "leading";
};

struct TrayMenuSeparator {};
struct TrayMenuAction {
    std::string label;
    bool enabled = true;
    std::function<void()> callback;
};
struct TrayMenuCheckbox {
    std::string label;
    bool checked = false;
    bool enabled = true;
    std::function<void()> callback;  // may be empty
};
using TrayMenuItem = std::variant<TrayMenuSeparator, TrayMenuAction, TrayMenuCheckbox>;

struct TrayContent {
    TrayIcon icon;
    std::string toolTip;
    std::vector<TrayMenuItem> menu;
};

enum class TrayEvent { TrayIconActivated, TrayMenuRequested, TrayMenuItemSelected };

struct EncodedTray {
    std::string toolTip;
    QVariantList menu;
    std::map<std::int64_t, TrayMenuItem> items;
    std::string signature;
};

struct TrayCodec {
    static EncodedTray encode(const TrayContent& content);
};

class Tray {
  public:
    Tray();
    common::Deferred<void> show(const TrayContent& content);
    common::Deferred<void> hide();
    common::Deferred<void> openMenu();
    common::Broadcast<TrayEvent>& events() { return events_; }
    bool shown() const { return shown_; }
    // Whether the desktop has a tray host to show the icon in; true when the native half cannot
    // tell (a host that has no such question keeps the tray behaviour).
    bool hasHost() const;

  private:
    QVariant onNativeCall(const QString& method, const QVariant& arguments);
    system::MethodChannel channel_{QStringLiteral("tray")};
    system::SerialOperations operations_;
    common::Broadcast<TrayEvent> events_;
    std::map<std::int64_t, TrayMenuItem> items_;
    std::optional<std::string> signature_;
    bool shown_ = false;
};

Tray& trayInstance();

// The asset path of the tray's status icon.
std::string getTrayIcon(bool isStart, bool tunEnable);
// The text the "Copy environment variables" entry puts on the clipboard.
std::string proxyEnvironmentLine(std::int64_t port);

// What the menu entries do; the app's actions hand them in.
struct AppTrayActions {
    std::function<void()> showWindow;
    std::function<void()> toggleRunning;
    std::function<void(enums::Mode)> changeMode;
    std::function<void()> updateTun;
    std::function<void()> updateSystemProxy;
    std::function<void()> updateAutoLaunch;
    std::function<void(const std::string& text)> copyToClipboard;
    std::function<void()> handleExit;
};

class AppTray {
  public:
    // Menu labels come from the current language.
    static TrayContent buildContent(const models::TrayState& state, const AppTrayActions& actions);
    common::Deferred<void> update(const models::TrayState& state, const AppTrayActions& actions);
    common::Deferred<void> shutdown();

  private:
    bool shutDown_ = false;
};

AppTray& appTray();

}  // namespace app::tray
