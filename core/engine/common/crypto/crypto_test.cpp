/*
 * Exercises the primitives in two ways. HKDF and the single-block AES cipher are compared with
 * published vectors, while the AEADs and key agreement are checked by round trips between two
 * independently built objects and by input that must be refused. The tests share nothing but the
 * hex helper, so they can run in any order.
 */
#include "core/engine/common/crypto/crypto.h"

#include <gtest/gtest.h>

#include "core/engine/common/utils/hex.h"

namespace core::crypto {
namespace {

// DecodeHex yields something that tests false on success, hence EXPECT_FALSE. A bad string is
// reported, but the test goes on with whatever was decoded.
Bytes Hex(std::string_view s) {
    Bytes out(s.size() / 2);
    EXPECT_FALSE(utils::DecodeHex(out, s));
    return out;
}

TEST(Hkdf, Rfc5869CaseOne) {
    Bytes ikm(22, 0x0b);
    Bytes salt = Hex("000102030405060708090a0b0c");
    Bytes info = Hex("f0f1f2f3f4f5f6f7f8f9");
    Bytes prk = HkdfExtract(Hash::SHA256, salt, ikm);
    EXPECT_EQ(utils::EncodeHex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    // 42 bytes is more than one SHA-256 output, so expansion needs two HMAC blocks: 32 bytes from
    // the first and 10 from the truncated second.
    EXPECT_EQ(utils::EncodeHex(HkdfExpand(Hash::SHA256, prk, info, 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(AesBlock, Fips197Vectors) {
    const Bytes pt = Hex("00112233445566778899aabbccddeeff");
    struct Case {
        std::string_view key, ct;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case& c : cases) {
        AesBlock aes(Hex(c.key));
        Bytes out(16);
        aes.Encrypt(pt.data(), out.data());
        EXPECT_EQ(utils::EncodeHex(out), c.ct);
        aes.Encrypt(out.data(), out.data());  // in place, and the key stays set
        // A block cipher is a permutation under a fixed key. Since the ciphertext differs from the
        // plaintext, enciphering it again cannot give the same ciphertext.
        EXPECT_NE(utils::EncodeHex(out), c.ct);
    }
    EXPECT_THROW(AesBlock(Bytes(15)), std::invalid_argument);
}

TEST(Aead, SealsAndRefusesTamperedInput) {
    for (AeadKind kind : {AeadKind::AES128GCM, AeadKind::AES256GCM, AeadKind::ChaCha20Poly1305}) {
        // Two objects with equal keys show that opening needs nothing left behind by the sealing
        // object.
        Aead sealer(kind, Bytes(AeadKeySize(kind), 7));
        Aead opener(kind, Bytes(AeadKeySize(kind), 7));
        Bytes nonce(12, 1), aad = {1, 2, 3}, msg = {'h', 'e', 'l', 'l', 'o'};
        Bytes ct(msg.size() + kAeadTagSize);
        for (int round = 0; round < 2; ++round) {  // the key stays set across calls
            sealer.Seal(nonce, aad, msg, ct.data());
            Bytes pt(msg.size());
            ASSERT_TRUE(opener.Open(nonce, aad, ct, pt.data()));
            EXPECT_EQ(pt, msg);
        }
        // Flips one bit of the data and leaves the tag alone, so only authentication can notice
        // it.
        ct[0] ^= 1;
        Bytes pt(msg.size());
        EXPECT_FALSE(opener.Open(nonce, aad, ct, pt.data()));
    }
}

TEST(Ecdh, AgreesOnEveryCurveAndRefusesBadPoints) {
    for (Curve c : {Curve::X25519, Curve::P256, Curve::P384, Curve::P521}) {
        auto a = EcdhKey::Generate(c);
        auto b = EcdhKey::Generate(c);
        ASSERT_TRUE(a && b);
        // The sizes are 32, 65, 97 and 133 bytes; P-521 has 66-byte coordinates, so 1 + 2 * 66.
        EXPECT_EQ(a->PublicKey().size(), PublicKeySize(c));
        auto s1 = a->Ecdh(b->PublicKey());
        auto s2 = b->Ecdh(a->PublicKey());
        ASSERT_TRUE(s1 && s2);
        EXPECT_EQ(*s1, *s2);
        auto again = EcdhKey::FromPrivate(c, a->PrivateKey());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->PublicKey(), a->PublicKey());
        // All zeros has the right length but is no usable key: on X25519 it leads to an all-zero
        // secret, and on the NIST curves an uncompressed point must begin with 0x04.
        Bytes bad(PublicKeySize(c), 0);
        EXPECT_FALSE(a->Ecdh(bad));
        EXPECT_FALSE(a->Ecdh(Bytes(3, 4)));
    }
}

}  // namespace
}  // namespace core::crypto
