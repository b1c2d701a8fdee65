#include <gtest/gtest.h>

#include <stdexcept>

#include "core/engine/transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/engine/transport/tuic/congestion_v2/pacer.h"
#include "core/engine/transport/tuic/congestion_v2/ringbuffer.h"
#include "core/engine/transport/tuic/congestion_v2/sender_trace.h"
#include "core/engine/transport/tuic/congestion_v2/windowed_filter.h"

namespace core::congestion_v2 {
namespace {

constexpr MonoTime kT0 = 10 * kNanosPerSecond;
constexpr Duration kMs = 1'000'000;

TEST(Pacer, SecondVariantCases) {
    struct Case {
        uint64_t rate;
        ByteCount burst;
        Duration delayAfterFullBudgetSpent;  // after spending the whole budget at once
    };
    const Case cases[] = {
        {65536, 12800, 19531250},  // 1280 B at 65,536 B/s, rounded up
        {1'280'000, 12800, kMs},   // exactly 1 ms
        {12'800'000, 51200, kMs},  // 0.1 ms raised to 1 ms; burst 4 ms of rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        Pacer p([&] { return c.rate; });
        EXPECT_EQ(p.MaxBurstSize(), c.burst);
        EXPECT_EQ(p.Budget(kT0), c.burst);  // before the first packet
        p.SentPacket(kT0, 1'000'000);       // more than the budget: left at 0, never negative
        EXPECT_EQ(p.BudgetAtLastSent(), 0);
        EXPECT_EQ(p.TimeUntilSend() - kT0, c.delayAfterFullBudgetSpent);
        EXPECT_GE(p.TimeUntilSend() - kT0, kMs);
        // After a long idle time the budget is capped at the burst.
        EXPECT_EQ(p.Budget(kT0 + 3600 * kNanosPerSecond), c.burst);
        // With budget to spare, the next packet may leave now.
        p.SentPacket(kT0 + 3600 * kNanosPerSecond, 1280);
        EXPECT_EQ(p.TimeUntilSend(), 0);
    }
}

TEST(Pacer, OverflowingBudgetStaysAtTheBurst) {
    Pacer p([] { return uint64_t{1} << 62; });
    p.SentPacket(kT0, 1280);
    EXPECT_EQ(p.Budget(std::numeric_limits<int64_t>::max()), p.MaxBurstSize());
    EXPECT_GT(p.MaxBurstSize(), 0);
}

TEST(Brutal, RateWindowAndLossCases) {
    struct Case {
        uint64_t acked, lost;
        uint64_t pacerRate;
        double ackRate;
    };
    const Case cases[] = {
        {45, 5, 13'888'888, 0.9},   // 10 % loss over 50 packets
        {35, 15, 15'625'000, 0.8},  // 30 % loss held at 0.8
        {20, 10, 12'500'000, 1.0},  // under 50 packets: the rate stays
        {100, 0, 12'500'000, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lost);
        BrutalSender s(12'500'000);
        std::vector<AckedPacketInfo> acked(c.acked);
        std::vector<LostPacketInfo> lost(c.lost);
        s.OnCongestionEventEx(0, kT0, acked, lost);
        EXPECT_EQ(s.PacerRate(), c.pacerRate);
        EXPECT_DOUBLE_EQ(s.AckRate(), c.ackRate);
    }
}

TEST(Brutal, WindowAndExpiryOfOldSlots) {
    BrutalSender s(12'500'000);
    EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no RTT yet
    TraceRTTStats rtt;
    rtt.UpdateRTT(40 * kMs);
    s.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(s.GetCongestionWindow(), 1'000'000);

    std::vector<AckedPacketInfo> acked(45);
    std::vector<LostPacketInfo> lost(5);
    s.OnCongestionEventEx(0, kT0, acked, lost);
    EXPECT_EQ(s.PacerRate(), 13'888'888u);
    EXPECT_EQ(s.GetCongestionWindow(), 1'111'111);
    // The slot of second kT0 reused five seconds later starts from zero (else 89 of 100).
    s.OnCongestionEventEx(0, kT0 + 5 * kNanosPerSecond, std::vector<AckedPacketInfo>(44),
                          std::vector<LostPacketInfo>(6));
    EXPECT_DOUBLE_EQ(s.AckRate(), 0.88);
    // Six seconds on, those counts no longer take part.
    s.OnCongestionEventEx(0, kT0 + 11 * kNanosPerSecond, std::vector<AckedPacketInfo>(1), {});
    EXPECT_EQ(s.PacerRate(), 12'500'000u);
}

TEST(RingBuffer, GrowsWrapsAndRefusesEmptyAccess) {
    RingBuffer<int> r;
    r.Init(0);
    EXPECT_THROW(r.Front(), std::logic_error);
    EXPECT_THROW(r.PopFront(), std::logic_error);
    EXPECT_THROW(r.Back(), std::logic_error);
    for (int i = 0; i < 3; ++i) r.PushBack(i);  // 0 -> 1 -> 2 -> 4
    EXPECT_EQ(r.Capacity(), 4u);
    EXPECT_EQ(r.PopFront(), 0);
    r.PushBack(3);
    r.PushBack(4);  // wraps, now full
    EXPECT_EQ(r.Len(), 4u);
    r.PushBack(5);  // grows with the order kept
    EXPECT_EQ(r.Capacity(), 8u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.Offset(i), i + 1);
    EXPECT_THROW(r.Offset(5), std::logic_error);
    EXPECT_EQ(r.Back(), 5);
    r.Clear();
    EXPECT_TRUE(r.Empty());
}

TEST(PacketNumberIndexedQueue, EmplaceGapsAndRemoval) {
    PacketNumberIndexedQueue<int> q(2);
    EXPECT_EQ(q.LastPacket(), kInvalidPacketNumber);
    q.RemoveUpTo(100);  // empty: nothing happens
    EXPECT_FALSE(q.Emplace(kInvalidPacketNumber, 1));
    EXPECT_TRUE(q.Emplace(5, 50));
    EXPECT_FALSE(q.Emplace(5, 51));  // not above the last one
    EXPECT_FALSE(q.Emplace(4, 40));
    EXPECT_TRUE(q.Emplace(8, 80));  // gap 6, 7
    EXPECT_EQ(q.GetEntry(6), nullptr);
    EXPECT_EQ(q.GetEntry(9), nullptr);
    EXPECT_EQ(q.GetEntry(4), nullptr);
    ASSERT_NE(q.GetEntry(8), nullptr);
    EXPECT_EQ(*q.GetEntry(8), 80);
    EXPECT_EQ(q.EntrySlotsUsed(), 4u);
    EXPECT_EQ(q.LastPacket(), 8);
    int seen = 0;
    EXPECT_TRUE(q.Remove(5, [&](int& v) { seen = v; }));
    EXPECT_EQ(seen, 50);
    EXPECT_EQ(q.FirstPacket(), 8);  // absent front slots dropped
    EXPECT_FALSE(q.Remove(5));
    EXPECT_TRUE(q.Emplace(9, 90));
    q.RemoveUpTo(9);
    EXPECT_EQ(q.FirstPacket(), 9);
    EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
    EXPECT_TRUE(q.Remove(9));
    EXPECT_EQ(q.FirstPacket(), kInvalidPacketNumber);
    EXPECT_TRUE(q.IsEmpty());
}

TEST(WindowedFilter, KeepsAMaximumForOneWindowThenPromotes) {
    WindowedFilter<uint64_t> f(10);
    f.Update(100, 1);
    f.Update(50, 4);  // a quarter window on, the second best is refreshed
    f.Update(40, 6);
    EXPECT_EQ(f.GetBest(), 100u);
    EXPECT_EQ(f.GetSecondBest(), 50u);
    EXPECT_EQ(f.GetThirdBest(), 50u);
    f.Update(30, 11);  // the best is 10 rounds old: still kept
    EXPECT_EQ(f.GetBest(), 100u);
    EXPECT_EQ(f.GetThirdBest(), 30u);
    f.Update(30, 12);  // 11 rounds: the second and third move up
    EXPECT_EQ(f.GetBest(), 50u);
    f.Update(200, 13);  // a new maximum resets all three
    EXPECT_EQ(f.GetBest(), 200u);
    EXPECT_EQ(f.GetThirdBest(), 200u);
}

TEST(BandwidthSampler, AckWithoutRecordIsInvalidAndChangesNoTotals) {
    bandwidthSampler s(10);
    s.OnPacketSent(kT0, 1, 1000, 0, true);
    AckedPacketInfo unknown[] = {{7, 1000, kT0 + 10 * kMs}};
    auto ev = s.OnCongestionEvent(kT0 + 10 * kMs, unknown, {}, 0, kInfiniteBandwidth, 1);
    EXPECT_FALSE(ev.lastPacketSendState.isValid);
    EXPECT_EQ(ev.sampleMaxBandwidth, 0u);
    EXPECT_EQ(s.TotalBytesAcked(), 0);
    EXPECT_EQ(s.TotalBytesSent(), 1000);

    AckedPacketInfo known[] = {{1, 1000, kT0 + 10 * kMs}};
    ev = s.OnCongestionEvent(kT0 + 10 * kMs, known, {}, 0, kInfiniteBandwidth, 1);
    EXPECT_TRUE(ev.lastPacketSendState.isValid);
    EXPECT_EQ(ev.sampleRtt, 10 * kMs);
    EXPECT_EQ(ev.sampleMaxBandwidth, 800'000u);  // 1000 B over 10 ms
    EXPECT_EQ(ev.lastPacketSendState.bytesInFlight, 1000);
    LostPacketInfo lost[] = {{1, 1000}};
    s.OnCongestionEvent(kT0 + 20 * kMs, {}, lost, 0, kInfiniteBandwidth, 1);
    EXPECT_EQ(s.TotalBytesLost(), 1000);
}

TEST(BbrSender, ProfilesAndUnknownText) {
    struct Case {
        const char* profile;
        double highGain, highCwndGain;
        int64_t startupRtts;
    };
    const Case cases[] = {
        {"standard", 2.885, 2.0, 3},     {"", 2.885, 2.0, 3},
        {"whatever", 2.885, 2.0, 3},     {"aggressive", 3.0, 2.25, 4},
        {"conservative", 2.25, 1.75, 2},
    };
    for (const auto& c : cases) {
        bbrSender s(1280, 32 * 1280, 20000 * 1280, c.profile);
        EXPECT_EQ(s.Profile(), c.profile);
        EXPECT_DOUBLE_EQ(s.HighGain(), c.highGain);
        EXPECT_DOUBLE_EQ(s.PacingGain(), c.highGain);
        EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), c.highCwndGain);
        EXPECT_EQ(s.NumStartupRtts(), c.startupRtts);
        EXPECT_EQ(s.Sampler().IsOverestimateAvoidanceEnabled(),
                  std::string_view(c.profile) == "conservative");
    }
}

TEST(BbrSender, PacingBeforeAndAtTheFirstSample) {
    bbrSender s(1280, 32 * 1280, 20000 * 1280, "standard");
    // high gain × initial window / 100 ms, in bytes per second
    EXPECT_EQ(s.bandwidthForPacer(), static_cast<uint64_t>(2.885 * 40960 * 10 * 8) / 8);
    bbrSender tiny(1280, 4, 20000 * 1280, "standard");
    EXPECT_EQ(tiny.bandwidthForPacer(), 65536u);

    SenderTrace t(s, 50 * kMs);
    while (s.MaxBandwidth() == 0 && t.Now() < 10 * kNanosPerSecond) t.Run(kMs / 10);
    ASSERT_GT(s.MaxBandwidth(), 0u);
    ASSERT_FALSE(s.IsAtFullBandwidth());
    // initial window / minimum RTT, without the gain
    EXPECT_EQ(s.PacingRate(), BandwidthFromDelta(32 * 1280, t.Stats().MinRTT()));
}

TEST(BbrSender, StartupEndsAfterItsProfilesRoundsWithoutGrowth) {
    for (const char* profile : {"standard", "conservative", "aggressive"}) {
        SCOPED_TRACE(profile);
        bbrSender s(1200, 32 * 1200, 20000 * 1200, profile);
        SenderTrace t(s, 20 * kMs, 2'000'000);  // 2 MB/s bottleneck
        while (!s.IsAtFullBandwidth() && t.Now() < 30 * kNanosPerSecond) t.Run(kMs);
        ASSERT_TRUE(s.IsAtFullBandwidth());
        EXPECT_EQ(s.RoundsWithoutBandwidthGain(), s.NumStartupRtts());
        EXPECT_FALSE(s.InRecovery());
        t.Run(2 * kNanosPerSecond);
        EXPECT_EQ(s.Mode(), bbrMode::probeBw);
        // The estimate settles near the bottleneck (in bits per second).
        EXPECT_GT(s.MaxBandwidth(), 12'000'000u);
        EXPECT_LT(s.MaxBandwidth(), 20'000'000u);
    }
}

TEST(BbrSender, RecoveryOnlyAfterStartup) {
    bbrSender s(1200, 32 * 1200, 20000 * 1200, "standard");
    SenderTrace t(s, 20 * kMs, 2'000'000);
    t.lose = [](PacketNumber n) { return n == 20; };
    t.Run(100 * kMs);
    EXPECT_FALSE(s.IsAtFullBandwidth());
    EXPECT_FALSE(s.InRecovery());  // the start-up loss entered no recovery

    while (!s.IsAtFullBandwidth()) t.Run(kMs);
    t.Run(kNanosPerSecond);
    PacketNumber mark = t.Sent() + 5;
    t.lose = [mark](PacketNumber n) { return n == mark; };
    bool entered = false, left = false;
    for (int i = 0; i < 2000 && !left; ++i) {
        t.Run(kMs / 10);
        if (s.InRecovery()) entered = true;
        if (entered && !s.InRecovery()) left = true;
    }
    EXPECT_TRUE(entered);
    EXPECT_TRUE(left);
}

TEST(BbrSender, ProbeRttSendsOnlyFourDatagrams) {
    bbrSender s(1200, 32 * 1200, 20000 * 1200, "standard");
    SenderTrace t(s, 20 * kMs, 1'000'000);
    while (s.Mode() != bbrMode::probeRtt && t.Now() < 20 * kNanosPerSecond) t.Run(10 * kMs);
    ASSERT_EQ(s.Mode(), bbrMode::probeRtt);
    EXPECT_TRUE(s.CanSend(3 * 1200));
    EXPECT_FALSE(s.CanSend(4 * 1200));
    t.Run(kNanosPerSecond);
    EXPECT_NE(s.Mode(), bbrMode::probeRtt);
}

TEST(BbrSender, DatagramSizeRescalesAndNeverShrinks) {
    bbrSender s(1252, 5008, 20000 * 1252, "standard");
    EXPECT_EQ(s.GetCongestionWindow(), 5008);
    s.SetMaxDatagramSize(1400);
    EXPECT_EQ(s.GetCongestionWindow(), 5600);
    EXPECT_EQ(s.MinCongestionWindow(), 5600);
    EXPECT_EQ(s.MaxCongestionWindow(), 20000 * 1400);
    try {
        s.SetMaxDatagramSize(1300);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "congestion BUG: decreased max datagram size from 1400 to 1300");
    }
}

}  // namespace
}  // namespace core::congestion_v2
