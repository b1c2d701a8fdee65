// The dial strategies over a replaced connect: which address wins a race, which losers are closed,
// how errors are joined, and when attempts run side by side.

#include "core/engine/component/dialer/dialer.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/dialer/test_resolver.h"
#include "core/engine/component/dialer/tfo.h"
#include "core/engine/constant/features/features.h"

namespace core::dialer {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using Clock = std::chrono::steady_clock;

// A connection without a socket: reads end at once, writes accept all bytes, and closes are
// counted. The count lets a test tell a loser closed once from one closed twice or forgotten.
class FakeConn final : public net::Conn {
  public:
    explicit FakeConn(std::string remote) : remote_(std::move(remote)) {}
    Task<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, errors::ErrEOF}; }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
    Error Close() override {
        closes.fetch_add(1);
        return {};
    }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return net::TCPAddr(*netip::ParseAddrPort(remote_)); }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    // The address exactly as it was dialled, so tests compare it with the keys of their plans.
    const std::string& Remote() const { return remote_; }
    // Atomic because the runtime's threads close connections while the test thread polls the
    // count.
    std::atomic<int> closes{0};

  private:
    std::string remote_;
};

// Per address: how long the connect takes and whether it succeeds. Records what was dialled and
// how many connects ran at once.
struct Plan {
    std::chrono::milliseconds after;
    // With this default {20ms} means success after 20 ms, and {10ms, false} means refusal after 10
    // ms.
    bool ok = true;
};

// Shared with the racing tasks, which may outlive the dial that started them.
class Recorder : public std::enable_shared_from_this<Recorder> {
  public:
    explicit Recorder(std::map<std::string, Plan> plans) : plans_(std::move(plans)) {}

    // shared_from_this needs a Recorder already owned by a shared_ptr, so the tests create it with
    // make_shared. The function handed to the dialer holds a reference of its own.
    NetDialerPtr Dialer() {
        return std::make_shared<NetDialerFunc>(
            [self = shared_from_this()](ContextPtr ctx, std::string network, std::string address) {
                // The work is done in a static function that takes self by value. A coroutine
                // copies its parameters into its frame, whereas captures stay in the lambda
                // object, which may be gone when a late attempt resumes.
                return dial(self, ctx, network, address);
            });
    }

    // Addresses in the order their attempts began, including those that failed or are still
    // waiting.
    std::vector<std::string> Dialled() {
        std::lock_guard lock(mu_);
        return dialled_;
    }
    // Null while the address has not connected, or when it failed: the lookup then inserts an
    // empty entry. Callers have to check for null before use.
    std::shared_ptr<FakeConn> Made(const std::string& address) {
        std::lock_guard lock(mu_);
        return made_[address];
    }
    // The highest number of attempts that were waiting at the same moment, over the life of this
    // recorder.
    int MaxConcurrent() const { return maxConcurrent_.load(); }
    std::string LastNetwork() {
        std::lock_guard lock(mu_);
        return network_;
    }

  private:
    static Task<Result<net::ConnPtr>> dial(std::shared_ptr<Recorder> self, ContextPtr ctx,
                                           std::string network, std::string address) {
        // An address without a plan is refused at once, so an unexpected dial shows up as an error
        // and in Dialled.
        Plan plan{0ms, false};
        {
            // The lock ends with this block, before the wait. Held across the co_await it would
            // block the other attempts, and the task might resume on a different thread than the
            // one that locked.
            std::lock_guard lock(self->mu_);
            self->dialled_.push_back(address);
            self->network_ = network;
            if (auto it = self->plans_.find(address); it != self->plans_.end()) plan = it->second;
        }
        // fetch_add returns the value before the addition, so a second attempt reads 1 and
        // computes 2.
        int now = self->running_.fetch_add(1) + 1;
        // Raises the maximum without a lock. A failed exchange loads the current value into seen
        // and the loop tries again until seen is no longer smaller. With now at 3 and seen at 1,
        // another attempt storing 2 makes the exchange fail; seen becomes 2 and the next try
        // stores 3.
        for (int seen = self->maxConcurrent_.load();
             now > seen && !self->maxConcurrent_.compare_exchange_weak(seen, now);) {
        }
        // The wait ends early with an error when the context ends. The counter is lowered before
        // that error is looked at, so cancelled attempts do not stay counted as running.
        Error err = co_await runtime::Sleep(ctx, plan.after);
        self->running_.fetch_sub(1);
        if (err) co_return err;
        if (!plan.ok) co_return errors::New("refused " + address);
        auto conn = std::make_shared<FakeConn>(address);
        // Recorded before it is returned, so a test can find the connection even when the dialer
        // drops it. Nothing suspends between here and the return, so holding the lock is fine.
        std::lock_guard lock(self->mu_);
        self->made_[address] = conn;
        co_return net::ConnPtr(conn);
    }

