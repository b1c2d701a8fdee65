/*
 * Derives keys, seals and opens request headers and produces the stream ciphers and masks for
 * VMess. KDF turns a user's 16-byte cmdKey and a path of labels into a separate key or nonce for
 * each purpose. CreateAuthID and SealAEADHeader use these to build a header, and the two Open
 * functions take it apart in wire order, length first. CfbStream and ShakeMask carry a position
 * from call to call, so their calls must follow the order of the bytes on the wire; the other
 * functions depend on their arguments alone, apart from the random bytes SealAEADHeader draws.
 */
#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "core/engine/transport/vmess/vmess_internal.h"

namespace core::vmess::detail::codec {

// The parts are hashed as one message, so Md5({a, b}) is the MD5 of a followed by b. The legacy
// header uses this to hash its eight-byte stamp four times over.
Key16 Md5(std::initializer_list<std::span<const uint8_t>> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (std::span<const uint8_t> p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    Key16 out;
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

namespace {

// HMAC over any hash of 64-byte blocks: the KDF nests it, each level's hash the HMAC below it.
using hashFn = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

std::vector<uint8_t> hmacWith(const hashFn& h, std::span<const uint8_t> key, std::span<const uint8_t> data) {
    uint8_t k0[64] = {};
    // Only a key longer than the 64-byte block is hashed first. A shorter one, or one of exactly
    // 64 bytes, is used as it is, with zeros filling the rest of k0.
    if (key.size() > 64) {
        std::vector<uint8_t> d = h(key);
        std::memcpy(k0, d.data(), std::min<size_t>(d.size(), 64));
    } else {
        std::memcpy(k0, key.data(), key.size());
    }
    std::vector<uint8_t> inner(64 + data.size());
    for (size_t i = 0; i < 64; ++i) inner[i] = k0[i] ^ 0x36;
    std::memcpy(inner.data() + 64, data.data(), data.size());
    std::vector<uint8_t> ih = h(inner);
    // Sized from what h returned, because the digest length varies: 16 bytes with MD5, 32 with
    // SHA-256 and the levels nested on it.
    std::vector<uint8_t> outer(64 + ih.size());
    for (size_t i = 0; i < 64; ++i) outer[i] = k0[i] ^ 0x5c;
    std::memcpy(outer.data() + 64, ih.data(), ih.size());
    return h(outer);
}

// Borrows the characters without a copy, so the text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::array<uint8_t, 16> HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    hashFn md5 = [](std::span<const uint8_t> m) {
        Key16 d = Md5({m});
        return std::vector<uint8_t>(d.begin(), d.end());
    };
    std::vector<uint8_t> r = hmacWith(md5, key, data);
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), r.data(), 16);
    return out;
}

// The secret is the message, and the labels are the HMAC keys. For the path {a, b} the result is
// HMAC keyed by b, over HMAC keyed by a, over HMAC keyed by the fixed root label, over SHA-256.
// Reordering the path therefore changes the result.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
    hashFn h = [](std::span<const uint8_t> m) {
        std::vector<uint8_t> d(32);
        crypto::Digest(crypto::Hash::SHA256, {m}, d.data());
        return d;
    };
    auto wrap = [](hashFn below, std::string_view k) -> hashFn {
        // k is captured as a view, which is enough because h runs and is dropped before KDF
        // returns, while the caller's labels are still alive.
        return [below = std::move(below), k](std::span<const uint8_t> m) {
            // Each level calls the one below twice for keys up to 64 bytes, so the cost doubles
            // per label: three labels and the root make 16 SHA-256 runs.
            return hmacWith(below, bytesOf(k), m);
        };
    };
    h = wrap(std::move(h), "VMess AEAD KDF");
    for (std::string_view p : path) h = wrap(std::move(h), p);
    std::vector<uint8_t> r = h(key);
    std::array<uint8_t, 32> out;
    std::memcpy(out.data(), r.data(), 32);
    return out;
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
    std::array<uint8_t, 32> full = KDF(key, path);
    Key16 out;
    std::memcpy(out.data(), full.data(), 16);
    return out;
}

