/*
 * Implements the first-generation BBR sender and the Cubic/NewReno sender, with the bandwidth
 * sampler, cubic curve and slow-start detector they rest on. On a send, the sender charges its
 * pacer and notes the packet; on acks and losses it recomputes its congestion window. The pacer
 * asks the sender for window over smoothed RTT through a callback, so a window change alters the
 * sending rate as well. BBR handles acks and losses together in one event, while the Cubic sender
 * takes them one packet at a time. Windows are in bytes, times in nanoseconds and bandwidths in
 * bits per second.
 */
#include "core/engine/transport/tuic/congestion/congestion.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace core::congestion {

using congestion_v2::kNanosPerSecond;

namespace {

// Startup goes on while the bandwidth estimate grows by at least a quarter from one check to the
// next.
constexpr double kStartupGrowthTarget = 1.25;
// A minimum RTT older than 10 s is replaced by the next sample, even a larger one, and brings on
// probeRtt.
constexpr Duration kMinRttExpiry = 10 * kNanosPerSecond;
constexpr Duration kProbeRttTime = 200'000'000;
// Stands in for the minimum RTT, at 100 ms, until one has been measured.
constexpr Duration kDefaultMinRtt = 100'000'000;

congestion_v2::PacerVariant firstPacer() {
    congestion_v2::PacerVariant v;
    v.burstInterval = 2'000'000;
    v.initialMaxDatagramSize = 1252;
    v.initialBudget = -1;
    v.overflowBudget = std::numeric_limits<int64_t>::max();
    v.roundInDouble = true;
    return v;
}

// window × 8 × 10^9 / smoothed RTT, unlimited without an RTT.
Bandwidth windowOverRtt(ByteCount window, const RTTStatsProvider* rtt) {
    if (!rtt || rtt->SmoothedRTT() <= 0) return kInfiniteBandwidth;
    // A window of 40064 bytes over 50 ms gives 6,410,240 bit/s.
    return congestion_v2::BandwidthFromDelta(window, rtt->SmoothedRTT());
}

}  // namespace

// Turns the estimate from bits into bytes per second and adds a quarter, so pacing does not hold
// the sender below its window: 6,410,240 bit/s becomes 1,001,600 bytes/s. Both senders pass a
// lambda that holds their own this, so a sender must stay at its address; a copied or moved one
// would have a pacer that still asks the old object.
congestion_v2::Pacer newPacer(std::function<Bandwidth()> bandwidthEstimate) {
    return congestion_v2::Pacer(
        [est = std::move(bandwidthEstimate)]() -> uint64_t {
            Bandwidth bw = est();
            // Tested before the arithmetic, which would turn the marker for "no limit" into an
            // ordinary rate.
            if (bw == kInfiniteBandwidth) return congestion_v2::kUnlimitedRate;
            return bw / 8 * 5 / 4;
        },
        firstPacer());
}

// --- first BBR sampler ---

void BandwidthSampler::OnPacketSent(MonoTime sentTime, PacketNumber number, ByteCount bytes,
                                    ByteCount bytesInFlight, bool retransmittable) {
    // Recorded for packets that need no ack too, because OnAppLimited uses it to mark where the
    // phase ends.
    lastSendPacket_ = number;
    if (!retransmittable) return;
    totalBytesSent_ += bytes;
    // With nothing in flight, the reference point moves to this send, so the idle time before it
    // is not counted in the rates. The byte total already includes this packet, so the sum above
    // must come first.
    if (bytesInFlight == 0) {
        lastAckedPacketAckTime_ = sentTime;
        lastAckedPacketSentTime_ = sentTime;
        totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    }
    connectionStats_.Emplace(
        number, ConnectionStateOnSentPacket{
                    number, sentTime, bytes, totalBytesSentAtLastAckedPacket_, lastAckedPacketSentTime_,
                    lastAckedPacketAckTime_,
                    SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_}});
}

