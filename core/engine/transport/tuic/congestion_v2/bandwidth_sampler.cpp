#include "core/engine/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>

namespace core::congestion_v2 {

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
    if (delta <= 0) return kInfiniteBandwidth;
    unsigned __int128 bw = static_cast<unsigned __int128>(std::max<ByteCount>(bytes, 0)) * 8 *
                           kNanosPerSecond / static_cast<uint64_t>(delta);
    return bw >= kInfiniteBandwidth ? kInfiniteBandwidth - 1 : static_cast<Bandwidth>(bw);
}

ByteCount BytesOver(Bandwidth bw, Duration delta) {
    if (delta <= 0) return 0;
    unsigned __int128 bytes =
        static_cast<unsigned __int128>(bw) * static_cast<uint64_t>(delta) / (8 * kNanosPerSecond);
    return bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<ByteCount>(bytes);
}

void recentAckPoints::Update(MonoTime ackTime, ByteCount totalBytesAcked) {
    if (ackTime < points_[1].ackTime) {
        points_[1].ackTime = ackTime;
    } else if (ackTime > points_[1].ackTime) {
        points_[0] = points_[1];
        points_[1].ackTime = ackTime;
    }
    points_[1].totalBytesAcked = totalBytesAcked;
}

const ackPoint& recentAckPoints::LessRecentPoint() const {
    return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1];
}

ByteCount maxAckHeightTracker::startEpoch(MonoTime ackTime, ByteCount bytesAcked,
                                          PacketNumber lastSentPacket) {
    epochBytes_ = bytesAcked;
    epochStart_ = ackTime;
    lastSentPacketNumberBeforeEpoch_ = lastSentPacket;
    ++numEpochs_;
    return 0;
}

ByteCount maxAckHeightTracker::Update(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, uint64_t round,
                                      PacketNumber lastSentPacket, PacketNumber lastAckedPacket,
                                      MonoTime ackTime, ByteCount bytesAcked) {
    if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
        extraAckedEvent kept[3] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
        filter_.Clear();
        for (auto& e : kept) {
            ByteCount expected = BytesOver(bandwidthEstimate, e.timeDelta);
            if (expected < e.bytesAcked) {
                e.extraAcked = e.bytesAcked - expected;
                filter_.Update(e, static_cast<int64_t>(e.round));
            }
        }
    }
    bool forceNewEpoch =
        startNewEpochAfterFullRound_ && lastSentPacketNumberBeforeEpoch_ != kInvalidPacketNumber &&
        lastAckedPacket != kInvalidPacketNumber && lastAckedPacket > lastSentPacketNumberBeforeEpoch_;
    if (epochStart_ == 0 || forceNewEpoch) return startEpoch(ackTime, bytesAcked, lastSentPacket);

    Duration delta = ackTime - epochStart_;
    ByteCount expected = BytesOver(bandwidthEstimate, delta);
    if (static_cast<double>(epochBytes_) <= threshold_ * static_cast<double>(expected)) {
        return startEpoch(ackTime, bytesAcked, lastSentPacket);
    }
    epochBytes_ += bytesAcked;
    ByteCount extra = epochBytes_ - expected;
    filter_.Update(extraAckedEvent{extra, epochBytes_, delta, 0}, static_cast<int64_t>(round));
    return extra;
}

bandwidthSampler::bandwidthSampler(int64_t windowLength) : connectionStateMap_(256), tracker_(windowLength) {
    a0Candidates_.Init(256);
}

void bandwidthSampler::EnableOverestimateAvoidance() {
    if (overestimateAvoidance_) return;
    overestimateAvoidance_ = true;
    tracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void bandwidthSampler::OnPacketSent(MonoTime sentTime, PacketNumber number, ByteCount bytes,
                                    ByteCount bytesInFlight, bool retransmittable) {
    lastSentPacket_ = number;
    if (!retransmittable) return;
    totalBytesSent_ += bytes;
    if (bytesInFlight == 0) {
        lastAckedPacketAckTime_ = sentTime;
        if (overestimateAvoidance_) {
            recentAckPoints_.Clear();
            recentAckPoints_.Update(sentTime, totalBytesAcked_);
            a0Candidates_.Clear();
            a0Candidates_.PushBack(recentAckPoints_.MostRecentPoint());
        }
        totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
        lastAckedPacketSentTime_ = sentTime;
    }
    connectionStateMap_.Emplace(
        number,
        connectionStateOnSentPacket{sentTime, bytes, totalBytesSentAtLastAckedPacket_,
                                    lastAckedPacketSentTime_, lastAckedPacketAckTime_,
                                    SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_,
                                                  totalBytesLost_, bytesInFlight + bytes}});
}

SendTimeState bandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytes) {
    totalBytesLost_ += bytes;
    SendTimeState state;
    if (auto* rec = connectionStateMap_.GetEntry(number)) {
        state = rec->sendTimeState;
        state.isValid = true;
    }
    return state;
}

void bandwidthSampler::OnPacketNeutered(PacketNumber number) {
    connectionStateMap_.Remove(number,
                               [&](connectionStateOnSentPacket& rec) { totalBytesNeutered_ += rec.size; });
}

