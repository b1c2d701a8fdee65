#pragma once

// The core's events as the app hands them on: `coreEventsFromData` reads a batch of a `message`
// call, `CoreEventManager` queues events and gives each, decoded once, to every listener. The app
// raises `crash` itself when the running core is lost. Everything runs on the app's event loop.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/models/core.h"

namespace app::core {

using common::Json;

// The events of a batch, in order: a value that is not a list counts as a list of itself; elements
// that are not objects are skipped, those that are no event are logged and skipped. Never fails.
std::vector<models::CoreEvent> coreEventsFromData(const Json& value);

class CoreEventListener {
  public:
    virtual ~CoreEventListener() = default;
    virtual void onLog(const models::Log& log) = 0;
    virtual void onDelay(const models::Delay& delay) = 0;
    virtual void onRequest(const models::TrackerInfo& trackerInfo) = 0;
    virtual void onLoaded(const std::string& providerName) = 0;
    virtual void onCrash(const std::string& message) = 0;
    // {"type", "updating", "skipped", "error"} as the core sent it.
    virtual void onGeoUpdate(const Json& data) = 0;
};

class CoreEventManager {
  public:
    // Runs a function on a later turn of the loop.
    using Poster = std::function<void(std::function<void()>)>;
    // Events queued beyond this are dropped (and counted in one log line per run of drops): a core
    // that floods the pipe must not grow the app without bound.
    static constexpr std::size_t kMaxQueued = 16384;

    // Posts through the Qt event loop of the calling thread's application.
    CoreEventManager();
    explicit CoreEventManager(Poster poster);
    CoreEventManager(const CoreEventManager&) = delete;
    CoreEventManager& operator=(const CoreEventManager&) = delete;

    // The listener stays the caller's; it must be removed before it goes.
    void addListener(CoreEventListener* listener);
    void removeListener(CoreEventListener* listener);
    // Queues the event; it is dispatched on a later turn.
    void sendEvent(models::CoreEvent event);
    // Reads a batch of the core and queues its events.
    void sendBatch(const Json& batch);

  private:
    void _schedule();
    void _drain();
    void _dispatch(const models::CoreEvent& event);

    Poster poster_;
    std::deque<models::CoreEvent> queue_;
    bool posted_ = false;
    std::size_t dropped_ = 0;
    std::vector<CoreEventListener*> listeners_;
    std::shared_ptr<const std::vector<CoreEventListener*>> snapshot_;  // dropped on every change
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  public:
    ~CoreEventManager() { *alive_ = false; }
};

// The process's one event manager, never disposed.
CoreEventManager& coreEventManager();

}  // namespace app::core
