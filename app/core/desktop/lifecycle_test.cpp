// The lifecycle of core sessions on a fake clock, over transports fed typed frames and launchers
// driven by the test.

#include "app/core/desktop/lifecycle.h"

#include <gtest/gtest.h>

#include <deque>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/core/desktop/fake_ipc.h"

namespace app::core::desktop {
namespace lifecycle_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPipe = "\\\\.\\pipe\\ZelkVarnelCore_0123456789abcdef0123456789abcdef";

// A pipe server that is ready as soon as it starts.
class ReadyIpc : public FakeIpc {
  public:
    void restartIpcServer(const std::string& path, FrameStream s) override {
        FakeIpc::restartIpcServer(path, std::move(s));
        feed(std::string_view("\0", 1));
    }
    void connect(std::uint32_t pid) {
        std::string f(1, '\x01');
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((pid >> (8 * i)) & 0xff));
        feed(f);
    }
    void disconnect() { feed(std::string_view("\x02", 1)); }
};

struct FakeLease : CoreProcessLease {
    std::string session;
    std::int64_t processId;
    std::deque<CoreProcessStopResult> results;  // one per stop; confirmed when empty
    int stops = 0;
    FakeLease(std::string s, std::int64_t p) : session(std::move(s)), processId(p) {}
    const std::string& sessionId() const override { return session; }
    std::int64_t pid() const override { return processId; }
    CoreProcessOwner owner() const override { return CoreProcessOwner::direct; }
    Deferred<CoreProcessStopResult> stop() override {
        ++stops;
        CoreProcessStopResult r{true, true};
        if (!results.empty()) {
            r = results.front();
            results.pop_front();
        }
        return Deferred<CoreProcessStopResult>::ready(r);
    }
};

struct Fixture : DesktopCoreLauncherResolver, CoreProcessLauncher {
    common::FakeClock clock;
    std::vector<std::shared_ptr<ReadyIpc>> ipcs;
    std::vector<std::shared_ptr<FakeLease>> leases;
    std::vector<std::string> starts;  // session ids launched
    std::int64_t nextPid = 100;
    // What a launch does after the lease is made: by default the core connects with its pid.
    std::function<Deferred<LeasePtr>(std::shared_ptr<FakeLease>)> launch =
        [this](std::shared_ptr<FakeLease> l) {
            ipcs.back()->connect(static_cast<std::uint32_t>(l->pid()));
            return Deferred<LeasePtr>::ready(l);
        };
    std::vector<std::string> states;
    std::vector<std::string> failures;
    std::shared_ptr<DesktopCoreLifecycle> lifecycle;
    int ids = 0;

    Fixture() {
        common::TestApp();
        std::shared_ptr<DesktopCoreLauncherResolver> self(this, [](auto*) {});
        DesktopCoreLifecycle::Options options;
        options.pipeName = kPipe;
        options.transports = [this] {
            ipcs.push_back(std::make_shared<ReadyIpc>());
            return IPCCoreTransport::create(kPipe, ipcs.back(), clock);
        };
        options.resolver = self;
        options.clock = &clock;
        options.sessionIds = [this] {
            char buf[33];
            std::snprintf(buf, sizeof buf, "%032x", ++ids);
            return std::string(buf);
        };
        lifecycle = DesktopCoreLifecycle::create(std::move(options));
        lifecycle->states().listen(
            [this](const DesktopCoreState& s) { states.emplace_back(NameOf(PhaseOf(s))); });
        lifecycle->failures().listen([this](const DesktopCoreFailure& f) { failures.push_back(f.what()); });
    }
    ~Fixture() { lifecycle.reset(); }
    Deferred<LauncherPtr> resolve() override {
        return Deferred<LauncherPtr>::ready(
            LauncherPtr(static_cast<CoreProcessLauncher*>(this), [](auto*) {}));
    }
    Deferred<LeasePtr> start(const std::string& address, const std::string& sessionId) override {
        EXPECT_EQ(address, kPipe);
        starts.push_back(sessionId);
        auto lease = std::make_shared<FakeLease>(sessionId, nextPid++);
        leases.push_back(lease);
        return launch(lease);
    }
};

