// The congestion controllers: CUBIC's curve on its own, and every controller carrying a transfer
// between two stacks over a simulated path (a bottleneck rate, a fixed delay, a drop-tail queue
// and a drop pattern), all on one manual clock.

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "platform/netstack/internal.h"
#include "platform/netstack/testing.h"

namespace platform::netstack {
namespace {

using namespace testing;
using core::runtime::Task;
using detail::AckEvent;
using detail::Bbr;
using detail::Cubic;

// Feeds one controller hand-made ACKs, with no stack involved, and compares its window with the
// closed formula computed here.
TEST(NetstackCongestion, CubicCutsToBetaAndFollowsTheCubicCurve) {
    constexpr uint32_t kMss = 1000;
    constexpr auto kRtt = 100ms;
    Cubic c(kMss);
    Clock::time_point now{std::chrono::seconds(1)};
    // Slow start to 100 segments.
    while (c.Window() < 100 * kMss) c.OnAck({now, kMss, kRtt, c.Window()});
    // Slow start adds one segment per ACK from 10 segments, so this is exactly 100000 and the cut
    // below leaves 70000.
    const uint32_t w = c.Window();
    c.OnRecoveryStart(now, w);
    c.OnAck({now, kMss, kRtt, w, AckEvent::Recovery::kEnded});
    EXPECT_EQ(c.Window(), uint32_t(w * 0.7));
    EXPECT_DOUBLE_EQ(c.WMax(), w);

    // One window of ACKs each round trip, spread over it.
    const Clock::time_point epoch = now;
    // Advances in whole round trips, with n fixed at the start of each, so it can run past the
    // requested time by up to one. The checks therefore compute d from now, not from t.
    auto runUntil = [&](double seconds) {
        while (std::chrono::duration<double>(now - epoch).count() < seconds) {
            uint32_t n = c.Window() / kMss;
            for (uint32_t i = 0; i < n; ++i) {
                now += std::chrono::nanoseconds(kRtt) / n;
                c.OnAck({now, kMss, kRtt, c.Window()});
            }
        }
    };
    // For 100 segments this is cbrt(75), about 4.2 seconds.
    const double k = std::cbrt(w / double(kMss) * 0.3 / 0.4);  // K = cbrt(W_max (1 - beta) / C)
    // Two points on the flattening climb, one at the plateau around the old peak and one on the
    // steepening part beyond it.
    for (double t : {1.0, 2.5, k, k + 1.5}) {
        runUntil(t);
        double d = std::chrono::duration<double>(now - epoch).count() - k;
        double expected = (0.4 * d * d * d + w / double(kMss)) * kMss;
        // The margin absorbs small offsets: the controller's epoch starts at its first ACK after
        // recovery, slightly later than the one here, and it aims a round trip ahead.
        EXPECT_NEAR(c.Window(), expected, expected * 0.04) << "t=" << t;
    }
    EXPECT_GT(c.Window(), w);  // past the old peak, probing above it

    // A loss below the last peak: fast convergence puts W_max under the window.
    const uint32_t w2 = c.Window();
    // The first loss sets the peak to w2 and leaves a window of 0.7 * w2. The second comes at that
    // lower window w3, so the peak is set to w3 * (1 + 0.7) / 2 instead of w3.
    c.OnRecoveryStart(now, w2);
    c.OnAck({now, kMss, kRtt, w2, AckEvent::Recovery::kEnded});
    const uint32_t w3 = c.Window();
    c.OnRecoveryStart(now, w3);
    EXPECT_NEAR(c.WMax(), w3 * 1.7 / 2, 1);
}

// Two stacks on one clock: the sender accepts, the receiver is a tunnel end that dials it. Data
// segments from the sender cross the bottleneck; everything else only the delay.
struct Path {
    // With 20 ms each way the round trip is 40 ms, so the path itself holds 80000 bytes; the
    // default queue holds about thirteen times that.
    uint64_t rate = 2'000'000;  // bytes a second at the bottleneck
    Clock::duration delay = 20ms;
    size_t queueLimit = 1 << 20;
    // Whether the n-th data segment (from 0) is lost.
    std::function<bool(uint64_t)> drop = [](uint64_t) { return false; };
};

// An event-driven run of both stacks on now_, which only RunUntil moves. Stack output lands in
// forth_ or back_ with an arrival time, and RunUntil hands it to the other stack when that time
// comes. Controller() and Rates() return null until Transfer has found the sender's connection,
// and Goodput() has meaning only after Transfer. The stacks' callbacks capture this, so a Sim must
// stay at its address.
class Sim {
  public:
    Sim(Path path, Congestion cc) : path_(std::move(path)) {
        Options so;
        so.mtu = 1500;
        so.congestion = cc;
        so.output = [this](std::span<const uint8_t> p) { Forward(p); };
        so.clock = [this] { return now_; };
        sender_ = *NewStack(so, handler_);
        Options ro;
        ro.mtu = 1500;
        ro.maxOutOfOrder = 2048;
        ro.localPrefixes = {*core::netip::ParsePrefix("10.0.0.2/32")};
        // The fixed delay keeps back_ in arrival order with a plain append. The bytes are copied
        // because they wait there after this call returns.
        ro.output = [this](std::span<const uint8_t> p) {
            back_.push_back({now_ + path_.delay, {p.begin(), p.end()}});
        };
        ro.clock = [this] { return now_; };
        receiver_ = *NewStack(ro, std::make_shared<RecordingHandler>());
    }
    // Closing here, before the members are destroyed, means that packets a closing stack still
    // puts out find the queues alive.
    ~Sim() {
        sender_->Close();
        receiver_->Close();
    }

