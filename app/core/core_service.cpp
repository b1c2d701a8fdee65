/*
 * Joins a core lifecycle and an RPC client, and turns lost cores into crash events. Calls pass
 * straight to the client, which talks over the lifecycle's binding; event batches from the core
 * return through the same client into the event manager. Failures reported by the lifecycle take a
 * separate route, a subscription held until close or destruction.
 */
#include "app/core/core_service.h"

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include "app/common/coro.h"
#include "app/common/paths.h"
#include "app/core/desktop/helper_client.h"

namespace app::core {

CoreService::CoreService(std::shared_ptr<desktop::DesktopCoreLifecycle> lifecycle, CoreEventManager& events,
                         common::Clock& clock)
    : lifecycle_(std::move(lifecycle)),
      client_(CoreRpcClient::create(
          lifecycle_->binding(), [&events](const Json& event) { events.sendBatch(event); }, clock)) {
    // A failure without a cause text is sent as "core done". The handler holds a reference to
    // `events`, so the event manager must outlive this subscription.
    crashSubscription_ = lifecycle_->failures().listen([&events](const desktop::DesktopCoreFailure& failure) {
        models::CoreEvent event;
        event.type = enums::CoreEventType::crash;
        event.data = models::Untyped(Json(failure.causeText().value_or("core done")));
        events.sendEvent(std::move(event));
    });
}

CoreService::~CoreService() {
    if (crashSubscription_) lifecycle_->failures().cancel(*crashSubscription_);
}

Deferred<std::optional<Json>> CoreService::invokeMethod(CoreMethod method, Json arguments,
                                                        std::optional<Duration> timeout) {
    return client_->invoke(method, std::move(arguments), timeout);
}

Deferred<ReadAnswer> CoreService::invokeReading(CoreMethod method, ResultReader reader, Json arguments,
                                                std::optional<Duration> timeout) {
    return client_->invokeReading(method, reader, std::move(arguments), timeout);
}

namespace {

// The shared pointers are taken by value so both objects stay alive across the awaits. An error
// from the lifecycle's close is held until the client is closed and the subscription dropped, then
// rethrown; `result` is therefore set when the last line is reached.
QCoro::Task<desktop::CoreLifecycleResult> Close(std::shared_ptr<desktop::DesktopCoreLifecycle> lifecycle,
                                                std::shared_ptr<CoreRpcClient> client,
                                                std::function<void()> unsubscribe) {
    std::exception_ptr error;
    std::optional<desktop::CoreLifecycleResult> result;
    try {
        result = co_await lifecycle->close();
    } catch (...) {
        error = std::current_exception();
    }
    co_await client->close();
    unsubscribe();
    if (error) std::rethrow_exception(error);
    co_return *result;
}

}  // namespace

Deferred<desktop::CoreLifecycleResult> CoreService::close() {
    if (!closeOperation_) {
        // The lambda uses `this`, so the service must exist until the close has finished.
        // Resetting the id keeps the destructor from cancelling a second time.
        closeOperation_ = common::Start(Close(lifecycle_, client_, [this] {
            if (crashSubscription_) lifecycle_->failures().cancel(*crashSubscription_);
            crashSubscription_.reset();
        }));
    }
    return *closeOperation_;
}

std::unique_ptr<CoreService> CoreService::_create() {
    const std::string pipeName = common::windowsPipeName();
    auto direct = std::make_shared<desktop::DirectCoreLauncher>([] { return common::appPath().corePath(); });
    auto helper = std::make_shared<desktop::HelperLauncher>(desktop::helperClient());
    auto resolver = std::make_shared<desktop::HelperLauncherResolver>(
        direct, helper, [] { return desktop::helperClient().readiness(); });
    desktop::DesktopCoreLifecycle::Options options;
    options.pipeName = pipeName;
    options.transports = [pipeName] { return desktop::IPCCoreTransport::create(pipeName); };
    options.resolver = resolver;
    auto lifecycle = desktop::DesktopCoreLifecycle::create(std::move(options));
    return std::make_unique<CoreService>(std::move(lifecycle), coreEventManager());
}

CoreService& coreService() {
    // Released and never deleted, so its destructor does not run at process exit.
    static CoreService* service = CoreService::_create().release();
    return *service;
}

}  // namespace app::core
