// Method names, aliases and letter case, keys from the password, and the refusals.

#include "core/engine/transport/shadowsocks/core/core.h"

#include <gtest/gtest.h>

#include "core/engine/common/utils/hex.h"

namespace core::shadowsocks {
namespace {

// Each accepted name is checked by the concrete class behind the returned pointer, because that
// class decides whether connections get AEAD chunks, a stream cipher or nothing.
TEST(PickCipher, NamesAndKeys) {
    const std::vector<uint8_t> md5 = Kdf("pw", 16);
    for (const char* name : {"aes-128-gcm", "AeS-128-gCm", "AEAD_AES_128_GCM"}) {
        Result<CipherPtr> c = PickCipher(name, {}, "pw");
        ASSERT_TRUE(c) << name;
        auto* aead = dynamic_cast<const AeadCipher*>(c->get());
        ASSERT_TRUE(aead) << name;
        EXPECT_EQ(aead->Key, md5);
        EXPECT_EQ(aead->SaltSize(), 16u);
    }
    // The result stays in a variable because the raw pointer cast from it on the next line is used
    // after that statement; the casts below use theirs before the temporary dies.
    Result<CipherPtr> picked = PickCipher("chacha20-ietf", {}, "pw");
    auto* ietf = dynamic_cast<const StreamCipher*>(picked->get());
    ASSERT_TRUE(ietf);
    EXPECT_EQ(ietf->IVSize(), 12u);
    EXPECT_TRUE(dynamic_cast<const AeadCipher*>(PickCipher("chacha20-ietf-poly1305", {}, "pw")->get()));
    EXPECT_TRUE(dynamic_cast<const StreamCipher*>(PickCipher("AES-128-CTR", {}, "pw")->get()));
    EXPECT_TRUE(dynamic_cast<const StreamCipher*>(PickCipher("aes-128-cfb", {}, "pw")->get()));
    EXPECT_TRUE(dynamic_cast<const Dummy*>(PickCipher("DuMmY", {}, "")->get()));
    EXPECT_EQ(PickCipher("none", {}, "pw").Err().Message(), "cipher not supported");
    // A key that is not empty is measured, not derived from the password, so 17 bytes are refused
    // where 16 are needed.
    std::vector<uint8_t> key17(17);
    EXPECT_EQ(PickCipher("AES-128-GCM", key17, "").Err().Message(), "key size error: need 16 bytes");
}

TEST(Kdf, Blocks) {
    EXPECT_EQ(utils::EncodeHex(Kdf("", 16)), "d41d8cd98f00b204e9800998ecf8427e");
    std::vector<uint8_t> k32 = Kdf("foobar", 32), k24 = Kdf("foobar", 24);
    EXPECT_EQ(utils::EncodeHex(std::span(k32).first(16)), "3858f62230ac3c915f300c664312c63f");
    // 24 bytes are the first block plus 8 bytes of the second, so a shorter key is a prefix of a
    // longer one.
    EXPECT_TRUE(std::equal(k24.begin(), k24.end(), k32.begin()));
    EXPECT_TRUE(Kdf("x", 0).empty());
}

}  // namespace
}  // namespace core::shadowsocks