uint32_t Crc32(std::span<const uint8_t> data) {
    // Built once, on the first call; the language makes that initialisation safe with several
    // threads. Each entry is the CRC step for one byte value, in the reflected bit order.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones and inverting at the end gives the common CRC-32: the ASCII text
    // 123456789 yields 0xCBF43926.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t Fnv1a(std::span<const uint8_t> data) {
    uint32_t h = 2166136261u;
    for (uint8_t b : data) {
        // The xor must come before the multiplication; the other order is FNV-1 and gives
        // different checksums. The product wraps modulo 2^32 as the hash intends.
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

void AesDecryptBlock(const Key16& key, const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // With padding on, the library would hold the block back for a final call, and out would stay
    // unwritten.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_DecryptUpdate(ctx, out, &n, in, 16);
    EVP_CIPHER_CTX_free(ctx);
}

CfbStream::CfbStream(const Key16& key, const Key16& iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
}

CfbStream::~CfbStream() { EVP_CIPHER_CTX_free(ctx_); }

// Works in place and goes on where the last call stopped, even inside a cipher block: 41 bytes and
// then 4 give the same result as 45 at once.
void CfbStream::Apply(uint8_t* data, size_t n) {
    int out = 0;
    EVP_CipherUpdate(ctx_, data, &out, data, int(n));
}

// Keccak-f[1600]: the library has SHAKE only as a one-shot squeeze, and the masks are an endless
// stream.
namespace {

constexpr uint64_t kKeccakRC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Indexed by x + 5 * y, like the state, so the order must match the loops in permute().
constexpr int kKeccakRot[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Lane 0 has a rotation of 0, and shifting a 64-bit value right by 64 is undefined, hence the
// separate case.
inline uint64_t rotl64(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

}  // namespace

void ShakeMask::permute() {
    uint64_t* a = state_;
    for (int round = 0; round < 24; ++round) {
        // b holds the moved lanes apart from a: the last step reads three old lanes of a row for
        // each new one, so it can't overwrite its own input.
        uint64_t c[5], d[5], b[25];
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
        for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 5; ++y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl64(a[x + 5 * y], kKeccakRot[x + 5 * y]);
        }
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 5; ++y)
                a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        }
        a[0] ^= kKeccakRC[round];
    }
}

// Absorbs the seed as a whole SHAKE128 message. At 16 bytes it fits one 168-byte block, so a
// single permutation is enough.
void ShakeMask::Init(const uint8_t seed[16]) {
    std::memset(state_, 0, sizeof(state_));
    uint8_t block[168] = {};
    std::memcpy(block, seed, 16);
    // The SHAKE suffix and first padding bit follow the seed directly; the last padding bit closes
    // the block at byte 167.
    block[16] ^= 0x1F;
    block[167] ^= 0x80;
    // 21 lanes of 8 bytes make the 168-byte block, read little-endian whatever the host's order.
    // Lanes 21 to 24 are never output directly.
    for (int i = 0; i < 21; ++i) {
        uint64_t lane = 0;
        for (int k = 7; k >= 0; --k) lane = lane << 8 | block[i * 8 + k];
        state_[i] ^= lane;
    }
    permute();
    offset_ = 0;
}

uint16_t ShakeMask::Next() {
    uint8_t two[2];
    for (uint8_t& b : two) {
        // The block is used up, so the state is permuted again, which makes the stream endless.
        if (offset_ == 168) {
            permute();
            offset_ = 0;
        }
        // Offset 9, for example, is the second byte of lane 1: shift by 8 and keep the low byte.
        b = uint8_t(state_[offset_ / 8] >> (8 * (offset_ % 8)));
        ++offset_;
    }
    // The first byte is the high one. Every call uses two bytes, so both ends must make the same
    // calls to stay in step.
    return uint16_t(two[0] << 8 | two[1]);
}

std::array<uint8_t, 16> CreateAuthID(const std::array<uint8_t, 16>& cmdKey, int64_t unixSeconds,
                                     const uint8_t rand4[4]) {
    // Eight bytes of time, four random bytes, then the CRC of those twelve, numbers big-endian.
    // The CRC is how Service::matchAEAD recognises the right user's key after decrypting.
    uint8_t plain[16];
    for (int i = 0; i < 8; ++i) plain[i] = uint8_t(uint64_t(unixSeconds) >> (56 - 8 * i));
    std::memcpy(plain + 8, rand4, 4);
    uint32_t crc = Crc32({plain, 12});
    for (int i = 0; i < 4; ++i) plain[12 + i] = uint8_t(crc >> (24 - 8 * i));
    Key16 key = KDF16(cmdKey, {"AES Auth ID Encryption"});
    crypto::AesBlock aes(key);
    std::array<uint8_t, 16> out;
    aes.Encrypt(plain, out.data());
    return out;
}

std::vector<uint8_t> SealAEADHeader(const std::array<uint8_t, 16>& cmdKey, std::span<const uint8_t> header,
                                    int64_t unixSeconds) {
    uint8_t rand4[4];
    crypto::RandomBytes(rand4);
    std::array<uint8_t, 16> authID = CreateAuthID(cmdKey, unixSeconds, rand4);
    uint8_t nonce[8];
    crypto::RandomBytes(nonce);
    std::span<const uint8_t> aid(authID), cn(nonce, 8);
    auto str = [](std::span<const uint8_t> s) {
        return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
    };

    // Auth id at 0, sealed length at 16, nonce at 34, sealed header at 42. A 100-byte header gives
    // 158 bytes.
    std::vector<uint8_t> out(16 + 18 + 8 + header.size() + 16);
    std::memcpy(out.data(), authID.data(), 16);
    // Counts the plain header without its tag. Two bytes hold it, so a header must not exceed
    // 65535 bytes.
    uint8_t len[2] = {uint8_t(header.size() >> 8), uint8_t(header.size())};
    {
        Key16 k = KDF16(cmdKey, {"VMess Header AEAD Key_Length", str(aid), str(cn)});
        std::array<uint8_t, 32> n = KDF(cmdKey, {"VMess Header AEAD Nonce_Length", str(aid), str(cn)});
        crypto::Aead a(crypto::AeadKind::AES128GCM, k);
        // The auth id is associated data here and in the second seal, so neither part opens under
        // another auth id. The nonce is the first 12 of the 32 derived bytes.
        a.Seal({n.data(), 12}, aid, {len, 2}, out.data() + 16);
    }
    std::memcpy(out.data() + 34, nonce, 8);
    {
        Key16 k = KDF16(cmdKey, {"VMess Header AEAD Key", str(aid), str(cn)});
        std::array<uint8_t, 32> n = KDF(cmdKey, {"VMess Header AEAD Nonce", str(aid), str(cn)});
        crypto::Aead a(crypto::AeadKind::AES128GCM, k);
        a.Seal({n.data(), 12}, aid, header, out.data() + 42);
    }
    return out;
}

namespace {

std::string_view strOf(const uint8_t* p, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::optional<uint16_t> OpenAEADHeaderLength(const Key16& cmdKey, const uint8_t authID[16],
                                             const uint8_t sealedLen[18], const uint8_t nonce[8]) {
    Key16 k = KDF16(cmdKey, {"VMess Header AEAD Key_Length", strOf(authID, 16), strOf(nonce, 8)});
    std::array<uint8_t, 32> n =
        KDF(cmdKey, {"VMess Header AEAD Nonce_Length", strOf(authID, 16), strOf(nonce, 8)});
    crypto::Aead a(crypto::AeadKind::AES128GCM, k);
    uint8_t len[2];
    // A wrong key or any changed byte fails the tag, and then no length is returned.
    if (!a.Open({n.data(), 12}, {authID, 16}, {sealedLen, 18}, len)) return std::nullopt;
    return uint16_t(len[0] << 8 | len[1]);
}

std::optional<std::vector<uint8_t>> OpenAEADHeader(const Key16& cmdKey, const uint8_t authID[16],
                                                   const uint8_t* /*sealedLen*/, const uint8_t nonce[8],
                                                   std::span<const uint8_t> sealedHeader) {
    // Keeps the subtraction below from wrapping round to a huge size.
    if (sealedHeader.size() < kTag) return std::nullopt;
    Key16 k = KDF16(cmdKey, {"VMess Header AEAD Key", strOf(authID, 16), strOf(nonce, 8)});
    std::array<uint8_t, 32> n = KDF(cmdKey, {"VMess Header AEAD Nonce", strOf(authID, 16), strOf(nonce, 8)});
    crypto::Aead a(crypto::AeadKind::AES128GCM, k);
    std::vector<uint8_t> out(sealedHeader.size() - kTag);
    if (!a.Open({n.data(), 12}, {authID, 16}, sealedHeader, out.data())) return std::nullopt;
    return out;
}

// Stretches 16 bytes to 32: the MD5 of the key, then the MD5 of that digest.
std::array<uint8_t, 32> ChachaKey(const Key16& key) {
    std::array<uint8_t, 32> out;
    Key16 a = Md5({key});
    Key16 b = Md5({a});
    std::memcpy(out.data(), a.data(), 16);
    std::memcpy(out.data() + 16, b.data(), 16);
    return out;
}

// Both ends can compute these from the request's keys, so the response need not carry any. The
// aead flag must match the header form that was read, as it chooses between SHA-256 cut to 16
// bytes and MD5.
BodyKeys ResponseKeys(const BodyKeys& request, bool aead) {
    BodyKeys r;
    if (aead) {
        uint8_t d[32];
        crypto::Digest(crypto::Hash::SHA256, {request.key}, d);
        std::memcpy(r.key.data(), d, 16);
        crypto::Digest(crypto::Hash::SHA256, {request.iv}, d);
        std::memcpy(r.iv.data(), d, 16);
    } else {
        r.key = Md5({request.key});
        r.iv = Md5({request.iv});
    }
    return r;
}

}  // namespace core::vmess::detail::codec
