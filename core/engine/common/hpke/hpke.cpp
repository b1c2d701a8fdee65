/*
 * Sets up matching encryption contexts for a sender and a receiver, then seals, opens and exports
 * with them. Each setup runs an ECDH, turns its result and both public keys into a shared secret
 * with ExtractAndExpand, and hands that to KeySchedule, which derives the keys and fills a
 * Context. The Context numbers its messages with seq_, which feeds the nonce, so the receiver must
 * open messages in the order they were sealed. The labels, suite ids and order of concatenation
 * are part of the protocol: a change to one of them gives different keys.
 */
#include "core/engine/common/hpke/hpke.h"

#include <cstring>
#include <string_view>

namespace core::hpke {

const Error ErrUnsupported = errors::Sentinel("hpke: unsupported suite");
const Error ErrOpen = errors::Sentinel("hpke: open failed");
const Error ErrMessageLimit = errors::Sentinel("hpke: message limit reached");

namespace {

constexpr std::string_view kVersion = "HPKE-v1";

ByteView Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
// High byte first, so 0x0020 is appended as 00 20.
void Append16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

crypto::Hash KdfHash(KdfId kdf) {
    switch (kdf) {
        case KdfId::HKDF_SHA384:
            return crypto::Hash::SHA384;
        case KdfId::HKDF_SHA512:
            return crypto::Hash::SHA512;
        default:
            return crypto::Hash::SHA256;
    }
}

crypto::Curve KemCurve(KemId kem) {
    return kem == KemId::DHKEM_P256_HKDF_SHA256 ? crypto::Curve::P256 : crypto::Curve::X25519;
}

// The labelled HKDF steps of one suite id (a KEM's or the whole suite's).
struct Labeled {
    crypto::Hash hash;
    Bytes suiteId;

    // Hashes version, suite id, label and key material in that order. The label keeps outputs made
    // from the same input apart.
    Bytes Extract(ByteView salt, std::string_view label, ByteView ikm) const {
        Bytes in;
        Append(in, Text(kVersion));
        Append(in, suiteId);
        Append(in, Text(label));
        Append(in, ikm);
        return crypto::HkdfExtract(hash, salt, in);
    }
    // The wanted length goes in front as two bytes, so it is part of the derivation: asking for 16
    // bytes does not give the first 16 of a 32-byte result. It has to fit in 16 bits.
    Bytes Expand(ByteView prk, std::string_view label, ByteView info, size_t length) const {
        Bytes in;
        Append16(in, static_cast<uint16_t>(length));
        Append(in, Text(kVersion));
        Append(in, suiteId);
        Append(in, Text(label));
        Append(in, info);
        return crypto::HkdfExpand(hash, prk, in, length);
    }
};

// A KEM's steps use SHA-256 and their own id, "KEM" plus two bytes, whatever KDF the suite names.
// For X25519 the id ends in 00 20.
Labeled KemLabels(KemId kem) {
    Labeled l{crypto::Hash::SHA256, {'K', 'E', 'M'}};
    Append16(l.suiteId, static_cast<uint16_t>(kem));
    return l;
}

Bytes ExtractAndExpand(KemId kem, ByteView dh, ByteView kemContext) {
    Labeled l = KemLabels(kem);
    Bytes prk = l.Extract({}, "eae_prk", dh);
    return l.Expand(prk, "shared_secret", kemContext, 32);
}

// The same ikm gives the same key. X25519 takes the 32 derived bytes directly, while a P-256
// private key must lie in a fixed range, so candidates are tried until one is accepted.
Result<crypto::EcdhKey> DeriveKey(KemId kem, ByteView ikm) {
    Labeled l = KemLabels(kem);
    Bytes prk = l.Extract({}, "dkp_prk", ikm);
    if (kem == KemId::DHKEM_X25519_HKDF_SHA256)
        return crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, l.Expand(prk, "sk", {}, 32));
    // The counter is an int so that it can reach 256 and end the loop; a uint8_t would wrap to 0
    // and run on.
    for (int counter = 0; counter < 256; ++counter) {
        uint8_t c = static_cast<uint8_t>(counter);
        auto key = crypto::EcdhKey::FromPrivate(crypto::Curve::P256, l.Expand(prk, "candidate", {&c, 1}, 32));
        if (key) return key;
    }
    return errors::New("hpke: DeriveKeyPairError");
}

size_t AeadNk(AeadId a) {
    switch (a) {
        case AeadId::AES_128_GCM:
            return 16;
        case AeadId::ExportOnly:
            return 0;
        default:
            return 32;
    }
}

crypto::AeadKind AeadKindOf(AeadId a) {
    switch (a) {
        case AeadId::AES_256_GCM:
            return crypto::AeadKind::AES256GCM;
        case AeadId::ChaCha20Poly1305:
            return crypto::AeadKind::ChaCha20Poly1305;
        default:
            return crypto::AeadKind::AES128GCM;
    }
}

// The enum values may have been cast from arbitrary numbers, so they are checked before the
// switches above map them, where an unknown id would fall into a default.
bool Supported(const Suite& s) {
    return KemSupported(static_cast<uint16_t>(s.kem)) && KdfSupported(static_cast<uint16_t>(s.kdf)) &&
           AeadSupported(static_cast<uint16_t>(s.aead));
}

}  // namespace

