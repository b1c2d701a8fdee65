#pragma once

// Staged edits of an edited record: a tap puts a value into a staged set the screen shows at
// once; the whole set reaches the record in one apply, `delay` after the last scheduling, or at
// once when the screen is left or the sheet exits (`FlushPendingStages`).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.h"

namespace app::features::overwrite {

class StageFlow {
  public:
    // The apply of one scene: given the staged values in the order they were staged. A throw is
    // logged and keeps the staged set.
    using Apply = std::function<void(const std::vector<std::string>& staged)>;

    // The name add picker's delay and the name list editor's.
    static constexpr common::Duration kAddDelay = std::chrono::milliseconds(350);
    static constexpr common::Duration kRemoveDelay = std::chrono::milliseconds(450);

    StageFlow(common::Clock& clock, common::Duration delay);
    ~StageFlow();
    StageFlow(const StageFlow&) = delete;
    StageFlow& operator=(const StageFlow&) = delete;

    // Subscribes the scene (empty: the screen's one set) to its apply.
    void listen(const std::string& scene, Apply apply);
    // Stages `value`; a value already staged schedules nothing.
    void stage(const std::string& value, const std::string& scene = {});
    // Arms the scene's apply again (the delay starts anew), when it has staged values.
    void rearm(const std::string& scene = {});
    // What the screen shows as gone (or added) before the apply.
    const std::vector<std::string>& staged(const std::string& scene = {}) const;
    bool pending(const std::string& scene = {}) const;
    // The screen is left: its pending applies run now.
    void leave();

  private:
    struct Scene {
        Apply apply;
        std::vector<std::string> values;
        std::optional<common::Clock::TimerId> timer;
    };
    void schedule(const std::string& scene);
    void run(const std::string& scene);
    friend void FlushPendingStages();

    common::Clock* clock_;
    common::Duration delay_;
    std::map<std::string, Scene> scenes_;
};

// Runs every pending apply of every screen now (the nested sheet's exit).
void FlushPendingStages();

}  // namespace app::features::overwrite
