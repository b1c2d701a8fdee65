#pragma once

// Delivery-rate and acknowledgement-aggregation measurement for the BBR sender: a send state per
// retransmittable packet, one sample per acknowledgement event, and (with overestimate avoidance)
// reference points chosen from recent acknowledgement points.

#include <cstdint>
#include <span>

#include "core/engine/transport/tuic/congestion_v2/ringbuffer.h"
#include "core/engine/transport/tuic/congestion_v2/sender.h"
#include "core/engine/transport/tuic/congestion_v2/windowed_filter.h"

namespace core::congestion_v2 {

struct SendTimeState {
    bool isValid = false;
    bool isAppLimited = false;
    ByteCount totalBytesSent = 0;
    ByteCount totalBytesAcked = 0;
    ByteCount totalBytesLost = 0;
    ByteCount bytesInFlight = 0;
};

struct congestionEventSample {
    Bandwidth sampleMaxBandwidth = 0;
    bool sampleIsAppLimited = false;
    Duration sampleRtt = kInfiniteRTT;
    ByteCount sampleMaxInflight = 0;
    SendTimeState lastPacketSendState;
    ByteCount extraAcked = 0;
};

struct extraAckedEvent {
    ByteCount extraAcked = 0;
    ByteCount bytesAcked = 0;
    Duration timeDelta = 0;
    uint64_t round = 0;
};

struct extraAckedCompare {
    int operator()(const extraAckedEvent& a, const extraAckedEvent& b) const {
        return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked < b.extraAcked ? -1 : 0);
    }
};

struct ackPoint {
    MonoTime ackTime = 0;
    ByteCount totalBytesAcked = 0;
};

class recentAckPoints {
  public:
    void Update(MonoTime ackTime, ByteCount totalBytesAcked);
    void Clear() { points_[0] = points_[1] = {}; }
    const ackPoint& MostRecentPoint() const { return points_[1]; }
    const ackPoint& LessRecentPoint() const;

  private:
    ackPoint points_[2];
};

class maxAckHeightTracker {
  public:
    explicit maxAckHeightTracker(int64_t windowLength) : filter_(windowLength) {}

    ByteCount Update(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, uint64_t round,
                     PacketNumber lastSentPacket, PacketNumber lastAckedPacket, MonoTime ackTime,
                     ByteCount bytesAcked);
    ByteCount Get() const { return filter_.GetBest().extraAcked; }
    void Reset(ByteCount height, uint64_t round) {
        filter_.Reset(extraAckedEvent{height, 0, 0, round}, static_cast<int64_t>(round));
    }
    void SetFilterWindowLength(int64_t length) { filter_.SetWindowLength(length); }
    void SetAckAggregationBandwidthThreshold(double t) { threshold_ = t; }
    double AckAggregationBandwidthThreshold() const { return threshold_; }
    void SetStartNewAggregationEpochAfterFullRound(bool v) { startNewEpochAfterFullRound_ = v; }
    void SetReduceExtraAckedOnBandwidthIncrease(bool v) { reduceExtraAckedOnBandwidthIncrease_ = v; }
    uint64_t NumAckAggregationEpochs() const { return numEpochs_; }

  private:
    ByteCount startEpoch(MonoTime ackTime, ByteCount bytesAcked, PacketNumber lastSentPacket);

    WindowedFilter<extraAckedEvent, extraAckedCompare> filter_;
    MonoTime epochStart_ = 0;
    ByteCount epochBytes_ = 0;
    PacketNumber lastSentPacketNumberBeforeEpoch_ = kInvalidPacketNumber;
    uint64_t numEpochs_ = 0;
    double threshold_ = 1.0;
    bool startNewEpochAfterFullRound_ = false;
    bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

class bandwidthSampler {
  public:
    explicit bandwidthSampler(int64_t maxAckHeightTrackerWindowLength);

