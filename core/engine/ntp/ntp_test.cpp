/*
 * Runs the clock service against chrony servers with shifted clocks, a UDP echo and a port where
 * nothing listens, all on loopback, and checks the offset, the log lines and the number of dials.
 * The service works on a task of its own, so a test starts it, polls for a log line or an offset,
 * stops it and polls again until the loop has ended before it reads the final offset. The offset,
 * the clock hooks and the system clock writer belong to the whole process, so a test that changes
 * them puts them back for the next one.
 */
#include "core/engine/ntp/ntp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <regex>
#include <thread>

#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/tls/reality.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "tests/support/chrony.h"
#include "tests/support/log_lines.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::ntp {
namespace {

using namespace std::chrono_literals;
using tests::support::Chrony;
using tests::support::LogLines;

// Polls cond until it holds, for up to 30 s (an NTP exchange on a loaded machine is quick, but a
// few of them in a row with their logging may take a while).
template <class F>
bool WaitFor(F cond) {
    // 6000 sleeps of 5 ms make the 30 s. A sleep may overrun, so a condition that never holds can
    // take longer than that to fail.
    for (int i = 0; i < 6000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the last sleep, so that a condition that came true during it still
    // counts.
    return cond();
}

// Counts the dials and lets a test act before each one goes to the real dialer.
class CountingDialer final : public constant::Dialer {
  public:
    // Atomic because the service's task counts while the test's thread reads.
    std::atomic<int> dials{0};
    // Gets the number of the dial, counted from 1. The loop's task reads it without a lock, so set
    // it before Start and change it only after the loop has ended.
    std::function<void(int)> before;

    runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx, std::string network,
                                                    std::string address) override {
        // Counted before the dial is made, so a refused dial counts as well.
        int n = ++dials;
        if (before) before(n);
        co_return co_await inner_.DialContext(std::move(ctx), std::move(network), std::move(address));
    }
    // Passed on without counting: the dial numbers the tests expect are calls of DialContext
    // alone.
    runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx, std::string network,
                                                           std::string address,
                                                           netip::AddrPort remote) override {
        co_return co_await inner_.ListenPacket(std::move(ctx), std::move(network), std::move(address),
                                               remote);
    }

  private:
    dialer::Dialer inner_;
};

net::SocksAddr Local(uint16_t port) { return net::SocksAddr(netip::Addr::From4({127, 0, 0, 1}), port); }

// The default argument is evaluated at each call, so services made without a dialer of their own
// do not share a count.
ServicePtr NewService(uint16_t port, std::chrono::nanoseconds interval, bool sync = false,
                      std::shared_ptr<CountingDialer> d = std::make_shared<CountingDialer>()) {
    return std::make_shared<Service>(Local(port), proxydialer::NewDestinationDialer(std::move(d)), interval,
                                     sync);
}

// The duration that a "System clock is ... by %s" line names.
std::chrono::nanoseconds LoggedOffset(const std::string& log, const std::string& direction) {
    // Takes one number and one run of unit letters, as in "1.999s"; of "1m2s" it would take only
    // "1m". The micro sign is two bytes in UTF-8, which the class holds singly and the plus takes
    // in turn.
    std::smatch m;
    std::regex re("System clock is " + direction + " NTP time by ([0-9.]+[a-zµ]+)");
    if (!std::regex_search(log, m, re)) return std::chrono::nanoseconds::min();
    return *gofmt::ParseDuration(m[1].str());
}

// The service's loop task holds it; once that has ended, the test's reference is the only one.
bool Ended(const ServicePtr& s) {
    // Call Stop first, and keep no second copy of the pointer in the test: the count would then
    // never fall to 1 and the wait would run to its limit.
    return WaitFor([&] { return s.use_count() == 1; });
}

std::chrono::nanoseconds Abs(std::chrono::nanoseconds d) { return d < 0ns ? -d : d; }

