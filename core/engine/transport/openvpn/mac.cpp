#include "core/engine/transport/openvpn/mac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

namespace core::openvpn {

Hmac::Hmac(const char* digest, std::span<const uint8_t> key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    std::string name = digest;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, key.data(), key.size(), params);
    size_ = EVP_MAC_CTX_get_mac_size(ctx_);
}

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

void Hmac::Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
    // Starts over with the key it was given.
    EVP_MAC_init(ctx_, nullptr, 0, nullptr);
    for (std::span<const uint8_t> p : parts) EVP_MAC_update(ctx_, p.data(), p.size());
    size_t n = 0;
    EVP_MAC_final(ctx_, out, &n, size_);
}

}  // namespace core::openvpn
