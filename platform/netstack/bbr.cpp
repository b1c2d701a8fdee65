// The BBR model, version 1 and version 3, over the connection's delivery-rate samples. Without
// selective acknowledgements a loss is known only as a retransmission (fast retransmit, a partial
// ACK's next hole, a timeout), and duplicate ACKs stand for segments delivered beyond a hole.

#include <algorithm>

#include "platform/netstack/congestion.h"

namespace platform::netstack::detail {

using namespace std::chrono_literals;

namespace {
constexpr double kHighGain = 2.885;  // 2 / ln 2: doubles the rate each round trip
constexpr double kV1Cycle[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kV3StartupGain = 2.77, kV3DrainGain = 0.35;
constexpr auto kProbeRttTime = 200ms;
constexpr double kLossThresh = 0.02, kBeta = 0.7, kHeadroom = 0.15;
constexpr int kFullBwRounds = 3, kStartupLossEvents = 3;
constexpr uint64_t kUnset = UINT64_MAX;
}  // namespace

Bbr::Bbr(uint32_t mss, bool v3)
    : mss_(mss),
      v3_(v3),
      pacingGain_(v3 ? kV3StartupGain : kHighGain),
      cwndGain_(v3 ? 2.0 : kHighGain),
      cwnd_(10 * mss) {}

uint64_t Bbr::MaxBandwidth() const { return *std::max_element(std::begin(bwRounds_), std::end(bwRounds_)); }

uint64_t Bbr::Bandwidth() const { return std::min(MaxBandwidth(), bwLo_); }

uint64_t Bbr::Bdp(double gain) const {
    uint64_t bw = Bandwidth();
    if (bw == 0 || minRtt_ == Clock::duration::max()) return 0;
    double bytes = double(bw) * std::chrono::duration<double>(minRtt_).count();
    return uint64_t(bytes * gain);
}

uint64_t Bbr::TargetInflight() const {
    uint64_t bdp = Bdp();
    return bdp ? bdp : cwnd_;
}

uint64_t Bbr::InflightWithHeadroom() const {
    if (inflightHi_ == kUnset) return kUnset;
    uint64_t headroom = std::max<uint64_t>(uint64_t(double(inflightHi_) * kHeadroom), mss_);
    return std::max<uint64_t>(inflightHi_ > headroom ? inflightHi_ - headroom : 0, 4 * mss_);
}

uint32_t Bbr::ProbeRttCwnd() const {
    if (!v3_) return 4 * mss_;
    return uint32_t(std::max<uint64_t>(Bdp(0.5), 4 * mss_));
}

uint32_t Bbr::Window() const { return cwnd_ + dupInflated_; }

uint32_t Bbr::Random() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return rng_;
}

void Bbr::OnAck(const AckEvent& e) {
    lastInflight_ = e.inflight;
    lastDelivered_ = e.totalDelivered;
    if (e.recovery == AckEvent::Recovery::kPartial) {
        // The ACK covered the hole and the segments duplicate ACKs already reported.
        uint32_t covered = e.acked - std::min(e.acked, mss_);
        dupInflated_ -= std::min(dupInflated_, covered);
    } else {
        dupInflated_ = 0;
    }
    UpdateRound(e);
    if (v3_ && roundStart_) EndLossRound();
    UpdateBandwidth(e);
    UpdateMinRtt(e);
    CheckFullBandwidth(e);
    if (mode_ == Mode::kStartup && fullBwReached_) {
        mode_ = Mode::kDrain;
        pacingGain_ = v3_ ? kV3DrainGain : 1 / kHighGain;
    }
    if (mode_ == Mode::kDrain && e.inflight <= Bdp()) EnterProbeBw(e.now);
    if (mode_ == Mode::kProbeBw) {
        if (v3_) {
            UpdateV3Cycle(e);
        } else {
            UpdateV1Cycle(e);
        }
    }
    UpdateProbeRtt(e);
    if (e.recovery == AckEvent::Recovery::kEnded) {
        inRecovery_ = false;
        packetConservation_ = false;
        cwnd_ = std::max(cwnd_, priorCwnd_);
    } else if (packetConservation_ && roundCount_ >= recoveryRoundEnd_) {
        packetConservation_ = false;
        if (!inRecovery_) cwnd_ = std::max(cwnd_, priorCwnd_);  // after a timeout
    }
    SetPacingAndWindow(e);
}

void Bbr::UpdateRound(const AckEvent& e) {
    roundStart_ = false;
    if (e.interval > Clock::duration{} && e.priorDelivered >= nextRoundDelivered_) {
        nextRoundDelivered_ = e.totalDelivered;
        ++roundCount_;
        roundStart_ = true;
    }
}

void Bbr::UpdateBandwidth(const AckEvent& e) {
    uint64_t& slot = bwRounds_[roundCount_ % kBwRounds];
    if (roundStart_) slot = 0;  // the round that left the window
    if (e.interval <= Clock::duration{} || e.delivered == 0) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.interval).count();
    uint64_t bw = uint64_t(double(e.delivered) * 1e9 / double(ns));
    latestBw_ = std::max(latestBw_, bw);
    latestDelivered_ = std::max(latestDelivered_, e.delivered);
    // An app-limited sample only counts when it shows more than the model knows.
    if (!e.appLimited || bw >= MaxBandwidth()) slot = std::max(slot, bw);
}

