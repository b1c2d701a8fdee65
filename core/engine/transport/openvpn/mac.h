#pragma once

// HMAC keyed once and run for every packet (libcrypto's EVP_MAC). Not shared between tasks.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

struct evp_mac_ctx_st;

namespace core::openvpn {

class Hmac {
  public:
    // digest: "MD5", "SHA1", "SHA256", "SHA384" or "SHA512".
    Hmac(const char* digest, std::span<const uint8_t> key);
    ~Hmac();
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    size_t Size() const { return size_; }
    // The tag over the parts, Size() bytes into out.
    void Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out);

  private:
    evp_mac_ctx_st* ctx_ = nullptr;
    size_t size_ = 0;
};

}  // namespace core::openvpn
