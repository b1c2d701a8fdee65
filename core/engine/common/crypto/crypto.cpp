#include "core/engine/common/crypto/crypto.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace core::crypto {

namespace {

// libcrypto's exit-time cleanup would drop the per-thread keys before the runtime's threads end,
// so their per-thread state could never be freed; the process's end frees everything anyway.
[[maybe_unused]] const int kInit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// Algorithms fetched once (an implicit fetch per call costs more than hashing a handshake message)
// and freed at exit.
struct Fetched {
    EVP_MD* mds[6];
    EVP_MD* shake128;
    EVP_MD* shake256;
    EVP_CIPHER* ciphers[3];
    Fetched() {
        const char* names[] = {"SHA1", "SHA256", "SHA384", "SHA512", "SHA3-256", "SHA3-512"};
        for (int i = 0; i < 6; ++i) mds[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
        shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
        shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
        const char* cipherNames[] = {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"};
        for (int i = 0; i < 3; ++i) ciphers[i] = EVP_CIPHER_fetch(nullptr, cipherNames[i], nullptr);
    }
    ~Fetched() {
        for (auto* m : mds) EVP_MD_free(m);
        EVP_MD_free(shake128);
        EVP_MD_free(shake256);
        for (auto* c : ciphers) EVP_CIPHER_free(c);
    }
};

const Fetched& F() {
    static const Fetched f;
    return f;
}

const EVP_MD* Md(Hash h) { return F().mds[static_cast<int>(h)]; }

const EVP_MD* Shake(int bits) { return bits == 128 ? F().shake128 : F().shake256; }

EVP_MD_CTX* ScratchCtx() {
    struct Holder {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Holder() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Holder holder;
    return holder.ctx;
}

void Check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(what);
}

void Xof(int bits, std::initializer_list<ByteView> parts, std::span<uint8_t> out) {
    EVP_MD_CTX* ctx = ScratchCtx();
    Check(EVP_DigestInit_ex2(ctx, Shake(bits), nullptr), "shake init");
    for (ByteView p : parts) Check(EVP_DigestUpdate(ctx, p.data(), p.size()), "shake update");
    Check(EVP_DigestFinalXOF(ctx, out.data(), out.size()), "shake final");
}

const char* CurveName(Curve c) {
    switch (c) {
        case Curve::P256:
            return "P-256";
        case Curve::P384:
            return "P-384";
        case Curve::P521:
            return "P-521";
        default:
            return "X25519";
    }
}

int CurveNid(Curve c) {
    switch (c) {
        case Curve::P256:
            return NID_X9_62_prime256v1;
        case Curve::P384:
            return NID_secp384r1;
        default:
            return NID_secp521r1;
    }
}

size_t FieldSize(Curve c) {
    switch (c) {
        case Curve::P256:
            return 32;
        case Curve::P384:
            return 48;
        case Curve::P521:
            return 66;
        default:
            return 32;
    }
}

const Error ErrBadPeerKey = errors::Sentinel("crypto: invalid peer public key");
const Error ErrBadPrivateKey = errors::Sentinel("crypto: invalid private key");

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

Result<std::shared_ptr<EVP_PKEY>> EcFromData(Curve c, ByteView pub, const BIGNUM* priv) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, CurveName(c), 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    int ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
             EVP_PKEY_fromdata(pctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    if (!ok) return priv ? ErrBadPrivateKey : ErrBadPeerKey;
    return Own(key);
}

}  // namespace

size_t HashSize(Hash h) {
    switch (h) {
        case Hash::SHA1:
            return 20;
        case Hash::SHA256:
            return 32;
        case Hash::SHA384:
            return 48;
        case Hash::SHA512:
            return 64;
        case Hash::SHA3_256:
            return 32;
        case Hash::SHA3_512:
            return 64;
    }
    return 0;
}

void Digest(Hash h, std::initializer_list<ByteView> parts, uint8_t* out) {
    EVP_MD_CTX* ctx = ScratchCtx();
    Check(EVP_DigestInit_ex2(ctx, Md(h), nullptr), "digest init");
    for (ByteView p : parts) Check(EVP_DigestUpdate(ctx, p.data(), p.size()), "digest update");
    Check(EVP_DigestFinal_ex(ctx, out, nullptr), "digest final");
}

Bytes Digest(Hash h, ByteView data) {
    Bytes out(HashSize(h));
    Digest(h, {data}, out.data());
    return out;
}

void Shake128(std::initializer_list<ByteView> parts, std::span<uint8_t> out) { Xof(128, parts, out); }
void Shake256(std::initializer_list<ByteView> parts, std::span<uint8_t> out) { Xof(256, parts, out); }

Hasher::Hasher(Hash h) : kind_(h), ctx_(EVP_MD_CTX_new()) {
    Check(EVP_DigestInit_ex2(ctx_, Md(h), nullptr), "digest init");
}
Hasher::Hasher(const Hasher& o) : kind_(o.kind_), ctx_(EVP_MD_CTX_new()) {
    Check(EVP_MD_CTX_copy_ex(ctx_, o.ctx_), "digest copy");
}
Hasher& Hasher::operator=(const Hasher& o) {
    if (this != &o) {
        kind_ = o.kind_;
        Check(EVP_MD_CTX_copy_ex(ctx_, o.ctx_), "digest copy");
    }
    return *this;
}
Hasher::Hasher(Hasher&& o) noexcept : kind_(o.kind_), ctx_(std::exchange(o.ctx_, nullptr)) {}
Hasher& Hasher::operator=(Hasher&& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(ctx_, o.ctx_);
    return *this;
}
Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }
void Hasher::Update(ByteView data) {
    Check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "digest update");
}
Bytes Hasher::Sum() const {
    EVP_MD_CTX* tmp = ScratchCtx();
    Check(EVP_MD_CTX_copy_ex(tmp, ctx_), "digest copy");
    Bytes out(Size());
    Check(EVP_DigestFinal_ex(tmp, out.data(), nullptr), "digest final");
    return out;
}

