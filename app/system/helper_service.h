#pragma once

// The helper service's authorisation for TUN mode: ready needs nothing; not installed runs the
// elevated installer and waits up to 6 s for the helper to answer; a missing manifest tells the
// user and asks for nothing. `Windows` starts programs elevated: pkexec, or directly as root.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/core/desktop/helper_client.h"
#include "app/enum/enums.h"

namespace app::system {

using core::desktop::HelperReadiness;

struct HelperAuthorization {
    // The helper client's readiness (time limit, whether to log failures).
    std::function<common::Deferred<HelperReadiness>(std::optional<std::chrono::milliseconds>, bool)>
        readiness;
    // Starts the elevated installation; false when it could not be started.
    std::function<common::Deferred<bool>()> installer;
    // The error notice (`showNotifier` of the dialogs) with the `helperCorruptTip` text.
    std::function<void()> notifyCorrupt;
    common::Clock* clock = &common::systemClock();
};

common::Deferred<enums::AuthorizeCode> registerHelperService(HelperAuthorization auth);
// Polls the readiness for at most 6 s and 6 probes, a second apart.
common::Deferred<bool> _waitForHelperService(HelperAuthorization auth);

class Windows {
  public:
    // Starts `file` with `parameters` elevated; true once it ran and succeeded, false when the
    // user refused, it could not start or it failed.
    std::function<common::Deferred<bool>(const std::string& file, const std::string& parameters)> runas;
    Windows();
    // The helper beside the program, with "install".
    common::Deferred<bool> registerService();
};
Windows& windows();

// What the app's TUN gate runs: `client`'s readiness, and the helper it expects installed through
// `elevator`'s "install"; `notifyCorrupt` for a missing manifest. Both must outlive the result.
HelperAuthorization helperAuthorization(core::desktop::HelperClient& client, Windows& elevator,
                                        std::function<void()> notifyCorrupt);

}  // namespace app::system