// Takes the lower of the send rate and the ack rate since the reference point stored with the
// packet. Say two 1000-byte packets leave from idle at 0 and 1 ms and are acked at 50 and 51 ms.
// The second has a send rate of 1000 bytes over 1 ms, 8 Mbit/s, and an ack rate of 2000 bytes over
// 51 ms, about 314 kbit/s, which is the sample.
BandwidthSample BandwidthSampler::OnPacketAcked(MonoTime ackTime, PacketNumber number) {
    ConnectionStateOnSentPacket rec;
    // A packet already acked or declared lost has no record any more and gives an empty sample,
    // which the sender passes over.
    if (!connectionStats_.Remove(number, [&](ConnectionStateOnSentPacket& r) { rec = r; })) return {};
    totalBytesAcked_ += rec.size;
    totalBytesSentAtLastAckedPacket_ = rec.sendTimeState.totalBytesSent;
    lastAckedPacketSentTime_ = rec.sendTime;
    lastAckedPacketAckTime_ = ackTime;
    // The phase ends with the ack of a packet sent after it was declared, not with the next send.
    if (number > endOfAppLimitedPhase_) isAppLimited_ = false;
    if (rec.lastAckedPacketSentTime == 0) return {};
    Bandwidth sendRate = kInfiniteBandwidth;
    // The first packet after idle is its own reference and has no send interval, so its send rate
    // stays infinite and the ack rate decides.
    if (rec.sendTime > rec.lastAckedPacketSentTime) {
        sendRate = congestion_v2::BandwidthFromDelta(
            rec.sendTimeState.totalBytesSent - rec.totalBytesSentAtLastAckedPacket,
            rec.sendTime - rec.lastAckedPacketSentTime);
    }
    // Without time between the two acks there is no rate to compute, and the division would be by
    // zero.
    if (ackTime <= rec.lastAckedPacketAckTime) return {};
    Bandwidth ackRate = congestion_v2::BandwidthFromDelta(
        totalBytesAcked_ - rec.sendTimeState.totalBytesAcked, ackTime - rec.lastAckedPacketAckTime);
    // The send rate caps the result when acks arrive bunched together and make the ack rate look
    // too high.
    return BandwidthSample{std::min(sendRate, ackRate), ackTime - rec.sendTime, rec.sendTimeState};
}

// Drops the record as it adds the lost bytes, so a late ack of the same packet is not counted as
// well.
void BandwidthSampler::OnCongestionEvent(PacketNumber number) {
    connectionStats_.Remove(number, [&](ConnectionStateOnSentPacket& r) { totalBytesLost_ += r.size; });
}

void BandwidthSampler::OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSendPacket_;
}

// --- first BBR sender ---

