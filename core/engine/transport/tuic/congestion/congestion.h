#pragma once

// The first-generation senders: the first BBR sender (its bandwidth estimate is the window over the
// smoothed RTT), and the Cubic sender with hybrid slow start, in NewReno mode on request. Both pace
// with the first-generation pacer: 5/4 of the estimate, 2 ms bursts.

#include <cstdint>
#include <functional>

#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/engine/transport/tuic/congestion_v2/pacer.h"
#include "core/engine/transport/tuic/congestion_v2/ringbuffer.h"
#include "core/engine/transport/tuic/congestion_v2/sender.h"
#include "core/engine/transport/tuic/congestion_v2/windowed_filter.h"

namespace core::congestion {

using congestion_v2::AckedPacketInfo;
using congestion_v2::Bandwidth;
using congestion_v2::ByteCount;
using congestion_v2::CongestionSender;
using congestion_v2::Duration;
using congestion_v2::kInfiniteBandwidth;
using congestion_v2::kInvalidPacketNumber;
using congestion_v2::LostPacketInfo;
using congestion_v2::MonoTime;
using congestion_v2::PacketNumber;
using congestion_v2::RTTStatsProvider;

// The first-generation pacer on a bandwidth estimate in bits per second (kInfiniteBandwidth while
// there is none): it paces at (estimate / 8) × 5 / 4 bytes per second.
congestion_v2::Pacer newPacer(std::function<Bandwidth()> bandwidthEstimate);

struct SendTimeState {
    bool isValid = false;
    bool isAppLimited = false;
    ByteCount totalBytesSent = 0;
    ByteCount totalBytesAcked = 0;
    ByteCount totalBytesLost = 0;
};

struct BandwidthSample {
    Bandwidth bandwidth = 0;
    Duration rtt = congestion_v2::kInfiniteRTT;
    SendTimeState stateAtSend;
};

class BandwidthSampler {
  public:
    void OnPacketSent(MonoTime sentTime, PacketNumber number, ByteCount bytes, ByteCount bytesInFlight,
                      bool retransmittable);
    BandwidthSample OnPacketAcked(MonoTime ackTime, PacketNumber number);
    void OnCongestionEvent(PacketNumber number);
    void OnAppLimited();
    ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
    ByteCount TotalBytesLost() const { return totalBytesLost_; }
    bool IsAppLimited() const { return isAppLimited_; }
    size_t TrackedPackets() const { return connectionStats_.NumberOfPresentEntries(); }

  private:
    struct ConnectionStateOnSentPacket {
        PacketNumber packetNumber = kInvalidPacketNumber;
        MonoTime sendTime = 0;
        ByteCount size = 0;
        ByteCount totalBytesSentAtLastAckedPacket = 0;
        MonoTime lastAckedPacketSentTime = 0;
        MonoTime lastAckedPacketAckTime = 0;
        SendTimeState sendTimeState;
    };

    ByteCount totalBytesSent_ = 0;
    ByteCount totalBytesAcked_ = 0;
    ByteCount totalBytesLost_ = 0;
    ByteCount totalBytesSentAtLastAckedPacket_ = 0;
    MonoTime lastAckedPacketSentTime_ = 0;
    MonoTime lastAckedPacketAckTime_ = 0;
    PacketNumber lastSendPacket_ = kInvalidPacketNumber;
    bool isAppLimited_ = false;
    PacketNumber endOfAppLimitedPhase_ = kInvalidPacketNumber;
    // Records by packet number; a ring rather than a hash map, so that nothing is allocated per
    // packet once it has grown to the flight.
    congestion_v2::PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStats_;
};

using congestion_v2::bbrMode;
using congestion_v2::bbrRecoveryState;

class bbrSender final : public CongestionSender {
  public:
    bbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
              ByteCount initialMaxCongestionWindow);