void Bbr::UpdateMinRtt(const AckEvent& e) {
    auto window = v3_ ? 5s : 10s;
    minRttExpired_ = minRtt_ != Clock::duration::max() && e.now - minRttStamp_ > window;
    if (e.rtt > Clock::duration{} && (e.rtt <= minRtt_ || minRttExpired_)) {
        minRtt_ = e.rtt;
        minRttStamp_ = e.now;
    }
}

void Bbr::CheckFullBandwidth(const AckEvent& e) {
    if (fullBwReached_ || !roundStart_ || e.appLimited) return;
    uint64_t bw = Bandwidth();
    if (bw >= fullBw_ + fullBw_ / 4) {
        fullBw_ = bw;
        fullBwRounds_ = 0;
        return;
    }
    if (++fullBwRounds_ >= kFullBwRounds) fullBwReached_ = true;
}

void Bbr::EnterProbeBw(Clock::time_point now) {
    mode_ = Mode::kProbeBw;
    cwndGain_ = 2.0;
    if (v3_) {
        StartV3Phase(Phase::kDown, now);
        return;
    }
    // Anywhere in the cycle but its draining phase.
    cycleIndex_ = int(std::size(kV1Cycle)) - 1 - int(Random() % 7);
    pacingGain_ = kV1Cycle[cycleIndex_];
    cycleStamp_ = now;
    phaseLost_ = false;
}

void Bbr::UpdateV1Cycle(const AckEvent& e) {
    bool elapsed = e.now - cycleStamp_ > minRtt_;
    bool next;
    if (pacingGain_ > 1) {
        next = elapsed && (phaseLost_ || e.inflight >= Bdp(pacingGain_));
    } else if (pacingGain_ < 1) {
        next = elapsed || e.inflight <= Bdp();
    } else {
        next = elapsed;
    }
    if (!next) return;
    cycleIndex_ = (cycleIndex_ + 1) % int(std::size(kV1Cycle));
    pacingGain_ = kV1Cycle[cycleIndex_];
    cycleStamp_ = e.now;
    phaseLost_ = false;
}

void Bbr::StartV3Phase(Phase p, Clock::time_point now) {
    // Pacing and cwnd gains of DOWN, CRUISE, REFILL and UP.
    constexpr double kGains[][2] = {{0.9, 2.0}, {1.0, 2.0}, {1.0, 2.0}, {1.25, 2.25}};
    phase_ = p;
    phaseStamp_ = now;
    phaseRoundStart_ = roundCount_;
    pacingGain_ = kGains[int(p)][0];
    cwndGain_ = kGains[int(p)][1];
    if (p == Phase::kDown) {
        cycleStamp_ = now;
        probeStartRound_ = roundCount_;
        probeWait_ = 2s + std::chrono::milliseconds(Random() % 1000);
    } else if (p == Phase::kRefill) {
        // Probing starts from the long-term model alone.
        bwLo_ = inflightLo_ = kUnset;
        probeUpRounds_ = 0;
        probeUpAcked_ = 0;
    }
}

