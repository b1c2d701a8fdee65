#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>
#include <random>

namespace core::congestion_v2 {

namespace {

constexpr double kPacingGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kStartupGrowthTarget = 1.25;
constexpr uint64_t kStartupFullLossCount = 8;
constexpr double kStartupLossThreshold = 0.02;
constexpr Duration kMinRttExpiry = 10 * kNanosPerSecond;
constexpr Duration kProbeRttTime = 200'000'000;
constexpr Duration kDefaultRtt = 100'000'000;
constexpr ByteCount kMaxOutgoingPacketSize = 1452;
constexpr uint64_t kMinPacerRate = 65536;

struct profileRow {
    double highGain, highCwndGain, probingCwndGain;
    int64_t startupRtts;
    bool drainToTarget, detectOvershooting;
    uint8_t lostMultiplier;
    bool aggregationInStartup, expireAggregationInStartup, overestimateAvoidance, reduceExtraAcked;
};

constexpr profileRow kStandard{2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false};
constexpr profileRow kAggressive{3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false};
constexpr profileRow kConservative{2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true};

const profileRow& rowOf(std::string_view profile) {
    if (profile == "aggressive") return kAggressive;
    if (profile == "conservative") return kConservative;
    return kStandard;
}

uint64_t processRandom() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng();
}

}  // namespace

bbrSender::bbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount maxCongestionWindow, std::string_view profile)
    : sampler_(10),
      maxBandwidth_(10),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(4 * initialMaxDatagramSize),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxCongestionWindowWithNetworkParametersAdjusted_(maxCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_([this] { return bandwidthForPacer(); }) {
    applyProfile(profile);
    enterStartupMode();
}

void bbrSender::applyProfile(std::string_view profile) {
    profile_ = std::string(profile);
    const profileRow& row = rowOf(profile);
    highGain_ = row.highGain;
    highCwndGain_ = row.highCwndGain;
    drainGain_ = 1.0 / highGain_;
    congestionWindowGainConstant_ = row.probingCwndGain;
    numStartupRtts_ = row.startupRtts;
    drainToTarget_ = row.drainToTarget;
    detectOvershooting_ = row.detectOvershooting;
    bytesLostMultiplierWhileDetectingOvershooting_ = row.lostMultiplier;
    enableAckAggregationDuringStartup_ = row.aggregationInStartup;
    expireAckAggregationInStartup_ = row.expireAggregationInStartup;
    if (row.overestimateAvoidance) sampler_.EnableOverestimateAvoidance();
    sampler_.SetReduceExtraAckedOnBandwidthIncrease(row.reduceExtraAcked);
}

Duration bbrSender::getMinRtt() const {
    if (minRtt_ != 0) return minRtt_;
    if (rttStats_ && rttStats_->MinRTT() != 0) return rttStats_->MinRTT();
    return kDefaultRtt;
}

ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
    ByteCount bdp = static_cast<ByteCount>(static_cast<unsigned __int128>(getMinRtt()) *
                                           maxBandwidth_.GetBest() / (8 * kNanosPerSecond));
    auto cwnd = static_cast<ByteCount>(gain * static_cast<double>(bdp));
    if (cwnd == 0) cwnd = static_cast<ByteCount>(gain * static_cast<double>(initialCongestionWindow_));
    return std::max(cwnd, minCongestionWindow_);
}

Bandwidth bbrSender::PacingRate() const {
    if (pacingRate_ != 0) return pacingRate_;
    auto bytesPerSecond = static_cast<uint64_t>(static_cast<unsigned __int128>(initialCongestionWindow_) *
                                                kNanosPerSecond / static_cast<uint64_t>(getMinRtt()));
    return static_cast<Bandwidth>(highGain_ * static_cast<double>(bytesPerSecond * 8));
}

uint64_t bbrSender::bandwidthForPacer() const {
    return std::max(static_cast<uint64_t>(static_cast<double>(PacingRate()) * 0.125), kMinPacerRate);
}

ByteCount bbrSender::GetCongestionWindow() {
    if (mode_ == bbrMode::probeRtt) return minCongestionWindow_;
    if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
    return congestionWindow_;
}

