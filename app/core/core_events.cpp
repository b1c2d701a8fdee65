#include "app/core/core_events.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <optional>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/enum/errors.h"

namespace app::core {

using common::commonPrint;
using enums::CoreEventType;
using enums::FormatError;
using enums::LogLevel;

std::vector<models::CoreEvent> coreEventsFromData(const Json& value) {
    std::vector<models::CoreEvent> out;
    auto read = [&](const Json& element) {
        if (!element.is_object()) return;
        try {
            out.push_back(models::CoreEvent::fromJson(element));
        } catch (const std::exception& e) {
            commonPrint.log(std::string("Unable to parse Core event: ") + e.what(), LogLevel::error);
        }
    };
    if (value.is_array()) {
        out.reserve(value.size());
        for (const Json& element : value) read(element);
    } else {
        read(value);
    }
    return out;
}

CoreEventManager::CoreEventManager()
    : CoreEventManager([](std::function<void()> f) {
          QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
      }) {}

CoreEventManager::CoreEventManager(Poster poster) : poster_(std::move(poster)) {}

void CoreEventManager::addListener(CoreEventListener* listener) {
    listeners_.push_back(listener);
    snapshot_.reset();
}

void CoreEventManager::removeListener(CoreEventListener* listener) {
    std::erase(listeners_, listener);
    snapshot_.reset();
}

void CoreEventManager::sendEvent(models::CoreEvent event) {
    if (queue_.size() >= kMaxQueued) {
        if (dropped_++ == 0) commonPrint.log("Core event queue is full; dropping events", LogLevel::warning);
        return;
    }
    queue_.push_back(std::move(event));
    _schedule();
}

void CoreEventManager::sendBatch(const Json& batch) {
    for (auto& event : coreEventsFromData(batch)) sendEvent(std::move(event));
}

void CoreEventManager::_schedule() {
    if (posted_) return;
    posted_ = true;
    poster_([this, alive = alive_] {
        if (*alive) _drain();
    });
}

void CoreEventManager::_drain() {
    posted_ = false;
    if (dropped_ > 0) {
        commonPrint.log("Dropped " + std::to_string(dropped_) + " Core events", LogLevel::warning);
        dropped_ = 0;
    }
    // Only what was queued before this turn: events that listeners raise wait for the next one.
    for (std::size_t n = queue_.size(); n > 0 && !queue_.empty(); --n) {
        const models::CoreEvent event = std::move(queue_.front());
        queue_.pop_front();
        _dispatch(event);
    }
    if (!queue_.empty()) _schedule();
}

namespace {

const Json& DataOf(const models::CoreEvent& event) {
    static const Json null;
    return event.data ? event.data->json() : null;
}

std::string TextData(const models::CoreEvent& event) {
    const Json& data = DataOf(event);
    if (!data.is_string()) throw FormatError("expected a text, got " + std::string(common::JsonKind(data)));
    return data.get<std::string>();
}

}  // namespace

void CoreEventManager::_dispatch(const models::CoreEvent& event) {
    if (!snapshot_) snapshot_ = std::make_shared<const std::vector<CoreEventListener*>>(listeners_);
    const auto snapshot = snapshot_;
    // Decoded once, for the first listener, and kept for the others.
    std::optional<models::Log> log;
    std::optional<models::Delay> delay;
    std::optional<models::TrackerInfo> tracker;
    for (CoreEventListener* listener : *snapshot) {
        try {
            switch (event.type) {
                case CoreEventType::log:
                    if (!log) log = models::Log::fromJson(DataOf(event));
                    listener->onLog(*log);
                    break;
                case CoreEventType::delay:
                    if (!delay) delay = models::Delay::fromJson(DataOf(event));
                    listener->onDelay(*delay);
                    break;
                case CoreEventType::request:
                    if (!tracker) tracker = models::TrackerInfo::fromJson(DataOf(event));
                    listener->onRequest(*tracker);
                    break;
                case CoreEventType::loaded:
                    listener->onLoaded(TextData(event));
                    break;
                case CoreEventType::crash:
                    listener->onCrash(TextData(event));
                    break;
                case CoreEventType::geoUpdate:
                    if (!DataOf(event).is_object()) throw FormatError("geoUpdate data is not an object");
                    listener->onGeoUpdate(DataOf(event));
                    break;
            }
        } catch (const std::exception& e) {
            commonPrint.log(
                "Unable to dispatch Core event " + std::string(enums::NameOf(event.type)) + ": " + e.what(),
                LogLevel::error);
        }
    }
}

CoreEventManager& coreEventManager() {
    static CoreEventManager* manager = new CoreEventManager;
    return *manager;
}

}  // namespace app::core
