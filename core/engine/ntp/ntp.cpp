/*
 * Measures how far the system clock is from an NTP server and gives TLS and obfs a corrected
 * clock, leaving the system clock alone unless told to set it. ReCreateNTPService stops the old
 * service and starts a new one, whose coroutine sends a request, works out the offset from the
 * reply and stores it, once per interval. Now() only adds that stored offset to the system time.
 * Stopping does not wait for the coroutine, so each service has a generation number, and only the
 * current one may change the offset.
 */
#include "core/engine/ntp/ntp.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "platform/systime/systime.h"

namespace core::ntp {

namespace {

using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// Covers the write and the read of one attempt; it is set after dialing.
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr int kAttempts = 3;
// 70 years with 17 leap days are 25567 days of 86400 seconds.
constexpr int64_t kNTPToUnix = 2208988800;  // seconds from 1900 to 1970
// A century: the configured minutes are counted in nanoseconds, which a few centuries overflow.
constexpr int64_t kMaxIntervalMinutes = int64_t{100} * 366 * 24 * 60;

struct State {
    std::atomic<int64_t> offset{0};  // nanoseconds
    // Serialises the offset's stores that depend on which service is current, so that a stopped
    // service's last store never lands after its successor's first.
    std::mutex currentMu;
    // Services count from 1, so 0 matches none of them before the first start.
    uint64_t currentGeneration = 0;  // guarded by currentMu
    std::atomic<uint64_t> nextGeneration{0};

    std::mutex serviceMu;  // serialises ReCreateNTPService; guards service
    ServicePtr service;

    std::mutex writerMu;  // guards writer
    SystemTimeWriter writer;
};

// Created on first use and not freed, so coroutines and clock callbacks that still run at exit
// find it intact.
State& state() {
    static auto* s = new State();
    return *s;
}

// The comparison and the store share one hold of the lock under which Start changes the
// generation. If service 2 has started, the final zero from service 1 does nothing.
void storeIfCurrent(uint64_t generation, nanoseconds offset) {
    std::lock_guard lock(state().currentMu);
    if (state().currentGeneration == generation) state().offset.store(offset.count());
}

Error writeSystemTime(TimePoint utc) {
    SystemTimeWriter writer;
    {
        // The writer is copied out so that it runs without the lock held.
        std::lock_guard lock(state().writerMu);
        writer = state().writer;
    }
    if (writer) return writer(utc);
    time_t secs = std::chrono::system_clock::to_time_t(utc);
    tm t{};
    gmtime_r(&secs, &t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(utc.time_since_epoch()).count() % 1000;
    platform::systime::SystemTime st;
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    st.year = static_cast<uint16_t>(t.tm_year + 1900);
    st.month = static_cast<uint16_t>(t.tm_mon + 1);
    st.day = static_cast<uint16_t>(t.tm_mday);
    st.hour = static_cast<uint16_t>(t.tm_hour);
    st.minute = static_cast<uint16_t>(t.tm_min);
    st.second = static_cast<uint16_t>(t.tm_sec);
    st.milliseconds = static_cast<uint16_t>(ms < 0 ? ms + 1000 : ms);
    std::error_code ec = platform::systime::SetSystemTime(st);
    return ec ? errors::FromErrno(ec.value()) : Error();
}

// "2006-01-02 15:04:05 -0700" in the local zone.
std::string localText(TimePoint t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    tm lt{};
    localtime_r(&secs, &lt);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &lt);
    return std::string(buf, n);
}

// An NTP time stamp: seconds since 1900 (a value with the top bit clear is past 2036, in the next
// era) and a binary fraction.
TimePoint fromNTP(const uint8_t* b) {
    auto be32 = [](const uint8_t* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    };
    int64_t sec = be32(b);
    // The top bit picks the era, which covers 1968 to 2104. A raw value of 0 becomes 4294967296,
    // or 2085978496 after the shift to 1970, in February 2036.
    if (!(sec & 0x80000000)) sec += int64_t{1} << 32;
    // Held in 64 bits because the product with a billion stays below 2^62. A fraction of
    // 0x80000000 gives 500000000 nanoseconds.
    auto frac = static_cast<uint64_t>(be32(b + 4));
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec - kNTPToUnix) +
                                                                     nanoseconds((frac * 1000000000) >> 32)));
}

}  // namespace