bool bbrSender::CanSend(ByteCount bytesInFlight) { return bytesInFlight < GetCongestionWindow(); }

bool bbrSender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= maxDatagramSize_; }

void bbrSender::OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                             bool retransmittable) {
    pacer_.SentPacket(sentTime, bytes);
    lastSentPacket_ = number;
    bytesInFlight_ = bytesInFlight;
    if (bytesInFlight == 0) exitingQuiescence_ = true;
    sampler_.OnPacketSent(sentTime, number, bytes, bytesInFlight, retransmittable);
}

void bbrSender::rescalePacketSizedWindows(ByteCount size) {
    auto scale = [&](ByteCount v) { return v * size / maxDatagramSize_; };
    initialCongestionWindow_ = scale(initialCongestionWindow_);
    maxCongestionWindow_ = scale(maxCongestionWindow_);
    cwndToCalculateMinPacingRate_ = scale(cwndToCalculateMinPacingRate_);
    maxCongestionWindowWithNetworkParametersAdjusted_ =
        scale(maxCongestionWindowWithNetworkParametersAdjusted_);
    minCongestionWindow_ = 4 * size;
    maxDatagramSize_ = size;
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
    if (size < maxDatagramSize_) PanicDecreasedDatagramSize(maxDatagramSize_, size);
    ByteCount oldMin = minCongestionWindow_;
    ByteCount oldInitial = initialCongestionWindow_;
    rescalePacketSizedWindows(size);
    if (congestionWindow_ == oldMin) {
        congestionWindow_ = minCongestionWindow_;
    } else if (congestionWindow_ == oldInitial) {
        congestionWindow_ = initialCongestionWindow_;
    } else {
        congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
    }
    recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, maxCongestionWindow_);
    pacer_.SetMaxDatagramSize(size);
}

void bbrSender::OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
    ByteCount ackedBefore = sampler_.TotalBytesAcked();
    ByteCount lostBefore = sampler_.TotalBytesLost();
    if (priorInFlight < getTargetCongestionWindow(1.0)) sampler_.OnAppLimited();

    ByteCount inFlight = priorInFlight;
    for (const auto& p : acked) inFlight -= p.BytesAcked;
    for (const auto& p : lost) inFlight -= p.BytesLost;
    bytesInFlight_ = inFlight;

    bool isRoundStart = false;
    bool minRttExpired = false;
    PacketNumber lastAcked = kInvalidPacketNumber;
    if (!acked.empty()) {
        lastAcked = acked.back().PacketNumber;
        isRoundStart = updateRoundTripCounter(lastAcked);
        if (isAtFullBandwidth_) updateRecoveryState(lastAcked, !lost.empty(), isRoundStart);
    }

    congestionEventSample sample = sampler_.OnCongestionEvent(eventTime, acked, lost, maxBandwidth_.GetBest(),
                                                              kInfiniteBandwidth, roundTripCount_);
    if (sample.lastPacketSendState.isValid) {
        lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
        if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
    }
    if (ackedBefore != sampler_.TotalBytesAcked()) {
        if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest()) {
            maxBandwidth_.Update(sample.sampleMaxBandwidth, static_cast<int64_t>(roundTripCount_));
        }
    }
    if (sample.sampleRtt != kInfiniteRTT) minRttExpired = maybeUpdateMinRtt(eventTime, sample.sampleRtt);

    ByteCount bytesLost = sampler_.TotalBytesLost() - lostBefore;
    if (!lost.empty()) {
        ++numLossEventsInRound_;
        bytesLostInRound_ += bytesLost;
    }
    if (mode_ == bbrMode::probeBw) updateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
    if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
    maybeExitStartupOrDrain(eventTime);
    maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

    ByteCount bytesAcked = sampler_.TotalBytesAcked() - ackedBefore;
    calculatePacingRate(bytesLost);
    calculateCongestionWindow(bytesAcked, sample.extraAcked);
    calculateRecoveryWindow(bytesAcked, bytesLost);

    if (!acked.empty()) {
        sampler_.RemoveObsoletePackets(lastAcked - 2);
    } else if (!lost.empty()) {
        sampler_.RemoveObsoletePackets(lost.back().PacketNumber + 1);
    }
    if (isRoundStart) {
        numLossEventsInRound_ = 0;
        bytesLostInRound_ = 0;
    }
}

