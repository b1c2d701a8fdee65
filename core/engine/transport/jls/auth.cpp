// The authenticator: AES-256-GCM keyed by SHA-256(password, auth data), with a 32-byte nonce
// SHA-256(user name, auth data), sealing 16 random bytes into a hello's random.

#include <cstring>

#include <openssl/evp.h>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/transport/jls/internal.h"

namespace core::jls {

const Error ErrInvalidHello = errors::Sentinel("jls: invalid hello message");
const Error ErrNoTLS13 = errors::Sentinel("jls: client hello does not support TLS 1.3");
const Error ErrInvalidClientRandom = errors::Sentinel("jls: invalid client random length");
const Error ErrMissingServerHello = errors::Sentinel("jls: server hello is missing");

namespace {

constexpr size_t kSeedLen = 16, kTagLen = 16, kNonceLen = 32;

Bytes jlsHash(const std::string& text, ByteView authData) {
    crypto::Hasher h(crypto::Hash::SHA256);
    h.Update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    h.Update(authData);
    return h.Sum();
}

struct CipherCtx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// Seals (or opens) 16 bytes; no additional data.
bool gcm(const User& user, ByteView authData, bool seal, ByteView in, uint8_t* out) {
    Bytes key = jlsHash(user.Password, authData), nonce = jlsHash(user.Name, authData);
    CipherCtx ctx;
    if (!ctx.c || EVP_CipherInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_SET_IVLEN, kNonceLen, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.c, nullptr, nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1)
        return false;
    int n = 0;
    if (seal) {
        if (EVP_CipherUpdate(ctx.c, out, &n, in.data(), static_cast<int>(kSeedLen)) != 1 ||
            EVP_CipherFinal_ex(ctx.c, out + n, &n) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + kSeedLen) != 1)
            return false;
        return true;
    }
    uint8_t tag[kTagLen];
    std::memcpy(tag, in.data() + kSeedLen, kTagLen);
    return EVP_CipherUpdate(ctx.c, out, &n, in.data(), static_cast<int>(kSeedLen)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
           EVP_CipherFinal_ex(ctx.c, out + n, &n) == 1;
}

// The tails a TLS 1.3 random must not have: the TLS 1.2 and 1.1 downgrade markers and the end of
// the HelloRetryRequest random.
bool forbiddenTail(const uint8_t* tail) {
    static const uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    static const uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};
    static const uint8_t kRetry[8] = {0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    return std::memcmp(tail, kDowngrade12, 8) == 0 || std::memcmp(tail, kDowngrade11, 8) == 0 ||
           std::memcmp(tail, kRetry, 8) == 0;
}

}  // namespace

Result<Bytes> AuthData(ByteView hello, uint8_t type) {
    if (hello.size() <= 37 || hello[0] != type) return ErrInvalidHello;
    const size_t len = size_t{hello[1]} << 16 | size_t{hello[2]} << 8 | hello[3];
    if (len + 4 != hello.size()) return ErrInvalidHello;
    Bytes out(hello.begin(), hello.end());
    std::memset(out.data() + 6, 0, 32);
    return out;
}

Result<std::array<uint8_t, 32>> BuildFakeRandom(const User& user, ByteView seed, ByteView authData) {
    if (seed.size() != kSeedLen) return errors::New("jls: random seed must be 16 bytes");
    std::array<uint8_t, kSeedLen> s;
    std::memcpy(s.data(), seed.data(), kSeedLen);
    std::array<uint8_t, 32> out;
    for (;;) {
        if (!gcm(user, authData, true, s, out.data())) return errors::New("jls: sealing the random failed");
        if (!forbiddenTail(out.data() + 24)) return out;
        crypto::RandomBytes(s);
    }
}

bool CheckFakeRandom(const User& user, ByteView random, ByteView authData) {
    if (random.size() != kSeedLen + kTagLen) return false;
    uint8_t plain[kSeedLen];
    return gcm(user, authData, false, random, plain);
}

}  // namespace core::jls