TEST(NTP, MeasuresTheOffsetOfAServerAheadOrBehind) {
    struct Case {
        std::string shift;
        std::chrono::nanoseconds offset;
        std::string direction;
    };
    // A server shifted by +2s is ahead, so the offset is positive and the log calls the system
    // clock "behind"; with -3s both turn round.
    for (const Case& c : {Case{"+2s", 2s, "behind"}, Case{"-3s", -3s, "ahead of"}}) {
        auto server = Chrony::Start(c.shift);
        ASSERT_TRUE(server.Ok()) << server.Err().Message();
        LogLines log;
        // With 30 minutes between updates only the first one falls within the test, so the log
        // holds a single offset line.
        ServicePtr s = NewService((*server)->Port(), 30min);
        s->Start();
        // The service logs the offset before it stores it.
        ASSERT_TRUE(WaitFor([&] { return log.Count("NTP time by") == 1 && Offset() != 0ns; })) << log.All();
        EXPECT_EQ(log.Count("level=info msg=\"NTP service start, sync system time is false\""), 1)
            << log.All();
        // The log line gives a magnitude and puts the sign into words: for the -3s server it reads
        // about 3s "ahead of", so it is compared with the offset's absolute value.
        EXPECT_LT(Abs(LoggedOffset(log.All(), c.direction) - Abs(c.offset)), 200ms) << log.All();
        EXPECT_LT(Abs(Offset() - c.offset), 200ms);
        // The corrected clock is the server's, within the loopback round trip.
        EXPECT_LT(Abs(Now() - std::chrono::system_clock::now() - c.offset), 200ms);
        // Set by hand here, because a service made directly does not pass through
        // ReCreateNTPService.
        tls::SetClock(Now);
        EXPECT_LT(Abs(tls::Now() - std::chrono::system_clock::now() - c.offset), 200ms);
        tls::SetClock(nullptr);

        s->Stop();
        // Stop only cancels; the loop drops the offset as it ends, so the offset may be read as
        // zero only after this wait.
        ASSERT_TRUE(Ended(s));
        EXPECT_EQ(Offset(), 0ns);
        EXPECT_EQ(log.Count("level=info msg=\"NTP service stop\""), 1);
    }
}

TEST(NTP, ThreeAttemptsThenOneWarning) {
    // Nothing listens there: each exchange is refused at once.
    uint16_t port = tests::support::FreeUDPPort();
    LogLines log;
    // Starting from an offset other than zero shows that failed updates leave the old value alone;
    // from zero that could not be told apart from a reset.
    SetOffset(5s);
    auto d = std::make_shared<CountingDialer>();
    ServicePtr s = NewService(port, 30min, false, d);
    s->Start();
    // The warning comes after the last attempt, so the dial count is final once the line is there.
    ASSERT_TRUE(WaitFor([&] { return log.Count("Sync time failed: ") == 1; })) << log.All();
    EXPECT_EQ(d->dials, 3);
    EXPECT_EQ(log.Count("level=warning msg=\"Sync time failed: "), 1) << log.All();
    EXPECT_NE(log.All().find("connection refused"), std::string::npos) << log.All();
    EXPECT_EQ(Offset(), 5s);  // kept until the service ends
    s->Stop();
    ASSERT_TRUE(Ended(s));
    EXPECT_EQ(Offset(), 0ns);
    // Still three: stopping the service causes no further attempt.
    EXPECT_EQ(d->dials, 3);
}

TEST(NTP, AReplyThatDoesNotEchoTheRequestSetsNoClock) {
    // An echo sends the request back: 48 bytes, but without our time stamp in the origin field.
    tests::support::UdpEcho echo;
    LogLines log;
    auto d = std::make_shared<CountingDialer>();
    ServicePtr s = NewService(echo.Port(), 30min, false, d);
    s->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count("Sync time failed: ") == 1; })) << log.All();
    // The reply arrives each time but is rejected, which uses up an attempt just as a refused dial
    // does.
    EXPECT_EQ(d->dials, 3);
    EXPECT_EQ(log.Count("NTP reply does not answer the request"), 1) << log.All();
    EXPECT_EQ(Offset(), 0ns);
    s->Stop();
    ASSERT_TRUE(Ended(s));
}

TEST(NTP, AServiceStoppedWhileRetryingEndsQuietly) {
    uint16_t port = tests::support::FreeUDPPort();
    LogLines log;
    auto d = std::make_shared<CountingDialer>();
    ServicePtr s = NewService(port, 30min, false, d);
    // Captures s by reference on purpose: a copy would be one more owner, and Ended could never
    // see a count of 1.
    d->before = [&](int n) {
        // Stops the service from inside its own second attempt, so the cancellation is already
        // there when that attempt fails. A third dial or a warning would show that the loop had
        // missed it.
        if (n == 2) s->Stop();
    };
    s->Start();
    ASSERT_TRUE(Ended(s));
    EXPECT_EQ(d->dials, 2);
    EXPECT_EQ(log.Count("Sync time failed"), 0) << log.All();
    // The function refers to s, which is destroyed before d, so it is cleared while both still
    // exist.
    d->before = nullptr;
}

