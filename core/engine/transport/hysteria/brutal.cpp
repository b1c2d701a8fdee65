/*
 * Turns packet counts, round-trip times and sent bytes into a congestion window and a time for the
 * next packet. OnCongestionEvent sets ackRate_, which divides both the window and Bandwidth(), and
 * through Bandwidth() it also changes the pacer's refill and burst. OnPacketSent stores what is
 * left of the budget, from which budget and TimeUntilSend work.
 */
#include "core/engine/transport/hysteria/brutal.h"

#include <algorithm>
#include <cmath>

namespace core::hysteria {

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr uint64_t kMinSamples = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kWindowFactor = 1.5;
constexpr uint64_t kWindowWithoutRTT = 10240;
constexpr int64_t kMinPacingDelay = 1000000;  // 1 ms

}  // namespace

BrutalSender::BrutalSender(uint64_t bytesPerSecond) : bps_(bytesPerSecond) {}

uint64_t BrutalSender::GetCongestionWindow() const {
    const int64_t rtt = std::max(latestRTT_, smoothedRTT_);
    if (rtt <= 0) return kWindowWithoutRTT;
    const double seconds = double(rtt / kSecond) + double(rtt % kSecond) / 1e9;
    // At 1000000 bytes/s, 100 ms and an ackRate_ of 0.8 this gives 1000000 * 0.1 * 1.5 / 0.8 =
    // 187500 bytes.
    return uint64_t(double(bps_) * seconds * kWindowFactor / ackRate_);
}

void BrutalSender::OnCongestionEvent(int64_t eventNs, uint64_t acked, uint64_t lost) {
    const int64_t s = eventNs / kSecond;
    // Second 12 uses slot 2 and overwrites what second 7 left there.
    pktInfo& slot = slots_[size_t(s % int64_t(slots_.size()))];
    if (slot.Timestamp == s) {
        slot.AckCount += acked;
        slot.LossCount += lost;
    } else {
        slot = pktInfo{s, acked, lost};
    }
    uint64_t acks = 0, losses = 0;
    for (const pktInfo& p : slots_) {
        if (p.Timestamp < s - int64_t(slots_.size())) continue;
        acks += p.AckCount;
        losses += p.LossCount;
    }
    if (acks + losses < kMinSamples) {
        ackRate_ = 1.0;
        return;
    }
    // With 60 acknowledged and 40 lost the share is 0.6, which is raised to 0.8.
    ackRate_ = std::max(double(acks) / double(acks + losses), kMinAckRate);
}

uint64_t BrutalSender::MaxBurstSize() const {
    return std::max(Bandwidth() * 2000000 / uint64_t(kSecond), 10 * maxDatagramSize_);
}

uint64_t BrutalSender::budget(int64_t nowNs) const {
    if (lastSentTime_ == 0) return MaxBurstSize();
    // Wide enough for any gap: the product of a rate and hours of nanoseconds overflows 64 bits.
    const unsigned __int128 grown =
        budgetAtLastSent_ + (unsigned __int128)Bandwidth() * uint64_t(std::max<int64_t>(nowNs - lastSentTime_, 0)) /
                                uint64_t(kSecond);
    return uint64_t(std::min<unsigned __int128>(grown, MaxBurstSize()));
}

void BrutalSender::OnPacketSent(int64_t sentNs, uint64_t bytes) {
    const uint64_t b = budget(sentNs);
    budgetAtLastSent_ = bytes > b ? 0 : b - bytes;
    lastSentTime_ = sentNs;
}

int64_t BrutalSender::TimeUntilSend() const {
    if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
    // With 252 of 1252 bytes in hand at 500000 bytes/s, the missing 1000 take 2 ms.
    const double d = std::ceil(double(maxDatagramSize_ - budgetAtLastSent_) * 1e9 / double(Bandwidth()));
    return lastSentTime_ + std::max(int64_t(d), kMinPacingDelay);
}

}  // namespace core::hysteria
