#pragma once

// The user's global hot keys: every change of the bindings registers the whole set with the
// native library, one update after another; a press runs the bound action.

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "app/common/deferred.h"
#include "app/models/common.h"
#include "app/packages/native_api/native_lib.h"
#include "app/system/channel.h"

namespace app::manager {

// None when the binding has no key or no modifier: a combination without a modifier is never
// registered.
std::optional<native_api::HotKeyRegistration> toHotKeyRegistration(const models::HotKeyAction& action);

struct HotKeyDeps {
    std::function<common::Deferred<std::vector<native_api::HotKeyFailure>>(
        const std::vector<native_api::HotKeyRegistration>&)>
        setHotKeys;
    // By action index: start, view, mode, proxy, tun.
    std::array<std::function<void()>, 5> actions;
};

class HotKeyManager {
  public:
    explicit HotKeyManager(HotKeyDeps deps) : deps_(std::move(deps)) {}
    // A press reported by the library's hot-key stream.
    void onPressed(std::uint32_t index);
    void onBindings(const models::List<models::HotKeyAction>& bindings);

  private:
    HotKeyDeps deps_;
    std::optional<models::List<models::HotKeyAction>> last_;
    system::SerialOperations chain_;
};

}  // namespace app::manager
