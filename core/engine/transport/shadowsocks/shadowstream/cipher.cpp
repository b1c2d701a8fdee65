/*
 * Builds the unauthenticated stream ciphers: AES in CTR and CFB mode, ChaCha variants and RC4
 * keyed through MD5. A factory makes a shared Cipher that holds only the key and settings; the AES
 * and ChaCha factories first check the key size. Each Encrypter or Decrypter call on it returns a
 * new Stream with its own keystream position, so one Cipher can serve many connections while a
 * Stream belongs to one direction of one. A bad key size is returned as an error, but a failure
 * inside OpenSSL throws.
 */
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "core/engine/common/chacha/chacha.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/engine/transport/shadowsocks/shadowstream/shadowstream.h"

namespace core::shadowstream {

// References to the same objects, so a check against either name matches. Binding them does not
// read the errors, so initialization order between the files does not matter.
const Error& ErrShortPacket = shadowaead::ErrShortPacket;
const Error& ErrShortBuffer = shadowaead::ErrShortBuffer;

namespace {

const Error ErrAESKeySize = errors::Sentinel("crypto/aes: invalid key size");

// Owns one OpenSSL context, which carries the keystream position from call to call.
class EvpStream final : public Stream {
  public:
    EvpStream(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv, int enc)
        : ctx_(EVP_CIPHER_CTX_new()) {
        // OpenSSL gets bare pointers with no lengths, so key must have the cipher's exact size and
        // iv must hold 16 bytes.
        if (!ctx_ || EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), iv.data(), enc) != 1)
            throw std::runtime_error("stream cipher init failed");
    }
    ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
    void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
        while (n > 0) {
            // EVP_CipherUpdate takes an int length, so large inputs go in steps of 1 GiB; 2.5 GiB
            // takes three calls. CTR and CFB give out as many bytes as they take in, so dst moves
            // by chunk.
            int chunk = int(std::min<size_t>(n, 1 << 30)), len = 0;
            if (EVP_CipherUpdate(ctx_, dst, &len, src, chunk) != 1)
                throw std::runtime_error("stream cipher failed");
            dst += chunk;
            src += chunk;
            n -= size_t(chunk);
        }
    }

  private:
    EVP_CIPHER_CTX* ctx_;
};

class AesCipher final : public Cipher {
  public:
    AesCipher(std::span<const uint8_t> key, bool ctr) : key_(key.begin(), key.end()), ctr_(ctr) {}
    StreamPtr Decrypter(std::span<const uint8_t> iv) const override { return Make(iv, 0); }
    StreamPtr Encrypter(std::span<const uint8_t> iv) const override { return Make(iv, 1); }
    size_t IVSize() const override { return 16; }

  private:
    // The direction matters for CFB, which feeds ciphertext back into the keystream. For CTR both
    // directions do the same work.
    StreamPtr Make(std::span<const uint8_t> iv, int enc) const {
        const EVP_CIPHER* c = nullptr;
        switch (key_.size()) {
            case 16:
                c = ctr_ ? EVP_aes_128_ctr() : EVP_aes_128_cfb128();
                break;
            case 24:
                c = ctr_ ? EVP_aes_192_ctr() : EVP_aes_192_cfb128();
                break;
            // This is the 32-byte case: Aes lets only 16, 24 and 32 through.
            default:
                c = ctr_ ? EVP_aes_256_ctr() : EVP_aes_256_cfb128();
                break;
        }
        return std::make_unique<EvpStream>(c, key_, iv, enc);
    }
    std::vector<uint8_t> key_;
    bool ctr_;
};

class ChaChaStream final : public Stream {
  public:
    // 20 is the number of ChaCha rounds.
    ChaChaStream(std::span<const uint8_t> key, std::span<const uint8_t> iv) : s_(key, iv, 20) {}
    void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override { s_.XORKeyStream(dst, src, n); }

  private:
    chacha::Stream s_;
};

class ChaChaCipher final : public Cipher {
  public:
    ChaChaCipher(std::span<const uint8_t> key, size_t ivSize)
        : key_(key.begin(), key.end()), ivSize_(ivSize) {}
    // XOR with the same keystream undoes itself, so decrypting is encrypting with the same IV.
    StreamPtr Decrypter(std::span<const uint8_t> iv) const override { return Encrypter(iv); }
    StreamPtr Encrypter(std::span<const uint8_t> iv) const override {
        return std::make_unique<ChaChaStream>(key_, iv);
    }
    size_t IVSize() const override { return ivSize_; }

  private:
    std::vector<uint8_t> key_;
    size_t ivSize_;
};

// RC4 has no IV input, so each stream gets its own key: the MD5 of the key followed by the IV.
class RC4MD5Cipher final : public Cipher {
  public:
    explicit RC4MD5Cipher(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {}
    StreamPtr Decrypter(std::span<const uint8_t> iv) const override { return Encrypter(iv); }
    StreamPtr Encrypter(std::span<const uint8_t> iv) const override {
        std::vector<uint8_t> material(key_);
        material.insert(material.end(), iv.begin(), iv.end());
        // MD5 gives 16 bytes, all of which become the RC4 key.
        uint8_t digest[16];
        unsigned len = 0;
        if (EVP_Digest(material.data(), material.size(), digest, &len, EVP_md5(), nullptr) != 1)
            throw std::runtime_error("md5 failed");
        return std::make_unique<RC4>(std::span<const uint8_t>(digest, 16));
    }
    size_t IVSize() const override { return 16; }

  private:
    std::vector<uint8_t> key_;
};

Result<CipherPtr> Aes(std::span<const uint8_t> key, bool ctr) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return ErrAESKeySize;
    return CipherPtr(std::make_shared<AesCipher>(key, ctr));
}

Result<CipherPtr> ChaCha(std::span<const uint8_t> key, size_t ivSize) {
    if (key.size() != chacha::kKeySize) return shadowaead::NewKeySizeError(chacha::kKeySize);
    return CipherPtr(std::make_shared<ChaChaCipher>(key, ivSize));
}

}  // namespace

Result<CipherPtr> AESCTR(std::span<const uint8_t> key) { return Aes(key, true); }
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) { return Aes(key, false); }
// The three variants share a 32-byte key and differ in nonce size: 8 bytes in the original design,
// 12 in the IETF form and 24 for XChaCha.
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) { return ChaCha(key, 8); }
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) { return ChaCha(key, 12); }
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) { return ChaCha(key, 24); }
// Returns a bare Stream and not a Cipher: the key is used as given, with no IV mixed in.
StreamPtr NewRC4(std::span<const uint8_t> key) { return std::make_unique<RC4>(key); }

// No size check is needed, since the digest brings a key of any length down to 16 bytes.
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) {
    return CipherPtr(std::make_shared<RC4MD5Cipher>(key));
}

}  // namespace core::shadowstream
