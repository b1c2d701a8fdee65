#pragma once

// The connectivity manager bound to the state: it reads the Wi-Fi SSID while the excluded-SSID
// list is not empty and publishes it as the current SSID, learns the connection's kind at start and
// from the connectivity plug-in, and tells the firewall schedulers of network changes. 600 ms
// after the suspend flag changes while the proxy runs (debounce tag "suspend"), the core's
// listeners stop or start again and the exit address is checked again. Each new request for that
// check (the counter, or the app becoming initialised) starts one, once the app is initialised.

#include <chrono>
#include <functional>
#include <memory>

#include "app/manager/desktop_managers.h"
#include "app/providers/actions/actions.h"
#include "app/providers/container.h"

namespace app::manager {

struct ConnectivityBindingDeps {
    // The SSID plug-in's answer.
    std::function<common::Deferred<std::optional<std::string>>()> readSsid;
    // Stops or starts the listeners as the suspend flag says (the setup action's).
    std::function<void()> syncListeners;
};
// The app's: the runner's plug-ins and the setup action.
ConnectivityBindingDeps appConnectivityDeps(providers::Container& container);

class ConnectivityBinding {
  public:
    static constexpr std::chrono::milliseconds kSuspendDebounce{600};
    ConnectivityBinding(providers::Container& container, ConnectivityBindingDeps deps);
    ~ConnectivityBinding();
    ConnectivityBinding(const ConnectivityBinding&) = delete;
    ConnectivityBinding& operator=(const ConnectivityBinding&) = delete;
    ConnectivityManager& manager() { return *manager_; }

  private:
    providers::Container& container_;
    ConnectivityBindingDeps deps_;
    providers::actions::ClockDebouncer debouncer_;
    std::unique_ptr<ConnectivityManager> manager_;
    providers::Subscription excluded_, suspend_, checkIp_;
};

}  // namespace app::manager