bbrSender::bbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount initialMaxCongestionWindow)
    : congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      recoveryWindow_(initialMaxCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_(newPacer([this] { return BandwidthEstimate(); })) {}

Bandwidth bbrSender::BandwidthEstimate() { return windowOverRtt(GetCongestionWindow(), rttStats_); }

// The window in force, and not always the stored one: probeRtt holds it at the floor, and recovery
// caps it with recoveryWindow_. congestionWindow_ itself is left alone, so it applies again once
// the mode ends.
ByteCount bbrSender::GetCongestionWindow() {
    if (mode_ == bbrMode::probeRtt) return WindowFloor();
    if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
    return congestionWindow_;
}

bool bbrSender::CanSend(ByteCount bytesInFlight) {
    // Stored because OnCongestionEventEx ignores the in-flight argument it is given; the drain,
    // probeRtt and recovery steps use the latest value left by this method, TimeUntilSend or
    // OnPacketSent.
    bytesInFlight_ = bytesInFlight;
    return bytesInFlight < GetCongestionWindow();
}

MonoTime bbrSender::TimeUntilSend(ByteCount bytesInFlight) {
    bytesInFlight_ = bytesInFlight;
    return pacer_.TimeUntilSend();
}

// Gain times bandwidth times minimum RTT, never below the floor. With a 40000-byte window, a
// smoothed RTT of 50 ms and a minimum of 40 ms, the estimate is 6.4 Mbit/s, or 32000 bytes per
// minimum RTT, and a gain of 2 gives 64000.
ByteCount bbrSender::GetTargetCongestionWindow(double gain) {
    Bandwidth bw = BandwidthEstimate();
    if (bw == kInfiniteBandwidth) return WindowFloor();
    Duration rtt = minRtt_ != 0 ? minRtt_ : kDefaultMinRtt;
    auto cwnd = static_cast<ByteCount>(gain * static_cast<double>(congestion_v2::BytesOver(bw, rtt)));
    // A product that truncates to zero falls back to the initial window, scaled by the same gain.
    if (cwnd == 0) cwnd = static_cast<ByteCount>(gain * static_cast<double>(initialCongestionWindow_));
    return std::max(cwnd, WindowFloor());
}

void bbrSender::OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                             bool retransmittable) {
    pacer_.SentPacket(sentTime, bytes);
    lastSendPacket_ = number;
    bytesInFlight_ = bytesInFlight;
    // Marks the first send after an application-limited idle spell. An expired minimum RTT is then
    // due to the idleness, and the next congestion event does not enter probeRtt for it.
    if (bytesInFlight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
    // Starts the aggregation epoch at the first send; left at 0, the first ack would measure it
    // from the clock's origin.
    if (aggregationEpochStartTime_ == 0) aggregationEpochStartTime_ = sentTime;
    sampler_.OnPacketSent(sentTime, number, bytes, bytesInFlight, retransmittable);
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
    if (size < maxDatagramSize_) congestion_v2::PanicDecreasedDatagramSize(maxDatagramSize_, size);
    // Read before the size changes, as the floor follows the datagram size; a window resting on
    // the old floor is moved to the new one.
    bool atFloor = congestionWindow_ == WindowFloor();
    maxDatagramSize_ = size;
    if (atFloor) congestionWindow_ = WindowFloor();
    pacer_.SetMaxDatagramSize(size);
}

// Handles one batch of acks and losses in a fixed order: losses, samples and minimum RTT, recovery
// state, mode, and last the two windows. The windows depend on the mode and gains chosen just
// before, so they must be computed at the end.
void bbrSender::OnCongestionEventEx(ByteCount, MonoTime eventTime, std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
    // The sampler keeps running totals, so the bytes acked by this event are the difference from
    // this value.
    ByteCount ackedBefore = sampler_.TotalBytesAcked();
    for (const auto& p : lost) sampler_.OnCongestionEvent(p.PacketNumber);

    bool isRoundStart = false;
    bool minRttExpired = false;
    if (!acked.empty()) {
        PacketNumber largest = kInvalidPacketNumber;
        for (const auto& p : acked) largest = std::max(largest, p.PacketNumber);
        if (currentRoundTripEnd_ == 0 || currentRoundTripEnd_ < largest) {
            currentRoundTripEnd_ = largest;
            ++roundTripCount_;
            isRoundStart = true;
        }
        minRttExpired = updateBandwidthAndMinRtt(eventTime, acked);
        updateRecoveryState(largest, !lost.empty(), isRoundStart);
        updateAckAggregationBytes(eventTime, sampler_.TotalBytesAcked() - ackedBefore);
    }
    // Must come before maybeExitStartupOrDrain, which can then leave startup within the same
    // event. Application-limited samples are left out, since a lack of growth there says nothing
    // about the path.
    if (isRoundStart && !isAtFullBandwidth_ && !lastSampleIsAppLimited_) checkIfFullBandwidthReached();
    maybeExitStartupOrDrain(eventTime);
    maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

    ByteCount bytesAcked = sampler_.TotalBytesAcked() - ackedBefore;
    ByteCount bytesLost = 0;
    for (const auto& p : lost) bytesLost += p.BytesLost;
    calculateCongestionWindow(bytesAcked);
    calculateRecoveryWindow(bytesAcked, bytesLost);
}

// Feeds every acked packet to the sampler, then updates the minimum RTT from the lowest sample of
// the batch. The result tells whether the old minimum had expired: with 40 ms measured at 0 s, a
// 45 ms sample at 9 s changes nothing, while at 11 s it replaces the 40 ms and returns true.
bool bbrSender::updateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked) {
    Duration sampleMinRtt = congestion_v2::kInfiniteRTT;
    for (const auto& p : acked) {
        BandwidthSample sample = sampler_.OnPacketAcked(now, p.PacketNumber);
        if (!sample.stateAtSend.isValid) continue;
        lastSampleIsAppLimited_ = sample.stateAtSend.isAppLimited;
        if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
        if (sample.rtt > 0) sampleMinRtt = std::min(sampleMinRtt, sample.rtt);
        // An application-limited sample can understate the path, so it counts just when it beats
        // the current estimate.
        if (!sample.stateAtSend.isAppLimited || sample.bandwidth > BandwidthEstimate()) {
            maxBandwidth_.Update(sample.bandwidth, roundTripCount_);
        }
    }
    if (sampleMinRtt == congestion_v2::kInfiniteRTT) return false;
    minRttSinceLastProbeRtt_ = std::min(minRttSinceLastProbeRtt_, sampleMinRtt);
    bool expired = minRtt_ != 0 && now > minRttTimestamp_ + kMinRttExpiry;
    if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
        minRtt_ = sampleMinRtt;
        minRttTimestamp_ = now;
        minRttSinceLastProbeRtt_ = congestion_v2::kInfiniteRTT;
        appLimitedSinceLastProbeRtt_ = false;
    }
    return expired;
}

