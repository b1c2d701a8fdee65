#pragma once

// The core manager over the app's state container: what it changes of the app state is the
// notifiers', what the actions do is handed in, and the three settings it follows are listened to
// for as long as the binding lives (the shell's life).

#include <memory>

#include "app/manager/core_manager.h"
#include "app/providers/container.h"

namespace app::manager {

// `actions` with the state-backed needs filled from the container where left empty: the logs and
// requests rings, the providers list, the delay data and the core status.
CoreManagerDeps stateDeps(providers::Container& container, CoreManagerDeps actions);

// The actions' needs from the container's actions: the proxies action's groups and delays, the
// setup action's full setup and live update, the geodata action's updates, the core controller's
// log stream; the first frame is the next turn of the loop.
CoreManagerDeps actionDeps(providers::Container& container);

class CoreManagerBinding {
  public:
    CoreManagerBinding(providers::Container& container, CoreManagerDeps actions,
                       core::CoreEventManager& events, common::Clock& clock = common::systemClock());
    CoreManager& manager() { return *manager_; }

  private:
    std::unique_ptr<CoreManager> manager_;
    providers::Subscription profile_, params_, logs_;
};

}  // namespace app::manager