Bytes Hmac(Hash h, ByteView key, ByteView data) {
    Bytes out(HashSize(h));
    unsigned int len = 0;
    static const uint8_t kEmpty = 0;
    if (!HMAC(Md(h), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
              data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len))
        throw std::runtime_error("hmac");
    return out;
}

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
    if (salt.empty()) {
        Bytes zeros(HashSize(h));
        return Hmac(h, zeros, ikm);
    }
    return Hmac(h, salt, ikm);
}

Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t length) {
    const size_t hs = HashSize(h);
    if (length > 255 * hs) throw std::invalid_argument("hkdf: output too long");
    Bytes out;
    out.reserve(length);
    Bytes t;
    Bytes block;
    for (uint8_t counter = 1; out.size() < length; ++counter) {
        block.assign(t.begin(), t.end());
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(counter);
        t = Hmac(h, prk, block);
        size_t take = std::min(hs, length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + take);
    }
    return out;
}

void RandomBytes(std::span<uint8_t> out) {
    if (!out.empty()) Check(RAND_bytes(out.data(), static_cast<int>(out.size())), "random");
}
Bytes RandomBytes(size_t n) {
    Bytes b(n);
    RandomBytes(b);
    return b;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

size_t AeadKeySize(AeadKind k) { return k == AeadKind::AES128GCM ? 16 : 32; }

namespace {
const EVP_CIPHER* Cipher(AeadKind k) { return F().ciphers[static_cast<int>(k)]; }
}  // namespace

Aead::Aead(AeadKind kind, ByteView key)
    : kind_(kind), enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    if (key.size() != AeadKeySize(kind)) throw std::invalid_argument("aead: key size");
    for (auto [ctx, enc] : {std::pair{enc_, 1}, std::pair{dec_, 0}}) {
        Check(EVP_CipherInit_ex(ctx, Cipher(kind), nullptr, nullptr, nullptr, enc), "aead init");
        Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr), "aead ivlen");
        Check(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc), "aead key");
    }
}
Aead::Aead(Aead&& o) noexcept
    : kind_(o.kind_), enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}
Aead& Aead::operator=(Aead&& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(enc_, o.enc_);
    std::swap(dec_, o.dec_);
    return *this;
}
Aead::~Aead() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

void Aead::Seal(ByteView nonce, ByteView aad, ByteView in, uint8_t* out) {
    int len = 0;
    Check(EVP_CipherInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data(), 1), "aead nonce");
    if (!aad.empty())
        Check(EVP_CipherUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())), "aad");
    if (!in.empty()) Check(EVP_CipherUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size())), "seal");
    Check(EVP_CipherFinal_ex(enc_, out + in.size(), &len), "seal final");
    Check(EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + in.size()), "tag");
}

