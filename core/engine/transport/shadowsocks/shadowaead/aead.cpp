/*
 * Seals and opens messages for every AEAD kind behind one interface, choosing libcrypto, libsodium
 * or the engine's own primitives by kind. NewAEAD checks the key length and builds the object,
 * which keeps its key for life. Seal writes the ciphertext and then the tag, so the output needs
 * room for both; Open takes the two together and returns false for input that is too short or not
 * authentic. The libcrypto and reduced-round ChaCha objects keep working state between or during
 * calls, so one object must not be used by two threads at once.
 */
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/engine/common/aegis/aegis.h"
#include "core/engine/common/chacha/chacha.h"
#include "core/engine/common/deoxys/deoxys.h"
#include "core/engine/common/gcmsiv/gcmsiv.h"
#include "core/engine/common/lea/lea.h"

namespace core::shadowaead {

namespace {

// Must run before other libsodium calls, so the constructors that need the library call it. If it
// throws, the flag stays unset and the next caller tries again.
void InitSodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
    });
}

// Covers just the kinds that NewAEAD leaves to EvpAead; the others have classes of their own and
// get null here.
const EVP_CIPHER* EvpCipher(AeadKind kind) {
    switch (kind) {
        case AeadKind::AES128GCM:
            return EVP_aes_128_gcm();
        case AeadKind::AES192GCM:
            return EVP_aes_192_gcm();
        case AeadKind::AES256GCM:
            return EVP_aes_256_gcm();
        case AeadKind::AES128CCM:
            return EVP_aes_128_ccm();
        case AeadKind::AES192CCM:
            return EVP_aes_192_ccm();
        case AeadKind::AES256CCM:
            return EVP_aes_256_ccm();
        case AeadKind::ChaCha20Poly1305:
            return EVP_chacha20_poly1305();
        default:
            return nullptr;
    }
}

bool IsCCM(AeadKind kind) {
    return kind == AeadKind::AES128CCM || kind == AeadKind::AES192CCM || kind == AeadKind::AES256CCM;
}

// The tag through the parameter interface: the control call would build the same parameter on every
// chunk.
bool GetTag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                       OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, p) == 1;
}

// Gives a decryption the tag to compare with; it has to be set before the step that verifies.
bool SetTag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                       OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(ctx, p) == 1;
}

// ChaCha20-Poly1305 messages up to this size go to libsodium in one call: the libcrypto context's
// nonce, update, final and tag calls cost more than such a message's cipher work (a stream's 2-byte
// sealed lengths take about a quarter less time). Longer ones are faster in libcrypto.
constexpr size_t kSodiumChaChaMax = 256;

// GCM, CCM and ChaCha20-Poly1305 through one libcrypto context per direction, made on first use
// with the key, so that each message only sets its nonce.
class EvpAead final : public AEAD {
  public:
    EvpAead(AeadKind kind, std::span<const uint8_t> key)
        : kind_(kind), ccm_(IsCCM(kind)), chacha_(kind == AeadKind::ChaCha20Poly1305) {
        // The buffer holds 32 bytes and shorter keys fill only its start. NewAEAD has already
        // matched the length to the kind, and the cipher reads no more than its own key size.
        std::memcpy(key_, key.data(), key.size());
        if (chacha_) InitSodium();
    }
    ~EvpAead() override {
        // A direction that was never used has a null context, which the free call accepts.
        EVP_CIPHER_CTX_free(ctx_[0]);
        EVP_CIPHER_CTX_free(ctx_[1]);
        OPENSSL_cleanse(key_, sizeof key_);
    }
    size_t NonceSize() const override { return 12; }

