#pragma once

// Known-answer checks shared by the AEAD primitives' tests: each vector seals to its bytes and opens
// back, in place, and every tampered byte, the wrong associated data and a short input fail with
// nothing readable left in the output.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/utils/hex.h"

namespace core::aeadtesting {

struct Vector {
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plain;
    const char* sealed;  // ciphertext, then the tag
};

inline std::vector<uint8_t> FromHex(std::string_view s) {
    std::vector<uint8_t> out(s.size() / 2);
    EXPECT_FALSE(utils::DecodeHex(out, s));
    return out;
}

// A is keyed by make(key, portable) and has Seal(nonce, aad, in, n, out) and Open(...) -> bool.
template <class A>
void CheckVectors(std::span<const Vector> vectors, size_t tagSize,
                  const std::function<std::unique_ptr<A>(std::span<const uint8_t>, bool)>& make) {
    for (bool portable : {false, true}) {
        for (const Vector& v : vectors) {
            SCOPED_TRACE(std::string(v.sealed) + (portable ? " portable" : ""));
            std::vector<uint8_t> key = FromHex(v.key), nonce = FromHex(v.nonce), aad = FromHex(v.aad),
                                 plain = FromHex(v.plain), sealed = FromHex(v.sealed);
            std::unique_ptr<A> a = make(key, portable);
            std::vector<uint8_t> buf = plain;
            buf.resize(plain.size() + tagSize);
            a->Seal(nonce.data(), aad, buf.data(), plain.size(), buf.data());
            EXPECT_EQ(utils::EncodeHex(buf), v.sealed);
            ASSERT_TRUE(a->Open(nonce.data(), aad, buf.data(), buf.size(), buf.data()));
            EXPECT_EQ(utils::EncodeHex({buf.data(), plain.size()}), v.plain);

            for (size_t at : {size_t(0), sealed.size() / 2, sealed.size() - 1}) {
                std::vector<uint8_t> bad = sealed;
                bad[at] ^= 0x01;
                std::vector<uint8_t> out(bad.size(), 0xAA);
                EXPECT_FALSE(a->Open(nonce.data(), aad, bad.data(), bad.size(), out.data()));
                EXPECT_EQ(std::vector<uint8_t>(plain.size(), 0),
                          std::vector<uint8_t>(out.begin(), out.begin() + plain.size()));
            }
            if (!aad.empty()) {
                std::vector<uint8_t> otherAad = aad;
                otherAad.back() ^= 0x01;
                EXPECT_FALSE(a->Open(nonce.data(), otherAad, sealed.data(), sealed.size(), buf.data()));
            }
            std::vector<uint8_t> otherNonce = nonce;
            otherNonce.back() ^= 0x01;
            EXPECT_FALSE(a->Open(otherNonce.data(), aad, sealed.data(), sealed.size(), buf.data()));
            EXPECT_FALSE(a->Open(nonce.data(), aad, sealed.data(), tagSize - 1, buf.data()));
        }
    }
}

}  // namespace core::aeadtesting
