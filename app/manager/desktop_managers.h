#pragma once

// The desktop's managers of the shell's stack, as plain objects over what they watch: the system
// proxy follows the proxy state, the connectivity manager reads the Wi-Fi SSID when something
// depends on it and tells the firewall schedulers and the root about network changes.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/common/deferred.h"
#include "app/models/state.h"
#include "app/packages/proxy/proxy.h"
#include "app/packages/tray/tray.h"
#include "app/system/channel.h"

namespace app::manager {

class ProxyManager {
  public:
    explicit ProxyManager(proxy::Proxy* facade = proxy::proxy()) : proxy_(facade) {}
    // Applies every distinct state in order, one at a time; the first always counts.
    void onState(const models::ProxyState& state);
    // The app exits: a system proxy it set must not point at the closed port, and no later
    // state sets one again.
    void onExit();

  private:
    common::Deferred<void> update(const models::ProxyState& state);
    proxy::Proxy* proxy_;
    std::optional<models::ProxyState> last_;
    bool exiting_ = false;
    system::SerialOperations chain_;
};

struct ConnectivityDeps {
    std::function<common::Deferred<std::optional<std::string>>()> readSsid;
    // Sets `currentSSIDProvider`.
    std::function<void(const std::optional<std::string>&)> publishSsid;
    // The Zelk, then the Mosk scheduler's `onNetworkChanged`.
    std::function<void()> zelkNetworkChanged;
    std::function<void()> moskNetworkChanged;
    // The application root's connectivity callback.
    std::function<void(const QStringList& kinds)> onConnectivityChanged;
};

class ConnectivityManager {
  public:
    explicit ConnectivityManager(ConnectivityDeps deps);
    ~ConnectivityManager();
    // Listens on the connectivity plug-in's channel "connectivity" ("onChanged" with the kinds).
    void start();
    void handleResults(const QStringList& kinds);
    // Whether the user has excluded SSIDs; a flip reads the SSID again (or stops reading it).
    void setHasExcludedSsids(bool has);

  private:
    void updateSsid();
    bool publish(std::uint64_t generation, const std::optional<std::string>& ssid);

    ConnectivityDeps deps_;
    std::uint64_t generation_ = 0;
    bool onWifi_ = false;
    bool hasExcluded_ = false;
    std::shared_ptr<bool> mounted_ = std::make_shared<bool>(true);
};

// Rebuilds the tray when the tray state or the language changes, and answers the tray's events:
// a click on the icon shows the window, a menu request opens the menu, a picked entry wakes
// rendering for 5 s.
struct TrayManagerDeps {
    // `updateTray` of the system actions.
    std::function<common::Deferred<void>()> updateTray;
    std::function<void()> showWindow;
    std::function<common::Deferred<void>()> openMenu;
    std::function<void()> renderActive;
};

class TrayManager {
  public:
    TrayManager(tray::Tray& tray, TrayManagerDeps deps);
    ~TrayManager();
    void onTrayState(const models::TrayState& state);
    void onLocale(const std::optional<std::string>& locale);

  private:
    void run(const std::function<common::Deferred<void>()>& operation);
    tray::Tray& tray_;
    TrayManagerDeps deps_;
    common::Broadcast<tray::TrayEvent>::Id subscription_;
    std::optional<models::TrayState> state_;
    std::optional<std::string> locale_;
};

}  // namespace app::manager