void bbrSender::updateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart) {
    congestion_v2::UpdateRecoveryState(recoveryState_, endRecoveryAt_, recoveryWindow_, currentRoundTripEnd_,
                                       lastSendPacket_, lastAcked, hasLosses, isRoundStart);
}

// Measures how far acks run ahead of the best bandwidth. At 8 Mbit/s, 10 ms into the epoch, 10000
// bytes are expected: if 12000 were counted and 3000 more arrive, the excess of 5000 goes into
// maxAckHeight_, which later widens the window. Had the count been 10000 or less, a new epoch
// would start with the 3000.
ByteCount bbrSender::updateAckAggregationBytes(MonoTime ackTime, ByteCount newlyAcked) {
    ByteCount expected =
        congestion_v2::BytesOver(maxBandwidth_.GetBest(), ackTime - aggregationEpochStartTime_);
    if (aggregationEpochBytes_ <= expected) {
        aggregationEpochBytes_ = newlyAcked;
        aggregationEpochStartTime_ = ackTime;
        return 0;
    }
    aggregationEpochBytes_ += newlyAcked;
    maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
    return aggregationEpochBytes_ - expected;
}

// After 8 Mbit/s, an estimate of 10 Mbit/s or more counts as growth and becomes the new mark. Less
// than that adds to the count and keeps the old mark, so slow growth over several checks can still
// reach the target. An unlimited estimate counts as growth.
void bbrSender::checkIfFullBandwidthReached() {
    Bandwidth estimate = BandwidthEstimate();
    if (estimate == kInfiniteBandwidth ||
        static_cast<double>(estimate) >= static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget) {
        bandwidthAtLastRound_ = estimate;
        roundsWithoutBandwidthGain_ = 0;
        return;
    }
    if (++roundsWithoutBandwidthGain_ >= numStartupRtts_) isAtFullBandwidth_ = true;
}

// The two tests run in sequence, so a sender with little in flight can pass from startup through
// drain into probeBw in one call.
void bbrSender::maybeExitStartupOrDrain(MonoTime now) {
    if (mode_ == bbrMode::startUp && isAtFullBandwidth_) {
        mode_ = bbrMode::drain;
        pacingGain_ = drainGain_;
        congestionWindowGain_ = highCwndGain_;
    }
    if (mode_ == bbrMode::drain && GetTargetCongestionWindow(1.0) >= bytesInFlight_)
        enterProbeBandwidthMode(now);
}

void bbrSender::enterProbeBandwidthMode(MonoTime now) {
    mode_ = bbrMode::probeBw;
    congestionWindowGain_ = congestionWindowGainConst_;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Draws 0 to 6 and shifts everything but 0 up by one, so the offset is 0 or 2 to 7 and never
    // 1.
    cycleCurrentOffset_ = static_cast<int>(rng() % 7);
    if (cycleCurrentOffset_ != 0) ++cycleCurrentOffset_;
    lastCycleStart_ = now;
}

// Enters probeRtt on an expired minimum RTT, waits for the data in flight to drain, then stays at
// least 200 ms and until a round start has been seen. exitProbeRttAt_ is 0 while draining and
// holds the earliest exit time after that.
void bbrSender::maybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired) {
    if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::probeRtt) {
        mode_ = bbrMode::probeRtt;
        pacingGain_ = 1.0;
        exitProbeRttAt_ = 0;
    }
    if (mode_ == bbrMode::probeRtt) {
        // The small window holds the rate down here, so packets sent meanwhile are marked
        // application-limited and do not pass for the path's speed.
        sampler_.OnAppLimited();
        if (exitProbeRttAt_ == 0) {
            if (bytesInFlight_ < WindowFloor() + maxDatagramSize_) {
                exitProbeRttAt_ = now + kProbeRttTime;
                probeRttRoundPassed_ = false;
            }
        } else {
            if (isRoundStart) probeRttRoundPassed_ = true;
            if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
                // Counts the 10 s expiry from the end of the probe.
                minRttTimestamp_ = now;
                if (!isAtFullBandwidth_) {
                    mode_ = bbrMode::startUp;
                    pacingGain_ = highGain_;
                    congestionWindowGain_ = highCwndGain_;
                } else {
                    enterProbeBandwidthMode(now);
                }
            }
        }
    }
    // Cleared on every event, so leaving idleness puts off probeRtt for one event at most.
    exitingQuiescence_ = false;
}

