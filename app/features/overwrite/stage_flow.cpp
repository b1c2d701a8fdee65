/*
 * Collects staged values per scene and hands each set to the scene's apply in one call. The timer,
 * `leave` and FlushPendingStages all end in `run`, which disarms the scene before applying. A
 * scene's timer and its entry in the shared Pending list are set together in `schedule` and
 * dropped together in `run` or the destructor.
 */
#include "app/features/overwrite/stage_flow.h"

#include <algorithm>

#include "app/common/log.h"

namespace app::features::overwrite {

namespace {

// The flows that have an apply waiting, in the order they were scheduled.
std::vector<std::pair<StageFlow*, std::string>>& Pending() {
    static std::vector<std::pair<StageFlow*, std::string>> pending;
    return pending;
}

void Unmark(StageFlow* flow, const std::string& scene) {
    auto& p = Pending();
    p.erase(std::remove(p.begin(), p.end(), std::make_pair(flow, scene)), p.end());
}

// `staged` returns a reference, so an unknown scene needs an empty list that outlives the call.
const std::vector<std::string> kNone;

}  // namespace

StageFlow::StageFlow(common::Clock& clock, common::Duration delay) : clock_(&clock), delay_(delay) {}

StageFlow::~StageFlow() {
    // The timer's callback and the pending list both hold this object's raw pointer, so neither
    // may outlast it.
    for (auto& [name, s] : scenes_) {
        if (s.timer) clock_->cancel(*s.timer);
        Unmark(this, name);
    }
}

void StageFlow::listen(const std::string& scene, Apply apply) { scenes_[scene].apply = std::move(apply); }

void StageFlow::stage(const std::string& value, const std::string& scene) {
    auto& s = scenes_[scene];
    if (std::find(s.values.begin(), s.values.end(), value) != s.values.end()) return;
    s.values.push_back(value);
    schedule(scene);
}

void StageFlow::rearm(const std::string& scene) {
    auto it = scenes_.find(scene);
    if (it == scenes_.end() || it->second.values.empty()) return;
    schedule(scene);
}

const std::vector<std::string>& StageFlow::staged(const std::string& scene) const {
    auto it = scenes_.find(scene);
    return it == scenes_.end() ? kNone : it->second.values;
}

bool StageFlow::pending(const std::string& scene) const {
    auto it = scenes_.find(scene);
    return it != scenes_.end() && it->second.timer.has_value();
}

void StageFlow::schedule(const std::string& scene) {
    auto& s = scenes_[scene];
    if (s.timer) clock_->cancel(*s.timer);
    s.timer = clock_->schedule(delay_, [this, scene] { run(scene); });
    // Removing before appending keeps one entry per scene and moves a rearmed one to the end.
    Unmark(this, scene);
    Pending().emplace_back(this, scene);
}

void StageFlow::run(const std::string& scene) {
    Unmark(this, scene);
    auto it = scenes_.find(scene);
    if (it == scenes_.end()) return;
    auto& s = it->second;
    // When `leave` or a flush gets here first, the timer is still armed and would fire later.
    if (s.timer) clock_->cancel(*s.timer);
    s.timer.reset();
    if (s.values.empty() || !s.apply) return;
    try {
        s.apply(s.values);
        s.values.clear();
    } catch (...) {
        common::commonPrint.log("Scheduled task stage_" + scene + " failed: " +
                                    common::compactError(std::current_exception()),
                                enums::LogLevel::warning);
    }
}

void StageFlow::leave() {
    // Goes by scene name, not by the order of staging.
    for (auto& [name, s] : scenes_) {
        if (s.timer) run(name);
    }
}

void FlushPendingStages() {
    // `run` edits the list, so the loop walks a copy. The lookup skips entries gone meanwhile, for
    // example when an earlier apply destroyed their flow.
    const auto copy = Pending();
    for (const auto& [flow, scene] : copy) {
        if (std::find(Pending().begin(), Pending().end(), std::make_pair(flow, scene)) != Pending().end()) {
            flow->run(scene);
        }
    }
}

}  // namespace app::features::overwrite
