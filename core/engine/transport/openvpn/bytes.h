/*
 * Stores and loads unsigned 32-bit numbers with the most significant byte first, either appended
 * to a vector or in place on four bytes the caller must provide; 0x01020304 becomes 01 02 03 04.
 */
#pragma once

// Big-endian 32-bit fields of the package's wire formats.

#include <cstdint>
#include <vector>

namespace core::openvpn {

inline void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace core::openvpn
