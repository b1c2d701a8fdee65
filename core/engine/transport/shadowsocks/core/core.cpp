#include "core/engine/transport/shadowsocks/core/core.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

namespace core::shadowsocks {

const Error ErrCipherNotSupported = errors::Sentinel("cipher not supported");

namespace {

template <class C>
struct Entry {
    std::string_view name;
    size_t keySize;
    std::function<Result<C>(std::span<const uint8_t>)> make;
};

const Entry<shadowaead::CipherPtr> kAead[] = {
    {"AEAD_AES_128_GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, shadowaead::AESCCM},
};

const std::pair<std::string_view, std::string_view> kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
};

const Entry<shadowstream::CipherPtr> kStream[] = {
    {"RC4-MD5", 16, shadowstream::RC4MD5},
    {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},
    {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},
    {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},
    {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, shadowstream::Xchacha20},
};

template <class C, size_t N>
const Entry<C>* Find(const Entry<C> (&table)[N], std::string_view name) {
    for (const Entry<C>& e : table) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

}  // namespace

net::EnhancePacketConnPtr AeadCipher::PacketConn(net::EnhancePacketConnPtr pc) const {
    return shadowaead::NewPacketConn(std::move(pc), cipher_);
}
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
    return shadowaead::NewConn(std::move(c), cipher_);
}
net::EnhancePacketConnPtr StreamCipher::PacketConn(net::EnhancePacketConnPtr pc) const {
    return shadowstream::NewPacketConn(std::move(pc), cipher_);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
    return shadowstream::NewConn(std::move(c), cipher_);
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (upper == "DUMMY") return CipherPtr(std::make_shared<Dummy>());
    for (auto [alias, method] : kAliases) {
        if (upper == alias) upper = std::string(method);
    }
    std::vector<uint8_t> k(key.begin(), key.end());
    if (const auto* e = Find(kAead, upper)) {
        if (k.empty()) k = Kdf(password, e->keySize);
        if (k.size() != e->keySize) return shadowaead::NewKeySizeError(e->keySize);
        Result<shadowaead::CipherPtr> c = e->make(k);
        if (!c) return c.Err();
        return CipherPtr(std::make_shared<AeadCipher>(*c, std::move(k)));
    }
    if (const auto* e = Find(kStream, upper)) {
        if (k.empty()) k = Kdf(password, e->keySize);
        if (k.size() != e->keySize) return shadowaead::NewKeySizeError(e->keySize);
        Result<shadowstream::CipherPtr> c = e->make(k);
        if (!c) return c.Err();
        return CipherPtr(std::make_shared<StreamCipher>(*c, std::move(k)));
    }
    return ErrCipherNotSupported;
}

std::vector<uint8_t> Kdf(std::string_view password, size_t length) {
    // Fetched once: EVP_md5() makes every digest fetch it again, under a lock that the threads
    // building a profile's proxies would queue on.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    std::vector<uint8_t> out, prev;
    while (out.size() < length) {
        std::vector<uint8_t> material(prev);
        material.insert(material.end(), password.begin(), password.end());
        uint8_t digest[16];
        unsigned len = 0;
        if (!md5 || EVP_Digest(material.data(), material.size(), digest, &len, md5, nullptr) != 1)
            throw std::runtime_error("md5 failed");
        prev.assign(digest, digest + 16);
        out.insert(out.end(), digest, digest + 16);
    }
    out.resize(length);
    return out;
}

}  // namespace core::shadowsocks