TimePoint Now() {
    // Relaxed order is enough, since no other data is published along with the offset.
    int64_t offset = state().offset.load(std::memory_order_relaxed);
    auto now = std::chrono::system_clock::now();
    return offset == 0 ? now : now + std::chrono::duration_cast<TimePoint::duration>(nanoseconds(offset));
}

void SetOffset(nanoseconds offset) { state().offset.store(offset.count()); }

nanoseconds Offset() { return nanoseconds(state().offset.load()); }

void SetSystemTimeWriterForTest(SystemTimeWriter writer) {
    std::lock_guard lock(state().writerMu);
    state().writer = std::move(writer);
}

Service::Service(net::SocksAddr server, proxydialer::DestinationDialerPtr dialer, nanoseconds interval,
                 bool syncSystemTime)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      interval_(interval),
      syncSystemTime_(syncSystemTime),
      generation_(++state().nextGeneration) {
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
}

// The service must be owned by a shared_ptr, because the coroutine keeps it alive through
// shared_from_this.
void Service::Start() {
    log::Infoln("NTP service start, sync system time is %t", syncSystemTime_);
    {
        // Becoming current comes before the spawn; otherwise the first result could be turned away
        // as a stale one.
        std::lock_guard lock(state().currentMu);
        state().currentGeneration = generation_;
    }
    // self is a parameter so that the coroutine frame owns it; a capture would die with the lambda
    // when Start returns.
    auto run = [](ServicePtr self) -> runtime::Task<void> { co_await self->loop(); };
    runtime::Spawn(run(shared_from_this()));
}

// Only asks the loop to end. The loop clears the offset itself, later, if no other service has
// become current.
void Service::Stop() {
    log::Infoln("NTP service stop");
    cancel_();
}

runtime::Task<void> Service::loop() {
    auto next = SteadyClock::now() + interval_;
    for (;;) {
        if (Error err = co_await update()) log::Warnln("Sync time failed: %s", err.Message());
        // A ticker: the next update is due one interval after the last tick, whatever the update took.
        auto now = SteadyClock::now();
        while (next <= now) next += interval_;
        // next now lies after now. With a 10 minute interval, an update that ends at minute 25
        // skips the ticks at 10 and 20 and sleeps until 30. This needs an interval above zero,
        // which ReCreateNTPService ensures.
        if (co_await runtime::Sleep(ctx_, next - now)) break;
        next += interval_;
    }
    storeIfCurrent(generation_, nanoseconds(0));
}

// Tries the exchange up to three times without a pause. A cancelled service returns no error, so
// stopping is not logged as a failed sync.
runtime::Task<Error> Service::update() {
    Result<Response> r = errors::ErrEmptyResult;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        r = co_await exchange();
        if (r) break;
        if (ctx_->Done()) co_return Error();
    }
    if (!r) co_return r.Err();
    nanoseconds offset = r->ClockOffset;
    if (offset > nanoseconds(0)) {
        log::Infoln("System clock is behind NTP time by %s", gofmt::FormatDuration(offset));
    } else if (offset < nanoseconds(0)) {
        log::Infoln("System clock is ahead of NTP time by %s", gofmt::FormatDuration(-offset));
    }
    storeIfCurrent(generation_, offset);
    if (syncSystemTime_) {
        if (Error err = writeSystemTime(r->Time)) {
            log::Errorln("Write time to system: %s", err.Message());
            // One failure ends the attempts to set the system clock for this service; the offset
            // goes on being updated, so this is not returned as an error.
            syncSystemTime_ = false;
        } else {
            log::Infoln("Sync system time success: %s", localText(r->Time));
        }
    }
    co_return Error();
}

