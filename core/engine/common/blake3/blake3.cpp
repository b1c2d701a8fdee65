/*
 * Computes BLAKE3 hashes, keyed hashes and derived keys with output of any length. Update gathers
 * input into 64-byte blocks and 1024-byte chunks, and PushCv merges the results of finished chunks
 * into subtrees kept on a stack. Finalize folds the open chunk with that stack and expands the
 * root into output. A full block or chunk stays buffered until more input arrives, because the
 * last one needs other flags. Finalize changes only local copies, so a hasher can take more input
 * afterwards.
 */
#include "core/engine/common/blake3/blake3.h"

#include <algorithm>
#include <cstring>

namespace core::blake3 {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Separate bits, joined with OR, that enter every compression so that chunks, parents, the root
// and the different modes give unrelated results for equal data.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;

constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

// n must be between 1 and 31, since a shift by 32 is undefined; G uses 16, 12, 8 and 7.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = Rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = Rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = Rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = Rotr(s[b] ^ s[c], 7);
}

// Assembles the word byte by byte, so the result is little-endian on every host and p needs no
// alignment.
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Compress(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t blockLen,
              uint32_t flags, uint32_t out[16]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
    uint32_t s[16];
    std::memcpy(s, cv, 8 * sizeof(uint32_t));
    std::memcpy(s + 8, kIV, 4 * sizeof(uint32_t));
    s[12] = uint32_t(counter);
    s[13] = uint32_t(counter >> 32);
    s[14] = blockLen;
    s[15] = flags;
    for (int r = 0; r < 7; ++r) {
        // The first four calls mix the columns of the 4x4 state and the next four its diagonals.
        G(s, 0, 4, 8, 12, m[0], m[1]);
        G(s, 1, 5, 9, 13, m[2], m[3]);
        G(s, 2, 6, 10, 14, m[4], m[5]);
        G(s, 3, 7, 11, 15, m[6], m[7]);
        G(s, 0, 5, 10, 15, m[8], m[9]);
        G(s, 1, 6, 11, 12, m[10], m[11]);
        G(s, 2, 7, 8, 13, m[12], m[13]);
        G(s, 3, 4, 9, 14, m[14], m[15]);
        // The message words are reordered only between rounds; after the seventh they are not used
        // again.
        if (r == 6) break;
        uint32_t p[16];
        for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
        std::memcpy(m, p, sizeof m);
    }
    for (int i = 0; i < 8; ++i) {
        // The first eight words are the chaining value; the other eight matter only for root
        // output. out must not overlap cv, because out[i] is written before cv[i] is read.
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

void WordsToBlock(const uint32_t* left, const uint32_t* right, uint8_t block[64]) {
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            block[4 * i + j] = uint8_t(left[i] >> (8 * j));
            block[32 + 4 * i + j] = uint8_t(right[i] >> (8 * j));
        }
    }
}

void KeyWords(std::span<const uint8_t, kKeySize> key, uint32_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = Load32(key.data() + 4 * i);
}

}  // namespace

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(const uint32_t key[8], uint32_t flags) : flags_(flags) {
    std::memcpy(key_, key, sizeof key_);
    StartChunk(0);
}

Hasher Hasher::Keyed(std::span<const uint8_t, kKeySize> key) {
    uint32_t words[8];
    KeyWords(key, words);
    return Hasher(words, kKeyedHash);
}

// Works in two passes: the context string is hashed under its own flag, and the result becomes the
// key of the returned hasher, which then takes the key material.
Hasher Hasher::DeriveKey(std::string_view context) {
    Hasher h(kIV, kDeriveKeyContext);
    h.Update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
    uint8_t key[kKeySize];
    h.Finalize(key);
    uint32_t words[8];
    KeyWords(key, words);
    return Hasher(words, kDeriveKeyMaterial);
}

// The bytes in the block buffer are not cleared, so only the first blockLen of them are valid.
void Hasher::StartChunk(uint64_t counter) {
    std::memcpy(chunk_.cv, key_, sizeof key_);
    chunk_.blockLen = 0;
    chunk_.blocksCompressed = 0;
    chunk_.counter = counter;
}