// Before full bandwidth the window grows by the acked bytes and does not shrink towards the
// target. Afterwards it still rises by no more than those bytes but may drop at once: from 40000
// with 2500 acked, a target of 60000 gives 42500 and one of 38000 gives 38000.
void bbrSender::calculateCongestionWindow(ByteCount bytesAcked) {
    if (mode_ == bbrMode::probeRtt) return;
    ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
    if (isAtFullBandwidth_) {
        target += maxAckHeight_.GetBest();
        congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
    } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
        congestionWindow_ += bytesAcked;
    }
    congestionWindow_ = std::min(std::max(congestionWindow_, WindowFloor()), MaxWindow());
}

void bbrSender::calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
    if (recoveryState_ == bbrRecoveryState::notInRecovery) return;
    // Zero stands for a recovery window not set yet; it then starts from what is in flight plus
    // what was just acked.
    if (recoveryWindow_ != 0) {
        // A loss larger than the window would make it negative, so it falls to one datagram
        // instead.
        recoveryWindow_ = recoveryWindow_ >= bytesLost ? recoveryWindow_ - bytesLost : maxDatagramSize_;
        if (recoveryState_ == bbrRecoveryState::growth) recoveryWindow_ += bytesAcked;
        // Leaves room to send as much as was just acked. A window of 50000 with 5000 lost and 2500
        // acked in growth comes to 47500; with 46000 in flight it is raised to 48500.
        recoveryWindow_ = std::max(recoveryWindow_, bytesAcked + bytesInFlight_);
    } else {
        recoveryWindow_ = bytesAcked + bytesInFlight_;
    }
    recoveryWindow_ = std::max(recoveryWindow_, WindowFloor());
}

// --- Cubic ---

namespace {

constexpr ByteCount kCubicMss = 1280;
constexpr float kCubicBeta = 0.7f;
constexpr float kCubicBetaLastMax = 0.85f;
// Inverse of the scale below: this one turns a byte distance into time, that one turns time into
// bytes. Time is in 1/1024 s, so one second from the origin gives 524800 * 1024^3 >> 40 = 512
// bytes.
constexpr uint64_t kCubeFactor = (uint64_t{1} << 40) / 410 / 1280;
constexpr uint64_t kCubeWindowScale = 410 * 1280;
constexpr int kCubeScale = 40;

}  // namespace

void Cubic::Reset() {
    int n = numConnections_;
    *this = Cubic{};
    numConnections_ = n;
}

// The share of the window kept after a loss when the sender stands for n connections, one of which
// backs off: 0.7 for one, 0.85 for two.
float Cubic::beta() const {
    auto n = static_cast<float>(numConnections_);
    return (n - 1 + kCubicBeta) / n;
}

float Cubic::betaLastMax() const {
    auto n = static_cast<float>(numConnections_);
    return (n - 1 + kCubicBetaLastMax) / n;
}

float Cubic::alpha() const {
    float b = beta();
    auto n = static_cast<float>(numConnections_);
    return 3 * n * n * (1 - b) / (1 + b);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount window) {
    // A loss well below the previous maximum means that the window had not recovered, so the new
    // maximum is set lower still. With a maximum of 100000 and a loss at 80000 the maximum becomes
    // about 68000, and the returned window is about 56000.
    if (window + kCubicMss < lastMaxCongestionWindow_) {
        lastMaxCongestionWindow_ = static_cast<ByteCount>(betaLastMax() * static_cast<float>(window));
    } else {
        lastMaxCongestionWindow_ = window;
    }
    // Makes the next ack start a new curve from the reduced window.
    epoch_ = 0;
    return static_cast<ByteCount>(static_cast<float>(window) * beta());
}

