#pragma once

// A process-wide seeded string hash. The seed is drawn once per process (maphash::ProcessSeed), so
// results agree within a process and differ between processes.

#include <array>
#include <cstdint>
#include <string_view>

namespace core::utils {

// Allocates nothing; runs for every UDP packet the tunnel dispatches.
uint64_t MapHash(std::string_view text);

// The 8 bytes of MapHash of the material, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view material);

}  // namespace core::utils