runtime::Task<Result<Response>> Service::exchange() {
    Result<net::ConnPtr> dialed = co_await dialer_->DialContext(ctx_, "udp", server_);
    if (!dialed) co_return dialed.Err();
    net::ConnPtr conn = *dialed;
    // Closes the connection on every way out of the coroutine.
    struct Closer {
        net::ConnPtr conn;
        ~Closer() { (void)conn->Close(); }
    } closer{conn};
    // Closing makes a pending read or write fail, so a stopped service need not sit out the
    // deadline.
    runtime::CancelRegistration onCancel = ctx_->OnCancel([conn] { (void)conn->Close(); });
    (void)conn->SetDeadline(SteadyClock::now() + kExchangeTimeout);

    // A client packet: leap indicator 3, version 4, mode 3; a random transmit time stamp, which the
    // server echoes.
    std::array<uint8_t, 48> packet{};
    packet[0] = 0xe3;
    crypto::RandomBytes(std::span(packet).subspan(40, 8));
    // Taken right before the write, as t4 is right after the read, so that other work does not
    // count as travel time. Both use the raw system clock, not Now(), or an offset already stored
    // would distort the new one.
    TimePoint t1 = std::chrono::system_clock::now();
    net::IoResult w = co_await conn->Write(packet);
    if (w.err) co_return w.err;
    std::array<uint8_t, 48> reply{};
    net::IoResult rd = co_await conn->Read(reply);
    TimePoint t4 = std::chrono::system_clock::now();
    if (rd.err) co_return rd.err;
    // Only the bytes received are passed on, so a short reply is caught by its length instead of
    // being read as zeros.
    co_return ParseReply(std::span(reply).first(rd.n), std::span(packet).subspan<40, 8>(), t1, t4);
}

Result<Response> ParseReply(std::span<const uint8_t> reply, std::span<const uint8_t, 8> sent, TimePoint t1,
                            TimePoint t4) {
    if (reply.size() < 48) return errors::ErrUnexpectedEOF;
    // A reply that does not echo the random transmit time stamp answers someone else's request
    // (or is forged off the path): it must not set the clock that certificate checks use.
    if (!std::equal(reply.begin() + 24, reply.begin() + 32, sent.begin())) {
        return errors::New("NTP reply does not answer the request");
    }
    TimePoint t2 = fromNTP(reply.data() + 32), t3 = fromNTP(reply.data() + 40);
    // Equal travel times cancel out. With t1 = 100, t2 = 160, t3 = 161 and t4 = 103 seconds this
    // is (60 + 58) / 2 = 59, so the local clock is 59 seconds behind.
    return Response{((t2 - t1) + (t3 - t4)) / 2, t3};
}

void InstallClock() {
    // The callbacks read the offset on each call, so a later sync takes effect without installing
    // them again.
    stdtls::SetClock([] { return Now(); });
    obfs::SetClock([] {
        return int64_t(std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count());
    });
}

void ReCreateNTPService(std::string server, int64_t interval, std::string dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime) {
    InstallClock();
    // Held to the end, so that two callers cannot both stop the same service and each start one.
    std::lock_guard lock(state().serviceMu);
    // A stopped service stays current until another one replaces it.
    if (state().service) state().service->Stop();
    if (server.empty() || interval <= 0) return;
    std::string host = server;
    uint16_t port = 0;
    if (auto hp = netip::SplitHostPort(server)) {
        host = hp->host;
        unsigned long p = 0;
        size_t used = 0;
        try {
            p = std::stoul(hp->port, &used);
        } catch (...) {
        }
        // Text after the digits or a value above 65535 gives 0: "12x" stops after 2 of 3
        // characters, and 70000 is too large.
        port = used == hp->port.size() && p <= 0xffff ? static_cast<uint16_t>(p) : 0;
    }
    Result<netip::Addr> ip = netip::ParseAddr(host);
    net::SocksAddr addr = ip ? net::SocksAddr(*ip, port) : net::SocksAddr(host, port);
    constant::DialerPtr d = dialerProxy.empty()
                                ? constant::DialerPtr(std::make_shared<dialer::Dialer>())
                                : proxydialer::NewByName(std::move(dialerProxy), std::move(tunnel));
    // The cap is applied before the minutes become nanoseconds: 52704000 minutes are about 3.2e18,
    // below the 64-bit limit of about 9.2e18.
    state().service = std::make_shared<Service>(
        std::move(addr), proxydialer::NewDestinationDialer(std::move(d)),
        std::chrono::minutes(std::min(interval, kMaxIntervalMinutes)), syncSystemTime);
    state().service->Start();
}

}  // namespace core::ntp
