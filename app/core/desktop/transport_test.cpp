// The IPC transport over a stand-in of the native library's pipe operations, fed typed frames.

#include "app/core/desktop/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/core/desktop/fake_ipc.h"
#include "app/enum/errors.h"

namespace app::core::desktop {

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\ZelkVarnelCore_0123456789abcdef0123456789abcdef";

// The members are initialised from top to bottom, so the clock and the fake exist before the
// transport that is built from them. The listeners capture the object's address, so an Opened must
// stay where it was built.
struct Opened {
    common::FakeClock clock;
    std::shared_ptr<FakeIpc> native = std::make_shared<FakeIpc>();
    std::shared_ptr<IPCCoreTransport> transport = IPCCoreTransport::create(kPipe, native, clock);
    std::vector<std::string> events;
    std::vector<std::string> frames;
    bool ended = false;
    // Both listeners are attached before open(), so nothing said while opening can be missed. The
    // ready frame completes open(), which leaves each test with a transport that is ready but has
    // no client.
    Opened() {
        transport->events().listen([this](const DesktopTransportEvent& e) { events.push_back(Describe(e)); },
                                   {}, [this] { ended = true; });
        transport->frames().listen([this](const std::string_view& f) { frames.emplace_back(f); });
        auto opened = transport->open();
        // The length is passed because a view made from the bare literal would stop at the NUL and
        // be an empty frame.
        native->feed(std::string_view("\0", 1));
        EXPECT_TRUE(opened.done() && !opened.failedAlready());
        // Events of the opening are dropped, so the tests compare just what their own frames
        // cause.
        events.clear();
    }
};

// Builds a frame byte by byte, because a string made from a literal would end at the first zero.
// Bytes({1, 0x2A, 0, 0, 0}) is five bytes long.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

TEST(IPCCoreTransport, TurnsFedFramesIntoEvents) {
    // A marker, not a frame: the loop below calls end() on the fake when it meets this text.
    const std::string kEnd = "<end>";
    struct Case {
        std::vector<std::string> frames;
        std::vector<std::string> events;
        DesktopTransportState state;
    };
    // The first byte is the frame's type. A connected frame is one byte, or five with a
    // little-endian number: 0x2A,0,0,0 gives 42 and 0,1,0,0 gives 256. A zero number, or a length
    // of two, four or six, fails the transport. The last number of an event counts connections,
    // and it rises to 2 even when no disconnect came between. Type 2 without a client says
    // nothing.
    const Case cases[] = {
        {{""}, {}, DesktopTransportState::ready},
        {{Bytes({1})}, {"connected - 1"}, DesktopTransportState::connected},
        {{Bytes({1, 0x2A, 0, 0, 0})}, {"connected 42 1"}, DesktopTransportState::connected},
        {{Bytes({1, 0, 1, 0, 0})}, {"connected 256 1"}, DesktopTransportState::connected},
        {{Bytes({1, 0, 0, 0, 0})}, {"failed: Invalid IPC connected frame"}, DesktopTransportState::failed},
        {{Bytes({1, 7})}, {"failed: Invalid IPC connected frame"}, DesktopTransportState::failed},
        {{Bytes({1, 7, 0, 0})}, {"failed: Invalid IPC connected frame"}, DesktopTransportState::failed},
        {{Bytes({1, 7, 0, 0, 0, 0})}, {"failed: Invalid IPC connected frame"}, DesktopTransportState::failed},
        {{Bytes({1, 0x2A, 0, 0, 0}), Bytes({1, 0x2B, 0, 0, 0})},
         {"connected 42 1", "connected 43 2"},
         DesktopTransportState::connected},
        {{Bytes({2})}, {}, DesktopTransportState::ready},
        {{Bytes({1}), Bytes({2}), Bytes({1})},
         {"connected - 1", "disconnected 1", "connected - 2"},
         DesktopTransportState::connected},
        {{"\x04no route \xff"}, {"failed: IPC error: no route \xEF\xBF\xBD"}, DesktopTransportState::failed},
        // A failed transport stays failed when its client then goes away.
        {{Bytes({1}), "\x04too big", Bytes({2})},
         {"connected - 1", "failed: IPC error: too big", "disconnected 1"},
         DesktopTransportState::failed},
        {{Bytes({9})}, {}, DesktopTransportState::ready},
        {{"\x03{}", Bytes({3})}, {}, DesktopTransportState::ready},
        {{kEnd}, {"failed: IPC server stopped unexpectedly"}, DesktopTransportState::failed},
        {{Bytes({1}), kEnd},
         {"connected - 1", "disconnected 1", "failed: IPC server stopped unexpectedly"},
         DesktopTransportState::failed},
    };
    for (const auto& c : cases) {
        // A new transport for each case starts the connection count at 1 again and keeps a failed
        // state from reaching the next case.
        Opened t;
        common::LogCapture logs;
        for (const auto& f : c.frames) {
            if (f == kEnd) {
                t.native->end();
            } else {
                t.native->feed(f);
            }
        }
        const std::string where = ::testing::PrintToString(c.frames);
        EXPECT_EQ(t.events, c.events) << where;
        EXPECT_EQ(t.transport->state(), c.state) << where;
    }
}

TEST(IPCCoreTransport, LogsWhatItSees) {
    Opened t;
    // Capturing starts after the opening, so the one "IPC Ready" expected below comes from the
    // second ready frame fed here.
    common::LogCapture logs;
    t.native->feed(Bytes({1, 0x2A, 0, 0, 0}));
    t.native->feed(Bytes({2}));
    t.native->feed(Bytes({9}));
    t.native->feed(std::string_view("\0", 1));
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[APP] IPC Connected: 42", "[APP] IPC Disconnected",
                                                      "[APP] IPC unknown frame type: 9", "[APP] IPC Ready"}));
    // Index 2 is the unknown type's line: such a frame is reported as a warning and leaves the
    // transport working, as the next frames show.
    EXPECT_EQ(logs.lines[2].level, enums::LogLevel::warning);
    // The type byte is cut off, and the listener gets the rest of the frame unchanged.
    t.native->feed("\x03{\"id\":\"1\"}");
    EXPECT_EQ(t.frames, (std::vector<std::string>{"{\"id\":\"1\"}"}));
}