// Follows a cubic curve that flattens near the last maximum and steepens past it, and returns the
// larger of that and a Reno-like estimate. The first ack after a loss fixes the curve's start and
// origin.
ByteCount Cubic::CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount window, Duration delayMin,
                                          MonoTime eventTime) {
    ackedBytesCount_ += ackedBytes;
    if (epoch_ == 0) {
        epoch_ = eventTime;
        ackedBytesCount_ = ackedBytes;
        estimatedTCPcongestionWindow_ = window;
        if (lastMaxCongestionWindow_ <= window) {
            timeToOriginPoint_ = 0;
            originPointCongestionWindow_ = window;
        } else {
            // From 56000 bytes back to a maximum of 80000 this gives 3690 units, about 3.6 s.
            timeToOriginPoint_ = static_cast<uint32_t>(std::cbrt(
                static_cast<double>(kCubeFactor * static_cast<uint64_t>(lastMaxCongestionWindow_ - window))));
            originPointCongestionWindow_ = lastMaxCongestionWindow_;
        }
    }
    // Converts nanoseconds to units of 1/1024 s. Adding delayMin aims at the window the curve will
    // have one minimum RTT from now.
    int64_t elapsed = ((eventTime + delayMin - epoch_) / 1000) * 1024 / 1'000'000;
    int64_t offset = static_cast<int64_t>(timeToOriginPoint_) - elapsed;
    // The cube is taken of the unsigned distance; the side of the origin then decides between
    // adding and subtracting it.
    if (offset < 0) offset = -offset;
    auto uoffset = static_cast<uint64_t>(offset);
    auto delta = static_cast<ByteCount>((kCubeWindowScale * uoffset * uoffset * uoffset) >> kCubeScale);
    ByteCount target = elapsed > static_cast<int64_t>(timeToOriginPoint_)
                           ? originPointCongestionWindow_ + delta
                           : originPointCongestionWindow_ - delta;
    // Limits a step to half the acked bytes: at 56000 with 2560 acked, the target is at most
    // 57280.
    target = std::min(target, window + ackedBytesCount_ / 2);
    estimatedTCPcongestionWindow_ += static_cast<ByteCount>(
        static_cast<float>(ackedBytesCount_) * (alpha() * static_cast<float>(kCubicMss)) /
        static_cast<float>(estimatedTCPcongestionWindow_));
    ackedBytesCount_ = 0;
    lastTargetCongestionWindow_ = target;
    return std::max(target, estimatedTCPcongestionWindow_);
}

// --- hybrid slow start ---

void HybridSlowStart::StartReceiveRound(PacketNumber lastSent) {
    endPacketNumber_ = lastSent;
    currentMinRTT_ = 0;
    rttSampleCount_ = 0;
    started_ = true;
}

// Looks for a queue building up: the lowest of the round's first eight RTTs must exceed the
// minimum by an eighth of it, held between 4 and 16 ms. With a minimum of 80 ms the limit is 90
// ms; with 20 ms it is 24 ms, as 2.5 ms is raised to 4.
bool HybridSlowStart::ShouldExitSlowStart(Duration latestRTT, Duration minRTT,
                                          ByteCount congestionWindowPackets) {
    constexpr uint32_t kSamples = 8;
    constexpr int64_t kLowWindow = 16;
    constexpr int64_t kMinDelayUs = 4000, kMaxDelayUs = 16000;
    if (!started_) StartReceiveRound(lastSentPacketNumber_);
    if (hystartFound_) return true;
    ++rttSampleCount_;
    if (rttSampleCount_ <= kSamples && (currentMinRTT_ == 0 || currentMinRTT_ > latestRTT)) {
        currentMinRTT_ = latestRTT;
    }
    // Equality, so the comparison is made once per round, on the eighth sample.
    if (rttSampleCount_ == kSamples) {
        int64_t thresholdUs = std::clamp<int64_t>(minRTT / 1000 / 8, kMinDelayUs, kMaxDelayUs);
        if (currentMinRTT_ > minRTT + thresholdUs * 1000) hystartFound_ = true;
    }
    return congestionWindowPackets >= kLowWindow && hystartFound_;
}

// --- Cubic / NewReno sender ---