    bool CanSend(ByteCount bytesInFlight) override;
    ByteCount GetCongestionWindow() override;
    bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
    bool InRecovery() const override { return recoveryState_ != bbrRecoveryState::notInRecovery; }
    bool InSlowStart() const override { return mode_ == bbrMode::startUp; }
    void MaybeExitSlowStart() override {}
    void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
    bool TakesCongestionEventEx() const override { return true; }
    void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                             std::span<const AckedPacketInfo> acked,
                             std::span<const LostPacketInfo> lost) override;
    void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
    void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                      bool retransmittable) override;
    void OnRetransmissionTimeout(bool) override {}
    void SetMaxDatagramSize(ByteCount size) override;
    void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rttStats_ = provider; }
    MonoTime TimeUntilSend(ByteCount bytesInFlight) override;

    Bandwidth BandwidthEstimate();
    ByteCount GetTargetCongestionWindow(double gain);

    bbrMode Mode() const { return mode_; }
    bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
    int64_t RoundTripCount() const { return roundTripCount_; }
    ByteCount RecoveryWindow() const { return recoveryWindow_; }
    ByteCount MaxWindow() const { return kMaxCongestionWindowPackets * maxDatagramSize_; }
    ByteCount WindowFloor() const { return kMinWindowPackets * maxDatagramSize_; }
    double CongestionWindowGain() const { return congestionWindowGain_; }
    const BandwidthSampler& Sampler() const { return sampler_; }
    const congestion_v2::Pacer& GetPacer() const { return pacer_; }

    // The window never grows beyond this many datagrams; the floor and the RTT-probing window are
    // this many datagrams.
    static constexpr ByteCount kMaxCongestionWindowPackets = 10000;
    static constexpr ByteCount kMinWindowPackets = 4;

  private:
    bool updateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked);
    void updateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart);
    ByteCount updateAckAggregationBytes(MonoTime ackTime, ByteCount newlyAcked);
    void checkIfFullBandwidthReached();
    void maybeExitStartupOrDrain(MonoTime now);
    void maybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired);
    void enterProbeBandwidthMode(MonoTime now);
    void calculateCongestionWindow(ByteCount bytesAcked);
    void calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);

    bbrMode mode_ = bbrMode::startUp;
    const RTTStatsProvider* rttStats_ = nullptr;
    ByteCount bytesInFlight_ = 0;
    BandwidthSampler sampler_;
    int64_t roundTripCount_ = 0;
    PacketNumber lastSendPacket_ = kInvalidPacketNumber;
    PacketNumber currentRoundTripEnd_ = 0;
    congestion_v2::WindowedFilter<Bandwidth> maxBandwidth_{10, true};
    congestion_v2::WindowedFilter<ByteCount> maxAckHeight_{10, true};
    MonoTime aggregationEpochStartTime_ = 0;
    ByteCount aggregationEpochBytes_ = 0;
    Duration minRtt_ = 0;
    MonoTime minRttTimestamp_ = 0;
    ByteCount congestionWindow_;
    ByteCount initialCongestionWindow_;
    double highGain_ = 2.77;
    double highCwndGain_ = 2.77;
    double drainGain_ = 1.0 / 2.77;
    double pacingGain_ = 1.0;
    double congestionWindowGain_ = 1.0;
    double congestionWindowGainConst_ = 2.0;
    int64_t numStartupRtts_ = 3;
    int cycleCurrentOffset_ = 0;
    MonoTime lastCycleStart_ = 0;
    bool isAtFullBandwidth_ = false;
    int64_t roundsWithoutBandwidthGain_ = 0;
    Bandwidth bandwidthAtLastRound_ = 0;
    bool exitingQuiescence_ = false;
    MonoTime exitProbeRttAt_ = 0;
    bool probeRttRoundPassed_ = false;
    bool lastSampleIsAppLimited_ = false;
    bool hasNoAppLimitedSample_ = false;
    bbrRecoveryState recoveryState_ = bbrRecoveryState::notInRecovery;
    PacketNumber endRecoveryAt_ = kInvalidPacketNumber;
    ByteCount recoveryWindow_;
    Duration minRttSinceLastProbeRtt_ = congestion_v2::kInfiniteRTT;
    bool appLimitedSinceLastProbeRtt_ = false;
    ByteCount maxDatagramSize_;
    congestion_v2::Pacer pacer_;  // last: its rate reads the fields above
};