bool Bbr::TimeToProbe(Clock::time_point now) const {
    // By wall clock, or sooner on a small path so a Reno flow beside it is not starved.
    uint64_t renoRounds = std::min<uint64_t>(TargetInflight() / mss_, 63);
    return now - cycleStamp_ >= probeWait_ || roundCount_ - probeStartRound_ >= renoRounds;
}

void Bbr::UpdateV3Cycle(const AckEvent& e) {
    switch (phase_) {
        case Phase::kDown:
            if (TimeToProbe(e.now)) {
                StartV3Phase(Phase::kRefill, e.now);
            } else if (e.inflight <= std::min<uint64_t>(InflightWithHeadroom(), Bdp())) {
                StartV3Phase(Phase::kCruise, e.now);
            }
            break;
        case Phase::kCruise:
            if (TimeToProbe(e.now)) StartV3Phase(Phase::kRefill, e.now);
            break;
        case Phase::kRefill:
            if (roundStart_ && roundCount_ > phaseRoundStart_) StartV3Phase(Phase::kUp, e.now);
            break;
        case Phase::kUp:
            // inflight_hi grows faster each round it is reached without too much loss.
            if (roundStart_) probeUpRounds_ = std::min<uint64_t>(probeUpRounds_ + 1, 30);
            if (inflightHi_ != kUnset && cwnd_ >= inflightHi_) {
                uint64_t per = std::max<uint64_t>(cwnd_ >> probeUpRounds_, mss_);
                probeUpAcked_ += e.acked;
                if (probeUpAcked_ >= per) {
                    inflightHi_ += mss_ * (probeUpAcked_ / per);
                    probeUpAcked_ %= per;
                }
            }
            if (e.now - phaseStamp_ > minRtt_ && e.inflight >= Bdp(1.25)) StartV3Phase(Phase::kDown, e.now);
            break;
    }
}

void Bbr::EndLossRound() {
    // Loss outside a probe bounds the short-term model: the round's rate and volume, or beta of
    // the bound, whichever is larger.
    bool probing = mode_ == Mode::kProbeBw && (phase_ == Phase::kUp || phase_ == Phase::kRefill);
    if (roundLost_ > 0 && mode_ != Mode::kStartup && !probing) {
        if (bwLo_ == kUnset) bwLo_ = MaxBandwidth();
        if (inflightLo_ == kUnset) inflightLo_ = cwnd_;
        bwLo_ = std::max(latestBw_, uint64_t(double(bwLo_) * kBeta));
        inflightLo_ = std::max(latestDelivered_, uint64_t(double(inflightLo_) * kBeta));
    }
    roundLost_ = 0;
    roundLossEvents_ = 0;
    lossCutThisRound_ = false;
    latestBw_ = 0;
    latestDelivered_ = 0;
}

void Bbr::OnLoss(Clock::time_point now, uint32_t bytes, uint32_t txInflight) {
    roundLost_ += bytes;
    ++roundLossEvents_;
    phaseLost_ = true;
    if (!v3_ || lossCutThisRound_) return;
    if (txInflight == 0) txInflight = lastInflight_;
    if (double(roundLost_) <= kLossThresh * double(txInflight)) return;
    // Too much loss for what was in flight: that volume is above what the path holds.
    if (mode_ == Mode::kStartup) {
        if (roundLossEvents_ < kStartupLossEvents) return;
        lossCutThisRound_ = true;
        fullBwReached_ = true;
        inflightHi_ = std::max<uint64_t>(Bdp(), lastInflight_);
        mode_ = Mode::kDrain;
        pacingGain_ = kV3DrainGain;
        return;
    }
    lossCutThisRound_ = true;
    // Beta of the long-term model's BDP is the floor, so repeated cuts do not spiral down.
    uint64_t bdp = uint64_t(double(MaxBandwidth()) * std::chrono::duration<double>(minRtt_).count());
    inflightHi_ = std::max<uint64_t>(txInflight, uint64_t(double(bdp ? bdp : cwnd_) * kBeta));
    if (mode_ == Mode::kProbeBw && phase_ == Phase::kUp) StartV3Phase(Phase::kDown, now);
}

