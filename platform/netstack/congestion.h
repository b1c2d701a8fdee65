#pragma once

// TCP congestion controllers of the stack: New Reno, CUBIC and the BBR model (v1 and v3), behind
// one interface a connection drives from its ACK processing. Windows are in bytes. Private to the
// package; everything runs on the stack's loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/netstack/netstack.h"

namespace platform::netstack::detail {

// What a cumulative ACK of new data tells the controller.
struct AckEvent {
    enum class Recovery { kNone, kPartial, kEnded };
    Clock::time_point now;
    uint32_t acked = 0;     // bytes newly acknowledged
    Clock::duration rtt{};  // a sample, zero without one
    uint32_t inflight = 0;  // in flight after the ACK
    Recovery recovery = Recovery::kNone;
    // A delivery-rate sample, for the controllers that ask for them (zero interval: none).
    uint64_t delivered = 0;  // bytes delivered in the interval
    Clock::duration interval{};
    uint64_t priorDelivered = 0;  // the connection's count when the sampled segment left
    uint64_t totalDelivered = 0;  // the connection's count now
    bool appLimited = false;      // the sampled segment left while the sender ran dry
    uint32_t txInflight = 0;      // in flight when the sampled segment left
};

class CongestionControl {
  public:
    virtual ~CongestionControl() = default;
    virtual void OnAck(const AckEvent& e) = 0;
    // A duplicate ACK while in fast recovery (one more segment left the network).
    virtual void OnDupAck(Clock::time_point now) = 0;
    // Fast retransmit: the third duplicate ACK with inflight bytes outstanding.
    virtual void OnRecoveryStart(Clock::time_point now, uint32_t inflight) = 0;
    // A segment retransmitted as lost (fast retransmit or a partial ACK's next hole); txInflight:
    // what was in flight when it first left, where known.
    virtual void OnLoss(Clock::time_point now, uint32_t bytes, uint32_t txInflight) {}
    virtual void OnRto(Clock::time_point now, uint32_t inflight) = 0;
    virtual uint32_t Window() const = 0;
    // Bytes per second to pace at; zero: unpaced.
    virtual uint64_t PacingRate() const { return 0; }
    // Whether the connection keeps send records for delivery-rate samples.
    virtual bool WantsRateSamples() const { return false; }
};

std::unique_ptr<CongestionControl> NewCongestionControl(Congestion kind, uint32_t mss);

// Slow start and RFC 6582's recovery, shared by the loss-based controllers: the window inflated
// by duplicate ACKs in recovery and deflated by partial ones. They differ in the threshold a loss
// leaves and in the growth above it.
class LossWindow : public CongestionControl {
  public:
    explicit LossWindow(uint32_t mss) : mss_(mss), cwnd_(10 * mss) {}
    void OnAck(const AckEvent& e) override;
    void OnDupAck(Clock::time_point) override { cwnd_ += mss_; }
    void OnRecoveryStart(Clock::time_point now, uint32_t inflight) override;
    void OnRto(Clock::time_point now, uint32_t inflight) override;
    uint32_t Window() const override { return cwnd_; }

  protected:
    virtual uint32_t Threshold(Clock::time_point now, uint32_t inflight) = 0;
    // An ACK in congestion avoidance.
    virtual void Avoid(const AckEvent& e) = 0;
    uint32_t mss_, cwnd_, ssthresh_ = 0xffffffff;
};

// RFC 5681: half the flight after a loss, a segment a round trip above it.
class Reno final : public LossWindow {
  public:
    using LossWindow::LossWindow;

  private:
    uint32_t Threshold(Clock::time_point, uint32_t inflight) override;
    void Avoid(const AckEvent& e) override;
};

// RFC 9438: W_cubic(t) = C (t - K)^3 + W_max, C = 0.4, beta 0.7, fast convergence and the
// Reno-friendly region.
class Cubic final : public LossWindow {
  public:
    static constexpr double kC = 0.4, kBeta = 0.7;
    using LossWindow::LossWindow;
    void OnAck(const AckEvent& e) override;
    double WMax() const { return wMax_; }

  private:
    // W_cubic at t after the epoch began, in bytes.
    double WCubic(double t) const;
    uint32_t Threshold(Clock::time_point now, uint32_t inflight) override;
    void Avoid(const AckEvent& e) override;
    double wMax_ = 0, wLastMax_ = 0, k_ = 0, wEst_ = 0, cwndBytesAcked_ = 0;
    Clock::time_point epoch_{};
    bool inEpoch_ = false;
    Clock::duration srtt_{};
};

// The BBR model: a windowed-max bandwidth and a windowed-min RTT from delivery-rate samples, the
// Startup, Drain, ProbeBW and ProbeRTT states, cwnd = gain x BDP. Version 3 adds the loss
// response (inflight_hi and the short-term bw_lo/inflight_lo), the DOWN, CRUISE, REFILL and UP
// phases of ProbeBW, leaving Startup on loss, and headroom.
class Bbr final : public CongestionControl {
  public:
    enum class Mode { kStartup, kDrain, kProbeBw, kProbeRtt };
    enum class Phase { kDown, kCruise, kRefill, kUp };  // version 3's ProbeBW
    Bbr(uint32_t mss, bool v3);
    void OnAck(const AckEvent& e) override;
    void OnDupAck(Clock::time_point now) override;
    void OnRecoveryStart(Clock::time_point now, uint32_t inflight) override;
    void OnLoss(Clock::time_point now, uint32_t bytes, uint32_t txInflight) override;
    void OnRto(Clock::time_point now, uint32_t inflight) override;
    uint32_t Window() const override;
    uint64_t PacingRate() const override { return pacingRate_; }
    bool WantsRateSamples() const override { return true; }