bool KemSupported(uint16_t kem) { return kem == 0x0010 || kem == 0x0020; }
bool KdfSupported(uint16_t kdf) { return kdf >= 1 && kdf <= 3; }
bool AeadSupported(uint16_t aead) { return (aead >= 1 && aead <= 3) || aead == 0xFFFF; }
size_t EncapsulatedKeySize(KemId kem) { return crypto::PublicKeySize(KemCurve(kem)); }

Result<KeyPair> GenerateKeyPair(KemId kem) {
    if (!KemSupported(static_cast<uint16_t>(kem))) return ErrUnsupported;
    auto k = crypto::EcdhKey::Generate(KemCurve(kem));
    if (!k) return k.Err();
    return KeyPair{k->PrivateKey(), k->PublicKey()};
}

Result<KeyPair> DeriveKeyPair(KemId kem, ByteView ikm) {
    if (!KemSupported(static_cast<uint16_t>(kem))) return ErrUnsupported;
    auto k = DeriveKey(kem, ikm);
    if (!k) return k.Err();
    return KeyPair{k->PrivateKey(), k->PublicKey()};
}

Result<Bytes> PublicKeyOf(KemId kem, ByteView privateKey) {
    if (!KemSupported(static_cast<uint16_t>(kem))) return ErrUnsupported;
    auto k = crypto::EcdhKey::FromPrivate(KemCurve(kem), privateKey);
    if (!k) return k.Err();
    return k->PublicKey();
}

Result<Context> KeySchedule(const Suite& suite, ByteView sharedSecret, ByteView info) {
    Labeled l{KdfHash(suite.kdf), {'H', 'P', 'K', 'E'}};
    Append16(l.suiteId, static_cast<uint16_t>(suite.kem));
    Append16(l.suiteId, static_cast<uint16_t>(suite.kdf));
    Append16(l.suiteId, static_cast<uint16_t>(suite.aead));
    // Base mode has no pre-shared key, so its id is hashed as an empty string; the hash is still
    // part of the context below.
    Bytes pskIdHash = l.Extract({}, "psk_id_hash", {});
    Bytes infoHash = l.Extract({}, "info_hash", info);
    Bytes ksc{0x00};  // mode_base
    Append(ksc, pskIdHash);
    Append(ksc, infoHash);
    // The shared secret goes in as the salt, and the key material is empty because there is no
    // pre-shared key.
    Bytes secret = l.Extract(sharedSecret, "secret", {});
    Context ctx;
    ctx.suite_ = suite;
    // An export-only suite leaves aead_ null, which is what makes Seal and Open return
    // ErrUnsupported.
    if (suite.aead != AeadId::ExportOnly) {
        ctx.key_ = l.Expand(secret, "key", ksc, AeadNk(suite.aead));
        ctx.baseNonce_ = l.Expand(secret, "base_nonce", ksc, crypto::kAeadNonceSize);
        ctx.aead_ = std::make_shared<crypto::Aead>(AeadKindOf(suite.aead), ctx.key_);
    }
    ctx.exporterSecret_ = l.Expand(secret, "exp", ksc, crypto::HashSize(l.hash));
    return ctx;
}