    // Connects, then sends size bytes from the sender; true once the receiver has them all
    // (compared byte for byte) within the simulated limit.
    Task<bool> Transfer(size_t size, Clock::duration limit) {
        core::runtime::Spawn(Dial());
        // Both ends are awaited: the dial's result and the accepted connection that the sender's
        // handler records.
        co_await RunUntil([&] { return dialed_ && !handler_->conns.empty(); }, 5s);
        core::net::ConnPtr client = client_;
        // dialed_ is also set when the dial fails, so the client needs its own check.
        if (!client || handler_->conns.empty()) co_return false;
        server_ = handler_->conns[0].conn;
        conn_ = std::dynamic_pointer_cast<detail::TcpConn>(server_);
        data_.resize(size);
        // The product alone repeats every 256 bytes; the added term changes every 2048, so data
        // put at the wrong offset is more likely to show in the comparison.
        for (size_t i = 0; i < size; ++i) data_[i] = uint8_t(i * 131 + (i >> 11));
        // The task reads data_ through a span, so data_ must not be resized while it runs. The
        // clock for Goodput() starts here, after the handshake.
        core::runtime::Spawn(Send(server_, data_));
        start_ = now_;
        std::vector<uint8_t> got;
        got.reserve(size);
        std::vector<uint8_t> buf(1 << 16);
        bool ok = co_await RunUntil(
            [&] {
                // Runs at every step and reads until nothing is left, so received data doesn't
                // pile up and close the receiver's window.
                for (;;) {
                    auto r = client->TryRead(buf);
                    if (r.n == 0) break;
                    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
                }
                return got.size() >= size;
            },
            limit);
        done_ = now_;
        client->Close();
        co_return ok&& got == data_;
    }

    double Goodput() const {
        return double(data_.size()) / std::chrono::duration<double>(done_ - start_).count();
    }
    const detail::CongestionControl* Controller() const { return conn_ ? conn_->Controller() : nullptr; }
    const detail::RateSampler* Rates() const { return conn_ ? conn_->Rates() : nullptr; }
    // What the link's payload rate is in TCP payload bytes (1460 of every 1500).
    double PayloadRate() const { return double(path_.rate) * 1460 / 1500; }
    Clock::duration Rtt() const { return 2 * path_.delay; }
    // For the default path, 2000000 * 1460 / 1500 * 0.04 is about 77900 bytes.
    double Bdp() const { return PayloadRate() * std::chrono::duration<double>(Rtt()).count(); }
    // Called after every step of the run.
    std::function<void()> watch;
    // A view from outside the stack: the highest sequence sent less the highest ACK that has
    // arrived back. Lost segments count until they are acknowledged, and the unsigned difference
    // holds across sequence wraparound.
    uint32_t Inflight() const { return sndMax_ - ackSeen_; }
    Clock::time_point Now() const { return now_; }
    Task<void> Run(Clock::duration d) {
        // The condition never holds, so the path runs for the whole of d.
        co_await RunUntil([] { return false; }, d);
    }

  private:
    struct InFlight {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };

    // Own tasks with nothing captured: each outlives the statement that starts it.
    Task<void> Dial() {
        auto r = co_await receiver_->DialTCP(core::runtime::Context::Background(),
                                             AddrPort(A("10.0.0.2"), 40000), AddrPort(A("198.51.100.1"), 80));
        if (r) client_ = *r;
        dialed_ = true;
    }
    static Task<void> Send(core::net::ConnPtr c, std::span<const uint8_t> data) { co_await c->Write(data); }

    void Forward(std::span<const uint8_t> p) {
        wire::IpPacket ip;
        wire::TcpSegment tcp;
        // Handshake segments and bare ACKs have no payload and take the undelayed route past the
        // queue and the drop pattern.
        bool data = wire::ParseIp(p, ip) == wire::ParseStatus::kOk && ip.proto == wire::kTCP &&
                    wire::ParseTcp(ip, tcp) == wire::ParseStatus::kOk && !tcp.payload.empty();
        if (!data) {
            // Not queued at the bottleneck: it may pass data still waiting there.
            InFlight f{now_ + path_.delay, {p.begin(), p.end()}};
            // Inserting before the first later arrival keeps forth_ sorted, which RunUntil needs
            // because it looks only at the front.
            auto at =
                std::find_if(forth_.begin(), forth_.end(), [&](const InFlight& o) { return o.at > f.at; });
            forth_.insert(at, std::move(f));
            return;
        }
        uint32_t end = tcp.seq + uint32_t(tcp.payload.size());
        // Noted before the drop decision, so a lost segment counts as sent. A resend doesn't move
        // sndMax_, since its end isn't beyond it.
        if (!seenData_ || detail::SeqGT(end, sndMax_)) sndMax_ = end;
        if (!seenData_) ackSeen_ = tcp.seq;
        seenData_ = true;
        // The index counts resends too, so a drop pattern can also hit a retransmission.
        if (path_.drop(dataCount_++)) return;
        // Room comes back only when a packet has left the bottleneck, so those that finished by
        // now are taken off before the limit is checked.
        while (!departures_.empty() && departures_.front().first <= now_) {
            queued_ -= departures_.front().second;
            departures_.pop_front();
        }
        if (queued_ + p.size() > path_.queueLimit) return;
        // A packet waits for the one before it: at 2000000 bytes a second, 1500 bytes hold the
        // link for 750 microseconds. This spacing is what a rate-measuring controller sees.
        Clock::time_point start = std::max(now_, busyUntil_);
        busyUntil_ = start + std::chrono::nanoseconds(p.size() * 1'000'000'000 / path_.rate);
        departures_.push_back({busyUntil_, p.size()});
        queued_ += p.size();
        // Appending keeps the order: busyUntil_ is not before now_ or an earlier departure, so
        // nothing already queued arrives later.
        forth_.push_back({busyUntil_ + path_.delay, {p.begin(), p.end()}});
    }

    // Called when a packet reaches the sender, not when the receiver emits it, so Inflight()
    // matches what the sender can know.
    void NoteAck(std::span<const uint8_t> p) {
        wire::IpPacket ip;
        wire::TcpSegment tcp;
        if (wire::ParseIp(p, ip) != wire::ParseStatus::kOk || ip.proto != wire::kTCP ||
            wire::ParseTcp(ip, tcp) != wire::ParseStatus::kOk || !(tcp.flags & wire::kAck))
            return;
        if (seenData_ && detail::SeqGT(tcp.ack, ackSeen_)) ackSeen_ = tcp.ack;
    }

    // Runs the path until done() holds or the limit passes; a step is the next arrival or tick.
    Task<bool> RunUntil(std::function<bool()> done, Clock::duration limit) {
        const Clock::time_point end = now_ + limit;
        while (now_ < end) {
            // Lets the dialing, writing and reading tasks run before simulated time moves on.
            for (int i = 0; i < 4; ++i) co_await core::runtime::Yield();
            if (done()) co_return true;
            // Time jumps straight to the next event. The tick bounds each jump, so the clock
            // advances even with both queues empty and no tick is skipped.
            Clock::time_point next = nextTick_;
            if (!forth_.empty()) next = std::min(next, forth_.front().at);
            if (!back_.empty()) next = std::min(next, back_.front().at);
            now_ = next;
            bool toReceiver = false, toSender = false;
            while (!forth_.empty() && forth_.front().at <= now_) {
                // What the receiver sends in answer goes to back_, and what the sender sends goes
                // to forth_, so the queue being read doesn't change under its front element.
                receiver_->Input(forth_.front().bytes);
                forth_.pop_front();
                toReceiver = true;
            }
            while (!back_.empty() && back_.front().at <= now_) {
                NoteAck(back_.front().bytes);
                sender_->Input(back_.front().bytes);
                back_.pop_front();
                toSender = true;
            }
            // One flush per stack follows the whole batch of arrivals due at this instant, not
            // each packet.
            if (toReceiver) receiver_->Flush();
            if (toSender) sender_->Flush();
            if (now_ >= nextTick_) {
                nextTick_ += detail::kTickInterval;
                sender_->Tick();
                receiver_->Tick();
            }
            if (watch) watch();
        }
        // A last check, for a condition met in the final step.
        co_return done();
    }

    Path path_;
    // The start is far from the zero time_point, which the BBR test uses to mean "not yet".
    // nextTick_ is computed from now_ and so has to be declared after it.
    Clock::time_point now_{std::chrono::seconds(1000)}, nextTick_ = now_ + detail::kTickInterval;
    Clock::time_point busyUntil_{}, start_{}, done_{};
    std::deque<InFlight> forth_, back_;
    std::deque<std::pair<Clock::time_point, size_t>> departures_;
    size_t queued_ = 0;
    uint64_t dataCount_ = 0;
    bool seenData_ = false;
    uint32_t sndMax_ = 0, ackSeen_ = 0;
    std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
    StackPtr sender_, receiver_;
    core::net::ConnPtr server_, client_;
    bool dialed_ = false;
    // Shares ownership, so the controller can still be inspected after Transfer has closed the
    // client.
    std::shared_ptr<detail::TcpConn> conn_;
    std::vector<uint8_t> data_;
};

// runs checks that the connection really got the requested controller. Both BBR versions are one
// class, so those two entries also test Version3().
struct Controller {
    const char* name;
    Congestion kind;
    std::function<bool(const detail::CongestionControl*)> runs;
};
const Controller kControllers[] = {
    {"reno", Congestion::kReno, [](auto* c) { return dynamic_cast<const detail::Reno*>(c) != nullptr; }},
    {"cubic", Congestion::kCubic, [](auto* c) { return dynamic_cast<const Cubic*>(c) != nullptr; }},
    {"bbr", Congestion::kBbr,
     [](auto* c) {
         auto* b = dynamic_cast<const Bbr*>(c);
         return b && !b->Version3();
     }},
    {"bbr3", Congestion::kBbr3,
     [](auto* c) {
         auto* b = dynamic_cast<const Bbr*>(c);
         return b && b->Version3();
     }},
};

class NetstackCongestionEach : public ::testing::TestWithParam<Controller> {};
INSTANTIATE_TEST_SUITE_P(Controllers, NetstackCongestionEach, ::testing::ValuesIn(kControllers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NetstackCongestionEach, CarriesATransferWholeOverALossyPath) {
    OnLoop([&]() -> Task<void> {
        Path path;
        path.queueLimit = 120'000;
        // Single losses, and a burst that leaves several holes in one window.
        path.drop = [](uint64_t n) { return n % 53 == 20 || (n >= 400 && n < 404); };
        Sim sim(path, GetParam().kind);
        EXPECT_TRUE(co_await sim.Transfer(1'500'000, 30s));
        EXPECT_TRUE(GetParam().runs(sim.Controller()));
    });
}

TEST(NetstackCongestion, BbrMeasuresTheBottleneckAndKeepsTheQueueBounded) {
    for (Congestion kind : {Congestion::kBbr, Congestion::kBbr3}) {
        OnLoop([&]() -> Task<void> {
            Sim sim(Path{}, kind);  // a queue of 1 MiB: a window-based sender would fill it
            // Startup and Drain take a few round trips (Drain only ends by pacing below the
            // bottleneck); from then on the queue stays small.
            uint32_t maxInflight = 0;
            Clock::time_point connected{}, probing{};
            // Called after each step. Before the connection exists the cast gives null and the
            // step is skipped. probing keeps the first time ProbeBW was seen, so the Startup
            // overshoot stays out of maxInflight.
            sim.watch = [&] {
                auto* bbr = dynamic_cast<const Bbr*>(sim.Controller());
                if (!bbr) return;
                if (connected == Clock::time_point{}) connected = sim.Now();
                if (probing == Clock::time_point{} && bbr->State() == Bbr::Mode::kProbeBw)
                    probing = sim.Now();
                if (probing != Clock::time_point{}) maxInflight = std::max(maxInflight, sim.Inflight());
            };
            EXPECT_TRUE(co_await sim.Transfer(8'000'000, 30s));
            auto* bbr = dynamic_cast<const Bbr*>(sim.Controller());
            if (!bbr) co_return;
            EXPECT_EQ(bbr->State(), Bbr::Mode::kProbeBw);
            // Compared with the payload rate, not the link rate, because the sampler counts TCP
            // payload bytes.
            EXPECT_NEAR(double(bbr->Bandwidth()), sim.PayloadRate(), sim.PayloadRate() * 0.15);
            EXPECT_NE(probing, Clock::time_point{});
            EXPECT_LT(probing - connected, 1s);
            EXPECT_GT(maxInflight, 0u);
            // About 195000 bytes, far below what the 1 MiB queue would let a sender build up.
            EXPECT_LE(maxInflight, 2.5 * sim.Bdp());
            EXPECT_GT(sim.Goodput(), 0.8 * sim.PayloadRate());
        });
    }
}

TEST(NetstackCongestion, BbrKeepsTheRateUnderRandomLossRenoDoesNot) {
    struct Case {
        Congestion kind;
        double min, max;  // goodput, as a share of the bottleneck
    };
    // Reno's bound leaves room: the usual estimate 1.22 * MSS / (RTT * sqrt(loss)) gives 1.22 *
    // 1460 / (0.04 * 0.1), about 445000 bytes a second, or 0.23 of the payload rate.
    for (Case c : {Case{Congestion::kBbr, 0.65, 1.0}, Case{Congestion::kReno, 0.0, 0.4}}) {
        OnLoop([&]() -> Task<void> {
            // A fixed seed, made anew for each case, gives both controllers the same drop decision
            // for the n-th segment. It is declared before sim, so it outlives the drop function
            // that refers to it.
            std::mt19937 rng(7);
            Path path;
            path.drop = [&rng](uint64_t) { return rng() % 100 == 0; };
            Sim sim(path, c.kind);
            EXPECT_TRUE(co_await sim.Transfer(4'000'000, 60s));
            double share = sim.Goodput() / sim.PayloadRate();
            EXPECT_GE(share, c.min) << int(c.kind);
            EXPECT_LE(share, c.max) << int(c.kind);
        });
    }
}

TEST(NetstackCongestion, Bbr3CutsInflightHiUnderSustainedLossBbr1DoesNot) {
    for (Congestion kind : {Congestion::kBbr, Congestion::kBbr3}) {
        OnLoop([&]() -> Task<void> {
            std::mt19937 rng(11);
            Path path;
            path.drop = [&rng](uint64_t) { return rng() % 100 < 5; };
            Sim sim(path, kind);
            EXPECT_TRUE(co_await sim.Transfer(2'000'000, 60s));
            auto* bbr = dynamic_cast<const Bbr*>(sim.Controller());
            if (!bbr) co_return;
            if (kind == Congestion::kBbr3) {
                // The bound starts at UINT64_MAX, so a value under 1.5 BDP, about 116800 bytes,
                // shows that loss brought it down. Version 1 must leave it untouched.
                EXPECT_LT(bbr->InflightHi(), uint64_t(1.5 * sim.Bdp()));
            } else {
                EXPECT_EQ(bbr->InflightHi(), UINT64_MAX);
            }
        });
    }
}

TEST(NetstackCongestion, SendRecordsAreBoundedAndLetGoWhenIdle) {
    OnLoop([&]() -> Task<void> {
        Sim sim(Path{}, Congestion::kBbr);
        size_t most = 0;
        sim.watch = [&] {
            // Capacity is zero until the first record, so a peak above zero shows that records
            // were taken at all.
            if (sim.Rates()) most = std::max(most, sim.Rates()->Capacity());
        };
        EXPECT_TRUE(co_await sim.Transfer(2'000'000, 10s));
        EXPECT_GT(most, 0u);
        EXPECT_LE(most, detail::RateSampler::kMaxRecords);
        // Transfer returns once the receiver has the data, while the last ACKs are still 20 ms
        // from the sender. This gives them time to arrive and empty the ring.
        co_await sim.Run(100ms);
        EXPECT_NE(sim.Rates(), nullptr);
        // Checks capacity, not the record count: the memory itself must be gone while the sampler
        // lives on.
        if (sim.Rates()) EXPECT_EQ(sim.Rates()->Capacity(), 0u);
    });
}

}  // namespace
}  // namespace platform::netstack