class Cubic {
  public:
    void Reset();
    void OnApplicationLimited() { epoch_ = 0; }
    ByteCount CongestionWindowAfterPacketLoss(ByteCount window);
    ByteCount CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount window, Duration delayMin,
                                       MonoTime eventTime);
    void SetNumConnections(int n) { numConnections_ = n; }
    MonoTime Epoch() const { return epoch_; }

  private:
    float alpha() const;
    float beta() const;
    float betaLastMax() const;

    int numConnections_ = 1;
    MonoTime epoch_ = 0;
    ByteCount lastMaxCongestionWindow_ = 0;
    ByteCount ackedBytesCount_ = 0;
    ByteCount estimatedTCPcongestionWindow_ = 0;
    ByteCount originPointCongestionWindow_ = 0;
    uint32_t timeToOriginPoint_ = 0;
    ByteCount lastTargetCongestionWindow_ = 0;
};

class HybridSlowStart {
  public:
    void StartReceiveRound(PacketNumber lastSent);
    bool IsEndOfRound(PacketNumber ack) const { return endPacketNumber_ < ack; }
    bool ShouldExitSlowStart(Duration latestRTT, Duration minRTT, ByteCount congestionWindowPackets);
    void OnPacketSent(PacketNumber number) { lastSentPacketNumber_ = number; }
    void OnPacketAcked(PacketNumber number) {
        if (IsEndOfRound(number)) started_ = false;
    }
    bool Started() const { return started_; }
    void Restart() {
        started_ = false;
        hystartFound_ = false;
    }

  private:
    PacketNumber endPacketNumber_ = 0;
    PacketNumber lastSentPacketNumber_ = 0;
    bool started_ = false;
    Duration currentMinRTT_ = 0;
    uint32_t rttSampleCount_ = 0;
    bool hystartFound_ = false;
};

class cubicSender final : public CongestionSender {
  public:
    cubicSender(bool reno, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                ByteCount initialMaxCongestionWindow);

    bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < congestionWindow_; }
    ByteCount GetCongestionWindow() override { return congestionWindow_; }
    bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
    bool InRecovery() const override;
    bool InSlowStart() const override { return congestionWindow_ < slowStartThreshold_; }
    void MaybeExitSlowStart() override;
    void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) override;
    void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                       MonoTime eventTime) override;
    void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                      bool retransmittable) override;
    void OnRetransmissionTimeout(bool packetsRetransmitted) override;
    void SetMaxDatagramSize(ByteCount size) override;
    void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rttStats_ = provider; }
    MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

    Bandwidth BandwidthEstimate() const;
    bool Reno() const { return reno_; }
    ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
    ByteCount InitialMaxCongestionWindow() const { return initialMaxCongestionWindow_; }
    const Cubic& GetCubic() const { return cubic_; }
    const congestion_v2::Pacer& GetPacer() const { return pacer_; }

  private:
    void maybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, MonoTime eventTime);
    bool isCwndLimited(ByteCount bytesInFlight) const;
    ByteCount maxCongestionWindow() const { return 20000 * maxDatagramSize_; }

    HybridSlowStart hybridSlowStart_;
    const RTTStatsProvider* rttStats_ = nullptr;
    Cubic cubic_;
    bool reno_;
    PacketNumber largestSentPacketNumber_ = kInvalidPacketNumber;
    PacketNumber largestAckedPacketNumber_ = kInvalidPacketNumber;
    PacketNumber largestSentAtLastCutback_ = kInvalidPacketNumber;
    bool lastCutbackExitedSlowstart_ = false;
    ByteCount congestionWindow_;
    ByteCount slowStartThreshold_ = (int64_t{1} << 62) - 1;
    uint64_t numAckedPackets_ = 0;
    ByteCount initialCongestionWindow_;
    ByteCount initialMaxCongestionWindow_;
    ByteCount maxDatagramSize_;
    congestion_v2::Pacer pacer_;  // last: its rate reads the fields above
};

}  // namespace core::congestion
