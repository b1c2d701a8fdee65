/*
 * Checks the flood gate against a clock moved by hand, so the edges of the one-second window are
 * exact and no test sleeps. The first test calls Pass directly; the other two go through Flooded
 * and look at the lines collected. Each gate's clock reads the local now by reference, so adding
 * to now moves the gate's time.
 */
#include "core/engine/log/flood.h"

#include <gtest/gtest.h>

#include "tests/support/log_lines.h"

namespace core::log {
namespace {

using namespace std::chrono_literals;

TEST(FloodGate, WritesOneLineASecondPerKeyAndCountsTheRest) {
    FloodGate::Clock::time_point now{};
    FloodGate gate([&] { return now; });
    uint64_t held = 0;
    FloodGate::Clock::duration since{};
    struct Step {
        FloodGate::Clock::duration advance;
        const char* key;
        bool pass;
        uint64_t held;
    };
    // The window counts from the last line written, not the last held back: "a" is written at 0
    // ms, held at 100, 200 and 999, and written at exactly 1000 with a count of 3.
    const Step steps[] = {
        {0s, "a", true, 0},   {100ms, "a", false, 0}, {100ms, "a", false, 0},
        {0ms, "b", true, 0},  {799ms, "a", false, 0}, {1ms, "a", true, 3},
        {0ms, "a", false, 0}, {5s, "a", true, 1},     {0ms, "b", true, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        now += s.advance;
        held = 0;
        EXPECT_EQ(gate.Pass(s.key, held, since), s.pass) << "step " << i;
        if (s.pass) {
            EXPECT_EQ(held, s.held) << "step " << i;
        }
        ++i;
    }
}

TEST(FloodGate, TheLineWrittenSaysHowManyWereHeldBack) {
    tests::support::LogLines lines;
    FloodGate::Clock::time_point now{};
    FloodGate gate([&] { return now; });
    // The clock stands still here, so the first line is written and the other 499 are counted.
    for (int i = 0; i < 500; ++i) Flooded(gate, "127.0.0.1:1", LogLevel::kInfo, "Auth failed from %s", "x");
    now += 1500ms;
    Flooded(gate, "127.0.0.1:1", LogLevel::kInfo, "Auth failed from %s", "y");
    std::vector<std::string> got = lines.Lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("Auth failed from x"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("more like it"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("Auth failed from y (499 more like it in the 1.5s before)"), std::string::npos)
        << got[1];
}

TEST(FloodGate, ALineBelowTheLevelTouchesNoCount) {
    tests::support::LogLines lines;
    FloodGate::Clock::time_point now{};
    FloodGate gate([&] { return now; });
    // Flooded returns before Pass here; had it taken the key, the next line, at the same instant,
    // would be held back.
    Flooded(gate, "k", LogLevel::kDebug, "hidden %d", 1);
    Flooded(gate, "k", LogLevel::kInfo, "shown %d", 2);
    std::vector<std::string> got = lines.Lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("shown 2"), std::string::npos);
}

}  // namespace
}  // namespace core::log
