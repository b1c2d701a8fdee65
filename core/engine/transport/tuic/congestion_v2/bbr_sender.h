#pragma once

// The main BBR (version 1) sender with three profiles ("standard", "aggressive", "conservative"):
// start-up with a loss-based exit, drain, bandwidth probing over an eight-phase gain cycle, RTT
// probing, conservation and growth recovery, aggregation compensation and overshoot detection.

#include <string>
#include <string_view>

#include "core/engine/transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "core/engine/transport/tuic/congestion_v2/pacer.h"
#include "core/engine/transport/tuic/congestion_v2/sender.h"
#include "core/engine/transport/tuic/congestion_v2/windowed_filter.h"

namespace core::congestion_v2 {

enum class bbrMode : uint8_t { startUp, drain, probeBw, probeRtt };
enum class bbrRecoveryState : uint8_t { notInRecovery, conservation, growth };

// The recovery states of both BBR senders: a loss enters conservation (and ends the round at the
// last sent packet), the next round start moves to growth, and a loss-free acknowledgement beyond
// the last packet sent at a loss ends recovery.
void UpdateRecoveryState(bbrRecoveryState& state, PacketNumber& endRecoveryAt, ByteCount& recoveryWindow,
                         PacketNumber& currentRoundTripEnd, PacketNumber lastSent, PacketNumber lastAcked,
                         bool hasLosses, bool isRoundStart);

class bbrSender final : public CongestionSender {
  public:
    bbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
              ByteCount maxCongestionWindow, std::string_view profile);

    bool CanSend(ByteCount bytesInFlight) override;
    ByteCount GetCongestionWindow() override;
    bool HasPacingBudget(MonoTime now) override;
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
    MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

    Bandwidth PacingRate() const;
    uint64_t bandwidthForPacer() const;

    // Read by tests and logs.
    bbrMode Mode() const { return mode_; }
    const std::string& Profile() const { return profile_; }
    double HighGain() const { return highGain_; }
    double HighCwndGain() const { return highCwndGain_; }
    double PacingGain() const { return pacingGain_; }
    double CongestionWindowGain() const { return congestionWindowGain_; }
    int64_t NumStartupRtts() const { return numStartupRtts_; }
    bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
    int64_t RoundsWithoutBandwidthGain() const { return roundsWithoutBandwidthGain_; }
    uint64_t RoundTripCount() const { return roundTripCount_; }
    ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
    ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
    ByteCount InitialCongestionWindow() const { return initialCongestionWindow_; }
    Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
    Duration MinRtt() const { return minRtt_; }
    const bandwidthSampler& Sampler() const { return sampler_; }
    const Pacer& GetPacer() const { return pacer_; }

  private:
    void applyProfile(std::string_view profile);
    Duration getMinRtt() const;
    ByteCount getTargetCongestionWindow(double gain) const;
    void rescalePacketSizedWindows(ByteCount size);
    bool updateRoundTripCounter(PacketNumber lastAcked);
    void updateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart);
    bool maybeUpdateMinRtt(MonoTime now, Duration sampleRtt);
    void updateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses);
    void checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
    bool shouldExitStartupDueToLoss(const SendTimeState& lastPacketSendState) const;
    void maybeExitStartupOrDrain(MonoTime now);
    void maybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired);
    void enterStartupMode();
    void enterProbeBandwidthMode(MonoTime now);
    void calculatePacingRate(ByteCount bytesLost);
    void calculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked);
    void calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);

    const RTTStatsProvider* rttStats_ = nullptr;
    bbrMode mode_ = bbrMode::startUp;
    bandwidthSampler sampler_;
    uint64_t roundTripCount_ = 0;
    PacketNumber lastSentPacket_ = kInvalidPacketNumber;
    PacketNumber currentRoundTripEnd_ = kInvalidPacketNumber;
    uint64_t numLossEventsInRound_ = 0;
    ByteCount bytesLostInRound_ = 0;
    WindowedFilter<Bandwidth> maxBandwidth_;
    Duration minRtt_ = 0;
    MonoTime minRttTimestamp_ = 0;
    ByteCount congestionWindow_;
    ByteCount initialCongestionWindow_;
    ByteCount maxCongestionWindow_;
    ByteCount minCongestionWindow_;
    std::string profile_;
    double highGain_ = 2.885;
    double highCwndGain_ = 2.0;
    double drainGain_ = 1.0 / 2.885;
    Bandwidth pacingRate_ = 0;
    double pacingGain_ = 1.0;
    double congestionWindowGain_ = 1.0;
    double congestionWindowGainConstant_ = 2.0;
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
    bool enableAckAggregationDuringStartup_ = false;
    bool expireAckAggregationInStartup_ = false;
    bool drainToTarget_ = false;
    bool detectOvershooting_ = false;
    ByteCount bytesLostWhileDetectingOvershooting_ = 0;
    uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
    ByteCount cwndToCalculateMinPacingRate_;
    ByteCount maxCongestionWindowWithNetworkParametersAdjusted_;
    ByteCount maxDatagramSize_;
    ByteCount bytesInFlight_ = 0;
    Pacer pacer_;  // last: its rate reads the fields above
};

// A fixed-rate sender (rate in bytes per second) that sends more in proportion to the measured loss.
class BrutalSender final : public CongestionSender {
  public:
    explicit BrutalSender(uint64_t bytesPerSecond);

    bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight <= GetCongestionWindow(); }
    ByteCount GetCongestionWindow() override;
    bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
    bool InRecovery() const override { return false; }
    bool InSlowStart() const override { return false; }
    void MaybeExitSlowStart() override {}
    void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
    bool TakesCongestionEventEx() const override { return true; }
    void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                             std::span<const AckedPacketInfo> acked,
                             std::span<const LostPacketInfo> lost) override;
    void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
    void OnPacketSent(MonoTime sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) override {
        pacer_.SentPacket(sentTime, bytes);
    }
    void OnRetransmissionTimeout(bool) override {}
    void SetMaxDatagramSize(ByteCount size) override {
        maxDatagramSize_ = size;
        pacer_.SetMaxDatagramSize(size);
    }
    void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rttStats_ = provider; }
    MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

    uint64_t PacerRate() const { return static_cast<uint64_t>(static_cast<double>(bps_) / ackRate_); }
    double AckRate() const { return ackRate_; }

  private:
    struct brutalPacketInfo {
        int64_t timestamp = 0;
        uint64_t ackCount = 0;
        uint64_t lossCount = 0;
    };

    const RTTStatsProvider* rttStats_ = nullptr;
    uint64_t bps_;
    ByteCount maxDatagramSize_ = 1280;
    brutalPacketInfo packetInfoSlots_[5];
    double ackRate_ = 1.0;
    Pacer pacer_;
};

}  // namespace core::congestion_v2