bool Aead::Open(ByteView nonce, ByteView aad, ByteView in, uint8_t* out) {
    if (in.size() < kAeadTagSize) return false;
    const size_t n = in.size() - kAeadTagSize;
    int len = 0;
    if (EVP_CipherInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
    if (!aad.empty() && EVP_CipherUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    // The tag is set before the data: in and out may overlap, and the tag lies after the data.
    uint8_t tag[kAeadTagSize];
    std::memcpy(tag, in.data() + n, kAeadTagSize);
    if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
    if (n && EVP_CipherUpdate(dec_, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
    return EVP_CipherFinal_ex(dec_, out + n, &len) == 1;
}

AesBlock::AesBlock(ByteView key) : ctx_(EVP_CIPHER_CTX_new()) {
    if (key.size() != 16 && key.size() != 32) throw std::invalid_argument("aes: key size");
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    Check(EVP_EncryptInit_ex(ctx_, c, nullptr, key.data(), nullptr), "aes init");
    Check(EVP_CIPHER_CTX_set_padding(ctx_, 0), "aes padding");
}
AesBlock::AesBlock(AesBlock&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
AesBlock& AesBlock::operator=(AesBlock&& o) noexcept {
    std::swap(ctx_, o.ctx_);
    return *this;
}
AesBlock::~AesBlock() { EVP_CIPHER_CTX_free(ctx_); }

void AesBlock::Encrypt(const uint8_t* in, uint8_t* out) {
    int len = 0;
    Check(EVP_EncryptUpdate(ctx_, out, &len, in, 16), "aes block");
}

size_t PublicKeySize(Curve c) { return c == Curve::X25519 ? 32 : 1 + 2 * FieldSize(c); }

Result<EcdhKey> EcdhKey::Generate(Curve c) {
    EcdhKey k;
    k.curve_ = c;
    EVP_PKEY* raw = c == Curve::X25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(c));
    if (!raw) return errors::New("crypto: key generation failed");
    k.key_ = Own(raw);
    k.pub_.resize(PublicKeySize(c));
    size_t len = k.pub_.size();
    if (c == Curve::X25519) {
        Check(EVP_PKEY_get_raw_public_key(raw, k.pub_.data(), &len), "x25519 public");
    } else {
        Check(EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, k.pub_.data(), len,
                                              &len),
              "ec public");
    }
    return k;
}

Result<EcdhKey> EcdhKey::FromPrivate(Curve c, ByteView priv) {
    EcdhKey k;
    k.curve_ = c;
    if (c == Curve::X25519) {
        if (priv.size() != 32) return ErrBadPrivateKey;
        EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
        if (!raw) return ErrBadPrivateKey;
        k.key_ = Own(raw);
        k.pub_.resize(32);
        size_t len = 32;
        Check(EVP_PKEY_get_raw_public_key(raw, k.pub_.data(), &len), "x25519 public");
        return k;
    }
    if (priv.size() != FieldSize(c)) return ErrBadPrivateKey;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(CurveNid(c));
    BIGNUM* d = BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
    EC_POINT* q = EC_POINT_new(group);
    bool ok = !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
              EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1;
    if (ok) {
        k.pub_.resize(PublicKeySize(c));
        ok = EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, k.pub_.data(), k.pub_.size(),
                                nullptr) == k.pub_.size();
    }
    Result<std::shared_ptr<EVP_PKEY>> key =
        ok ? EcFromData(c, k.pub_, d) : Result<std::shared_ptr<EVP_PKEY>>(ErrBadPrivateKey);
    EC_POINT_free(q);
    BN_clear_free(d);
    EC_GROUP_free(group);
    if (!key) return key.Err();
    k.key_ = std::move(*key);
    return k;
}

Bytes EcdhKey::PrivateKey() const {
    if (curve_ == Curve::X25519) {
        Bytes out(32);
        size_t len = 32;
        Check(EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len), "x25519 private");
        return out;
    }
    BIGNUM* d = nullptr;
    Check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), "ec private");
    Bytes out(FieldSize(curve_));
    BN_bn2binpad(d, out.data(), static_cast<int>(out.size()));
    BN_clear_free(d);
    return out;
}

Result<Bytes> EcdhKey::Ecdh(ByteView peerPublic) const {
    if (!key_) return ErrBadPrivateKey;
    if (peerPublic.size() != PublicKeySize(curve_)) return ErrBadPeerKey;
    std::shared_ptr<EVP_PKEY> peer;
    if (curve_ == Curve::X25519) {
        EVP_PKEY* raw =
            EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
        if (!raw) return ErrBadPeerKey;
        peer = Own(raw);
    } else {
        if (peerPublic[0] != 4) return ErrBadPeerKey;
        auto p = EcFromData(curve_, peerPublic, nullptr);
        if (!p) return p.Err();
        peer = std::move(*p);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    Bytes out(FieldSize(curve_));
    size_t len = out.size();
    int ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
             EVP_PKEY_derive(ctx, out.data(), &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    // An all-zero X25519 result means a low-order peer point.
    if (!ok || len != out.size() || std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }))
        return ErrBadPeerKey;
    return out;
}

}  // namespace core::crypto
