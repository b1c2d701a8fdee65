// The status messages' queue on the fake clock.

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/manager/status_messages.h"

namespace app::manager {
namespace {

using namespace std::chrono_literals;
using L = enums::MessageLevel;

std::vector<std::string> shown(const StatusMessages& s) {
    std::vector<std::string> out;
    for (const auto& e : s.visibleEntries()) out.push_back(e.message.text);
    return out;
}

TEST(StatusMessages, ShowsFourAtOnceAndLetsErrorsPushIn) {
    common::LogCapture log;
    common::FakeClock clock;
    StatusMessages s(clock);
    for (const char* t : {"1", "2", "3", "4", "5"}) s.message(t);
    EXPECT_EQ(shown(s), (std::vector<std::string>{"4", "3", "2", "1"}));
    EXPECT_EQ(s.pending(), 1u);
    clock.advance(3s);
    EXPECT_EQ(shown(s), std::vector<std::string>{"5"});
    s.message("5");  // merges into the card on screen and restarts its time
    clock.advance(2s);
    EXPECT_EQ(shown(s), std::vector<std::string>{"5"});
    EXPECT_EQ(s.entries().size(), 5u);  // hidden cards wait for their exit animation
    for (const auto& e : std::vector<MessageEntry>(s.entries())) {
        if (!e.visible) s.removeMessage(e.message.id);
    }
    EXPECT_EQ(s.entries().size(), 1u);

    for (const char* t : {"a", "b", "c"}) s.message(t);
    s.message("boom", std::nullopt, L::error);
    EXPECT_EQ(shown(s), (std::vector<std::string>{"boom", "c", "b", "a"}));
    // The oldest info card went; the error stays 6 s.
    clock.advance(3s);
    EXPECT_EQ(shown(s), std::vector<std::string>{"boom"});
    clock.advance(3s);
    EXPECT_TRUE(shown(s).empty());
    EXPECT_EQ(log.texts().front(), "[APP] message: 1");
}

TEST(StatusMessages, DraggingFreezesAndSwipingRemoves) {
    common::LogCapture log;
    common::FakeClock clock;
    bool narrow = true;
    StatusMessages s(clock, [&] { return narrow; });
    s.message("x");
    s.message("y", models::MessageAction{});  // an action keeps it 6 s
    s.message("z");
    EXPECT_EQ(shown(s), (std::vector<std::string>{"y", "x"}));
    const std::string x = s.visibleEntries()[1].message.id;
    s.setDragging(x, true);
    clock.advance(10s);
    EXPECT_EQ(shown(s), (std::vector<std::string>{"y", "x"}));
    s.cancelMessage(x, true);
    EXPECT_EQ(shown(s), (std::vector<std::string>{"z", "y"}));
    EXPECT_TRUE(s.entries().back().swiped);
    clock.advance(3s);
    EXPECT_EQ(shown(s), std::vector<std::string>{"y"});
    clock.advance(3s);
    EXPECT_TRUE(shown(s).empty());
    s.message("");
    EXPECT_EQ(s.pending(), 0u);
}

TEST(StatusMessages, KeepsEightQueuedAndDropsInfosFirst) {
    common::LogCapture log;
    common::FakeClock clock;
    StatusMessages s(clock);
    for (int i = 0; i < 4; ++i) s.message("shown " + std::to_string(i), std::nullopt, L::error);
    s.message("e", std::nullopt, L::error);
    for (int i = 0; i < 9; ++i) s.message("q" + std::to_string(i));
    EXPECT_EQ(s.pending(), 8u);
    // Four errors at 6 s go; the queued error comes first, then the newest infos.
    clock.advance(6s);
    EXPECT_EQ(shown(s), (std::vector<std::string>{"q4", "q3", "q2", "e"}));
}

}  // namespace
}  // namespace app::manager