void bandwidthSampler::OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSentPacket_;
}

congestionEventSample bandwidthSampler::OnCongestionEvent(MonoTime ackTime,
                                                          std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth,
                                                          Bandwidth estBandwidthUpperBound, uint64_t round) {
    congestionEventSample event;
    SendTimeState lastLost;
    for (const auto& p : lost) {
        SendTimeState s = OnPacketLost(p.PacketNumber, p.BytesLost);
        if (s.isValid) lastLost = s;
    }
    if (acked.empty()) {
        event.lastPacketSendState = lastLost;
        return event;
    }
    SendTimeState lastAcked;
    Bandwidth maxSendRate = 0;
    for (const auto& p : acked) {
        rateSample sample = onPacketAcknowledged(ackTime, p.PacketNumber);
        if (!sample.stateAtSend.isValid) continue;
        lastAcked = sample.stateAtSend;
        if (sample.rtt != 0) event.sampleRtt = std::min(event.sampleRtt, sample.rtt);
        if (sample.bandwidth > event.sampleMaxBandwidth) {
            event.sampleMaxBandwidth = sample.bandwidth;
            event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
        }
        if (sample.sendRate != kInfiniteBandwidth) maxSendRate = std::max(maxSendRate, sample.sendRate);
        ByteCount inflight = totalBytesAcked_ - lastAcked.totalBytesAcked;
        if (inflight > event.sampleMaxInflight) event.sampleMaxInflight = inflight;
    }
    if (!lastLost.isValid) {
        event.lastPacketSendState = lastAcked;
    } else if (!lastAcked.isValid) {
        event.lastPacketSendState = lastLost;
    } else {
        event.lastPacketSendState =
            lost.back().PacketNumber > acked.back().PacketNumber ? lastLost : lastAcked;
    }
    bool isNewMax = event.sampleMaxBandwidth > maxBandwidth;
    maxBandwidth = std::max(maxBandwidth, event.sampleMaxBandwidth);
    if (limitMaxAckHeightTrackerBySendRate_) maxBandwidth = std::max(maxBandwidth, maxSendRate);
    event.extraAcked = onAckEventEnd(std::min(estBandwidthUpperBound, maxBandwidth), isNewMax, round);
    return event;
}

ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                                          uint64_t round) {
    ByteCount newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
    if (newlyAcked == 0) return 0;
    totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
    ByteCount extra = tracker_.Update(bandwidthEstimate, isNewMaxBandwidth, round, lastSentPacket_,
                                      lastAckedPacket_, lastAckedPacketAckTime_, newlyAcked);
    if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(recentAckPoints_.LessRecentPoint());
    return extra;
}

bandwidthSampler::rateSample bandwidthSampler::onPacketAcknowledged(MonoTime ackTime, PacketNumber number) {
    lastAckedPacket_ = number;
    auto* rec = connectionStateMap_.GetEntry(number);
    if (!rec) return {};
    totalBytesAcked_ += rec->size;
    totalBytesSentAtLastAckedPacket_ = rec->sendTimeState.totalBytesSent;
    lastAckedPacketSentTime_ = rec->sentTime;
    lastAckedPacketAckTime_ = ackTime;
    if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);
    if (isAppLimited_ && (endOfAppLimitedPhase_ == kInvalidPacketNumber || number > endOfAppLimitedPhase_)) {
        isAppLimited_ = false;
    }
    if (rec->lastAckedPacketSentTime == 0) return {};
    Bandwidth sendRate = kInfiniteBandwidth;
    if (rec->sentTime > rec->lastAckedPacketSentTime) {
        sendRate =
            BandwidthFromDelta(rec->sendTimeState.totalBytesSent - rec->totalBytesSentAtLastAckedPacket,
                               rec->sentTime - rec->lastAckedPacketSentTime);
    }
    ackPoint a0{rec->lastAckedPacketAckTime, rec->sendTimeState.totalBytesAcked};
    if (overestimateAvoidance_) chooseA0Point(rec->sendTimeState.totalBytesAcked, a0);
    if (ackTime - a0.ackTime <= 0) return {};
    Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);
    rateSample sample;
    sample.bandwidth = std::min(sendRate, ackRate);
    sample.rtt = ackTime - rec->sentTime;
    sample.sendRate = sendRate;
    sample.stateAtSend = rec->sendTimeState;
    return sample;
}

bool bandwidthSampler::chooseA0Point(ByteCount totalBytesAcked, ackPoint& a0) {
    if (a0Candidates_.Empty()) return false;
    if (a0Candidates_.Len() == 1) {
        a0 = a0Candidates_.Front();
        return true;
    }
    for (size_t i = 1; i < a0Candidates_.Len(); ++i) {
        if (a0Candidates_.Offset(i).totalBytesAcked > totalBytesAcked) {
            a0 = a0Candidates_.Offset(i - 1);
            for (size_t k = 0; k + 1 < i; ++k) a0Candidates_.PopFront();
            return true;
        }
    }
    a0 = a0Candidates_.Back();
    while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
    return true;
}

}  // namespace core::congestion_v2
