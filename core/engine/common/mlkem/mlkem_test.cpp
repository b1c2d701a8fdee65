/*
 * Checks key generation, encapsulation and decapsulation in the ML-KEM-768 and Kyber variants
 * against recorded answers, and the refusal of malformed input. The random inputs are rebuilt at
 * run time, from a SHAKE-128 stream for the ML-KEM tests and from a small seeded generator for the
 * Kyber one. Seed, message and, for ML-KEM, a garbage ciphertext are cut from that source in a
 * fixed order, so a draw of the wrong size shifts everything after it. Some long outputs are
 * compared by digest, which shows that they differ but not where.
 */
#include "core/engine/common/mlkem/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/utils/hex.h"

namespace core::mlkem {
namespace {

// The vectors come from an independent ML-KEM-768 implementation that is checked against the NIST
// ACVP vectors; the inputs are drawn from SHAKE-128 streams so the file stays small.
nlohmann::json Vectors() {
    static const char* const kText =
#include "core/engine/common/mlkem/testdata/mlkem768_vectors.json.inc"
        ;
    return nlohmann::json::parse(kText);
}

std::string Sha3(std::span<const uint8_t> b) {
    return utils::EncodeHex(crypto::Digest(crypto::Hash::SHA3_256, b));
}

TEST(MlKem768, KnownAnswers) {
    auto v = Vectors()["vectors"];
    const std::string label = "zv ml-kem-768 vectors";
    // One vector uses 64 bytes of seed, 32 of message and one ciphertext's length of garbage. With
    // ML-KEM-768's 1088-byte ciphertexts that is 1184 bytes, so the third vector starts at offset
    // 2368.
    std::vector<uint8_t> stream(v.size() * (64 + 32 + kCiphertextSize));
    crypto::Shake128({std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size())}, stream);
    size_t off = 0;
    for (const auto& c : v) {
        std::array<uint8_t, 64> seed;
        std::copy_n(stream.begin() + off, 64, seed.begin());
        // The seed is d followed by z. Comparing it with the file first stops the test when label
        // or stride is out of step, which would otherwise look like a failure of key generation.
        ASSERT_EQ(utils::EncodeHex(seed), c["d"].get<std::string>() + c["z"].get<std::string>());
        std::array<uint8_t, 32> m;
        std::copy_n(stream.begin() + off + 64, 32, m.begin());
        std::span<const uint8_t> bad(stream.data() + off + 96, kCiphertextSize);
        off += 96 + kCiphertextSize;

        auto dk = DecapsulationKey::FromSeed(seed);
        EXPECT_EQ(utils::EncodeHex(dk.EncapsulationKey()), c["ek"]);
        EXPECT_EQ(Sha3(dk.Bytes()), c["dk_sha3_256"]);
        auto enc = EncapsulateDerand(dk.EncapsulationKey(), m);
        ASSERT_TRUE(enc);
        EXPECT_EQ(utils::EncodeHex(enc->ciphertext), c["ct"]);
        EXPECT_EQ(utils::EncodeHex(enc->key), c["ss"]);
        auto ss = dk.Decapsulate(enc->ciphertext);
        ASSERT_TRUE(ss);
        EXPECT_EQ(*ss, enc->key);
        ASSERT_EQ(Sha3(bad), c["bad_ct_sha3_256"]);
        // A ciphertext of the right length that does not belong to the key gives no error: ML-KEM
        // rejects implicitly, with a secret derived from z and the ciphertext. So a value is
        // expected here, and it has a known answer.
        auto rej = dk.Decapsulate(bad);
        ASSERT_TRUE(rej);
        EXPECT_EQ(utils::EncodeHex(*rej), c["rejected_ss"]);
        auto parsed = DecapsulationKey::Parse(dk.Bytes());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->EncapsulationKey(), dk.EncapsulationKey());
    }
}

// Many key pairs from one SHAKE-128 stream; every output goes into one digest.
TEST(MlKem768, AccumulatedOutputs) {
    auto acc = Vectors()["accumulated"];
    const size_t n = acc["iterations"];
    std::vector<uint8_t> src(n * (64 + 32 + kCiphertextSize));
    crypto::Shake128({}, src);
    std::vector<uint8_t> all;
    // The last 64 bytes are two 32-byte secrets, the encapsulated one and the one from the
    // rejected ciphertext.
    all.reserve(n * (kEncapsulationKeySize + kDecapsulationKeySize + kCiphertextSize + 64));
    for (size_t i = 0, off = 0; i < n; ++i) {
        std::span<const uint8_t, 64> seed(src.data() + off, 64);
        std::span<const uint8_t, 32> m(src.data() + off + 64, 32);
        std::span<const uint8_t> bad(src.data() + off + 96, kCiphertextSize);
        off += 96 + kCiphertextSize;
        auto dk = DecapsulationKey::FromSeed(seed);
        // The order of the appends (ek, dk, ciphertext, key, rejected secret) is part of the
        // expected digest.
        all.insert(all.end(), dk.EncapsulationKey().begin(), dk.EncapsulationKey().end());
        all.insert(all.end(), dk.Bytes().begin(), dk.Bytes().end());
        auto enc = EncapsulateDerand(dk.EncapsulationKey(), m);
        ASSERT_TRUE(enc);
        all.insert(all.end(), enc->ciphertext.begin(), enc->ciphertext.end());
        all.insert(all.end(), enc->key.begin(), enc->key.end());
        auto rej = dk.Decapsulate(bad);
        ASSERT_TRUE(rej);
        all.insert(all.end(), rej->begin(), rej->end());
    }
    std::array<uint8_t, 32> digest;
    // One digest covers all iterations, so a mismatch does not name the iteration; KnownAnswers
    // narrows it down better.
    crypto::Shake128({all}, digest);
    EXPECT_EQ(utils::EncodeHex(digest), acc["shake128_32"]);
}

