#pragma once

// The core interface of this platform: the launchers, the lifecycle of core sessions, the pipe
// transport and the RPC client wired together; a lost core becomes the app's `crash` event.

#include <memory>
#include <optional>

#include "app/core/core_events.h"
#include "app/core/core_handler.h"
#include "app/core/desktop/lifecycle.h"

namespace app::core {

class CoreService : public CoreHandlerInterface {
  public:
    // Takes the lifecycle and builds the RPC client over its binding; the client's event batches
    // and the lifecycle's failures go to `events`.
    CoreService(std::shared_ptr<desktop::DesktopCoreLifecycle> lifecycle, CoreEventManager& events,
                common::Clock& clock = common::systemClock());
    ~CoreService() override;

    Deferred<std::optional<Json>> invokeMethod(CoreMethod method, Json arguments = nullptr,
                                               std::optional<Duration> timeout = std::nullopt) override;
    Deferred<ReadAnswer> invokeReading(CoreMethod method, ResultReader reader, Json arguments = nullptr,
                                       std::optional<Duration> timeout = std::nullopt) override;
    Deferred<desktop::CoreLifecycleResult> start() { return lifecycle_->start(); }
    Deferred<desktop::CoreLifecycleResult> restart() { return lifecycle_->restart(); }
    // Runs once; every caller gets the same result.
    Deferred<desktop::CoreLifecycleResult> close();

    desktop::DesktopCoreLifecycle& lifecycle() { return *lifecycle_; }

    // The pieces of `coreService`: the direct and helper launchers behind the resolver, a transport
    // per session for the app's pipe name.
    static std::unique_ptr<CoreService> _create();

  private:
    std::shared_ptr<desktop::DesktopCoreLifecycle> lifecycle_;
    std::shared_ptr<CoreRpcClient> client_;
    std::optional<common::Broadcast<desktop::DesktopCoreFailure>::Id> crashSubscription_;
    std::optional<Deferred<desktop::CoreLifecycleResult>> closeOperation_;
};

// The process's one core service, made on first use.
CoreService& coreService();

}  // namespace app::core