    void OnPacketSent(MonoTime sentTime, PacketNumber number, ByteCount bytes, ByteCount bytesInFlight,
                      bool retransmittable);
    congestionEventSample OnCongestionEvent(MonoTime ackTime, std::span<const AckedPacketInfo> acked,
                                            std::span<const LostPacketInfo> lost, Bandwidth maxBandwidth,
                                            Bandwidth estBandwidthUpperBound, uint64_t roundTripCount);
    SendTimeState OnPacketLost(PacketNumber number, ByteCount bytes);
    void OnPacketNeutered(PacketNumber number);
    void OnAppLimited();
    void RemoveObsoletePackets(PacketNumber leastUnacked) { connectionStateMap_.RemoveUpTo(leastUnacked); }
    ByteCount MaxAckHeight() const { return tracker_.Get(); }

    ByteCount TotalBytesSent() const { return totalBytesSent_; }
    ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
    ByteCount TotalBytesLost() const { return totalBytesLost_; }
    ByteCount TotalBytesNeutered() const { return totalBytesNeutered_; }
    bool IsAppLimited() const { return isAppLimited_; }
    PacketNumber EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
    uint64_t NumAckAggregationEpochs() const { return tracker_.NumAckAggregationEpochs(); }
    size_t TrackedPackets() const { return connectionStateMap_.NumberOfPresentEntries(); }

    void SetMaxAckHeightTrackerWindowLength(int64_t length) { tracker_.SetFilterWindowLength(length); }
    void ResetMaxAckHeightTracker(ByteCount height, uint64_t round) { tracker_.Reset(height, round); }
    void SetStartNewAggregationEpochAfterFullRound(bool v) {
        tracker_.SetStartNewAggregationEpochAfterFullRound(v);
    }
    void SetLimitMaxAckHeightTrackerBySendRate(bool v) { limitMaxAckHeightTrackerBySendRate_ = v; }
    void SetReduceExtraAckedOnBandwidthIncrease(bool v) {
        tracker_.SetReduceExtraAckedOnBandwidthIncrease(v);
    }
    void EnableOverestimateAvoidance();
    bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }

  private:
    struct connectionStateOnSentPacket {
        MonoTime sentTime = 0;
        ByteCount size = 0;
        ByteCount totalBytesSentAtLastAckedPacket = 0;
        MonoTime lastAckedPacketSentTime = 0;
        MonoTime lastAckedPacketAckTime = 0;
        SendTimeState sendTimeState;
    };
    struct rateSample {
        Bandwidth bandwidth = 0;
        Duration rtt = 0;
        Bandwidth sendRate = kInfiniteBandwidth;
        SendTimeState stateAtSend;
    };

    rateSample onPacketAcknowledged(MonoTime ackTime, PacketNumber number);
    bool chooseA0Point(ByteCount totalBytesAcked, ackPoint& a0);
    ByteCount onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, uint64_t round);

    ByteCount totalBytesSent_ = 0;
    ByteCount totalBytesAcked_ = 0;
    ByteCount totalBytesLost_ = 0;
    ByteCount totalBytesNeutered_ = 0;
    ByteCount totalBytesSentAtLastAckedPacket_ = 0;
    MonoTime lastAckedPacketSentTime_ = 0;
    MonoTime lastAckedPacketAckTime_ = 0;
    PacketNumber lastSentPacket_ = kInvalidPacketNumber;
    PacketNumber lastAckedPacket_ = kInvalidPacketNumber;
    bool isAppLimited_ = false;
    PacketNumber endOfAppLimitedPhase_ = kInvalidPacketNumber;
    PacketNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap_;
    recentAckPoints recentAckPoints_;
    RingBuffer<ackPoint> a0Candidates_;
    maxAckHeightTracker tracker_;
    ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
    bool overestimateAvoidance_ = false;
    bool limitMaxAckHeightTrackerBySendRate_ = false;
};

}  // namespace core::congestion_v2
