#include "core/engine/common/utils/map_hash.h"

#include <cstring>
#include <random>

namespace core::utils {

namespace detail {

namespace {

constexpr uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void Round() {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }
    void Absorb(uint64_t m) {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }
};

uint64_t LoadLE64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint64_t DrawSeed() {
    std::random_device rd;
    uint64_t seed = 0;
    while (seed == 0) seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return seed;
}

// Spreads the 64-bit seed over the second key word (splitmix64's finaliser).
uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    size_t full = n / 8 * 8;
    for (size_t i = 0; i < full; i += 8) s.Absorb(LoadLE64(p + i));
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (size_t i = 0; i < n - full; ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
    s.Absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t HashSeed() {
    static const uint64_t seed = DrawSeed();
    return seed;
}

}  // namespace detail

uint64_t MapHash(std::string_view text) {
    static const uint64_t k0 = detail::HashSeed();
    static const uint64_t k1 = detail::Mix(k0);
    return detail::SipHash24(k0, k1, text);
}

std::array<uint8_t, 8> GlobalID(std::string_view material) {
    uint64_t h = MapHash(material);
    std::array<uint8_t, 8> id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
    return id;
}

}  // namespace core::utils
