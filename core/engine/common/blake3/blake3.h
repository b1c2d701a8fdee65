#pragma once

// BLAKE3: the plain hash, the keyed hash and key derivation, with output of any length. Portable code
// (no SIMD): the callers derive short keys, they do not hash bulk data.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace core::blake3 {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kOutSize = 32;

class Hasher {
  public:
    // The plain hash.
    Hasher();
    // The keyed hash with a 32-byte key.
    static Hasher Keyed(std::span<const uint8_t, kKeySize> key);
    // Key derivation: the context string fixes the purpose, the material goes in through Update.
    static Hasher DeriveKey(std::string_view context);

    void Update(std::span<const uint8_t> data);
    // Writes out.size() bytes of output (the extendable output from its start); the state stays.
    void Finalize(std::span<uint8_t> out) const;

  private:
    struct Chunk {
        uint32_t cv[8];
        uint8_t block[64];
        uint8_t blockLen = 0;
        uint8_t blocksCompressed = 0;
        uint64_t counter = 0;
    };
    Hasher(const uint32_t key[8], uint32_t flags);
    void StartChunk(uint64_t counter);
    size_t ChunkLen() const { return size_t(chunk_.blocksCompressed) * 64 + chunk_.blockLen; }
    void PushCv(const uint32_t cv[8], uint64_t totalChunks);

    uint32_t key_[8];
    uint32_t flags_;
    Chunk chunk_;
    uint32_t stack_[54][8];
    uint8_t stackLen_ = 0;
};

// One-shot forms.
void Hash(std::span<const uint8_t> data, std::span<uint8_t> out);
void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace core::blake3