    std::mutex mu_;  // guards dialled_, made_, network_
    std::map<std::string, Plan> plans_;
    std::vector<std::string> dialled_;
    std::map<std::string, std::shared_ptr<FakeConn>> made_;
    std::string network_;
    std::atomic<int> running_{0};
    std::atomic<int> maxConcurrent_{0};
};

struct Outcome {
    Result<net::ConnPtr> conn;
    Clock::duration took;
};

// Dials a name that resolves to ips, with connects replaced by the recorder's. The extra options
// come last and so win over the two set here. IPv6 is switched on first because that setting is
// process-wide.
Outcome Dial(std::string network, const std::vector<std::string>& ips, const std::shared_ptr<Recorder>& rec,
             std::vector<Option> extra = {}) {
    resolver::SetDisableIPv6(false);
    auto r = std::make_shared<FixedResolver>(ips);
    std::vector<Option> opts = {WithResolver(r), WithNetDialer(rec->Dialer())};
    opts.insert(opts.end(), extra.begin(), extra.end());
    Clock::duration took{};
    Result<net::ConnPtr> conn = RunSync([&]() -> Task<Result<net::ConnPtr>> {
        auto start = Clock::now();  // inside the task: starting the runtime does not count
        Result<net::ConnPtr> r =
            co_await DialContext(runtime::Context::Background(), network, "example.test:443", opts);
        // Taken before the task returns, so handing the result back to the test thread is not
        // measured either.
        took = Clock::now() - start;
        co_return r;
    });
    return {std::move(conn), took};
}

// The cast is unchecked. It holds as long as the dialer returns the recorder's connection itself
// and does not wrap it.
std::string RemoteOf(const Result<net::ConnPtr>& c) {
    if (!c) return "error: " + c.Err().Message();
    return static_cast<const FakeConn&>(**c).Remote();
}

class DialerRace : public ::testing::Test {
  protected:
    // The concurrency switch is process-wide and would change how the next test dials. The runtime
    // is stopped as well, since attempts can still be waiting when a test ends.
    void TearDown() override {
        SetTcpConcurrent(false);
        runtime::Shutdown();
    }
};