bool bbrSender::updateRoundTripCounter(PacketNumber lastAcked) {
    if (currentRoundTripEnd_ == kInvalidPacketNumber || lastAcked > currentRoundTripEnd_) {
        ++roundTripCount_;
        currentRoundTripEnd_ = lastSentPacket_;
        return true;
    }
    return false;
}

void UpdateRecoveryState(bbrRecoveryState& state, PacketNumber& endRecoveryAt, ByteCount& recoveryWindow,
                         PacketNumber& currentRoundTripEnd, PacketNumber lastSent, PacketNumber lastAcked,
                         bool hasLosses, bool isRoundStart) {
    if (hasLosses) endRecoveryAt = lastSent;
    switch (state) {
        case bbrRecoveryState::notInRecovery:
            if (hasLosses) {
                state = bbrRecoveryState::conservation;
                recoveryWindow = 0;
                currentRoundTripEnd = lastSent;
            }
            break;
        case bbrRecoveryState::conservation:
            if (isRoundStart) state = bbrRecoveryState::growth;
            [[fallthrough]];
        case bbrRecoveryState::growth:
            if (!hasLosses && lastAcked > endRecoveryAt) state = bbrRecoveryState::notInRecovery;
            break;
    }
}

void bbrSender::updateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart) {
    UpdateRecoveryState(recoveryState_, endRecoveryAt_, recoveryWindow_, currentRoundTripEnd_,
                        lastSentPacket_, lastAcked, hasLosses, isRoundStart);
}

bool bbrSender::maybeUpdateMinRtt(MonoTime now, Duration sampleRtt) {
    bool expired = minRtt_ != 0 && now > minRttTimestamp_ + kMinRttExpiry;
    if (expired || sampleRtt < minRtt_ || minRtt_ == 0) {
        minRtt_ = sampleRtt;
        minRttTimestamp_ = now;
    }
    return expired;
}

void bbrSender::updateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses) {
    bool shouldAdvance = now - lastCycleStart_ > getMinRtt();
    if (pacingGain_ > 1.0 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain_)) {
        shouldAdvance = false;
    }
    if (pacingGain_ < 1.0 && bytesInFlight_ <= getTargetCongestionWindow(1.0)) shouldAdvance = true;
    if (!shouldAdvance) return;
    cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
    lastCycleStart_ = now;
    if (drainToTarget_ && pacingGain_ < 1.0 && kPacingGainCycle[cycleCurrentOffset_] == 1.0 &&
        bytesInFlight_ > getTargetCongestionWindow(1.0)) {
        return;
    }
    pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void bbrSender::checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
    if (lastSampleIsAppLimited_) return;
    double target = static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget;
    if (static_cast<double>(maxBandwidth_.GetBest()) >= target) {
        bandwidthAtLastRound_ = maxBandwidth_.GetBest();
        roundsWithoutBandwidthGain_ = 0;
        if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
        return;
    }
    ++roundsWithoutBandwidthGain_;
    if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || shouldExitStartupDueToLoss(lastPacketSendState)) {
        isAtFullBandwidth_ = true;
    }
}

bool bbrSender::shouldExitStartupDueToLoss(const SendTimeState& state) const {
    if (numLossEventsInRound_ < kStartupFullLossCount || !state.isValid) return false;
    ByteCount inflightAtSend = state.bytesInFlight;
    return inflightAtSend > 0 && bytesLostInRound_ > 0 &&
           static_cast<double>(bytesLostInRound_) >
               static_cast<double>(inflightAtSend) * kStartupLossThreshold;
}

void bbrSender::maybeExitStartupOrDrain(MonoTime now) {
    if (mode_ == bbrMode::startUp && isAtFullBandwidth_) {
        mode_ = bbrMode::drain;
        pacingGain_ = drainGain_;
        congestionWindowGain_ = highCwndGain_;
    }
    if (mode_ == bbrMode::drain && getTargetCongestionWindow(1.0) >= bytesInFlight_)
        enterProbeBandwidthMode(now);
}