struct Outcome {
    bool done = false;
    std::string outcome;  // applied, coalesced, superseded
    std::string code;     // the failure's
    std::string cause;
};
std::shared_ptr<Outcome> Watch(Deferred<CoreLifecycleResult> d) {
    auto out = std::make_shared<Outcome>();
    d.onSettled([out, d](std::exception_ptr e) {
        out->done = true;
        if (!e) {
            out->outcome = NameOf(d.get().outcome);
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const DesktopCoreFailure& f) {
            out->code = f.code();
            out->cause = f.causeText().value_or("");
        } catch (const std::exception& x) {
            out->code = x.what();
        }
    });
    return out;
}

bool Settle(const std::shared_ptr<Outcome>& o) {
    return common::SpinUntil([&] { return o->done; });
}

TEST(DesktopCoreLifecycle, CoalescesStartsAndSupersedesThemByClose) {
    common::LogCapture logs;
    Fixture f;
    // The second start comes while the first waits for its core.
    f.launch = [](std::shared_ptr<FakeLease> l) { return Deferred<LeasePtr>::ready(l); };
    auto first = Watch(f.lifecycle->start());
    auto second = Watch(f.lifecycle->start());
    ASSERT_TRUE(common::SpinUntil([&] { return f.starts.size() == 1; }));
    f.ipcs.back()->connect(100);
    ASSERT_TRUE(Settle(second));
    ASSERT_TRUE(Settle(first));
    EXPECT_EQ(first->outcome, "coalesced");
    EXPECT_EQ(second->outcome, "applied");
    ASSERT_TRUE(f.lifecycle->session());
    EXPECT_EQ(f.lifecycle->session()->pid(), 100);
    EXPECT_EQ(f.lifecycle->session()->generation, 1);
    EXPECT_EQ(f.states, (std::vector<std::string>{"starting", "running"}));

    // A start while a core runs touches nothing.
    auto again = Watch(f.lifecycle->start());
    ASSERT_TRUE(Settle(again));
    EXPECT_EQ(again->outcome, "applied");
    EXPECT_EQ(f.starts.size(), 1u);

    // Restart: a new session and process.
    auto restarted = Watch(f.lifecycle->restart());
    f.ipcs.back()->disconnect();
    ASSERT_TRUE(common::SpinUntil([&] { return f.starts.size() == 2; }));
    f.ipcs.back()->connect(101);
    ASSERT_TRUE(Settle(restarted));
    EXPECT_EQ(restarted->outcome, "applied");
    EXPECT_EQ(f.leases[0]->stops, 1);
    ASSERT_EQ(f.starts.size(), 2u);
    EXPECT_NE(f.starts[0], f.starts[1]);
    EXPECT_EQ(f.lifecycle->session()->pid(), 101);
    EXPECT_TRUE(f.failures.empty());

    auto closed = Watch(f.lifecycle->close());
    ASSERT_TRUE(Settle(closed));
    EXPECT_EQ(closed->outcome, "applied");
    EXPECT_EQ(f.states.back(), "closed");
    EXPECT_EQ(f.leases[1]->stops, 1);
    // Later calls: the same close, and no start.
    EXPECT_TRUE(f.lifecycle->close() == f.lifecycle->close());
    auto late = Watch(f.lifecycle->start());
    EXPECT_TRUE(late->done);
    EXPECT_EQ(late->code, "lifecycle_closed");
}

TEST(DesktopCoreLifecycle, CloseDuringAStartReleasesItsLease) {
    Fixture f;
    f.launch = [](std::shared_ptr<FakeLease> l) { return Deferred<LeasePtr>::ready(l); };
    auto start = Watch(f.lifecycle->start());
    ASSERT_TRUE(common::SpinUntil([&] { return f.starts.size() == 1; }));
    auto close = Watch(f.lifecycle->close());
    ASSERT_TRUE(Settle(close));
    ASSERT_TRUE(Settle(start));
    EXPECT_EQ(start->outcome, "superseded");
    EXPECT_EQ(close->outcome, "applied");
    EXPECT_EQ(f.leases[0]->stops, 1);
    EXPECT_EQ(PhaseOf(f.lifecycle->state()), DesktopCorePhase::closed);
    EXPECT_FALSE(f.lifecycle->session());
}

