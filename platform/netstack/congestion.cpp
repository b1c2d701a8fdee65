/*
 * Grows and cuts the congestion window of the loss-based controllers and measures delivery rates
 * for those that ask for them. LossWindow runs slow start and recovery, and asks Reno or Cubic for
 * two things: the threshold a loss leaves and the growth above it. RateSampler stamps what is sent
 * with the delivery count of that moment; when a cumulative ACK covers a record, the count's
 * growth since then becomes the sample it writes into the AckEvent. That event therefore has to
 * pass through the sampler before a controller reads its rate fields.
 */
#include "platform/netstack/congestion.h"

#include <algorithm>
#include <cmath>

#include "platform/netstack/internal.h"

namespace platform::netstack {

std::optional<Congestion> CongestionByName(std::string_view name) {
    if (name == "reno") return Congestion::kReno;
    if (name == "cubic") return Congestion::kCubic;
    if (name == "bbr") return Congestion::kBbr;
    if (name == "bbr3") return Congestion::kBbr3;
    return std::nullopt;
}

}  // namespace platform::netstack

namespace platform::netstack::detail {

// Never returns null: kReno, like a value outside the enum, leaves the switch and gets Reno.
std::unique_ptr<CongestionControl> NewCongestionControl(Congestion kind, uint32_t mss) {
    switch (kind) {
        case Congestion::kCubic:
            return std::make_unique<Cubic>(mss);
        case Congestion::kBbr:
            return std::make_unique<Bbr>(mss, false);
        case Congestion::kBbr3:
            return std::make_unique<Bbr>(mss, true);
        case Congestion::kReno:
            break;
    }
    return std::make_unique<Reno>(mss);
}

// ---- LossWindow, Reno, Cubic

void LossWindow::OnAck(const AckEvent& e) {
    switch (e.recovery) {
        case AckEvent::Recovery::kEnded:
            cwnd_ = ssthresh_;
            break;
        case AckEvent::Recovery::kPartial:
            // The next hole is lost too: deflate by what left, keep one segment for the resend.
            cwnd_ = cwnd_ > e.acked ? cwnd_ - e.acked + mss_ : mss_;
            break;
        case AckEvent::Recovery::kNone:
            // ssthresh_ starts at the largest uint32_t, so a new connection stays in slow start
            // until its first loss or timeout.
            if (cwnd_ < ssthresh_) {
                cwnd_ += std::min<uint32_t>(e.acked, 2 * mss_);
            } else {
                Avoid(e);
            }
            break;
    }
}

void LossWindow::OnRecoveryStart(Clock::time_point now, uint32_t inflight) {
    // Threshold goes first because Cubic's version reads cwnd_, which the next line overwrites.
    ssthresh_ = Threshold(now, inflight);
    cwnd_ = ssthresh_ + 3 * mss_;
}

void LossWindow::OnRto(Clock::time_point now, uint32_t inflight) {
    ssthresh_ = Threshold(now, inflight);
    cwnd_ = mss_;
}

uint32_t Reno::Threshold(Clock::time_point, uint32_t inflight) {
    return std::max<uint32_t>(inflight / 2, 2 * mss_);
}

// About one segment a round trip: with mss_ 1000 and a window of 10000 each ACK adds 100 bytes,
// and ten ACKs make 1000. The floor of 1 keeps growth going once the window exceeds mss_ squared.
void Reno::Avoid(const AckEvent&) { cwnd_ += std::max<uint32_t>(1, uint32_t(uint64_t(mss_) * mss_ / cwnd_)); }

double Cubic::WCubic(double t) const {
    double d = t - k_;
    return kC * d * d * d * mss_ + wMax_;
}

uint32_t Cubic::Threshold(Clock::time_point, uint32_t) {
    // Fast convergence: a flow whose peak fell releases bandwidth to newer flows sooner.
    double w = cwnd_;
    // With a last peak of 100000 and a window of 80000, wMax_ becomes 80000 * 1.7 / 2 = 68000.
    // wLastMax_ keeps the real window for the next comparison.
    wMax_ = w < wLastMax_ ? w * (1 + kBeta) / 2 : w;
    wLastMax_ = w;
    inEpoch_ = false;
    return std::max<uint32_t>(uint32_t(w * kBeta), 2 * mss_);
}

void Cubic::OnAck(const AckEvent& e) {
    // Has to run before the base class, whose call into Avoid uses srtt_ to look ahead.
    if (e.rtt > Clock::duration{}) srtt_ = srtt_ == Clock::duration{} ? e.rtt : (srtt_ * 7 + e.rtt) / 8;
    LossWindow::OnAck(e);
}

void Cubic::Avoid(const AckEvent& e) {
    if (!inEpoch_) {
        inEpoch_ = true;
        epoch_ = e.now;
        // Without a loss yet the curve starts at the present window.
        if (wMax_ < cwnd_) wMax_ = cwnd_;
        // Seconds until the curve is back at wMax_: for 100 and 70 segments, cbrt(30 / 0.4), about
        // 4.2. The line above keeps the difference from going negative.
        k_ = std::cbrt((wMax_ - cwnd_) / mss_ / kC);
        wEst_ = cwnd_;
    }
    double t = std::chrono::duration<double>(e.now - epoch_).count();
    double rtt = std::chrono::duration<double>(srtt_).count();
    double cwnd = cwnd_;
    // The Reno-friendly estimate, with Reno's own slope once it passes the old peak.
    double alpha = wEst_ >= wMax_ ? 1.0 : 3 * (1 - kBeta) / (1 + kBeta);
    wEst_ += alpha * mss_ * e.acked / cwnd;
    if (WCubic(t) < wEst_) {
        cwnd_ = std::max<uint32_t>(cwnd_, uint32_t(wEst_));
        return;
    }
    // Aims where the curve will be one round trip from now, but neither below the present window
    // nor above 1.5 times it. Fractions of a byte wait in cwndBytesAcked_ for later ACKs.
    double target = std::clamp(WCubic(t + rtt), cwnd, 1.5 * cwnd);
    cwndBytesAcked_ += (target - cwnd) * e.acked / cwnd;
    if (cwndBytesAcked_ >= 1) {
        cwnd_ += uint32_t(cwndBytesAcked_);
        cwndBytesAcked_ -= uint32_t(cwndBytesAcked_);
    }
}

// ---- RateSampler

void RateSampler::Grow() {
    // Sizes stay powers of two, from 16 up to kMaxRecords, because At() wraps with a mask.
    size_t n = ring_.empty() ? 16 : ring_.size() * 2;
    std::vector<Record> r(n);
    for (size_t i = 0; i < count_; ++i) r[i] = At(i);
    ring_ = std::move(r);
    head_ = 0;
}

void RateSampler::Release() {
    if (count_ > 0 || ring_.empty()) return;
    ring_ = std::vector<Record>();
    head_ = 0;
}

void RateSampler::OnSend(uint32_t seq, uint32_t len, Clock::time_point now, uint32_t inflight) {
    if (len == 0) return;
    if (inflight == 0) {
        // Nothing out: the next sample's interval starts now, not at the last ACK.
        firstSentTime_ = now;
        deliveredTime_ = now;
    }
    uint32_t end = seq + len;
    if (count_ > 0 && SeqLT(seq, At(count_ - 1).end)) {
        // A resend: its records start over (and give no RTT).
        size_t lo = 0, hi = count_;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (SeqLE(At(mid).end, seq)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // Overlapped records are restamped whole, but txInflight keeps its value from the first
        // send, which TxInflight() reports.
        for (size_t i = lo; i < count_ && SeqLT(At(i).seq, end); ++i) {
            Record& r = At(i);
            r.delivered = delivered_;
            r.deliveredTime = deliveredTime_;
            r.firstSentTime = firstSentTime_;
            r.sentTime = now;
            r.appLimited = appLimitedUntil_ != 0;
            r.retransmitted = true;
        }
        if (SeqLE(end, At(count_ - 1).end)) return;
        seq = At(count_ - 1).end;
    }
    if (count_ == ring_.size()) {
        if (ring_.size() >= kMaxRecords) {
            At(count_ - 1).end = end;
            return;
        }
        Grow();
    }
    At(count_++) = Record{seq,   end,        inflight + len, appLimitedUntil_ != 0,
                          false, delivered_, deliveredTime_, firstSentTime_,
                          now};
}

void RateSampler::OnDupAck(uint32_t inflight) {
    if (dupCredit_ + mss_ > inflight) return;
    dupCredit_ += mss_;
    delivered_ += mss_;
}

void RateSampler::OnAck(uint32_t ack, Clock::time_point now, AckEvent& e) {
    // What duplicate ACKs already counted is not delivered twice; the hole itself is new.
    uint64_t credited = std::min<uint64_t>(dupCredit_, e.acked > 0 ? e.acked - std::min(e.acked, mss_) : 0);
    // With mss_ 1000, three duplicate ACKs credit 3000; a cumulative ACK of 4000 then takes 3000
    // back and adds only 1000, for 4000 in all.
    dupCredit_ -= credited;
    if (dupCredit_ > e.inflight) dupCredit_ = e.inflight;
    delivered_ += e.acked - credited;
    deliveredTime_ = now;
    const Record* best = nullptr;
    Record last{};
    while (count_ > 0 && SeqLE(At(0).end, ack)) {
        const Record& r = At(0);
        // The record with the highest delivery count wins, the later one on a tie; it is copied
        // because its slot is given up below.
        if (!best || r.delivered >= last.delivered) {
            last = r;
            best = &last;
        }
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
    }
    if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
    e.totalDelivered = delivered_;
    if (!best) return;
    firstSentTime_ = last.sentTime;
    auto sendElapsed = last.sentTime - last.firstSentTime;
    auto ackElapsed = now - last.deliveredTime;
    // The longer interval counts: ACKs that arrive bunched would otherwise make the rate look
    // higher than the sending was.
    e.interval = std::max(sendElapsed, ackElapsed);
    e.delivered = delivered_ - last.delivered;
    e.priorDelivered = last.delivered;
    e.appLimited = last.appLimited;
    e.txInflight = last.txInflight;
    // An ACK after a resend could answer either copy, so it gives no RTT.
    if (!last.retransmitted) e.rtt = now - last.sentTime;
}

uint32_t RateSampler::TxInflight(uint32_t seq) const {
    for (size_t i = 0; i < count_; ++i) {
        const Record& r = At(i);
        if (SeqLE(r.seq, seq) && SeqLT(seq, r.end)) return r.txInflight;
        if (SeqGT(r.seq, seq)) break;
    }
    return 0;
}

}  // namespace platform::netstack::detail