void bbrSender::enterStartupMode() {
    mode_ = bbrMode::startUp;
    pacingGain_ = highGain_;
    congestionWindowGain_ = highCwndGain_;
}

void bbrSender::enterProbeBandwidthMode(MonoTime now) {
    mode_ = bbrMode::probeBw;
    congestionWindowGain_ = congestionWindowGainConstant_;
    cycleCurrentOffset_ = static_cast<int>(processRandom() % 10000 % 7);
    if (cycleCurrentOffset_ != 0) ++cycleCurrentOffset_;
    lastCycleStart_ = now;
    pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void bbrSender::maybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired) {
    if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::probeRtt) {
        mode_ = bbrMode::probeRtt;
        pacingGain_ = 1.0;
        exitProbeRttAt_ = 0;
    }
    if (mode_ == bbrMode::probeRtt) {
        sampler_.OnAppLimited();
        if (exitProbeRttAt_ == 0) {
            if (bytesInFlight_ < minCongestionWindow_ + kMaxOutgoingPacketSize) {
                exitProbeRttAt_ = now + kProbeRttTime;
                probeRttRoundPassed_ = false;
            }
        } else {
            if (isRoundStart) probeRttRoundPassed_ = true;
            if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
                minRttTimestamp_ = now;
                if (!isAtFullBandwidth_) {
                    enterStartupMode();
                } else {
                    enterProbeBandwidthMode(now);
                }
            }
        }
    }
    exitingQuiescence_ = false;
}

void bbrSender::calculatePacingRate(ByteCount bytesLost) {
    if (maxBandwidth_.GetBest() == 0) return;
    auto targetRate = static_cast<Bandwidth>(pacingGain_ * static_cast<double>(maxBandwidth_.GetBest()));
    if (isAtFullBandwidth_) {
        pacingRate_ = targetRate;
        return;
    }
    Duration providerMinRtt = rttStats_ ? rttStats_->MinRTT() : 0;
    if (pacingRate_ == 0 && providerMinRtt != 0) {
        pacingRate_ = BandwidthFromDelta(initialCongestionWindow_, providerMinRtt);
        return;
    }
    if (detectOvershooting_) {
        bytesLostWhileDetectingOvershooting_ += bytesLost;
        if (pacingRate_ > targetRate && bytesLostWhileDetectingOvershooting_ > 0) {
            if (hasNoAppLimitedSample_ ||
                bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
                    initialCongestionWindow_) {
                Bandwidth floor = providerMinRtt != 0
                                      ? BandwidthFromDelta(cwndToCalculateMinPacingRate_, providerMinRtt)
                                      : targetRate;
                pacingRate_ = std::max(targetRate, floor);
                bytesLostWhileDetectingOvershooting_ = 0;
                detectOvershooting_ = false;
            }
        }
    }
    pacingRate_ = std::max(pacingRate_, targetRate);
}

void bbrSender::calculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked) {
    if (mode_ == bbrMode::probeRtt) return;
    ByteCount target = getTargetCongestionWindow(congestionWindowGain_);
    if (isAtFullBandwidth_) {
        target += sampler_.MaxAckHeight();
    } else if (enableAckAggregationDuringStartup_) {
        target += extraAcked;
    }
    if (isAtFullBandwidth_) {
        congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
    } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
        congestionWindow_ += bytesAcked;
    }
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

void bbrSender::calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
    if (recoveryState_ == bbrRecoveryState::notInRecovery) return;
    if (recoveryWindow_ == 0) {
        recoveryWindow_ = std::max(minCongestionWindow_, bytesInFlight_ + bytesAcked);
        return;
    }
    recoveryWindow_ = recoveryWindow_ >= bytesLost ? recoveryWindow_ - bytesLost : maxDatagramSize_;
    if (recoveryState_ == bbrRecoveryState::growth) recoveryWindow_ += bytesAcked;
    recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + bytesAcked, minCongestionWindow_});
}

}  // namespace core::congestion_v2