TEST(IPCCoreTransport, OpensOnceAndFailsWithoutAReadyFrame) {
    common::FakeClock clock;
    auto native = std::make_shared<FakeIpc>();
    auto transport = IPCCoreTransport::create(kPipe, native, clock);
    auto first = transport->open();
    auto second = transport->open();
    // A second open() while the first is pending hands back the same result, and the pipe is
    // started once.
    EXPECT_TRUE(first == second);
    EXPECT_EQ(native->restarts, std::vector<std::string>{kPipe});
    EXPECT_EQ(transport->state(), DesktopTransportState::starting);
    // No ready frame was fed, so moving the fake clock by ten seconds reaches the time limit
    // without any real waiting.
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(first.failedAlready());
    EXPECT_THROW(first.get(), common::TimeoutError);
    EXPECT_EQ(transport->state(), DesktopTransportState::failed);
    // Its frames are no longer listened to.
    native->feed(std::string_view("\0", 1));
    EXPECT_EQ(transport->state(), DesktopTransportState::failed);
}

TEST(IPCCoreTransport, WaitsForAConnectionOrItsFailure) {
    Opened t;
    // Four of the five seconds pass and the wait is still pending; the connected frame then
    // completes it.
    auto waiting = t.transport->waitUntilConnected(std::chrono::seconds(5));
    t.clock.advance(std::chrono::seconds(4));
    EXPECT_FALSE(waiting.done());
    t.native->feed(Bytes({1, 5, 0, 0, 0}));
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.get(), (TransportConnected{5, 1}));
    // With a client already there the answer is ready at once and repeats the current connection,
    // still number 1.
    EXPECT_EQ(t.transport->waitUntilConnected(std::chrono::seconds(1)).get(), (TransportConnected{5, 1}));

    // A second fixture has its own clock and no client, so its wait runs out when exactly five
    // seconds have passed.
    Opened idle;
    auto nobody = idle.transport->waitUntilConnected(std::chrono::seconds(5));
    idle.clock.advance(std::chrono::seconds(5));
    EXPECT_THROW(nobody.get(), common::TimeoutError);

    // After a failure it fails at once, whatever the time-out.
    idle.native->feed("\x04gone");
    auto failed = idle.transport->waitUntilConnected(std::chrono::hours(1));
    ASSERT_TRUE(failed.done());
    try {
        failed.get();
        ADD_FAILURE();
    } catch (const enums::StateError& e) {
        EXPECT_STREQ(e.what(), "IPC error: gone");
    }
}

