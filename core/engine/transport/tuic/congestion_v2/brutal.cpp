#include <algorithm>

#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace core::congestion_v2 {

namespace {

constexpr int64_t kSlots = 5;
constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kWindowFactor = 2.0;
constexpr ByteCount kWindowWithoutRtt = 10240;

PacerVariant brutalPacer() {
    PacerVariant v;
    v.initialBudget = 12800;
    v.initialMaxDatagramSize = 1280;
    return v;
}

}  // namespace

BrutalSender::BrutalSender(uint64_t bytesPerSecond)
    : bps_(bytesPerSecond), pacer_([this] { return PacerRate(); }, brutalPacer()) {}

ByteCount BrutalSender::GetCongestionWindow() {
    Duration rtt = rttStats_ ? rttStats_->SmoothedRTT() : 0;
    if (rtt <= 0) return kWindowWithoutRtt;
    double seconds = static_cast<double>(rtt) / 1e9;
    auto cwnd = static_cast<ByteCount>(static_cast<double>(bps_) * seconds * kWindowFactor / ackRate_);
    return std::max(cwnd, maxDatagramSize_);
}

void BrutalSender::OnCongestionEventEx(ByteCount, MonoTime eventTime, std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
    int64_t t = eventTime / kNanosPerSecond;
    auto& slot = packetInfoSlots_[t % kSlots];
    if (slot.timestamp == t) {
        slot.ackCount += acked.size();
        slot.lossCount += lost.size();
    } else {
        slot = {t, acked.size(), lost.size()};
    }
    uint64_t ack = 0, loss = 0;
    for (const auto& s : packetInfoSlots_) {
        if (s.timestamp < t - kSlots) continue;
        ack += s.ackCount;
        loss += s.lossCount;
    }
    if (ack + loss < kMinSampleCount) {
        ackRate_ = 1.0;
        return;
    }
    ackRate_ = std::max(static_cast<double>(ack) / static_cast<double>(ack + loss), kMinAckRate);
}

}  // namespace core::congestion_v2
