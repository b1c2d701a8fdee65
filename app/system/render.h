#pragma once

// What the app gives back while its window is hidden: `Render` stops frame production 5 s after
// a pause request and restarts it at once on resume; `IdleMemoryTrimmer` empties the UI caches
// and trims the heap after the window has stayed hidden for 3 s.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "app/common/clock.h"
#include "app/common/deferred.h"

namespace app::system {

// Holds the frames of the main window and its animations.
class FrameGate {
  public:
    virtual ~FrameGate() = default;
    virtual void hold() = 0;
    // Lets frames through again and asks for one.
    virtual void release() = 0;
};

// The gate of the runner's main window (the application's property "zvMainWindow"); without a
// window it does nothing.
FrameGate& mainWindowFrameGate();

inline constexpr std::chrono::milliseconds kRenderPauseDelay{5000};

class Render {
  public:
    Render(common::Clock& clock, FrameGate& gate) : clock_(clock), gate_(gate) {}
    void pause();
    void resume();
    // Draws now and pauses again 5 s later unless something resumes rendering first.
    void active();
    bool paused() const { return paused_; }
    bool pausePending() const { return pending_.has_value(); }

  private:
    common::Clock& clock_;
    FrameGate& gate_;
    bool paused_ = false;
    std::optional<common::Clock::TimerId> pending_;
};

Render& render();

class IdleMemoryTrimmer {
  public:
    struct Steps {
        std::function<common::Deferred<void>(std::int64_t bytes)> setGpuCacheLimit;
        std::function<void()> clearUiMemoryCaches;
        std::function<common::Deferred<void>()> release;
        std::function<void()> trimHeap;
        std::function<void(std::exception_ptr)> reportError;
    };
    static constexpr std::chrono::milliseconds kIdleDelay{3000};
    static constexpr std::int64_t kGpuCacheLimit = 8388608;

    IdleMemoryTrimmer(common::Clock& clock, Steps steps) : clock_(clock), steps_(std::move(steps)) {}
    ~IdleMemoryTrimmer() { dispose(); }
    void setVisible(bool visible);
    void dispose();

  private:
    void trim(std::uint64_t generation);
    void restore();
    bool current(std::uint64_t generation) const {
        return !disposed_ && visible_ == false && generation_ == generation;
    }

    common::Clock& clock_;
    Steps steps_;
    std::optional<bool> visible_;
    bool disposed_ = false;
    std::uint64_t generation_ = 0;
    std::optional<common::Clock::TimerId> timer_;
    // Steps still running hold this, so they stop when the trimmer is gone.
    std::shared_ptr<IdleMemoryTrimmer*> self_ = std::make_shared<IdleMemoryTrimmer*>(this);
};

// The UI caches: limits at start, emptied on request.
void configureUiMemory();
common::Deferred<void> setGpuCacheLimit(std::int64_t bytes);
void clearUiMemoryCaches();
// Returns the free heap at the top of the allocator to the system.
void trimNativeAllocator();

}  // namespace app::system