    uint64_t Bandwidth() const;     // the model's, bytes per second
    uint64_t MaxBandwidth() const;  // the windowed max alone
    Clock::duration MinRtt() const { return minRtt_; }
    bool Version3() const { return v3_; }
    Mode State() const { return mode_; }
    Phase ProbePhase() const { return phase_; }
    uint64_t InflightHi() const { return inflightHi_; }
    uint64_t Bdp(double gain = 1.0) const;

  private:
    static constexpr int kBwRounds = 10;
    void UpdateRound(const AckEvent& e);
    void UpdateBandwidth(const AckEvent& e);
    void UpdateMinRtt(const AckEvent& e);
    void CheckFullBandwidth(const AckEvent& e);
    void UpdateV1Cycle(const AckEvent& e);
    void UpdateV3Cycle(const AckEvent& e);
    void EndLossRound();
    void EnterProbeBw(Clock::time_point now);
    void StartV3Phase(Phase p, Clock::time_point now);
    bool TimeToProbe(Clock::time_point now) const;
    void UpdateProbeRtt(const AckEvent& e);
    void SetPacingAndWindow(const AckEvent& e);
    uint64_t TargetInflight() const;
    uint64_t InflightWithHeadroom() const;
    uint32_t ProbeRttCwnd() const;
    uint32_t Random();

    uint32_t mss_;
    bool v3_;
    Mode mode_ = Mode::kStartup;
    Phase phase_ = Phase::kDown;
    double pacingGain_, cwndGain_;
    uint64_t pacingRate_ = 0;
    uint32_t cwnd_, priorCwnd_ = 0;
    uint32_t dupInflated_ = 0;  // bytes duplicate ACKs reported delivered beyond the hole
    uint32_t lastInflight_ = 0;
    uint64_t lastDelivered_ = 0;
    bool inRecovery_ = false, packetConservation_ = false;
    uint64_t recoveryRoundEnd_ = 0;
    uint32_t rng_ = 0x9e3779b9;

    // Round trips: one ends when a segment sent after the last one began is acknowledged.
    uint64_t roundCount_ = 0, nextRoundDelivered_ = 0;
    bool roundStart_ = false;

    // The bandwidth filter: each round's max in a ring of kBwRounds rounds.
    uint64_t bwRounds_[kBwRounds] = {};
    Clock::duration minRtt_ = Clock::duration::max();
    Clock::time_point minRttStamp_{};
    bool minRttExpired_ = false;
    Clock::time_point probeRttDone_{};
    bool probeRttRoundDone_ = false;

    uint64_t fullBw_ = 0;
    int fullBwRounds_ = 0;
    bool fullBwReached_ = false;

    // v1's gain cycle.
    int cycleIndex_ = 0;
    Clock::time_point cycleStamp_{};
    bool phaseLost_ = false;

    // v3: the loss response, counted per round, and the probe phases.
    uint64_t inflightHi_ = UINT64_MAX, inflightLo_ = UINT64_MAX, bwLo_ = UINT64_MAX;
    uint64_t roundLost_ = 0, latestBw_ = 0, latestDelivered_ = 0;
    int roundLossEvents_ = 0;
    bool lossCutThisRound_ = false;
    uint64_t probeUpRounds_ = 0, probeUpAcked_ = 0;
    uint64_t phaseRoundStart_ = 0, probeStartRound_ = 0;
    Clock::time_point phaseStamp_{};
    Clock::duration probeWait_{};
};

// Per-segment send records for delivery-rate samples: one ring, in sequence order, taken when the
// connection first sends and let go once nothing is in flight; a bounded number of records, later
// segments merged into the last one when the ring is full.
class RateSampler {
  public:
    explicit RateSampler(uint32_t mss) : mss_(mss) {}
    void OnSend(uint32_t seq, uint32_t len, Clock::time_point now, uint32_t inflight);
    // Fills e's rate fields from the records the cumulative ACK ack covers, and counts dupBytes
    // that duplicate ACKs reported (they leave when the cumulative ACK covers them).
    void OnAck(uint32_t ack, Clock::time_point now, AckEvent& e);
    void OnDupAck(uint32_t inflight);
    // What was in flight when the segment at seq first left (zero: unknown).
    uint32_t TxInflight(uint32_t seq) const;
    // The sender ran dry: samples stay app-limited until what is now in flight is delivered.
    void MarkAppLimited(uint32_t inflight) {
        appLimitedUntil_ = std::max<uint64_t>(delivered_ + inflight, 1);
    }
    bool AppLimited() const { return appLimitedUntil_ != 0; }
    void Release();
    size_t Capacity() const { return ring_.capacity(); }

    static constexpr size_t kMaxRecords = 1024;

  private:
    struct Record {
        uint32_t seq, end;
        uint32_t txInflight;
        bool appLimited, retransmitted;
        uint64_t delivered;
        Clock::time_point deliveredTime, firstSentTime, sentTime;
    };
    Record& At(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    const Record& At(size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    void Grow();

    uint32_t mss_;
    std::vector<Record> ring_;
    size_t head_ = 0, count_ = 0;
    uint64_t delivered_ = 0, dupCredit_ = 0, appLimitedUntil_ = 0;
    Clock::time_point deliveredTime_{}, firstSentTime_{};
};

}  // namespace platform::netstack::detail