TEST(NTP, AReplacedServiceNeverUndoesItsSuccessor) {
    auto server = Chrony::Start("+2s");
    ASSERT_TRUE(server.Ok()) << server.Err().Message();
    LogLines log;
    ServicePtr first = NewService((*server)->Port(), 30min);
    first->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count("NTP time by") == 1; })) << log.All();
    ServicePtr second = NewService((*server)->Port(), 30min);
    // Started while the first one is still running, so the second is the current service by the
    // time the first is stopped and its loop comes to its final reset.
    second->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count("NTP time by") == 2; })) << log.All();
    first->Stop();
    ASSERT_TRUE(Ended(first));
    EXPECT_LT(Abs(Offset() - 2s), 200ms);  // the first one's final reset did not apply
    second->Stop();
    ASSERT_TRUE(Ended(second));
    EXPECT_EQ(Offset(), 0ns);
}

TEST(NTP, WritingTheSystemClockFailsOnceThenStops) {
    auto server = Chrony::Start("+2s");
    ASSERT_TRUE(server.Ok()) << server.Err().Message();
    std::atomic<int> writes{0};
    // Stands in for the platform's call, so the machine's own clock is not touched; EPERM gives
    // the "operation not permitted" checked below.
    SetSystemTimeWriterForTest([&](TimePoint) {
        ++writes;
        return errors::FromErrno(EPERM);
    });
    LogLines log;
    // A short interval, so that several updates follow the failed write within the test.
    ServicePtr s = NewService((*server)->Port(), 100ms, true);
    s->Start();
    // At least three, not exactly three, since more updates may come between two polls. With three
    // offsets measured, a single write shows that the service gave up writing but went on
    // measuring.
    ASSERT_TRUE(WaitFor([&] { return log.Count("NTP time by") >= 3; })) << log.All();
    s->Stop();
    ASSERT_TRUE(Ended(s));
    // Only after the loop has ended, because the writer refers to a local of this test.
    SetSystemTimeWriterForTest(nullptr);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(log.Count("level=error msg=\"Write time to system: operation not permitted\""), 1) << log.All();
    EXPECT_EQ(log.Count("NTP service start, sync system time is true"), 1);
    EXPECT_LT(Abs(LoggedOffset(log.All(), "behind") - 2s), 200ms);
}

TEST(NTP, WritingTheSystemClockWritesTheServersTime) {
    auto server = Chrony::Start("+2s");
    ASSERT_TRUE(server.Ok()) << server.Err().Message();
    std::atomic<int64_t> written{0};
    SetSystemTimeWriterForTest([&](TimePoint t) {
        written = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        return Error();
    });
    LogLines log;
    ServicePtr s = NewService((*server)->Port(), 30min, true);
    s->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count("Sync system time success: ") == 1; })) << log.All();
    s->Stop();
    ASSERT_TRUE(Ended(s));
    SetSystemTimeWriterForTest(nullptr);
    auto skew =
        std::chrono::nanoseconds(written.load()) - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch());
    // The written time has aged by the time it is compared: if 100 ms have passed since the write,
    // the skew is 1.9 s. The 1 s allowance covers the polling and the stop.
    EXPECT_LT(Abs(skew - 2s), 1s);
    // Expects a form such as "2024-01-02 03:04:05 +0000"; the closing quote in the pattern makes
    // sure that nothing follows the zone.
    EXPECT_TRUE(std::regex_search(
        log.All(),
        std::regex("Sync system time success: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\"")))
        << log.All();
}

