#pragma once

// The sliding window of received counters of one session: a bitmap of 2048 bits kept as a ring
// of 64-bit blocks, so that moving the window forward clears whole blocks. A counter is accepted
// once, and only while it is inside the window and below the limit.

#include <array>
#include <cstdint>

namespace core::wireguard {

class ReplayFilter {
  public:
    static constexpr uint64_t kBlockBits = 64, kRingBlocks = 2048 / kBlockBits;
    static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

    void Reset() {
        last_ = 0;
        ring_.fill(0);
    }
    // True the first time counter is seen inside the window; the window moves forward with it.
    bool Accept(uint64_t counter, uint64_t limit) {
        if (counter >= limit) return false;
        uint64_t block = counter / kBlockBits;
        if (counter > last_) {
            const uint64_t current = last_ / kBlockBits;
            uint64_t diff = block - current;
            if (diff > kRingBlocks) diff = kRingBlocks;
            for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
            last_ = counter;
        } else if (last_ - counter > kWindowSize) {
            return false;
        }
        block %= kRingBlocks;
        const uint64_t bit = uint64_t(1) << (counter % kBlockBits);
        const uint64_t old = ring_[block];
        ring_[block] = old | bit;
        return (old & bit) == 0;
    }

  private:
    uint64_t last_ = 0;
    std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace core::wireguard