    void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        // Both libraries implement the same construction, so the choice by length does not show in
        // the bytes and the peer need not make the same one.
        if (chacha_ && n <= kSodiumChaChaMax) {
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, in, n, aad.data(),
                                                               aad.size(), nullptr, nonce, key_);
            return;
        }
        EVP_CIPHER_CTX* ctx = Context(1);
        int len = 0;
        // Passing only the nonce keeps the cipher and expanded key from Context and starts a new
        // message.
        bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) == 1;
        // CCM puts the message length into its first authenticated block, so the total has to be
        // declared before associated data or payload.
        if (ccm_) ok = ok && EVP_CipherUpdate(ctx, nullptr, &len, nullptr, static_cast<int>(n)) == 1;
        if (!aad.empty()) ok = ok && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1;
        // CCM takes its data in one update even when it is empty; null pointers would make that
        // update read as associated data.
        uint8_t none = 0;
        if (n || ccm_) ok = ok && EVP_CipherUpdate(ctx, out, &len, n ? in : &none, static_cast<int>(n)) == 1;
        ok = ok && EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
        // Final completes the tag, so it can only be fetched now; it goes directly behind the
        // ciphertext.
        ok = ok && GetTag(ctx, out + n);
        // Sealing has no input that can fail authentication, so a failure here means the library
        // call itself went wrong and is thrown rather than returned.
        if (!ok) throw std::runtime_error("aead seal failed");
    }

    bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        if (n < kTagSize) return false;
        const size_t m = n - kTagSize;
        // The tag is copied out first: in and out may be the same memory.
        uint8_t tag[kTagSize];
        std::memcpy(tag, in + m, kTagSize);
        // The limit applies to the length without the tag, as in Seal: 272 bytes of input hold 256
        // of ciphertext and still go to libsodium, 273 do not.
        if (chacha_ && m <= kSodiumChaChaMax) {
            return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, m, tag, aad.data(),
                                                                      aad.size(), nonce, key_) == 0;
        }
        EVP_CIPHER_CTX* ctx = Context(0);
        int len = 0;
        if (ccm_) {
            // CCM needs the tag before its data, because there is no later step in which to
            // compare it.
            if (!SetTag(ctx, tag)) return false;
            if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
            if (EVP_CipherUpdate(ctx, nullptr, &len, nullptr, static_cast<int>(m)) != 1) return false;
            if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1)
                return false;
            // CCM verifies in its one update.
            uint8_t none = 0;
            // The result of this update is the verdict on the tag, so no final call follows. An
            // empty message still has to come through here to be verified.
            return EVP_CipherUpdate(ctx, m ? out : &none, &len, m ? in : &none, static_cast<int>(m)) == 1;
        }
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
        if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1)
            return false;
        if (!SetTag(ctx, tag)) return false;
        // Plaintext is written to out before the tag has been checked, so a caller must not use
        // the output when Open returns false.
        if (m && EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(m)) != 1) return false;
        return EVP_CipherFinal_ex(ctx, out + m, &len) == 1;
    }

  private:
    // Returns the context for one direction, 1 for sealing and 0 for opening, and builds it on
    // first use. Keeping two avoids setting the key again whenever an object alternates between
    // the directions.
    EVP_CIPHER_CTX* Context(int enc) {
        EVP_CIPHER_CTX*& ctx = ctx_[enc];
        if (ctx) return ctx;
        ctx = EVP_CIPHER_CTX_new();
        // The cipher is set first without key or nonce, because the lengths below have to be fixed
        // before the key goes in.
        bool ok = ctx && EVP_CipherInit_ex(ctx, EvpCipher(kind_), nullptr, nullptr, nullptr, enc) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1;
        // The null pointer sets only the tag's length, which CCM works into its computation from
        // the start.
        if (ok && ccm_) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) == 1;
        ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key_, nullptr, enc) == 1;
        if (!ok) throw std::runtime_error("aead init failed");
        return ctx;
    }

    AeadKind kind_;
    bool ccm_, chacha_;
    uint8_t key_[32];
    EVP_CIPHER_CTX* ctx_[2] = {nullptr, nullptr};
};

// XChaCha20-Poly1305 straight from libsodium. It has no context to prepare, so calls share nothing
// but the key.
class XChaChaAead final : public AEAD {
  public:
    explicit XChaChaAead(std::span<const uint8_t> key) {
        InitSodium();
        std::memcpy(key_, key.data(), sizeof key_);
    }
    ~XChaChaAead() override { sodium_memzero(key_, sizeof key_); }
    size_t NonceSize() const override { return 24; }
    void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, in, n, aad.data(),
                                                            aad.size(), nullptr, nonce, key_);
    }
    bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        if (n < kTagSize) return false;
        uint8_t tag[kTagSize];
        // The detached call takes ciphertext and tag separately, so the tag is split off the end
        // of the input.
        std::memcpy(tag, in + n - kTagSize, kTagSize);
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, n - kTagSize, tag,
                                                                   aad.data(), aad.size(), nonce, key_) == 0;
    }

  private:
    uint8_t key_[32];
};

