#pragma once

// A synthetic link for the senders' tests: it sends what the sender's window and pacer allow, delivers
// after a fixed RTT, drops the packets a loss rule names, and reports acknowledgement frames in the
// connection's call order. Time is simulated; nothing sleeps.

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "core/engine/transport/tuic/congestion_v2/sender.h"

namespace core::congestion_v2 {

class TraceRTTStats final : public RTTStatsProvider {
  public:
    Duration LatestRTT() const override { return latest_; }
    Duration MinRTT() const override { return min_; }
    Duration SmoothedRTT() const override { return smoothed_; }
    void UpdateRTT(Duration sample) {
        latest_ = sample;
        if (min_ == 0 || sample < min_) min_ = sample;
        smoothed_ = smoothed_ == 0 ? sample : (7 * smoothed_ + sample) / 8;
    }

  private:
    Duration latest_ = 0, min_ = 0, smoothed_ = 0;
};

class SenderTrace {
  public:
    // linkRate: the bottleneck in bytes per second (0: none); packets queue behind it.
    SenderTrace(CongestionSender& sender, Duration rtt, uint64_t linkRate = 0, ByteCount packetSize = 1200)
        : sender_(sender), rtt_(rtt), linkRate_(linkRate), packetSize_(packetSize) {
        sender_.SetRTTStatsProvider(&rtt_stats_);
    }

    // Which packet numbers the link drops.
    std::function<bool(PacketNumber)> lose = [](PacketNumber) { return false; };

    MonoTime Now() const { return now_; }
    ByteCount InFlight() const { return inFlight_; }
    PacketNumber Sent() const { return next_; }
    TraceRTTStats& Stats() { return rtt_stats_; }

    // Sends one packet now, whatever the sender says.
    void SendOne() {
        inFlight_ += packetSize_;
        sender_.OnPacketSent(now_, inFlight_, next_, packetSize_, true);
        MonoTime through = now_;
        if (linkRate_ != 0) {
            linkFree_ =
                std::max(linkFree_, now_) + packetSize_ * kNanosPerSecond / static_cast<int64_t>(linkRate_);
            through = linkFree_;
        }
        flight_.push_back({next_, now_, through + rtt_});
        ++next_;
    }

    // Runs the link for a span of simulated time in 100 µs steps, sending while the sender allows
    // and acknowledging one frame per step.
    void Run(Duration span) {
        MonoTime end = now_ + span;
        while (now_ < end) {
            while (sender_.CanSend(inFlight_)) {
                MonoTime at = sender_.TimeUntilSend(inFlight_);
                if (at > now_ && !sender_.HasPacingBudget(now_)) break;
                SendOne();
            }
            now_ += kStep;
            AckDue();
        }
    }

    // One acknowledgement frame for every packet whose RTT has passed. A dropped packet is declared
    // lost by the next frame that acknowledges something, as a receiver's gap shows it.
    void AckDue() {
        acked_.clear();
        Duration sample = 0;
        while (!flight_.empty() && flight_.front().ackAt <= now_) {
            auto p = flight_.front();
            flight_.pop_front();
            if (lose(p.number)) {
                lost_.push_back({p.number, packetSize_});
            } else {
                acked_.push_back({p.number, packetSize_, now_});
                sample = now_ - p.sent;
            }
        }
        if (acked_.empty()) return;
        Deliver(sample);
        lost_.clear();
    }

  private:
    struct InFlightPacket {
        PacketNumber number;
        MonoTime sent;
        MonoTime ackAt;
    };
    static constexpr Duration kStep = 100'000;

    void Deliver(Duration sample) {
        if (acked_.empty() && lost_.empty()) return;
        ByteCount prior = inFlight_;
        if (!acked_.empty() && acked_.back().PacketNumber > largestAcked_) {
            largestAcked_ = acked_.back().PacketNumber;
            rtt_stats_.UpdateRTT(sample);
            sender_.MaybeExitSlowStart();
        }
        for (const auto& l : lost_) sender_.OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
        for (const auto& a : acked_) sender_.OnPacketAcked(a.PacketNumber, a.BytesAcked, prior, now_);
        if (sender_.TakesCongestionEventEx()) sender_.OnCongestionEventEx(prior, now_, acked_, lost_);
        for (const auto& a : acked_) inFlight_ -= a.BytesAcked;
        for (const auto& l : lost_) inFlight_ -= l.BytesLost;
    }

    CongestionSender& sender_;
    TraceRTTStats rtt_stats_;
    Duration rtt_;
    uint64_t linkRate_;
    ByteCount packetSize_;
    MonoTime linkFree_ = 0;
    MonoTime now_ = kNanosPerSecond;
    ByteCount inFlight_ = 0;
    PacketNumber next_ = 1;
    PacketNumber largestAcked_ = kInvalidPacketNumber;
    std::deque<InFlightPacket> flight_;
    std::vector<AckedPacketInfo> acked_;
    std::vector<LostPacketInfo> lost_;
};

}  // namespace core::congestion_v2
