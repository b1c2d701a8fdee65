#include "core/engine/transport/tuic/congestion_v2/pacer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace core::congestion_v2 {

namespace {

constexpr Duration kMinPacingDelay = 1'000'000;

}  // namespace

void PanicDecreasedDatagramSize(ByteCount from, ByteCount to) {
    throw std::logic_error("congestion BUG: decreased max datagram size from " + std::to_string(from) +
                           " to " + std::to_string(to));
}

Pacer::Pacer(std::function<uint64_t()> rate, const PacerVariant& variant)
    : budgetAtLastSent_(0),
      maxDatagramSize_(variant.initialMaxDatagramSize),
      rate_(std::move(rate)),
      variant_(variant) {
    budgetAtLastSent_ = variant.initialBudget < 0 ? MaxBurstSize() : variant.initialBudget;
}

ByteCount Pacer::MaxBurstSize() const {
    ByteCount floor = 10 * maxDatagramSize_;
    uint64_t rate = rate_();
    if (rate == kUnlimitedRate) return floor;
    unsigned __int128 burst = static_cast<unsigned __int128>(rate) * variant_.burstInterval / kNanosPerSecond;
    if (burst > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
        return variant_.overflowBudget;
    return std::max(static_cast<ByteCount>(burst), floor);
}

ByteCount Pacer::Budget(MonoTime now) const {
    ByteCount burst = MaxBurstSize();
    if (lastSentTime_ == 0) return burst;
    uint64_t rate = rate_();
    if (rate == kUnlimitedRate) return burst;
    unsigned __int128 budget = static_cast<unsigned __int128>(std::max<ByteCount>(budgetAtLastSent_, 0)) +
                               static_cast<unsigned __int128>(rate) *
                                   static_cast<uint64_t>(std::max<Duration>(now - lastSentTime_, 0)) /
                                   kNanosPerSecond;
    if (budget > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return burst;
    return std::min(static_cast<ByteCount>(budget), burst);
}

void Pacer::SentPacket(MonoTime sendTime, ByteCount size) {
    ByteCount budget = Budget(sendTime);
    budgetAtLastSent_ = budget < size ? 0 : budget - size;
    lastSentTime_ = sendTime;
}

MonoTime Pacer::TimeUntilSend() const {
    if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
    uint64_t rate = std::max<uint64_t>(rate_(), 1);
    Duration delay = 0;
    if (rate != kUnlimitedRate) {
        auto missing = static_cast<uint64_t>(maxDatagramSize_ - budgetAtLastSent_);
        if (variant_.roundInDouble) {
            delay = static_cast<Duration>(
                std::ceil(static_cast<double>(missing) * 1e9 / static_cast<double>(rate)));
        } else {
            unsigned __int128 num = static_cast<unsigned __int128>(missing) * kNanosPerSecond;
            delay = static_cast<Duration>((num + rate - 1) / rate);
        }
    }
    return lastSentTime_ + std::max(delay, kMinPacingDelay);
}

}  // namespace core::congestion_v2