// The RFC 8439 construction over ChaCha with any round count (and, with a 24-byte nonce, the
// XChaCha extension with HChaCha of the same rounds).
class ChaChaPolyAead final : public AEAD {
  public:
    ChaChaPolyAead(std::span<const uint8_t> key, size_t nonceSize, int rounds)
        : nonceSize_(nonceSize), rounds_(rounds) {
        InitSodium();
        std::memcpy(key_, key.data(), sizeof key_);
    }
    ~ChaChaPolyAead() override { sodium_memzero(key_, sizeof key_); }
    size_t NonceSize() const override { return nonceSize_; }

    void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        // Start leaves the one-time key in polyKey_ and Tag uses and wipes it, so the two must be
        // called in pairs. The tag is computed over the ciphertext, hence after the encryption.
        chacha::Stream s = Start(nonce);
        s.XORKeyStream(out, in, n);
        Tag(aad, out, n, out + n);
    }
    bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        if (n < kTagSize) return false;
        const size_t m = n - kTagSize;
        chacha::Stream s = Start(nonce);
        uint8_t tag[kTagSize];
        // The tag is checked over the ciphertext before anything is decrypted. That order matters
        // in place, where decrypting would overwrite the bytes to be authenticated, and it leaves
        // out untouched on failure.
        Tag(aad, in, m, tag);
        // The comparison takes the same time wherever the first difference is, so timing does not
        // tell how much of a forged tag was right.
        if (sodium_memcmp(tag, in + m, kTagSize) != 0) return false;
        s.XORKeyStream(out, in, m);
        return true;
    }

  private:
    // The keystream from block 1 on; polyKey_ holds the one-time key from block 0.
    chacha::Stream Start(const uint8_t* nonce) {
        const uint8_t* key = key_;
        uint8_t sub[32];
        uint8_t n12[12] = {};
        const uint8_t* n = nonce;
        // The first 16 bytes of a long nonce and the key give a subkey; the last 8 become bytes 4
        // to 11 of the 12-byte nonce, after four zeros.
        if (nonceSize_ == 24) {
            chacha::HChaCha(std::span<const uint8_t, 32>(key_, 32), std::span<const uint8_t, 16>(nonce, 16),
                            rounds_, sub);
            key = sub;
            std::memcpy(n12 + 4, nonce + 16, 8);
            n = n12;
        }
        chacha::Stream s({key, 32}, {n, 12}, rounds_, 0);
        // XORing zeros yields the raw keystream of block 0. Only 32 bytes become the one-time key,
        // but all 64 are drawn so that the message starts exactly at block 1, as the peer expects.
        uint8_t zeros[64] = {}, block[64];
        s.XORKeyStream(block, zeros, 64);
        std::memcpy(polyKey_, block, 32);
        sodium_memzero(block, sizeof block);
        sodium_memzero(sub, sizeof sub);
        return s;
    }

    // Authenticates the associated data and the ciphertext, each padded with zeros to 16 bytes,
    // and then both lengths.
    void Tag(std::span<const uint8_t> aad, const uint8_t* ct, size_t n, uint8_t* out) {
        static const uint8_t kZeros[16] = {};
        crypto_onetimeauth_poly1305_state st;
        crypto_onetimeauth_poly1305_init(&st, polyKey_);
        crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
        // The outer remainder turns a padding of 16 into 0: 13 bytes of data get 3 zeros and 16
        // bytes get none.
        crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - aad.size() % 16) % 16);
        crypto_onetimeauth_poly1305_update(&st, ct, n);
        crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - n % 16) % 16);
        uint8_t lens[16];
        uint64_t a = aad.size(), c = n;
        for (int i = 0; i < 8; ++i) {
            // The lengths are little-endian, unlike the datagram headers; a ciphertext of 300
            // bytes is stored as 0x2C, 0x01 and six zeros.
            lens[i] = uint8_t(a >> (8 * i));
            lens[8 + i] = uint8_t(c >> (8 * i));
        }
        crypto_onetimeauth_poly1305_update(&st, lens, 16);
        crypto_onetimeauth_poly1305_final(&st, out);
        // A Poly1305 key may authenticate one message only, so it is wiped as soon as the tag is
        // out.
        sodium_memzero(polyKey_, sizeof polyKey_);
    }

    size_t nonceSize_;
    int rounds_;
    uint8_t key_[32];
    uint8_t polyKey_[32];
};

