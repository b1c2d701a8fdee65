#include "core/engine/transport/kcp/crypt.h"

#include <cstring>
#include <string_view>

#include <openssl/evp.h>
#include <zlib.h>

#include <crypto++/blowfish.h>
#include <crypto++/cast.h>
#include <crypto++/des.h>
#include <crypto++/modes.h>
#include <crypto++/salsa.h>
#include <crypto++/tea.h>
#include <crypto++/twofish.h>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/transport/kcp/endian.h"

namespace core::kcp {

namespace {

// Every block cipher starts its CFB chain here; both ends must share it.
constexpr uint8_t kInitialVector[16] = {167, 115, 79,  156, 18,  172, 27,  1,
                                        164, 21,  242, 193, 252, 120, 230, 107};
constexpr std::string_view kXorSalt = "Qm7pLx2Vd9Rt4Wz8";
constexpr size_t kXorTableSize = 1500;

class AESCrypt final : public BlockCrypt {
  public:
    explicit AESCrypt(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {
        const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cfb128()
                              : key.size() == 24 ? EVP_aes_192_cfb128()
                                                 : EVP_aes_256_cfb128();
        enc_ = EVP_CIPHER_CTX_new();
        dec_ = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(enc_, c, nullptr, key_.data(), kInitialVector);
        EVP_DecryptInit_ex(dec_, c, nullptr, key_.data(), kInitialVector);
    }
    ~AESCrypt() override {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
    }
    void Encrypt(std::span<uint8_t> p) override {
        int n = 0;
        EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, kInitialVector);
        EVP_EncryptUpdate(enc_, p.data(), &n, p.data(), int(p.size()));
    }
    void Decrypt(std::span<uint8_t> p) override {
        int n = 0;
        EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, kInitialVector);
        EVP_DecryptUpdate(dec_, p.data(), &n, p.data(), int(p.size()));
    }
    BlockCryptPtr Clone() const override { return std::make_unique<AESCrypt>(key_); }

  private:
    std::vector<uint8_t> key_;
    EVP_CIPHER_CTX* enc_;
    EVP_CIPHER_CTX* dec_;
};

template <class C>
class CfbCrypt final : public BlockCrypt {
  public:
    CfbCrypt(std::span<const uint8_t> key, int rounds) : key_(key.begin(), key.end()), rounds_(rounds) {
        CryptoPP::AlgorithmParameters params = CryptoPP::MakeParameters(
            CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(kInitialVector, C::BLOCKSIZE));
        if (rounds > 0) params(CryptoPP::Name::Rounds(), rounds);
        enc_.SetKey(key_.data(), key_.size(), params);
        dec_.SetKey(key_.data(), key_.size(), params);
    }
    void Encrypt(std::span<uint8_t> p) override {
        enc_.Resynchronize(kInitialVector, C::BLOCKSIZE);
        enc_.ProcessData(p.data(), p.data(), p.size());
    }
    void Decrypt(std::span<uint8_t> p) override {
        dec_.Resynchronize(kInitialVector, C::BLOCKSIZE);
        dec_.ProcessData(p.data(), p.data(), p.size());
    }
    BlockCryptPtr Clone() const override { return std::make_unique<CfbCrypt>(key_, rounds_); }

  private:
    std::vector<uint8_t> key_;
    int rounds_;
    typename CryptoPP::CFB_Mode<C>::Encryption enc_;
    typename CryptoPP::CFB_Mode<C>::Decryption dec_;
};

// The packet's first 8 bytes are its Salsa20 nonce and stay in the clear.
class Salsa20Crypt final : public BlockCrypt {
  public:
    explicit Salsa20Crypt(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {
        uint8_t zero[8] = {};
        s_.SetKeyWithIV(key_.data(), key_.size(), zero, 8);
    }
    void Encrypt(std::span<uint8_t> p) override {
        if (p.size() < 8) return;
        s_.Resynchronize(p.data(), 8);
        s_.ProcessData(p.data() + 8, p.data() + 8, p.size() - 8);
    }
    void Decrypt(std::span<uint8_t> p) override { Encrypt(p); }
    BlockCryptPtr Clone() const override { return std::make_unique<Salsa20Crypt>(key_); }

  private:
    std::vector<uint8_t> key_;
    CryptoPP::Salsa20::Encryption s_;
};

class XorCrypt final : public BlockCrypt {
  public:
    explicit XorCrypt(std::vector<uint8_t> table) : table_(std::move(table)) {}
    void Encrypt(std::span<uint8_t> p) override {
        size_t n = std::min(p.size(), table_.size());
        for (size_t i = 0; i < n; ++i) p[i] ^= table_[i];
    }
    void Decrypt(std::span<uint8_t> p) override { Encrypt(p); }
    BlockCryptPtr Clone() const override { return std::make_unique<XorCrypt>(table_); }

