/*
 * Builds a cipher from a pre-shared key: each factory checks the key's length, picks the AEAD kind
 * and wraps both in a MetaCipher behind a shared pointer. No AEAD exists until a connection or
 * datagram brings its salt; then HKDF-SHA1 turns key and salt into a subkey that keys a new AEAD.
 * The factories report a bad length through the Result, so later steps can count on a length that
 * suits the kind.
 */
#include <string>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::shadowaead {

std::string KeySizeError::Message() const {
    return "key size error: need " + std::to_string(size_) + " bytes";
}

Error NewKeySizeError(size_t size) { return errors::Make<KeySizeError>(size); }

namespace {

constexpr std::string_view kSubkeyInfo = "ss-subkey";

// The AES library's refusal of a key length.
const Error ErrAESKeySize = errors::Sentinel("crypto/aes: invalid key size");

// Nothing changes after construction and the methods are const, so one object can serve many
// connections at once; the state of a direction lives in the AEAD handed out.
class MetaCipher final : public Cipher {
  public:
    // Copies the key, so the caller's span need not outlive the constructor.
    MetaCipher(std::span<const uint8_t> psk, AeadKind kind) : psk_(psk.begin(), psk.end()), kind_(kind) {}
    // Both directions derive alike: the receiver gets the sender's subkey by feeding in the salt
    // it was sent.
    Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
    Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
    size_t KeySize() const override { return psk_.size(); }
    // The salt is as long as the key but at least 16 bytes: a 32-byte key gives 32, a 16-byte key
    // 16.
    size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }

  private:
    Result<AEADPtr> Make(std::span<const uint8_t> salt) const {
        crypto::Bytes prk = crypto::HkdfExtract(crypto::Hash::SHA1, salt, psk_);
        // Expanding to the key's own length gives NewAEAD exactly the size its kind requires.
        crypto::Bytes subkey = crypto::HkdfExpand(
            crypto::Hash::SHA1, prk,
            {reinterpret_cast<const uint8_t*>(kSubkeyInfo.data()), kSubkeyInfo.size()}, psk_.size());
        AEADPtr aead = NewAEAD(kind_, subkey);
        std::fill(subkey.begin(), subkey.end(), 0);
        return aead;
    }

    std::vector<uint8_t> psk_;
    AeadKind kind_;
};

// Does not check the length; callers must have matched psk to kind first.
Result<CipherPtr> Make(std::span<const uint8_t> psk, AeadKind kind) {
    return CipherPtr(std::make_shared<MetaCipher>(psk, kind));
}

Result<CipherPtr> AES(std::span<const uint8_t> psk, AeadKind k128, AeadKind k192, AeadKind k256) {
    switch (psk.size()) {
        case 16:
            return Make(psk, k128);
        case 24:
            return Make(psk, k192);
        case 32:
            return Make(psk, k256);
        default:
            return ErrAESKeySize;
    }
}

// For kinds with a single key length; the error carries the length that was needed.
Result<CipherPtr> Sized(std::span<const uint8_t> psk, AeadKind kind) {
    const size_t want = AeadKeySize(kind);
    if (psk.size() != want) return NewKeySizeError(want);
    return Make(psk, kind);
}

Result<CipherPtr> Chacha(std::span<const uint8_t> psk, AeadKind kind) { return Sized(psk, kind); }

}  // namespace

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) {
    return AES(psk, AeadKind::AES128GCM, AeadKind::AES192GCM, AeadKind::AES256GCM);
}
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) {
    return AES(psk, AeadKind::AES128CCM, AeadKind::AES192CCM, AeadKind::AES256CCM);
}
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
    return Chacha(psk, AeadKind::ChaCha20Poly1305);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
    return Chacha(psk, AeadKind::XChaCha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) {
    return Chacha(psk, AeadKind::ChaCha8Poly1305);
}
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) { return XChacha20Poly1305(psk); }
// There is no 192-bit SIV kind, so 24 bytes is refused here, unlike in AES().
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk) {
    if (psk.size() == 16) return Make(psk, AeadKind::AES128GCMSIV);
    if (psk.size() == 32) return Make(psk, AeadKind::AES256GCMSIV);
    return ErrAESKeySize;
}
Result<CipherPtr> Aegis128L(std::span<const uint8_t> psk) { return Sized(psk, AeadKind::Aegis128L); }
Result<CipherPtr> Aegis256(std::span<const uint8_t> psk) { return Sized(psk, AeadKind::Aegis256); }
Result<CipherPtr> DeoxysII(std::span<const uint8_t> psk) { return Sized(psk, AeadKind::DeoxysII); }
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk) {
    switch (psk.size()) {
        case 16:
            return Make(psk, AeadKind::LEA128GCM);
        case 24:
            return Make(psk, AeadKind::LEA192GCM);
        case 32:
            return Make(psk, AeadKind::LEA256GCM);
        default:
            return NewKeySizeError(16);
    }
}

}  // namespace core::shadowaead