nlohmann::json KyberVectors() {
    static const char* const kText =
#include "core/engine/common/mlkem/testdata/kyber768_kat.json.inc"
        ;
    return nlohmann::json::parse(kText);
}

// The known-answer files' random source: AES-256 CTR_DRBG without derivation function, seeded
// with 48 bytes; every call is followed by an update of key and counter.
class KatDrbg {
  public:
    // The seed is xored into a 48-byte block, so it must not be longer than that.
    explicit KatDrbg(std::span<const uint8_t> seed) { Update(seed); }
    void Fill(std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); i += 16) {
            uint8_t block[16];
            Next(block);
            std::copy_n(block, std::min<size_t>(16, out.size() - i), out.begin() + static_cast<long>(i));
        }
        // Moves key and counter on even though there is nothing to mix in. Two calls for 32 bytes
        // therefore give other output than one call for 64.
        Update({});
    }

  private:
    void Next(uint8_t* block) {
        // Adds one to the counter as a big-endian number: the loop goes on to the next higher byte
        // only while the current one wraps to 0, so 00 ff becomes 01 00. This comes before the
        // encryption, so the first block is made from V + 1.
        for (int i = 15; i >= 0 && ++v_[i] == 0; --i) {
        }
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        // ECB over a single block is the bare AES function. Padding would come only from a final
        // call, and none is made, so exactly 16 bytes are written.
        EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
        EVP_EncryptUpdate(c, block, &n, v_.data(), 16);
        EVP_CIPHER_CTX_free(c);
    }
    void Update(std::span<const uint8_t> provided) {
        uint8_t t[48];
        // All three blocks are made under the old key before it is replaced: 48 bytes, of which 32
        // become the key and 16 the counter.
        for (int i = 0; i < 3; ++i) Next(t + 16 * i);
        for (size_t i = 0; i < provided.size(); ++i) t[i] ^= provided[i];
        std::copy_n(t, 32, key_.begin());
        std::copy_n(t + 32, 16, v_.begin());
    }
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 16> v_{};
};

// Key generation draws d and then z, encapsulation its message: three calls of the DRBG.
TEST(Kyber768, RoundThreeKnownAnswers) {
    for (const auto& c : KyberVectors()) {
        SCOPED_TRACE(c["count"].dump());
        std::vector<uint8_t> seed(48);
        // DecodeHex returns an error, so false means success.
        ASSERT_FALSE(utils::DecodeHex(seed, c["seed"].get<std::string>()));
        KatDrbg drbg(seed);
        std::array<uint8_t, 64> dz;
        std::array<uint8_t, 32> m;
        drbg.Fill(std::span(dz).first(32));
        drbg.Fill(std::span(dz).last(32));
        drbg.Fill(m);
        auto dk = DecapsulationKey::FromSeed(dz, Variant::Kyber);
        EXPECT_EQ(Sha3(dk.EncapsulationKey()), c["pk_sha3_256"]);
        EXPECT_EQ(Sha3(dk.Bytes()), c["sk_sha3_256"]);
        auto enc = EncapsulateDerand(dk.EncapsulationKey(), m, Variant::Kyber);
        ASSERT_TRUE(enc);
        EXPECT_EQ(Sha3(enc->ciphertext), c["ct_sha3_256"]);
        EXPECT_EQ(utils::EncodeHex(enc->key), c["ss"]);
        auto parsed = DecapsulationKey::Parse(dk.Bytes(), Variant::Kyber);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(utils::EncodeHex(*parsed->Decapsulate(enc->ciphertext)), c["ss"]);
        auto bad = enc->ciphertext;
        // One flipped bit leaves the length valid, so this reaches implicit rejection and not the
        // length check.
        bad[0] ^= 1;
        EXPECT_EQ(utils::EncodeHex(*dk.Decapsulate(bad)), c["rejected_ss"]);
        // The same seed as ML-KEM is another key altogether.
        EXPECT_NE(DecapsulationKey::FromSeed(dz).EncapsulationKey(), dk.EncapsulationKey());
    }
}

TEST(MlKem768, RefusesMalformedInputs) {
    auto dk = DecapsulationKey::Generate();
    auto ek = dk.EncapsulationKey();
    EXPECT_TRUE(errors::Is(Encapsulate(std::span(ek).first(100)).Err(), ErrInvalidEncapsulationKey));
    // A coefficient of q (0xD01) in the first slot is out of range.
    ek[0] = 0x01;
    // Coefficients are packed in 12 bits, low byte first: 0x01 and the low nibble 0xD make 0xD01.
    // The high nibble belongs to the second coefficient and is kept.
    ek[1] = (ek[1] & 0xF0) | 0x0D;
    EXPECT_TRUE(errors::Is(Encapsulate(ek).Err(), ErrInvalidEncapsulationKey));
    EXPECT_TRUE(errors::Is(dk.Decapsulate(std::vector<uint8_t>(10)).Err(), ErrInvalidCiphertext));
    auto bytes = dk.Bytes();
    // The key ends with the 32 bytes of H(ek) and then the 32 of z, so the hash lies 64 to 33
    // bytes from the end. A flip within z could not be noticed, as nothing else in the key depends
    // on it.
    bytes[kDecapsulationKeySize - 40] ^= 1;  // inside H(ek)
    EXPECT_TRUE(errors::Is(DecapsulationKey::Parse(bytes).Err(), ErrInvalidDecapsulationKey));
    auto enc = Encapsulate(dk.EncapsulationKey());
    ASSERT_TRUE(enc);
    EXPECT_EQ(*dk.Decapsulate(enc->ciphertext), enc->key);
}

}  // namespace
}  // namespace core::mlkem