// XORs seq_, big-endian, into the last eight bytes of the base nonce. For message 258 (0x0102) the
// last byte is XORed with 02 and the one before it with 01.
Bytes Context::Nonce() const {
    Bytes n = baseNonce_;
    for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
    return n;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) {
    if (!aead_) return ErrUnsupported;
    // Stopping one short of the wrap means seq_ cannot return to 0 and repeat a nonce under the
    // same key.
    if (seq_ == UINT64_MAX) return ErrMessageLimit;
    Bytes out(plaintext.size() + crypto::kAeadTagSize);
    aead_->Seal(Nonce(), aad, plaintext, out.data());
    ++seq_;
    return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
    if (!aead_) return ErrUnsupported;
    // Must come before the subtraction below, which would wrap for input shorter than a tag.
    if (ciphertext.size() < crypto::kAeadTagSize) return ErrOpen;
    if (seq_ == UINT64_MAX) return ErrMessageLimit;
    Bytes out(ciphertext.size() - crypto::kAeadTagSize);
    // A failure leaves seq_ as it was, so a forged message does not put the receiver out of step
    // with the sender.
    if (!aead_->Open(Nonce(), aad, ciphertext, out.data())) return ErrOpen;
    ++seq_;
    return out;
}

// Depends on neither seq_ nor the AEAD, so it works for export-only suites and gives the same
// bytes whenever it is called. The suite id must match the one KeySchedule builds.
Bytes Context::Export(ByteView exporterContext, size_t length) const {
    Labeled l{KdfHash(suite_.kdf), {'H', 'P', 'K', 'E'}};
    Append16(l.suiteId, static_cast<uint16_t>(suite_.kem));
    Append16(l.suiteId, static_cast<uint16_t>(suite_.kdf));
    Append16(l.suiteId, static_cast<uint16_t>(suite_.aead));
    return l.Expand(exporterSecret_, "sec", exporterContext, length);
}

Result<SenderSetup> SetupBaseS(const Suite& suite, ByteView pkR, ByteView info,
                               std::optional<ByteView> ikmE) {
    if (!Supported(suite)) return ErrUnsupported;
    auto eph = ikmE ? DeriveKey(suite.kem, *ikmE) : crypto::EcdhKey::Generate(KemCurve(suite.kem));
    if (!eph) return eph.Err();
    auto dh = eph->Ecdh(pkR);
    if (!dh) return dh.Err();
    // The encapsulated key comes first and the recipient's key second. SetupBaseR builds the same
    // bytes, or the two secrets would differ.
    Bytes kemContext = eph->PublicKey();
    Append(kemContext, pkR);
    auto ctx = KeySchedule(suite, ExtractAndExpand(suite.kem, *dh, kemContext), info);
    if (!ctx) return ctx.Err();
    return SenderSetup{eph->PublicKey(), std::move(*ctx)};
}

// The recipient's public key is worked out again from skR. A wrong but well-formed skR is not
// noticed here: it yields a Context whose Open fails.
Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView skR, ByteView info) {
    if (!Supported(suite)) return ErrUnsupported;
    auto key = crypto::EcdhKey::FromPrivate(KemCurve(suite.kem), skR);
    if (!key) return key.Err();
    auto dh = key->Ecdh(enc);
    if (!dh) return dh.Err();
    Bytes kemContext(enc.begin(), enc.end());
    Append(kemContext, key->PublicKey());
    return KeySchedule(suite, ExtractAndExpand(suite.kem, *dh, kemContext), info);
}

}  // namespace core::hpke
