#pragma once

// A process-wide seeded string hash. The seed is drawn once per process, so results agree within a
// process and differ between processes.

#include <array>
#include <cstdint>
#include <string_view>

namespace core::utils {

// Allocates nothing; runs for every UDP packet the tunnel dispatches.
uint64_t MapHash(std::string_view text);

// The 8 bytes of MapHash of the material, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view material);

namespace detail {
// SipHash-2-4 with the 128-bit key (k0, k1); MapHash keys it with the process seed.
uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data);
// The process seed, never zero.
uint64_t HashSeed();
}  // namespace detail

}  // namespace core::utils