// Racing the families: the preferred one wins while it succeeds before the next 300 ms tick.
TEST_F(DialerRace, FamiliesRaceWithTheFallbackDelay) {
    // v4 and v6 are the times the two connects take. Both succeed in every row, so there is always
    // one connection too many that the dialer has to close.
    struct Case {
        const char* name;
        std::vector<Option> prefer;
        std::chrono::milliseconds v4, v6;
        const char* winner;
        const char* closedLoser;  // the other family's connection, closed by the dialer
        std::chrono::milliseconds atLeast;
    };
    // Lower bounds lie 10 ms under the expected time. In the first row IPv4 connects at 20 ms and
    // is held, IPv6 arrives at 150 ms, before the tick at 300 ms, and wins: at least 140 ms. In
    // the second IPv6 needs 1200 ms, so the held IPv4 is returned at 300 ms: at least 290 ms. Its
    // loser still has to connect at 1200 ms and be closed.
    const Case cases[] = {
        // A held IPv4 connection gives way to IPv6 arriving before the tick.
        {"prefer6, IPv6 before the tick",
         {WithPreferIPv6()},
         20ms,
         150ms,
         "[2001:db8::1]:443",
         "192.0.2.1:443",
         140ms},
        // IPv6 still pending at the tick: the held IPv4 connection is returned there.
        {"prefer6, IPv6 after the tick",
         {WithPreferIPv6()},
         20ms,
         1200ms,
         "192.0.2.1:443",
         "[2001:db8::1]:443",
         290ms},
        {"prefer4, IPv4 after the tick",
         {WithPreferIPv4()},
         1200ms,
         20ms,
         "[2001:db8::1]:443",
         "192.0.2.1:443",
         290ms},
        // Without a preference the first success of either family wins at once.
        {"no preference", {}, 400ms, 20ms, "[2001:db8::1]:443", "192.0.2.1:443", 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = std::make_shared<Recorder>(
            std::map<std::string, Plan>{{"192.0.2.1:443", {c.v4}}, {"[2001:db8::1]:443", {c.v6}}});
        Outcome out = Dial("tcp", {"192.0.2.1", "2001:db8::1"}, rec, c.prefer);
        ASSERT_TRUE(out.conn.Ok()) << out.conn.Err().Message();
        EXPECT_EQ(RemoteOf(out.conn), c.winner);
        EXPECT_GE(out.took, c.atLeast);
        // The loser is closed whether it arrived before (held, then dropped) or after the return.
        bool closed = false;
        // Polls for up to 300 times 10 ms, about 3 s, which covers the slowest loser at 1200 ms.
        // The pointer is null until the loser has connected. A second close would make the count
        // 2, and the check would never be met.
        for (int i = 0; i < 300 && !closed; ++i) {
            auto loser = rec->Made(c.closedLoser);
            closed = loser && loser->closes.load() == 1;
            if (!closed) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(closed) << c.closedLoser << " was not closed exactly once";
        // The connection handed to the caller must still be open after the loser was dealt with.
        EXPECT_EQ(static_cast<const FakeConn&>(**out.conn).closes.load(), 0);
    }
}

// IPv4 fails first, at 10 ms, and IPv6 at 50 ms. With IPv6 preferred its error still leads, so the
// order follows the role and not the time.
TEST_F(DialerRace, FailuresAreJoinedPrimaryFirst) {
    auto rec = std::make_shared<Recorder>(
        std::map<std::string, Plan>{{"192.0.2.1:443", {10ms, false}}, {"[2001:db8::1]:443", {50ms, false}}});
    Outcome out = Dial("tcp", {"192.0.2.1", "2001:db8::1"}, rec, {WithPreferIPv6()});
    ASSERT_FALSE(out.conn.Ok());
    EXPECT_EQ(out.conn.Err().Message(),
              "connect failed: refused [2001:db8::1]:443\nconnect failed: refused 192.0.2.1:443");

    // Two primaries: the later failure comes first.
    auto both = std::make_shared<Recorder>(
        std::map<std::string, Plan>{{"192.0.2.1:443", {10ms, false}}, {"[2001:db8::1]:443", {80ms, false}}});
    // The text is the same as above but comes from another rule: without a preference neither
    // family is the fallback, and IPv6 leads because it failed at 80 ms, after IPv4 at 10 ms.
    out = Dial("tcp", {"192.0.2.1", "2001:db8::1"}, both);
    ASSERT_FALSE(out.conn.Ok());
    EXPECT_EQ(out.conn.Err().Message(),
              "connect failed: refused [2001:db8::1]:443\nconnect failed: refused 192.0.2.1:443");
}

// Both attempts end after 1 ms, so either may be handled first. In both orders the IPv4 connection
// has to be returned: once the preferred family has failed there is nothing left to wait for.
TEST_F(DialerRace, HeldFallbackIsReturnedWhenThePreferredFamilyFails) {
    auto rec = std::make_shared<Recorder>(
        std::map<std::string, Plan>{{"192.0.2.1:443", {1ms}}, {"[2001:db8::1]:443", {1ms, false}}});
    Outcome out = Dial("tcp", {"192.0.2.1", "2001:db8::1"}, rec, {WithPreferIPv6()});
    ASSERT_TRUE(out.conn.Ok());
    EXPECT_EQ(RemoteOf(out.conn), "192.0.2.1:443");
    // 290 ms is just under the 300 ms tick. A dialer that held the connection until the tick would
    // exceed it.
    EXPECT_LT(out.took, 290ms) << "the failure ends the race before the tick";
}

// Two IPv6 addresses give no second family to race. They are tried in list order: the first is
// refused after 10 ms, then the second is dialled and succeeds.
TEST_F(DialerRace, SingleFamilyDialsDirectly) {
    auto rec = std::make_shared<Recorder>(
        std::map<std::string, Plan>{{"[2001:db8::1]:443", {10ms, false}}, {"[2001:db8::2]:443", {10ms}}});
    Outcome out = Dial("tcp", {"2001:db8::1", "2001:db8::2"}, rec);
    ASSERT_TRUE(out.conn.Ok());
    EXPECT_EQ(RemoteOf(out.conn), "[2001:db8::2]:443");
    // Checks order and number: no address is tried twice, and the second follows the first.
    EXPECT_EQ(rec->Dialled(), (std::vector<std::string>{"[2001:db8::1]:443", "[2001:db8::2]:443"}));

    // The error of a single family is not wrapped as a race's.
    auto failing =
        std::make_shared<Recorder>(std::map<std::string, Plan>{{"[2001:db8::1]:443", {10ms, false}}});
    out = Dial("tcp", {"2001:db8::1"}, failing);
    EXPECT_EQ(out.conn.Err().Message(), "refused [2001:db8::1]:443");
}

// Serial dialing tries one address after the other; concurrent dialing starts them all at once.
TEST_F(DialerRace, SerialAndConcurrentPerFamily) {
    // maxConcurrent is the exact peak of overlapping attempts, which shows the strategy even where
    // two rows have the same winner.
    struct Case {
        const char* name;
        bool concurrent;
        std::string network;
        std::vector<Option> extra;
        int maxConcurrent;
        const char* winner;
    };
    // Serial tcp4 waits 300 ms for the first address and never tries the others: peak 1. Serial
    // dual stack runs one attempt per family: peak 2, and IPv4 wins at 300 ms because IPv6 fails
    // only at 900 ms. The concurrent rows start all three IPv4 addresses, and IPv6 as well for
    // tcp: peak 3 or 4, and the address that needs 20 ms wins.
    const Case cases[] = {
        {"serial tcp4", false, "tcp4", {}, 1, "192.0.2.1:443"},
        {"concurrent tcp4", true, "tcp4", {}, 3, "192.0.2.3:443"},
        {"serial dual stack", false, "tcp", {}, 2, "192.0.2.1:443"},
        {"concurrent, no preference: every address", true, "tcp", {}, 4, "192.0.2.3:443"},
        {"concurrent with preference: each family at once",
         true,
         "tcp",
         {WithPreferIPv4()},
         4,
         "192.0.2.3:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTcpConcurrent(c.concurrent);
        // The shortest plan waits 20 ms, so attempts started together are all still waiting when
        // the last one begins and the peak is reached.
        auto rec =
            std::make_shared<Recorder>(std::map<std::string, Plan>{{"192.0.2.1:443", {300ms}},
                                                                   {"192.0.2.2:443", {50ms, false}},
                                                                   {"192.0.2.3:443", {20ms}},
                                                                   {"[2001:db8::1]:443", {900ms, false}}});
        // All four addresses are given in every row. With tcp4 the IPv6 one has to be left out,
        // which the peak of 3 confirms.
        Outcome out = Dial(c.network, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"}, rec, c.extra);
        ASSERT_TRUE(out.conn.Ok()) << out.conn.Err().Message();
        EXPECT_EQ(RemoteOf(out.conn), c.winner);
        EXPECT_EQ(rec->MaxConcurrent(), c.maxConcurrent);
    }
}

// Together, the second address fails at 10 ms and the first at 150 ms, so the second error leads.
// One after the other, the list order decides, whatever the times.
TEST_F(DialerRace, ConcurrentFailuresAreJoinedInArrivalOrder) {
    SetTcpConcurrent(true);
    auto rec = std::make_shared<Recorder>(
        std::map<std::string, Plan>{{"192.0.2.1:443", {150ms, false}}, {"192.0.2.2:443", {10ms, false}}});
    Outcome out = Dial("tcp4", {"192.0.2.1", "192.0.2.2"}, rec);
    EXPECT_EQ(out.conn.Err().Message(), "refused 192.0.2.2:443\nrefused 192.0.2.1:443");
    SetTcpConcurrent(false);
    // A fresh recorder keeps the counts and addresses of the concurrent dial out of the serial
    // one.
    auto serial = std::make_shared<Recorder>(
        std::map<std::string, Plan>{{"192.0.2.1:443", {150ms, false}}, {"192.0.2.2:443", {10ms, false}}});
    out = Dial("tcp4", {"192.0.2.1", "192.0.2.2"}, serial);
    EXPECT_EQ(out.conn.Err().Message(), "refused 192.0.2.1:443\nrefused 192.0.2.2:443");
}

TEST_F(DialerRace, NetworksAndResolution) {
    // Runs one dial and returns the result or error text, the counts of the resolver's three kinds
    // of lookup, the network the connect was given and the addresses dialled. A new resolver and
    // recorder per call make the counts start at zero.
    auto resolve = [](std::string network, std::vector<Option> extra,
                      std::vector<std::string> ips = {"192.0.2.1", "2001:db8::1"}) {
        resolver::SetDisableIPv6(false);
        auto r = std::make_shared<FixedResolver>(ips);
        auto rec = std::make_shared<Recorder>(std::map<std::string, Plan>{
            {"192.0.2.1:443", {0ms}}, {"[2001:db8::1]:443", {0ms}}, {"1.2.3.4:443", {0ms}}});
        std::vector<Option> opts = {WithResolver(r), WithNetDialer(rec->Dialer())};
        opts.insert(opts.end(), extra.begin(), extra.end());
        Result<net::ConnPtr> conn = RunSync([&]() -> Task<Result<net::ConnPtr>> {
            co_return co_await DialContext(runtime::Context::Background(), network, "example.test:443", opts);
        });
        return std::make_tuple(conn.Ok() ? std::string("ok") : conn.Err().Message(), r->all.load(),
                               r->v4.load(), r->v6.load(), rec->LastNetwork(), rec->Dialled());
    };
    // An unknown network still resolves the host first.
    auto [ip, ipAll, ip4, ip6, ipNet, ipDialled] = resolve("ip", {});
    EXPECT_EQ(ip, "invalided network stack");
    // One lookup for both families was made although the network is then rejected. The empty list
    // below shows that no connect followed.
    EXPECT_EQ(ipAll, 1);
    EXPECT_TRUE(ipDialled.empty());
    auto [unixRes, ua, u4, u6, un, ud] = resolve("unix", {});
    EXPECT_EQ(unixRes, "invalided network stack");

    // Only one family: the network becomes tcp6 and only IPv6 is looked up.
    auto [only6, a6, b6, c6, net6, dialled6] = resolve("tcp", {WithOnlySingleStack(false)});
    EXPECT_EQ(only6, "ok");
    // Neither the lookup for both families nor the IPv4 one may run, so their sum has to be zero.
    EXPECT_EQ(a6 + b6, 0);
    EXPECT_EQ(c6, 1);
    EXPECT_EQ(net6, "tcp6");
    EXPECT_EQ(dialled6, std::vector<std::string>{"[2001:db8::1]:443"});
    // The argument true means IPv4. It replaces the family the caller named, so udp6 becomes udp4,
    // and the protocol is kept.
    auto [only4, a4, b4, c4, net4, dialled4] = resolve("udp6", {WithOnlySingleStack(true)});
    EXPECT_EQ(net4, "udp4");
    EXPECT_EQ(b4, 1);

    // IPv4-mapped answers are dialled as IPv4.
    auto [mapped, ma, m4, m6, mnet, mdialled] = resolve("tcp", {}, {"::ffff:1.2.3.4"});
    EXPECT_EQ(mapped, "ok");
    EXPECT_EQ(mdialled, std::vector<std::string>{"1.2.3.4:443"});

    // An empty answer without a lookup error still has to end as an error, because there is
    // nothing to dial.
    auto [none, na, n4, n6, nnet, ndialled] = resolve("tcp", {}, {});
    EXPECT_EQ(none, "no ip address");
}

TEST_F(DialerRace, AddressAndLookupErrors) {
    // The plan is empty, and each dial below has to fail before any connect. An attempt would be
    // recorded and fail the last check.
    auto rec = std::make_shared<Recorder>(std::map<std::string, Plan>{});
    auto dial = [&](std::string network, std::string address) {
        std::vector<Option> opts = {WithNetDialer(rec->Dialer())};
        return RunSync([&]() -> Task<Result<net::ConnPtr>> {
            co_return co_await DialContext(runtime::Context::Background(), network, address, opts);
        });
    };
    Result<net::ConnPtr> r = dial("tcp", "no-port");
    EXPECT_EQ(r.Err().Message(), "address no-port: missing port in address");

    // Process-wide and left on by this test. A test that needs IPv6 has to switch it back first,
    // as Dial does.
    resolver::SetDisableIPv6(true);
    r = dial("tcp6", "[2001:db8::1]:80");
    EXPECT_EQ(r.Err().Message(), "dns resolve failed: ipv6 disabled");
    // The cause stays reachable through the added "dns resolve failed" text, so callers can test
    // for it without comparing messages.
    EXPECT_TRUE(errors::Is(r.Err(), resolver::ErrIPv6Disabled));
    // An IPv6 literal does not fit tcp4. The mismatch is reported as such, even while IPv6 is
    // disabled.
    r = dial("tcp4", "[2001:db8::1]:80");
    EXPECT_EQ(r.Err().Message(), "dns resolve failed: ip version error");
    EXPECT_TRUE(rec->Dialled().empty());
}

TEST_F(DialerRace, ContextEndsTheDial) {
    auto rec = std::make_shared<Recorder>(
        std::map<std::string, Plan>{{"192.0.2.1:443", {5s}}, {"[2001:db8::1]:443", {5s}}});
    resolver::SetDisableIPv6(false);
    auto r = std::make_shared<FixedResolver>(std::vector<std::string>{"192.0.2.1", "2001:db8::1"});
    // Both dials would succeed after 5 s: an error can only come from the context.
    Result<net::ConnPtr> conn = RunSync([&]() -> Task<Result<net::ConnPtr>> {
        // The deadline of 100 ms falls before the fallback tick at 300 ms and long before either
        // connect. Both waiting attempts are given the dial's context or one derived from it, so
        // its end has to reach the caller as the error.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 100ms);
        std::vector<Option> opts = {WithResolver(r), WithNetDialer(rec->Dialer())};
        co_return co_await DialContext(ctx, "tcp", "example.test:443", opts);
    });
    ASSERT_FALSE(conn.Ok());
    EXPECT_TRUE(errors::Is(conn.Err(), runtime::ErrDeadlineExceeded)) << conn.Err().Message();
}

TEST(DialerOptions, LaterOptionsWin) {
    // Options are applied from left to right and a group in its place within the list. Interface
    // "b" therefore replaces "a", and the later IPv6 preference replaces the IPv4 one, while
    // settings touched once, such as the mark 7, stay.
    option o = applyOptions({WithInterface("a"), WithPreferIPv4(), WithPreferIPv6(), WithRoutingMark(7),
                             WithOptions({WithTFO(true), WithMPTCP(true)}), WithInterface("b")});
    EXPECT_EQ(o.interfaceName, "b");
    EXPECT_EQ(o.prefer, 6);
    EXPECT_EQ(o.routingMark, 7);
    EXPECT_TRUE(o.tfo);
    EXPECT_TRUE(o.mpTcp);
    // WithOption replaces the whole set, so "x" is lost and "b" from o takes its place. Options
    // after it still apply on top: the single stack setting makes network 4.
    option replaced = applyOptions({WithInterface("x"), WithOption(o), WithOnlySingleStack(true)});
    EXPECT_EQ(replaced.interfaceName, "b");
    EXPECT_EQ(replaced.network, 4);
    Dialer d = NewDialer({WithFallbackBind(true), WithAddrReuse(true)});
    EXPECT_TRUE(d.Opt.fallbackBind);
    EXPECT_TRUE(d.Opt.addrReuse);
}

// A major version under 10 is too old whatever the build, and one above 10 passes whatever the
// build. Only at 10 does the build decide: 14392 is unavailable, 14393 is not.
TEST(DialerTFOSwitch, UnavailableBeforeWindows10Build14393) {
    struct Case {
        uint32_t major, build;
        bool unavailable;
    } cases[] = {
        {6, 9600, true},    // 8.1
        {6, 99999, true},   // an old major never qualifies, whatever its build
        {10, 10240, true},  // the first Windows 10 release
        {10, 14392, true},
        {10, 14393, false},
        {10, 22631, false},  // Windows 11 still reports major 10
        {11, 0, false},
        // Linux kernel numbers (6.1, 4.11) are no Windows version: the facts must not carry them.
        {4, 11, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tfoUnavailableOn(c.major, c.build), c.unavailable) << c.major << "." << c.build;
    }
    // The version facts of this platform pass the threshold, so a Fast Open dial stays possible.
    EXPECT_FALSE(tfoUnavailableOn(constant::features::WindowsMajorVersion(),
                                  constant::features::WindowsBuildNumber()));
}

// A Fast Open connection connects at its first write; a read before that waits at most 5 s.
class DialerTFO : public ::testing::Test {
  protected:
    void TearDown() override { runtime::Shutdown(); }
};

TEST_F(DialerTFO, ConnectsAtTheFirstWrite) {
    auto ln = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln.Ok());
    std::string address = (*ln)->Addr()->String();
    // Client and server share one task. This works because the kernel completes the connection
    // into the listener's queue, so the write does not need a running Accept.
    RunSync([&]() -> Task<void> {
        std::vector<Option> opts = {WithTFO(true)};
        Result<net::ConnPtr> c = co_await DialContext(runtime::Context::Background(), "tcp", address, opts);
        EXPECT_TRUE(c.Ok());
        // The ASSERT macros contain a plain return, which a coroutine does not allow. Checks in
        // here use EXPECT and leave with co_return where going on would touch a missing
        // connection.
        if (!c) co_return;
        auto* tfo = dynamic_cast<tfoConn*>(c->get());
        EXPECT_NE(tfo, nullptr);
        if (!tfo) co_return;
        EXPECT_TRUE(tfo->NeedHandshake());
        EXPECT_TRUE(net::NeedHandshake(*c)) << "found along the wrapper chain";
        // Before the first write there is no socket and so no peer, and ":0" is what the
        // connection reports. After the write the same call gives the real address.
        EXPECT_EQ((*c)->RemoteAddr()->String(), ":0");
        std::string hello = "hello";
        net::IoResult w =
            co_await (*c)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
        EXPECT_TRUE(w.err.IsNil()) << w.err.Message();
        EXPECT_EQ(w.n, hello.size());
        EXPECT_FALSE(tfo->NeedHandshake());
        // With the connection made, the wrapper adds nothing to reads any more, and it reports
        // that its reader may be replaced.
        EXPECT_TRUE(tfo->ReaderReplaceable());
        EXPECT_EQ((*c)->RemoteAddr()->String(), address);
        Result<net::ConnPtr> server = co_await (*ln)->Accept();
        EXPECT_TRUE(server.Ok());
        if (!server) co_return;
        std::vector<uint8_t> got(5);
        // TCP may deliver the bytes in pieces. ReadFull collects exactly the five of "hello".
        net::IoResult rd = co_await net::ReadFull(**server, got);
        EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
        (void)(*c)->Close();
        std::vector<uint8_t> buf(8);
        net::IoResult after = co_await (*c)->Read(buf);
        // After the connection's own Close a read fails as a closed pipe, which differs from the
        // end of file a peer's close would give.
        EXPECT_TRUE(errors::Is(after.err, errors::ErrClosedPipe));
        (void)(*server)->Close();
    });
    (void)(*ln)->Close();
}

TEST_F(DialerTFO, EarlyReadGivesUpAfterFiveSeconds) {
    auto start = Clock::now();
    net::IoResult r = RunSync([&]() -> Task<net::IoResult> {
        // Creating the connection contacts nobody. No write follows, so the read waits for a
        // connect that never starts.
        auto c = dialTFO(net::Dialer{}, "tcp", "127.0.0.1:9");
        std::vector<uint8_t> buf(8);
        co_return co_await c->Read(buf);
    });
    EXPECT_TRUE(errors::Is(r.err, errors::ErrUnexpectedEOF)) << r.err.Message();
    // 100 ms of tolerance under the 5 s limit. An early return with the same error would fail
    // here.
    EXPECT_GE(Clock::now() - start, 4900ms);
}

TEST_F(DialerTFO, ClosingEndsAnEarlyRead) {
    // Nothing answers on the discard port: without the close the read would wait for ever.
    auto c = dialTFO(net::Dialer{}, "tcp", "127.0.0.1:9");
    // The thread captures its own copy of the pointer, so the connection lives until Close has
    // returned. The 100 ms give the read below time to begin waiting.
    std::thread closer([c] {
        std::this_thread::sleep_for(100ms);
        (void)c->Close();
    });
    net::IoResult r = RunSync([&]() -> Task<net::IoResult> {
        std::vector<uint8_t> buf(8);
        co_return co_await c->Read(buf);
    });
    // A std::thread that is still joinable when destroyed ends the process, so the join has to
    // come before the test can return.
    closer.join();
    c.reset();
    EXPECT_FALSE(r.err.IsNil());
}

}  // namespace
}  // namespace core::dialer