// totalChunks includes the chunk being pushed and must not be 0, or the loop would not end. At 4
// (binary 100) it folds twice, first with chunk 3 and then with the pair of chunks 1 and 2,
// leaving one entry for all four.
void Hasher::PushCv(const uint32_t cv[8], uint64_t totalChunks) {
    uint32_t merged[8];
    std::memcpy(merged, cv, sizeof merged);
    // A chunk count with trailing zero bits has that many complete subtrees to fold in.
    while ((totalChunks & 1) == 0) {
        uint8_t block[64];
        WordsToBlock(stack_[--stackLen_], merged, block);
        uint32_t out[16];
        Compress(key_, block, 0, kBlockLen, flags_ | kParent, out);
        std::memcpy(merged, out, sizeof merged);
        totalChunks >>= 1;
    }
    std::memcpy(stack_[stackLen_++], merged, sizeof merged);
}

void Hasher::Update(std::span<const uint8_t> data) {
    while (!data.empty()) {
        // This test must come before the one for a full block: a full chunk also has a full block,
        // which would then be compressed without kChunkEnd.
        if (ChunkLen() == kChunkLen) {
            // The chunk is only finished once more input shows it is not the last.
            uint32_t out[16];
            Compress(chunk_.cv, chunk_.block, chunk_.counter, kBlockLen,
                     flags_ | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0), out);
            uint64_t total = chunk_.counter + 1;
            PushCv(out, total);
            StartChunk(total);
        }
        if (chunk_.blockLen == kBlockLen) {
            uint32_t out[16];
            Compress(chunk_.cv, chunk_.block, chunk_.counter, kBlockLen,
                     flags_ | (chunk_.blocksCompressed == 0 ? kChunkStart : 0), out);
            std::memcpy(chunk_.cv, out, sizeof chunk_.cv);
            ++chunk_.blocksCompressed;
            chunk_.blockLen = 0;
        }
        size_t take = std::min(kBlockLen - chunk_.blockLen, data.size());
        std::memcpy(chunk_.block + chunk_.blockLen, data.data(), take);
        chunk_.blockLen = uint8_t(chunk_.blockLen + take);
        data = data.subspan(take);
    }
}

void Hasher::Finalize(std::span<uint8_t> out) const {
    // The node that becomes the root: the last chunk, folded with the stack from the right.
    uint32_t cv[8];
    uint8_t block[64] = {};
    std::memcpy(cv, chunk_.cv, sizeof cv);
    // Copies only the valid bytes over a zeroed block, since the buffer may still hold older data
    // behind them.
    std::memcpy(block, chunk_.block, chunk_.blockLen);
    uint32_t blockLen = chunk_.blockLen;
    uint32_t flags = flags_ | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
    uint64_t counter = chunk_.counter;  // the chunk's own; parent nodes count 0
    for (int i = stackLen_ - 1; i >= 0; --i) {
        uint32_t words[16];
        // Compresses the pending node and makes it the right child of the next stack entry. The
        // last parent is left uncompressed, because it still needs kRoot; with an empty stack the
        // chunk itself is the root.
        Compress(cv, block, counter, blockLen, flags, words);
        WordsToBlock(stack_[i], words, block);
        std::memcpy(cv, key_, sizeof cv);
        blockLen = kBlockLen;
        flags = flags_ | kParent;
        counter = 0;
    }
    // The root's output blocks count from 0.
    counter = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        uint32_t words[16];
        // Each pass repeats the root compression with the next counter and yields up to 64 bytes,
        // so a shorter output is a prefix of a longer one.
        Compress(cv, block, counter++, blockLen, flags | kRoot, words);
        for (int i = 0; i < 16 && pos < out.size(); ++i) {
            for (int j = 0; j < 4 && pos < out.size(); ++j) out[pos++] = uint8_t(words[i] >> (8 * j));
        }
    }
}

void Hash(std::span<const uint8_t> data, std::span<uint8_t> out) {
    Hasher h;
    h.Update(data);
    h.Finalize(out);
}

void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
    Hasher h = Hasher::DeriveKey(context);
    h.Update(material);
    h.Finalize(out);
}

}  // namespace core::blake3