cubicSender::cubicSender(bool reno, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                         ByteCount initialMaxCongestionWindow)
    : reno_(reno),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      initialMaxCongestionWindow_(initialMaxCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_(newPacer([this] { return BandwidthEstimate(); })) {}

Bandwidth cubicSender::BandwidthEstimate() const { return windowOverRtt(congestionWindow_, rttStats_); }

// Lasts until a packet sent after the cut is acked: if 50 was the last sent then, acks up to 50
// are still recovery and 51 ends it.
bool cubicSender::InRecovery() const {
    return largestAckedPacketNumber_ != kInvalidPacketNumber &&
           largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

void cubicSender::OnPacketSent(MonoTime sentTime, ByteCount, PacketNumber number, ByteCount bytes,
                               bool retransmittable) {
    pacer_.SentPacket(sentTime, bytes);
    if (!retransmittable) return;
    largestSentPacketNumber_ = number;
    hybridSlowStart_.OnPacketSent(number);
}

void cubicSender::MaybeExitSlowStart() {
    if (!InSlowStart() || !rttStats_) return;
    if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                             congestionWindow_ / maxDatagramSize_)) {
        // Bringing the threshold down to the window is what ends slow start.
        slowStartThreshold_ = congestionWindow_;
    }
}

void cubicSender::OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                                MonoTime eventTime) {
    // Updated before the recovery test, so the ack that ends recovery can already grow the window.
    largestAckedPacketNumber_ = std::max(number, largestAckedPacketNumber_);
    if (InRecovery()) return;
    maybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
    if (InSlowStart()) hybridSlowStart_.OnPacketAcked(number);
}

// Keeps an underused window from growing. With a window of 40064 and datagrams of 1252, it counts
// as used from 36308 bytes in flight, or in slow start from just over 20032.
bool cubicSender::isCwndLimited(ByteCount bytesInFlight) const {
    if (bytesInFlight >= congestionWindow_) return true;
    ByteCount available = congestionWindow_ - bytesInFlight;
    bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow_ / 2;
    return slowStartLimited || available <= 3 * maxDatagramSize_;
}

void cubicSender::maybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, MonoTime eventTime) {
    if (!isCwndLimited(priorInFlight)) {
        cubic_.OnApplicationLimited();
        return;
    }
    if (congestionWindow_ >= maxCongestionWindow()) return;
    if (InSlowStart()) {
        // One datagram for each acked packet, which about doubles the window per round trip.
        congestionWindow_ += maxDatagramSize_;
        return;
    }
    if (reno_) {
        // Adds one datagram per window's worth of acked packets, 32 of them for 40064 bytes at
        // 1252.
        if (++numAckedPackets_ >= static_cast<uint64_t>(congestionWindow_ / maxDatagramSize_)) {
            congestionWindow_ += maxDatagramSize_;
            numAckedPackets_ = 0;
        }
        return;
    }
    Duration minRtt = rttStats_ ? rttStats_->MinRTT() : 0;
    congestionWindow_ =
        std::min(maxCongestionWindow(),
                 cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRtt, eventTime));
}

void cubicSender::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
    // One cut answers all losses among packets sent before it. If 50 was the last sent at the cut,
    // losses up to 50 are ignored and the loss of 51 cuts again.
    if (number <= largestSentAtLastCutback_) return;
    lastCutbackExitedSlowstart_ = InSlowStart();
    if (reno_) {
        congestionWindow_ = static_cast<ByteCount>(static_cast<double>(congestionWindow_) * 0.7);
    } else {
        congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
    }
    congestionWindow_ = std::max(congestionWindow_, 2 * maxDatagramSize_);
    // With the threshold equal to the window, growth goes on in congestion avoidance and not in
    // slow start.
    slowStartThreshold_ = congestionWindow_;
    largestSentAtLastCutback_ = largestSentPacketNumber_;
    numAckedPackets_ = 0;
}

void cubicSender::OnRetransmissionTimeout(bool packetsRetransmitted) {
    // Forgets the last cut, so that later losses are no longer ignored on its account.
    largestSentAtLastCutback_ = kInvalidPacketNumber;
    if (!packetsRetransmitted) return;
    hybridSlowStart_.Restart();
    cubic_.Reset();
    // Taken from the old window, so it must come before the collapse to two datagrams; slow start
    // then climbs back to half the former size.
    slowStartThreshold_ = congestionWindow_ / 2;
    congestionWindow_ = 2 * maxDatagramSize_;
}

void cubicSender::SetMaxDatagramSize(ByteCount size) {
    if (size < maxDatagramSize_) congestion_v2::PanicDecreasedDatagramSize(maxDatagramSize_, size);
    // Compares with the old size, so it must come before the new one is stored. A window at the
    // two-datagram minimum stays at two datagrams.
    if (congestionWindow_ == 2 * maxDatagramSize_) congestionWindow_ = 2 * size;
    maxDatagramSize_ = size;
    pacer_.SetMaxDatagramSize(size);
}

}  // namespace core::congestion
