/*
 * Draws the random seeds and folds byte ranges into a Hasher's state in steps of 16 bytes, then 8,
 * then a zero-padded rest.
 */
#include "core/engine/common/maphash/maphash.h"

#include <cstring>
#include <random>

namespace core::maphash {

uint64_t MakeSeed() {
    thread_local std::mt19937_64 rng([] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }());
    uint64_t seed = 0;
    while (seed == 0) seed = rng();
    return seed;
}

uint64_t ProcessSeed() {
    static const uint64_t seed = MakeSeed();
    return seed;
}

void Hasher::Write(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The length goes in first, so a rest padded with zeros differs from data that really ends in
    // zeros, and "ab", "c" differs from "a", "bc".
    uint64_t s = state_ ^ (static_cast<uint64_t>(len) * kMul2);
    while (len >= 16) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        s = Mix(a ^ kWord ^ s, b ^ kMul1);
        p += 16;
        len -= 16;
    }
    if (len >= 8) {
        uint64_t a;
        std::memcpy(&a, p, 8);
        s = Mix(a ^ kWord ^ s, kMul1);
        p += 8;
        len -= 8;
    }
    if (len > 0) {
        uint64_t a = 0;
        std::memcpy(&a, p, len);
        s = Mix(a ^ kFinal ^ s, kMul1 ^ len);
    }
    state_ = s;
}

}  // namespace core::maphash