void Bbr::OnRecoveryStart(Clock::time_point, uint32_t inflight) {
    priorCwnd_ = inRecovery_ ? std::max(priorCwnd_, cwnd_) : cwnd_;
    inRecovery_ = true;
    // One round of packet conservation, from a round that starts now.
    packetConservation_ = true;
    nextRoundDelivered_ = lastDelivered_;
    recoveryRoundEnd_ = roundCount_ + 1;
    dupInflated_ = std::min(3 * mss_, inflight);
    cwnd_ = std::max(inflight - dupInflated_, 4 * mss_);
}

void Bbr::OnDupAck(Clock::time_point) { dupInflated_ += mss_; }

void Bbr::OnRto(Clock::time_point, uint32_t) {
    priorCwnd_ = inRecovery_ ? std::max(priorCwnd_, cwnd_) : cwnd_;
    inRecovery_ = false;
    packetConservation_ = true;
    nextRoundDelivered_ = lastDelivered_;
    recoveryRoundEnd_ = roundCount_ + 1;
    dupInflated_ = 0;
    fullBw_ = 0;
    fullBwRounds_ = 0;
    cwnd_ = mss_;
}

void Bbr::SetPacingAndWindow(const AckEvent& e) {
    uint64_t bw = Bandwidth();
    if (bw > 0) {
        uint64_t rate = uint64_t(double(bw) * pacingGain_ * 0.99);
        // Startup only speeds up until the pipe is known to be full.
        if (fullBwReached_ || rate > pacingRate_) pacingRate_ = rate;
    }
    uint64_t target = Bdp(cwndGain_);
    if (target) target += 3 * mss_;  // room for delayed and stretched ACKs
    if (target && !v3_ && mode_ == Mode::kProbeBw && cycleIndex_ == 0) target += 2 * mss_;
    uint64_t cwnd = cwnd_;
    if (packetConservation_) {
        uint32_t pipe = e.inflight - std::min(dupInflated_, e.inflight);
        cwnd = std::max<uint64_t>(cwnd, pipe + e.acked);
    } else if (target == 0) {
        cwnd += e.acked;
    } else if (fullBwReached_) {
        cwnd = std::min(cwnd + e.acked, target);
    } else if (cwnd < target || e.totalDelivered < 10 * uint64_t(mss_)) {
        cwnd += e.acked;
    }
    cwnd = std::max<uint64_t>(cwnd, 4 * mss_);
    if (mode_ == Mode::kProbeRtt) cwnd = std::min<uint64_t>(cwnd, ProbeRttCwnd());
    if (v3_) {
        // inflight_hi bounds a probe; outside one, it is kept with headroom for other flows.
        uint64_t cap = kUnset;
        bool cruising = mode_ == Mode::kProbeRtt || (mode_ == Mode::kProbeBw && phase_ == Phase::kCruise);
        cap = cruising ? InflightWithHeadroom() : inflightHi_;
        cap = std::min(cap, inflightLo_);
        cwnd = std::max<uint64_t>(std::min(cwnd, cap), 4 * mss_);
    }
    cwnd_ = uint32_t(std::min<uint64_t>(cwnd, UINT32_MAX / 2));
}

void Bbr::UpdateProbeRtt(const AckEvent& e) {
    if (mode_ != Mode::kProbeRtt && minRttExpired_) {
        priorCwnd_ = inRecovery_ ? std::max(priorCwnd_, cwnd_) : cwnd_;
        mode_ = Mode::kProbeRtt;
        pacingGain_ = 1.0;
        cwndGain_ = 1.0;
        probeRttDone_ = {};
        minRttExpired_ = false;
    }
    if (mode_ != Mode::kProbeRtt) return;
    if (probeRttDone_ == Clock::time_point{}) {
        if (e.inflight <= ProbeRttCwnd()) {
            probeRttDone_ = e.now + kProbeRttTime;
            probeRttRoundDone_ = false;
            nextRoundDelivered_ = e.totalDelivered;
        }
        return;
    }
    if (roundStart_) probeRttRoundDone_ = true;
    if (!probeRttRoundDone_ || e.now < probeRttDone_) return;
    minRttStamp_ = e.now;
    cwnd_ = std::max(cwnd_, priorCwnd_);
    if (fullBwReached_) {
        EnterProbeBw(e.now);
    } else {
        mode_ = Mode::kStartup;
        pacingGain_ = v3_ ? kV3StartupGain : kHighGain;
        cwndGain_ = v3_ ? 2.0 : kHighGain;
    }
}

}  // namespace platform::netstack::detail
