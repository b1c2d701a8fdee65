#pragma once

// What the ShadowsocksR obfuscations and protocols share: digests, CRC-32 and Adler-32, secure random
// bytes, and the XorShift128+ generator by which both ends derive the same padding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::ssr::tools {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A digest held in place, for the per-packet MACs (no allocation).
struct Mac {
    uint8_t b[20];
    uint8_t n = 0;
    const uint8_t* data() const { return b; }
    size_t size() const { return n; }
    const uint8_t* begin() const { return b; }
    const uint8_t* end() const { return b + n; }
    uint8_t operator[](size_t i) const { return b[i]; }
};
Mac MacMD5(ByteView key, ByteView data);
Mac MacSHA1(ByteView key, ByteView data);

Bytes HmacMD5(ByteView key, ByteView data);
Bytes HmacSHA1(ByteView key, ByteView data);
Bytes MD5Sum(ByteView data);
Bytes SHA1Sum(ByteView data);
uint32_t CRC32(ByteView data);
uint32_t Adler32(ByteView data);

// Appends n bytes from the secure random source.
void AppendRandBytes(Bytes& b, size_t n);
// A uniform number from 0 to n - 1 from the general-purpose generator (padding, choices).
uint64_t RandIntn(uint64_t n);

// Scratch buffers for encoding a write, reused per thread so the data path does not allocate; at
// most 8 are kept, each of at most 64 KiB.
Bytes TakeBuffer();
void GiveBuffer(Bytes&& b);
// Gives b's memory back to the list (or frees it) and leaves b without any.
void ReleaseBuffer(Bytes& b);

inline void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t LE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void AppendLE16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void AppendLE32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// Part of the wire format: client and server must step it identically.
struct XorShift128Plus {
    uint64_t s[2] = {0, 0};

    uint64_t Next() {
        uint64_t x = s[0];
        const uint64_t y = s[1];
        s[0] = y;
        x ^= x << 23;
        x ^= x >> 17;
        x ^= y ^ (y >> 26);
        s[1] = x;
        return x + y;
    }
    // The first 16 bytes of seed as two little-endian words; a shorter seed is zero-filled.
    void InitFromBin(ByteView seed);
    // The same with the length's low 16 bits over bytes 0 and 1, then four steps discarded.
    void InitFromBinAndLength(ByteView seed, int length);
};

}  // namespace core::ssr::tools