// Every configuration load gives the corrected clock to certificate checks, the REALITY session id
// and simple-obfs's hello: thirty years ahead, a certificate valid today has expired.
TEST(NTP, TheCorrectedClockReachesCertificateChecksAndHandshakes) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:peer.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    auto server = tests::support::OpenSSLServer::Start(*pki, {"-tls1_3", "-www"});
    ASSERT_TRUE(server) << server.Err().Message();
    // Called for its side effect: without a server no service starts, but the corrected clock is
    // installed all the same.
    ReCreateNTPService("", 0, "", nullptr, false);
    // Makes one full handshake with a fresh configuration that trusts only the test's authority.
    // An empty Error means success, so EXPECT_FALSE on the result expects the handshake to pass.
    const auto handshake = [&]() -> Error {
        auto cfg = ca::GetTLSConfig({});
        if (!cfg) return cfg.Err();
        (*cfg)->ServerName = "peer.test";
        (*cfg)->RootCAs = std::make_shared<stdtls::CertPool>();
        (*cfg)->RootCAs->AppendCertsFromPEM(pki->caPem);
        return runtime::RunSync([&]() -> runtime::Task<Error> {
            auto raw =
                co_await net::DialTCP(runtime::Context::Background(),
                                      netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), (*server)->Port()));
            if (!raw) co_return raw.Err();
            auto conn = stdtls::Client(*raw, *cfg);
            Error err = co_await conn->Handshake();
            (void)conn->Close();
            co_return err;
        });
    };
    const auto unixSeconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // The hello's random begins after a 5-byte record header, a 4-byte handshake header and a
    // 2-byte version, at byte 11, and its first four bytes are read as big-endian Unix seconds.
    // The unsigned casts matter: thirty years ahead lies past 2^31 seconds (January 2038), so the
    // top bit is set.
    const auto helloSeconds = [] {
        std::vector<uint8_t> hello = obfs::MakeClientHelloMsg({}, "peer.test");
        return int64_t(uint32_t(hello[11]) << 24 | uint32_t(hello[12]) << 16 | uint32_t(hello[13]) << 8 |
                       hello[14]);
    };
    EXPECT_FALSE(handshake());
    const auto ahead = std::chrono::hours(24 * 365 * 30);
    SetOffset(ahead);
    // Taken before the handshake, so the 60 s allowed below must cover the time the handshake
    // takes.
    const int64_t expected = unixSeconds(std::chrono::system_clock::now() + ahead);
    Error expired = handshake();
    ASSERT_TRUE(expired);
    EXPECT_NE(expired.Message().find("expired"), std::string::npos) << expired.Message();
    EXPECT_LE(std::abs(unixSeconds(tls::Now()) - expected), 60);
    EXPECT_LE(std::abs(helloSeconds() - expected), 60);
    // Back at zero the same server must pass again, which shows that the clock alone caused the
    // failure.
    SetOffset(0ns);
    EXPECT_FALSE(handshake());
}

TEST(NTP, ReCreatingFollowsTheConfiguration) {
    auto server = Chrony::Start("+2s");
    ASSERT_TRUE(server.Ok()) << server.Err().Message();
    LogLines log;
    ReCreateNTPService((*server)->Address(), 30, "", nullptr, false);
    ASSERT_TRUE(WaitFor([&] { return Abs(Offset() - 2s) < 200ms; })) << log.All();
    EXPECT_EQ(log.Count("NTP service start, sync system time is false"), 1);

    // Interval 0 with a server: the running one stops, its offset goes, and nothing new starts.
    ReCreateNTPService((*server)->Address(), 0, "", nullptr, false);
    ASSERT_TRUE(WaitFor([&] { return Offset() == 0ns; }));
    EXPECT_EQ(log.Count("NTP service stop"), 1);
    // The stopped service stays current: the next load stops it again.
    ReCreateNTPService("", 30, "", nullptr, false);
    // Needs no wait, because the stop is logged within the call and not by the loop.
    EXPECT_EQ(log.Count("NTP service stop"), 2);
    EXPECT_EQ(log.Count("NTP service start"), 1);

    // Intervals past what the nanosecond clock can count (some 380 years, and the largest): one
    // update at once, none due after it, and the service still ends when stopped.
    for (int64_t minutes : {int64_t{200000000}, std::numeric_limits<int64_t>::max()}) {
        ReCreateNTPService((*server)->Address(), minutes, "", nullptr, false);
        ASSERT_TRUE(WaitFor([&] { return Abs(Offset() - 2s) < 200ms; })) << log.All();
        ReCreateNTPService("", 0, "", nullptr, false);
        ASSERT_TRUE(WaitFor([&] { return Offset() == 0ns; })) << minutes;
    }
    // One start with 30 minutes and two in the loop above; the calls with an empty server or
    // interval 0 added none.
    EXPECT_EQ(log.Count("NTP service start, sync system time is false"), 3);

    // Through a proxy named in a tunnel that has no proxy table: every attempt fails to dial.
    ReCreateNTPService((*server)->Address(), 30, "no-such-proxy", nullptr, false);
    ASSERT_TRUE(WaitFor([&] { return log.Count("Sync time failed: ") == 1; })) << log.All();
    EXPECT_NE(log.All().find("tunnel is invalid"), std::string::npos) << log.All();
    // The current service is held outside the test and would go on running after it.
    ReCreateNTPService("", 0, "", nullptr, false);
}

}  // namespace
}  // namespace core::ntp