  private:
    std::vector<uint8_t> table_;
};

class NoneCrypt final : public BlockCrypt {
  public:
    void Encrypt(std::span<uint8_t>) override {}
    void Decrypt(std::span<uint8_t>) override {}
    BlockCryptPtr Clone() const override { return std::make_unique<NoneCrypt>(); }
};

// The nonce, then the ciphertext and its tag where the plaintext was: the packet keeps the length
// KCP gave it, its header room holding nonce and tag.
class AesGcmCrypt final : public BlockCrypt {
  public:
    explicit AesGcmCrypt(std::span<const uint8_t> key)
        : key_(key.begin(), key.end()), aead_(crypto::AeadKind::AES128GCM, key_) {}
    void Encrypt(std::span<uint8_t> p) override { Seal(p); }
    void Decrypt(std::span<uint8_t> p) override { (void)Open(p); }
    BlockCryptPtr Clone() const override { return std::make_unique<AesGcmCrypt>(key_); }
    size_t HeaderSize() const override { return kAeadNonceSize + kAeadTagSize; }
    void Seal(std::span<uint8_t> p) override {
        const size_t n = p.size() - HeaderSize();
        std::memmove(p.data() + kAeadNonceSize, p.data() + HeaderSize(), n);
        crypto::RandomBytes(p.first(kAeadNonceSize));
        aead_.Seal(p.first(kAeadNonceSize), {}, p.subspan(kAeadNonceSize, n), p.data() + kAeadNonceSize);
    }
    bool Open(std::span<uint8_t>& p) override {
        if (p.size() < HeaderSize()) return false;
        const size_t n = p.size() - HeaderSize();
        if (!aead_.Open(p.first(kAeadNonceSize), {}, p.subspan(kAeadNonceSize), p.data() + kAeadNonceSize))
            return false;
        p = p.subspan(kAeadNonceSize, n);
        return true;
    }

  private:
    std::vector<uint8_t> key_;
    crypto::Aead aead_;
};

bool SizeIs(std::span<const uint8_t> key, std::initializer_list<size_t> sizes) {
    for (size_t s : sizes) {
        if (key.size() == s) return true;
    }
    return false;
}

}  // namespace

void BlockCrypt::Seal(std::span<uint8_t> p) {
    crypto::RandomBytes(p.first(kNonceSize));
    const uint32_t sum = uint32_t(crc32(0, p.data() + kCryptHeaderSize, uInt(p.size() - kCryptHeaderSize)));
    for (int i = 0; i < 4; ++i) p[kNonceSize + i] = uint8_t(sum >> (8 * i));
    Encrypt(p);
}

bool BlockCrypt::Open(std::span<uint8_t>& p) {
    if (p.size() < kCryptHeaderSize) return false;
    Decrypt(p);
    std::span<uint8_t> rest = p.subspan(kNonceSize);
    if (uint32_t(crc32(0, rest.data() + kCrcSize, uInt(rest.size() - kCrcSize))) != detail::Le32(rest.data()))
        return false;
    p = rest.subspan(kCrcSize);
    return true;
}

std::vector<uint8_t> Pbkdf2Sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                int iterations, size_t length) {
    std::vector<uint8_t> out(length);
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(),
                           int(salt.size()), iterations, int(length), out.data());
    return out;
}

BlockCryptPtr NewBlockCrypt(Cipher cipher, std::span<const uint8_t> key) {
    switch (cipher) {
        case Cipher::kAES:
            if (!SizeIs(key, {16, 24, 32})) return nullptr;
            return std::make_unique<AESCrypt>(key);
        case Cipher::kBlowfish:
            if (key.size() < 4 || key.size() > 56) return nullptr;
            return std::make_unique<CfbCrypt<CryptoPP::Blowfish>>(key, 0);
        case Cipher::kTwofish:
            if (!SizeIs(key, {16, 24, 32})) return nullptr;
            return std::make_unique<CfbCrypt<CryptoPP::Twofish>>(key, 0);
        case Cipher::kCAST5:
            if (!SizeIs(key, {16})) return nullptr;
            return std::make_unique<CfbCrypt<CryptoPP::CAST128>>(key, 0);
        case Cipher::kTripleDES:
            if (!SizeIs(key, {24})) return nullptr;
            return std::make_unique<CfbCrypt<CryptoPP::DES_EDE3>>(key, 0);
        case Cipher::kTEA:
            if (!SizeIs(key, {16})) return nullptr;
            // 16 Feistel rounds, that is 8 cycles.
            return std::make_unique<CfbCrypt<CryptoPP::TEA>>(key, 8);
        case Cipher::kXTEA:
            if (!SizeIs(key, {16})) return nullptr;
            return std::make_unique<CfbCrypt<CryptoPP::XTEA>>(key, 0);
        case Cipher::kSalsa20:
            if (!SizeIs(key, {32})) return nullptr;
            return std::make_unique<Salsa20Crypt>(key);
        case Cipher::kXOR: {
            auto salt = std::span(reinterpret_cast<const uint8_t*>(kXorSalt.data()), kXorSalt.size());
            return std::make_unique<XorCrypt>(Pbkdf2Sha1(key, salt, 32, kXorTableSize));
        }
        case Cipher::kNone:
            return std::make_unique<NoneCrypt>();
        case Cipher::kAESGCM:
            if (!SizeIs(key, {16})) return nullptr;
            return std::make_unique<AesGcmCrypt>(key);
    }
    return nullptr;
}

}  // namespace core::kcp
