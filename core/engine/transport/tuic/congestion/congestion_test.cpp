#include "core/engine/transport/tuic/congestion/congestion.h"

#include <gtest/gtest.h>

#include "core/engine/transport/tuic/congestion_v2/sender_trace.h"

namespace core::congestion {
namespace {

using congestion_v2::kNanosPerSecond;
using congestion_v2::SenderTrace;
using congestion_v2::TraceRTTStats;

constexpr Duration kMs = 1'000'000;
constexpr MonoTime kT0 = 10 * kNanosPerSecond;

TEST(FirstPacer, PacesAtFiveQuartersOfTheEstimate) {
    struct Case {
        Bandwidth estimate;
        ByteCount burst;
    };
    const Case cases[] = {
        {8'000'000, 12520},           // 1,250,000 B/s: 2,500 B of burst lose to 10 datagrams
        {8'000'000'000, 2'500'000},   // 1.25 GB/s: 2 ms of rate
        {kInfiniteBandwidth, 12520},  // no estimate yet: 10 datagrams
    };
    for (const auto& c : cases) {
        auto p = newPacer([&] { return c.estimate; });
        EXPECT_EQ(p.MaxBurstSize(), c.burst);
        EXPECT_EQ(p.Budget(kT0), c.burst);
    }
    auto p = newPacer([] { return Bandwidth{8'000'000}; });
    p.SentPacket(kT0, 100'000);
    EXPECT_EQ(p.Budget(kT0 + kNanosPerSecond), 12520);  // capped at the burst
    EXPECT_EQ(p.Budget(kT0 + 4 * kMs), 5000);           // 1,250,000 B/s × 4 ms
    EXPECT_EQ(p.TimeUntilSend() - kT0, 1'001'600);      // 1252 B at 1,250,000 B/s
}

TEST(CubicSender, WindowStaysWithinTwoAnd20000Datagrams) {
    for (bool reno : {false, true}) {
        SCOPED_TRACE(reno);
        cubicSender lossy(reno, 1200, 32 * 1200, 20000 * 1200);
        SenderTrace t(lossy, 20 * kMs);
        t.lose = [](PacketNumber n) { return n % 2 == 0; };
        for (int i = 0; i < 200; ++i) {
            t.Run(10 * kMs);
            EXPECT_GE(lossy.GetCongestionWindow(), 2 * 1200);
        }
        cubicSender clean(reno, 1200, 32 * 1200, 20000 * 1200);
        SenderTrace u(clean, 20 * kMs);
        for (int i = 0; i < 100; ++i) {
            u.Run(10 * kMs);
            EXPECT_LE(clean.GetCongestionWindow(), 20000 * 1200 + 1200);
        }
        EXPECT_GE(clean.GetCongestionWindow(), 20000 * 1200);
    }
}

TEST(CubicSender, OneCutPerFlightAndRecovery) {
    cubicSender s(false, 1200, 32 * 1200, 20000 * 1200);
    for (PacketNumber n = 1; n <= 10; ++n) s.OnPacketSent(kT0, n * 1200, n, 1200, true);
    s.OnCongestionEvent(3, 1200, 12000);
    ByteCount cut = s.GetCongestionWindow();
    EXPECT_EQ(cut, static_cast<ByteCount>(32 * 1200 * 0.7f));
    EXPECT_EQ(s.SlowStartThreshold(), cut);
    s.OnCongestionEvent(7, 1200, 12000);  // sent before the cut: same event
    EXPECT_EQ(s.GetCongestionWindow(), cut);
    s.OnPacketAcked(5, 1200, 12000, kT0 + 20 * kMs);
    EXPECT_TRUE(s.InRecovery());
    s.OnPacketSent(kT0, 1200, 11, 1200, true);
    s.OnPacketAcked(11, 1200, 1200, kT0 + 40 * kMs);
    EXPECT_FALSE(s.InRecovery());
    s.OnCongestionEvent(11, 1200, 1200);  // sent after the cut: cuts again
    EXPECT_LT(s.GetCongestionWindow(), cut);
    s.OnRetransmissionTimeout(true);
    EXPECT_EQ(s.GetCongestionWindow(), 2 * 1200);
}

TEST(CubicSender, AppLimitedFlowDoesNotGrow) {
    cubicSender s(false, 1200, 32 * 1200, 20000 * 1200);
    s.OnPacketSent(kT0, 1200, 1, 1200, true);
    s.OnCongestionEvent(1, 1200, 1200);  // leave slow start
    ByteCount w = s.GetCongestionWindow();
    s.OnPacketSent(kT0, 1200, 2, 1200, true);
    s.OnPacketAcked(2, 1200, 1200, kT0 + 20 * kMs);  // far more than 3 datagrams free
    EXPECT_EQ(s.GetCongestionWindow(), w);
    EXPECT_EQ(s.GetCubic().Epoch(), 0);
}

TEST(HybridSlowStart, NeedsSixteenPacketsOfWindow) {
    for (ByteCount packets : {8, 16}) {
        HybridSlowStart h;
        h.OnPacketSent(100);
        bool exit = false;
        for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(60 * kMs, 40 * kMs, packets);
        EXPECT_EQ(exit, packets >= 16) << packets;
        // Once found, the detector answers yes whatever the window.
        EXPECT_TRUE(h.ShouldExitSlowStart(60 * kMs, 40 * kMs, packets));
    }
}

TEST(CubicSender, NoEstimateBeforeTheFirstRtt) {
    cubicSender s(false, 1200, 32 * 1200, 20000 * 1200);
    EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
    EXPECT_EQ(s.GetPacer().MaxBurstSize(), 10 * 1252);
    EXPECT_TRUE(s.HasPacingBudget(kT0));
}

TEST(FirstBbrSender, RoundsRecoveryAndCeiling) {
    bbrSender s(1200, 32 * 1280, 12'800'000);
    TraceRTTStats rtt;
    s.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
    EXPECT_EQ(s.GetTargetCongestionWindow(2.77), s.WindowFloor());
    for (PacketNumber n = 1; n <= 20; ++n) s.OnPacketSent(kT0 + n * kMs, n * 1200, n, 1200, true);
    auto ack = [&](PacketNumber n, MonoTime at, std::vector<LostPacketInfo> lost = {}) {
        AckedPacketInfo a[] = {{n, 1200, at}};
        s.OnCongestionEventEx(20 * 1200, at, a, lost);
    };
    // Every event that acknowledges a higher packet starts a round.
    ack(1, kT0 + 30 * kMs);
    ack(2, kT0 + 31 * kMs);
    EXPECT_EQ(s.RoundTripCount(), 2);
    ack(4, kT0 + 32 * kMs, {{3, 1200}});
    EXPECT_TRUE(s.InRecovery());  // from the first loss, start-up included
    ack(5, kT0 + 33 * kMs);       // round mark moved to the last sent packet: still conserving
    EXPECT_TRUE(s.InRecovery());
    for (PacketNumber n = 6; n <= 20; ++n) ack(n, kT0 + (28 + n) * kMs);
    for (PacketNumber n = 21; n <= 22; ++n) s.OnPacketSent(kT0 + 50 * kMs, 1200, n, 1200, true);
    ack(21, kT0 + 70 * kMs);
    EXPECT_FALSE(s.InRecovery());  // loss-free, beyond the mark

    bbrSender big(1200, 32 * 1280, 12'800'000);
    SenderTrace t(big, 10 * kMs);
    for (int i = 0; i < 100; ++i) {
        t.Run(10 * kMs);
        EXPECT_LE(big.GetCongestionWindow(), 10000 * 1200);
    }
    EXPECT_EQ(big.GetCongestionWindow(), big.MaxWindow());
}

}  // namespace
}  // namespace core::congestion
