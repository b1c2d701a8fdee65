// Staged edits on a fake clock: one apply per quiet period, at once on leaving or flushing.

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/features/overwrite/stage_flow.h"

namespace app::features::overwrite {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;

// Both lists grow together: `at[i]` is the time since the start at which `applies[i]` arrived.
struct Recorded {
    std::vector<Values> applies;
    std::vector<common::Duration> at;
};

TEST(StageFlow, ABurstIsOneApplyOneDelayAfterTheLastScheduling) {
    struct Case {
        common::Duration delay;
        Values taps;
    };
    // Both delays are longer than the 100 ms between taps, so each tap restarts the timer before
    // it can fire.
    for (const Case& k : {Case{StageFlow::kRemoveDelay, {"a", "b", "c"}}, Case{StageFlow::kAddDelay, {"x", "y", "z"}}}) {
        common::FakeClock clock;
        const auto start = clock.now();
        StageFlow flow(clock, k.delay);
        Recorded r;
        flow.listen("", [&](const Values& v) {
            r.applies.push_back(v);
            r.at.push_back(clock.now() - start);
        });
        for (const auto& tap : k.taps) {
            flow.stage(tap);
            clock.advance(100ms);
        }
        // The set shows the staged values before the apply.
        EXPECT_EQ(flow.staged(), k.taps);
        clock.advance(2s);
        ASSERT_EQ(r.applies.size(), 1u);
        EXPECT_EQ(r.applies[0], k.taps);
        // The taps fall at 0, 100 and 200 ms, and only the last timer survives: 200 + 450 = 650 ms
        // for removing, 200 + 350 = 550 ms for adding.
        EXPECT_EQ(r.at[0], 200ms + k.delay);
        EXPECT_TRUE(flow.staged().empty());
        EXPECT_FALSE(flow.pending());
    }
}

TEST(StageFlow, AValueStagedAgainSchedulesNothingAndRearmRestartsTheDelay) {
    common::FakeClock clock;
    StageFlow flow(clock, StageFlow::kRemoveDelay);
    int applies = 0;
    flow.listen("", [&](const Values&) { ++applies; });
    flow.stage("a");
    clock.advance(400ms);
    flow.stage("a");  // already staged: the timer keeps its time
    clock.advance(60ms);
    // "a" was due at 450 ms and the clock is at 460. Had the second tap restarted the delay, the
    // apply would wait until 850.
    EXPECT_EQ(applies, 1);
    flow.stage("b");
    clock.advance(400ms);
    // "b" was staged at 460 ms and due at 910. Rearming at 860 moves that to 1310, so nothing has
    // run at 1260 and the second apply shows at 1320.
    flow.rearm();  // the row's leave animation ended
    clock.advance(400ms);
    EXPECT_EQ(applies, 1);
    clock.advance(60ms);
    EXPECT_EQ(applies, 2);
    flow.rearm();  // nothing staged: nothing scheduled
    EXPECT_FALSE(flow.pending());
}

TEST(StageFlow, LeavingAndFlushingApplyAtOnceScenesApart) {
    common::FakeClock clock;
    StageFlow picker(clock, StageFlow::kAddDelay);
    StageFlow editor(clock, StageFlow::kRemoveDelay);
    std::vector<std::string> log;
    picker.listen("proxies", [&](const Values& v) { log.push_back("proxies:" + v.back()); });
    picker.listen("providers", [&](const Values& v) { log.push_back("providers:" + v.back()); });
    editor.listen("", [&](const Values& v) { log.push_back("remove:" + v.back()); });
    picker.stage("A", "proxies");
    picker.stage("P", "providers");
    EXPECT_EQ(picker.staged("proxies"), Values{"A"});
    picker.leave();
    // `leave` follows the scene names, so "providers" comes before "proxies" although it was
    // staged second.
    EXPECT_EQ(log, (std::vector<std::string>{"providers:P", "proxies:A"}));
    editor.stage("B");
    picker.stage("C", "proxies");
    FlushPendingStages();
    // A flush follows the order of scheduling across flows: the editor's "B" was staged before the
    // picker's "C".
    EXPECT_EQ(log, (std::vector<std::string>{"providers:P", "proxies:A", "remove:B", "proxies:C"}));
    // Longer than either delay: a timer left armed by `leave` or the flush would have added a
    // fifth entry.
    clock.advance(1s);
    EXPECT_EQ(log.size(), 4u);
}

TEST(StageFlow, AFailedApplyKeepsTheStagedSetAndADeadFlowIsNotFlushed) {
    // Declared outside the block because the flow's destructor still cancels its timer on this
    // clock.
    common::FakeClock clock;
    {
        StageFlow flow(clock, StageFlow::kAddDelay);
        flow.listen("", [](const Values&) { throw std::runtime_error("refused"); });
        flow.stage("a");
        clock.advance(1s);
        EXPECT_EQ(flow.staged(), Values{"a"});
        // Arms a new timer, so the flow is destroyed with an apply still waiting.
        flow.stage("b");
    }
    FlushPendingStages();  // the flow is gone: nothing of it runs
    // Passes the delay of the cancelled timer, whose callback would otherwise reach a destroyed
    // flow.
    clock.advance(1s);
}

}  // namespace
}  // namespace app::features::overwrite
