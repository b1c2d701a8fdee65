/*
 * Derives an ML-KEM-768 key and an X25519 key from one seed and recovers the shared secret that
 * HybridContext turns into an HPKE context. In public keys and encapsulated keys alike the ML-KEM
 * part comes first and the X25519 part last. Sender and recipient must both finish in
 * HybridCombine with equal inputs, or their contexts do not match.
 */
#include "core/engine/component/age/hybrid.h"

namespace core::age {

Result<hpke::Context> HybridContext(crypto::ByteView sharedSecret) {
    return hpke::KeySchedule(HybridSuite(), sharedSecret,
                             {reinterpret_cast<const uint8_t*>(kHybridLabel.data()), kHybridLabel.size()});
}

Result<HybridKey> HybridKey::FromSeed(crypto::ByteView seed) {
    if (seed.size() != kHybridSeedSize) return errors::New("invalid hybrid seed size");
    std::array<uint8_t, 96> expanded{};
    crypto::Shake256({seed}, expanded);
    // Bytes 0 to 63 seed ML-KEM and bytes 64 to 95 are the X25519 private key; moving the split
    // would change the public key of every existing seed.
    auto m = mlkem::DecapsulationKey::FromSeed(std::span<const uint8_t, 64>(expanded.data(), 64));
    auto x = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, crypto::ByteView(expanded).subspan(64, 32));
    if (!x) return x.Err();
    return HybridKey(std::move(m), std::move(*x));
}

crypto::Bytes HybridKey::PublicKey() const {
    crypto::Bytes pk = m_.EncapsulationKey();
    pk.insert(pk.end(), x_.PublicKey().begin(), x_.PublicKey().end());
    return pk;
}

Result<crypto::Bytes> HybridKey::Decapsulate(crypto::ByteView enc) const {
    // Checked before first and subspan, which require the input to be long enough.
    if (enc.size() != kHybridEncSize) return mlkem::ErrInvalidCiphertext;
    auto ctM = enc.first(mlkem::kCiphertextSize);
    auto ctX = enc.subspan(mlkem::kCiphertextSize);
    auto ssM = m_.Decapsulate(ctM);
    if (!ssM) return ssM.Err();
    auto ssX = x_.Ecdh(ctX);
    if (!ssX) return ssX.Err();
    return HybridCombine(*ssM, *ssX, ctX, x_.PublicKey());
}

crypto::Bytes HybridCombine(crypto::ByteView ssM, crypto::ByteView ssX, crypto::ByteView ctX,
                            crypto::ByteView pkX) {
    static constexpr uint8_t kLabel[] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
    crypto::Bytes out(32);
    crypto::Digest(crypto::Hash::SHA3_256, {ssM, ssX, ctX, pkX, kLabel}, out.data());
    return out;
}

}  // namespace core::age