TEST(DesktopCoreLifecycle, RefusesAnotherProcessAndUsesAFreshTransportNext) {
    Fixture f;
    f.launch = [&f](std::shared_ptr<FakeLease> l) {
        f.ipcs.back()->connect(static_cast<std::uint32_t>(l->pid() + 1000));
        return Deferred<LeasePtr>::ready(l);
    };
    auto start = Watch(f.lifecycle->start());
    ASSERT_TRUE(Settle(start));
    EXPECT_EQ(start->code, "peer_pid_mismatch");
    EXPECT_EQ(start->cause, "Expected Core PID 100, connected 1100");
    EXPECT_EQ(f.leases[0]->stops, 1);
    EXPECT_EQ(f.states.back(), "failed");

    f.launch = [&f](std::shared_ptr<FakeLease> l) {
        f.ipcs.back()->connect(static_cast<std::uint32_t>(l->pid()));
        return Deferred<LeasePtr>::ready(l);
    };
    auto next = Watch(f.lifecycle->start());
    ASSERT_TRUE(Settle(next));
    EXPECT_EQ(next->outcome, "applied");
    // The stranger's connection stays on the old server.
    EXPECT_EQ(f.ipcs.size(), 2u);
}

TEST(DesktopCoreLifecycle, StartTimesOutTenSecondsFromBeforeTheLaunch) {
    Fixture f;
    // A launch that completes only after the clock moved on.
    f.launch = [&f](std::shared_ptr<FakeLease> l) {
        Deferred<LeasePtr> out;
        f.clock.schedule(6s, [out, l]() mutable { out.complete(l); });
        return out;
    };
    auto start = Watch(f.lifecycle->start());
    ASSERT_TRUE(common::SpinUntil([&] { return f.starts.size() == 1; }));
    f.clock.advance(6s);
    f.clock.advance(3900ms);
    EXPECT_FALSE(start->done);
    f.clock.advance(100ms);
    ASSERT_TRUE(Settle(start));
    EXPECT_EQ(start->code, "start_failed");
    EXPECT_EQ(start->cause, "Core transport connection timed out");
    EXPECT_EQ(f.leases[0]->stops, 1);
}

TEST(DesktopCoreLifecycle, PublishesTheLossOfARunningCoreOnce) {
    Fixture f;
    auto start = Watch(f.lifecycle->start());
    ASSERT_TRUE(Settle(start));
    // Another generation's disconnect is not the session's.
    f.ipcs.back()->connect(555);
    f.ipcs.back()->disconnect();
    EXPECT_TRUE(f.failures.empty());
    EXPECT_EQ(PhaseOf(f.lifecycle->state()), DesktopCorePhase::running);

    auto again = Watch(f.lifecycle->restart());
    f.ipcs.back()->disconnect();
    ASSERT_TRUE(Settle(again));
    const int generation = f.lifecycle->session()->generation;
    ASSERT_EQ(generation, 1);  // a fresh transport after the stranger's connection
    f.ipcs.back()->disconnect();
    f.ipcs.back()->disconnect();
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_EQ(f.failures[0].rfind("DesktopCoreFailure(unexpected_disconnect, running", 0), 0u)
        << f.failures[0];
    EXPECT_EQ(f.states.back(), "failed");
    EXPECT_FALSE(f.lifecycle->session());
    EXPECT_TRUE(common::SpinUntil([&] { return f.leases.back()->stops == 1; }));
}

TEST(DesktopCoreLifecycle, StopsAnUnconfirmedLeaseBeforeTheNextStart) {
    Fixture f;
    auto stale = std::make_shared<FakeLease>("ffffffffffffffffffffffffffffffff", 42);
    stale->results = {{true, false}, {false, false}};
    f.lifecycle->_setUnconfirmedLease(stale);
    auto first = Watch(f.lifecycle->start());
    ASSERT_TRUE(Settle(first));
    EXPECT_EQ(first->code, "process_exit_unconfirmed");
    EXPECT_EQ(stale->stops, 1);
    EXPECT_TRUE(f.starts.empty());

    auto second = Watch(f.lifecycle->start());
    ASSERT_TRUE(Settle(second));
    EXPECT_EQ(second->code, "process_exit_unconfirmed");
    EXPECT_EQ(stale->stops, 2);
    EXPECT_TRUE(f.starts.empty());

    // Confirmed at last: the start goes on.
    auto third = Watch(f.lifecycle->start());
    ASSERT_TRUE(Settle(third));
    EXPECT_EQ(third->outcome, "applied");
    EXPECT_EQ(stale->stops, 3);
    EXPECT_FALSE(f.lifecycle->unconfirmedLease());
    EXPECT_EQ(f.starts.size(), 1u);
}

}  // namespace
}  // namespace lifecycle_test
}  // namespace app::core::desktop
