#pragma once

// The firewall services' schedulers of the app's run: made once the app has initialised, both
// started (Zelk first), following the settings, with the coordinator re-applying the profile
// when the feature is switched; the views find them through `appWhitelistSchedulers`.

#include <functional>
#include <memory>

#include "app/providers/container.h"
#include "app/providers/whitelist.h"

namespace app::manager {

struct WhitelistBindingDeps {
    // The one client both schedulers share.
    std::function<std::shared_ptr<providers::WhitelistClient>()> client;
    // The silent re-apply of the current profile; true on success.
    std::function<common::Deferred<bool>()> apply;
};
// The app's: the services' client and the setup action's silent apply.
WhitelistBindingDeps appWhitelistDeps(providers::Container& container);

class WhitelistBinding {
  public:
    WhitelistBinding(providers::Container& container, WhitelistBindingDeps deps);
    ~WhitelistBinding();
    providers::WhitelistScheduler* zelk() const { return zelk_.get(); }
    // The window came back to the front: each scheduler polls unless a run or its next poll is
    // already on the way.
    void onResumed();
    providers::WhitelistScheduler* mosk() const { return mosk_.get(); }

  private:
    void create();
    providers::Container& container_;
    WhitelistBindingDeps deps_;
    std::unique_ptr<providers::WhitelistScheduler> zelk_, mosk_;
    std::unique_ptr<providers::WhitelistCoordinator> coordinator_;
    providers::Subscription init_, settings_, enable_;
};

}  // namespace app::manager
