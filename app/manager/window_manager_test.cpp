// The window manager on the fake clock: the window's normal bounds stored 120 ms after the last
// move, nothing stored across maximise or minimise, and the flags and render calls of each event.

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/manager/window_manager.h"

namespace app::manager {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    common::FakeClock clock;
    std::vector<std::string> calls;
    std::vector<models::WindowProps> stored;
    // What the next capture gives: the bounds, none (not normal), or a failure.
    std::optional<models::WindowProps> bounds = [] {
        models::WindowProps p;
        p.width = 800;
        p.height = 600;
        p.top = 20;
        p.left = 30;
        return p;
    }();
    bool fail = false;
    std::optional<common::Deferred<std::optional<models::WindowProps>>> held;

    WindowManagerDeps deps() {
        WindowManagerDeps d;
        d.captureGeometry = [this] {
            calls.push_back("capture");
            if (held) return *held;
            if (fail) {
                return common::Deferred<std::optional<models::WindowProps>>::failed(
                    std::make_exception_ptr(std::runtime_error("no window")));
            }
            return common::Deferred<std::optional<models::WindowProps>>::ready(bounds);
        };
        d.storeGeometry = [this](const models::WindowProps& p) { stored.push_back(p); };
        d.setUiVisible = [this](bool v) { calls.push_back(v ? "visible" : "hidden"); };
        d.renderPause = [this] { calls.push_back("pause"); };
        d.renderResume = [this] { calls.push_back("resume"); };
        d.handleClose = [this] { calls.push_back("handleClose"); };
        d.handleExit = [this] { calls.push_back("handleExit"); };
        d.savePreferencesDebounce = [this] { calls.push_back("save"); };
        return d;
    }
};

TEST(WindowManager, StoresTheNormalBoundsOnce120msAfterTheLastMove) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, const char*>> events;  // wait, then the event
        size_t stored;
    };
    const Case cases[] = {
        {"a two-second drag", {}, 1},
        {"maximised within 120 ms of a move", {{0ms, "move"}, {100ms, "maximize"}}, 0},
        {"unmaximised", {{0ms, "maximize"}, {10ms, "unmaximize"}}, 1},
        {"minimised after a resize", {{0ms, "resize"}, {50ms, "minimize"}}, 0},
        {"full screen after a move", {{0ms, "move"}, {50ms, "enter-full-screen"}}, 0},
        {"left full screen", {{0ms, "leave-full-screen"}}, 1},
        {"restored from minimised", {{0ms, "restore"}}, 1},
        {"focus only", {{0ms, "focus"}}, 0},
    };
    for (const auto& c : cases) {
        Recorder r;
        WindowManager m(r.clock, r.deps());
        if (std::string(c.name) == "a two-second drag") {
            for (int i = 0; i < 100; ++i) {
                r.clock.advance(20ms);
                m.onEvent("move");
            }
        }
        for (const auto& [wait, event] : c.events) {
            r.clock.advance(wait);
            m.onEvent(event);
        }
        r.clock.advance(119ms);
        EXPECT_TRUE(r.stored.empty()) << c.name << ": not before 120 ms";
        r.clock.advance(10s);
        EXPECT_EQ(r.stored.size(), c.stored) << c.name;
        if (!r.stored.empty()) EXPECT_EQ(r.stored[0], *r.bounds) << c.name;
    }

    // A capture that answers after a later maximise is dropped; none and a failure store nothing.
    Recorder r;
    WindowManager m(r.clock, r.deps());
    r.held.emplace();
    m.onEvent("move");
    r.clock.advance(120ms);
    m.onEvent("maximize");
    r.held->complete(r.bounds);
    EXPECT_TRUE(r.stored.empty());
    r.held.reset();
    r.bounds.reset();
    m.onEvent("move");
    r.fail = false;
    r.clock.advance(120ms);
    r.fail = true;
    m.onEvent("resize");
    r.clock.advance(120ms);
    EXPECT_TRUE(r.stored.empty());
}

TEST(WindowManager, EventsSetTheUiFlagRenderingAndClose) {
    Recorder r;
    WindowManager m(r.clock, r.deps());
    for (const char* e : {"minimize", "focus", "close", "terminate", "blur", "show"}) m.onEvent(e);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"hidden", "save", "pause", "visible", "resume",
                                                 "handleClose", "handleExit", "visible", "resume"}));
    // Gone before its timer: nothing runs.
    {
        WindowManager gone(r.clock, r.deps());
        gone.onEvent("move");
    }
    r.calls.clear();
    r.clock.advance(1s);
    EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace app::manager