// The primitives written here share one calling convention; P is constructed from its arguments
// and has Seal(nonce, aad, in, n, out) and Open(...).
template <class P, size_t kNonce>
class PrimitiveAead final : public AEAD {
  public:
    // Forwards whatever the primitive's constructor takes, since AEGIS needs a variant before the
    // key and the others just the key.
    template <class... Args>
    explicit PrimitiveAead(Args&&... args) : p_(std::forward<Args>(args)...) {}
    size_t NonceSize() const override { return kNonce; }
    void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        // The primitives take the associated data before the input, so the arguments change places
        // here and in Open.
        p_.Seal(nonce, aad, in, n, out);
    }
    bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
              std::span<const uint8_t> aad) override {
        return p_.Open(nonce, aad, in, n, out);
    }

  private:
    P p_;
};

}  // namespace

// Builds the construction for a round count that need not have an AeadKind. The key length is not
// checked here and the constructor copies 32 bytes, so the caller must supply that many. A nonce
// size of 24 selects the extended form; otherwise 12 bytes of nonce are read.
AEADPtr NewChaChaPoly(int rounds, std::span<const uint8_t> key, size_t nonceSize) {
    return std::make_unique<ChaChaPolyAead>(key, nonceSize, rounds);
}

// Kinds without a case get 32. A new kind with another key size must be listed here, or NewAEAD
// will refuse its keys.
size_t AeadKeySize(AeadKind kind) {
    switch (kind) {
        case AeadKind::AES128GCM:
        case AeadKind::AES128CCM:
        case AeadKind::AES128GCMSIV:
        case AeadKind::Aegis128L:
        case AeadKind::LEA128GCM:
            return 16;
        case AeadKind::AES192GCM:
        case AeadKind::AES192CCM:
        case AeadKind::LEA192GCM:
            return 24;
        default:
            return 32;
    }
}

// Has to agree with what NonceSize of the object built by NewAEAD returns, so the two switches
// must be changed together.
size_t AeadNonceSize(AeadKind kind) {
    switch (kind) {
        case AeadKind::XChaCha20Poly1305:
        case AeadKind::XChaCha8Poly1305:
            return 24;
        case AeadKind::Aegis128L:
            return 16;
        case AeadKind::Aegis256:
            return 32;
        case AeadKind::DeoxysII:
            return deoxys::kNonceSize;
        default:
            return 12;
    }
}

AEADPtr NewAEAD(AeadKind kind, std::span<const uint8_t> key) {
    // The constructors copy the key without looking at its length, so this check is what keeps
    // them from reading past a short key.
    if (key.size() != AeadKeySize(kind)) throw std::invalid_argument("aead: key size");
    switch (kind) {
        case AeadKind::XChaCha20Poly1305:
            return std::make_unique<XChaChaAead>(key);
        case AeadKind::ChaCha8Poly1305:
            // The nonce size comes before the rounds here, whereas NewChaChaPoly takes the rounds
            // first; both are integers, so the compiler would not notice a swap.
            return std::make_unique<ChaChaPolyAead>(key, 12, 8);
        case AeadKind::XChaCha8Poly1305:
            return std::make_unique<ChaChaPolyAead>(key, 24, 8);
        case AeadKind::AES128GCMSIV:
        case AeadKind::AES256GCMSIV:
            return std::make_unique<PrimitiveAead<gcmsiv::Aead, gcmsiv::kNonceSize>>(key);
        case AeadKind::Aegis128L:
            // The nonce size is a template argument apart from the variant, so the pair must
            // match: 16 for Aegis128L and 32 for Aegis256.
            return std::make_unique<PrimitiveAead<aegis::Aead, 16>>(aegis::Variant::Aegis128L, key);
        case AeadKind::Aegis256:
            return std::make_unique<PrimitiveAead<aegis::Aead, 32>>(aegis::Variant::Aegis256, key);
        case AeadKind::DeoxysII:
            return std::make_unique<PrimitiveAead<deoxys::Aead, deoxys::kNonceSize>>(key);
        case AeadKind::LEA128GCM:
        case AeadKind::LEA192GCM:
        case AeadKind::LEA256GCM:
            return std::make_unique<PrimitiveAead<lea::Gcm, lea::kNonceSize>>(key);
        default:
            // GCM, CCM and ChaCha20-Poly1305 end up here. A kind that EvpCipher does not know
            // would be constructed too, as the cipher is not looked up until the first message.
            return std::make_unique<EvpAead>(kind, key);
    }
}

}  // namespace core::shadowaead