TEST(IPCCoreTransport, ClosingEndsTheStreamsWithoutADisconnect) {
    Opened t;
    t.native->feed(Bytes({1}));
    // Drops "connected", so that an empty list after close() shows that closing sends no event of
    // its own.
    t.events.clear();
    auto closed = t.transport->close();
    EXPECT_TRUE(closed.done() && !closed.failedAlready());
    // Closing again gives the same result and does not stop the pipe twice.
    EXPECT_TRUE(closed == t.transport->close());
    EXPECT_EQ(t.native->stops, 1);
    EXPECT_TRUE(t.events.empty());
    EXPECT_TRUE(t.ended);
    EXPECT_EQ(t.transport->state(), DesktopTransportState::closed);
    t.native->feed("\x03{}");  // after the end: dropped
    EXPECT_TRUE(t.frames.empty());
    // Both calls are made outside the try block, so the error has to arrive through their results
    // and not be thrown by the calls.
    for (auto d : {t.transport->send("{}"), t.transport->open()}) {
        try {
            d.get();
            ADD_FAILURE();
        } catch (const enums::StateError& e) {
            EXPECT_STREQ(e.what(), "IPC transport is closed");
        }
    }
}

TEST(DesktopCoreTransportBinding, ReplacingAConnectedTransportFailsItFirst) {
    Opened old;
    old.native->feed(Bytes({1}));
    DesktopCoreTransportBinding binding(old.transport);
    std::vector<std::string> seen;
    // The mark is added for the first event alone, since the old pipe has rightly been stopped by
    // the time later events come.
    binding.events().listen([&](const DesktopTransportEvent& e) {
        // The failure is said before the old transport closes.
        seen.push_back(Describe(e) + (old.native->stops && seen.empty() ? " (after close)" : ""));
    });
    std::vector<std::string> frames;
    binding.frames().listen([&](const std::string_view& f) { frames.emplace_back(f); });

    common::FakeClock clock;
    auto native = std::make_shared<FakeIpc>();
    auto next = IPCCoreTransport::create(kPipe, native, clock);
    auto replaced = binding.replace(next);
    EXPECT_TRUE(replaced.done() && !replaced.failedAlready());
    EXPECT_EQ(old.native->stops, 1);
    // The listeners were attached to the binding before the swap, yet they hear the new transport.
    // Its connection count starts at 1 again.
    auto opened = binding.open();
    native->feed(std::string_view("\0", 1));
    native->feed(Bytes({1, 3, 0, 0, 0}));
    native->feed("\x03[]");
    EXPECT_EQ(seen, (std::vector<std::string>{"failed: Connected IPC transport was replaced", "ready",
                                              "connected 3 1"}));
    EXPECT_EQ(frames, std::vector<std::string>{"[]"});

    EXPECT_TRUE(binding.close().done());
    try {
        // After close() a new transport is refused through the result.
        binding.replace(IPCCoreTransport::create(kPipe, native, clock)).get();
        ADD_FAILURE();
    } catch (const enums::StateError& e) {
        EXPECT_STREQ(e.what(), "IPC transport binding is closed");
    }
}

}  // namespace
}  // namespace app::core::desktop
