#pragma once

// serve_api: the helper's HTTP API on 127.0.0.1, from binding to shutdown.

#include <cstdint>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/runtime.h"
#include "helper/service/hub/stop_signal.h"

namespace helper::hub {

inline constexpr uint16_t kDefaultPort = 47990;
// The port to listen on: $ZELKVARNEL_HELPER_PORT when it holds one, else 47990.
uint16_t ListenPort();

// The two reports the server makes to the service manager.
class ServiceReporter {
  public:
    virtual ~ServiceReporter() = default;
    virtual core::Result<void> ReportRunning() = 0;
    virtual void ReportStopPending() = 0;
};

// Serves until the stop signal is raised (or its sender is gone), then lets open connections finish,
// ends the managed core and succeeds. Fails with "bind helper server: ..." when it cannot listen and
// with "report helper service running" when that report fails.
core::runtime::Task<core::Result<void>> serve_api(ServiceReporter& status, StopSignal::Watcher stop);

}  // namespace helper::hub
