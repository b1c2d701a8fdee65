#pragma once

// The token-bucket pacer of the senders: a byte budget accrues at the sender's rate, a burst is
// capped, and TimeUntilSend says when the next full datagram may leave. The two generations differ
// only in their parameters (PacerVariant); the first-generation one is built in tuic/congestion.

#include <cstdint>
#include <functional>

#include "core/engine/transport/tuic/congestion_v2/sender.h"

namespace core::congestion_v2 {

inline constexpr uint64_t kUnlimitedRate = std::numeric_limits<uint64_t>::max();

struct PacerVariant {
    Duration burstInterval = 4'000'000;
    ByteCount initialMaxDatagramSize = 1280;
    ByteCount initialBudget = 12800;  // < 0: the burst size at construction
    ByteCount overflowBudget = (int64_t{1} << 62) - 1;
    bool roundInDouble = false;  // the delay divided in double precision (else in integers)
};

inline constexpr PacerVariant kSecondPacer{};

class Pacer {
  public:
    // rate: bytes per second, asked anew at every use; kUnlimitedRate while the sender has no estimate.
    Pacer(std::function<uint64_t()> rate, const PacerVariant& variant = kSecondPacer);

    void SentPacket(MonoTime sendTime, ByteCount size);
    ByteCount Budget(MonoTime now) const;
    MonoTime TimeUntilSend() const;
    void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
    ByteCount MaxBurstSize() const;
    ByteCount BudgetAtLastSent() const { return budgetAtLastSent_; }

  private:
    ByteCount budgetAtLastSent_;
    ByteCount maxDatagramSize_;
    MonoTime lastSentTime_ = 0;
    std::function<uint64_t()> rate_;
    PacerVariant variant_;
};

}  // namespace core::congestion_v2
