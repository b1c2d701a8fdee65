/*
 * Checks the key derivation, sealing, opening and exporting against recorded vectors, then checks
 * that altered input and wrong keys are refused. The vector test derives the recipient's key, sets
 * up both sides with a fixed ephemeral key and steps the two contexts together through the
 * recorded sequence numbers.
 */
#include "core/engine/common/hpke/hpke.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/utils/hex.h"

namespace core::hpke {
namespace {

nlohmann::json Vectors() {
    // The included file supplies the initialiser, so it has to consist of string literals.
    static const char* const kText =
#include "core/engine/common/hpke/testdata/rfc9180_base_vectors.json.inc"
        ;
    return nlohmann::json::parse(kText);
}

Bytes Hex(const nlohmann::json& s) {
    Bytes out(s.get<std::string>().size() / 2);
    // DecodeHex returns an Error, so false means success. The output is sized first, at two digits
    // to a byte.
    EXPECT_FALSE(utils::DecodeHex(out, s.get<std::string>()));
    return out;
}

std::string H(ByteView b) { return utils::EncodeHex(b); }

TEST(Hpke, BaseModeVectors) {
    auto vectors = Vectors();
    // Fixes the number of vectors, so a shortened data file cannot pass unnoticed.
    ASSERT_EQ(vectors.size(), 16u);
    for (const auto& v : vectors) {
        Suite suite{KemId(v["kem_id"].get<uint16_t>()), KdfId(v["kdf_id"].get<uint16_t>()),
                    AeadId(v["aead_id"].get<uint16_t>())};
        SCOPED_TRACE(testing::Message() << v["kem_id"] << "/" << v["kdf_id"] << "/" << v["aead_id"]);
        auto kpR = DeriveKeyPair(suite.kem, Hex(v["ikmR"]));
        ASSERT_TRUE(kpR);
        EXPECT_EQ(H(kpR->privateKey), v["skRm"]);
        EXPECT_EQ(H(kpR->publicKey), v["pkRm"]);
        Bytes ikmE = Hex(v["ikmE"]);
        // Without ikmE the ephemeral key would be random and enc could not match the vector.
        auto s = SetupBaseS(suite, kpR->publicKey, Hex(v["info"]), ByteView(ikmE));
        ASSERT_TRUE(s);
        EXPECT_EQ(H(s->enc), v["enc"]);
        auto r = SetupBaseR(suite, s->enc, kpR->privateKey, Hex(v["info"]));
        ASSERT_TRUE(r);
        EXPECT_EQ(H(s->context.Key()), v["key"]);
        EXPECT_EQ(H(r->Key()), v["key"]);
        EXPECT_EQ(H(s->context.BaseNonce()), v["base_nonce"]);
        EXPECT_EQ(H(r->ExporterSecret()), v["exporter_secret"]);
        // Mirrors the private counter of both contexts. A vector may skip numbers, and the gap is
        // filled by sealing and opening empty messages, since a context offers no way to set its
        // counter.
        uint64_t seq = 0;
        for (const auto& e : v["encryptions"]) {
            // Step both contexts to the vector's sequence number.
            for (; seq < e["seq"].get<uint64_t>(); ++seq) {
                auto c = s->context.Seal({}, {});
                ASSERT_TRUE(c);
                ASSERT_TRUE(r->Open({}, *c));
            }
            auto ct = s->context.Seal(Hex(e["aad"]), Hex(e["plaintext"]));
            ASSERT_TRUE(ct);
            EXPECT_EQ(H(*ct), e["ciphertext"]);
            auto pt = r->Open(Hex(e["aad"]), *ct);
            ASSERT_TRUE(pt);
            EXPECT_EQ(H(*pt), e["plaintext"]);
            // Counts the message just sealed and opened, so the next gap is measured from the
            // right place.
            ++seq;
        }
        for (const auto& e : v["exports"]) {
            EXPECT_EQ(H(r->Export(Hex(e["exporter_context"]), e["L"])), e["exported_value"]);
        }
        if (suite.aead == AeadId::ExportOnly) {
            EXPECT_TRUE(errors::Is(s->context.Seal({}, {}).Err(), ErrUnsupported));
        }
    }
}

TEST(Hpke, OpenRefusesTamperingAndWrongKeys) {
    Suite suite{KemId::DHKEM_X25519_HKDF_SHA256, KdfId::HKDF_SHA256, AeadId::AES_128_GCM};
    auto kp = GenerateKeyPair(suite.kem);
    auto other = GenerateKeyPair(suite.kem);
    ASSERT_TRUE(kp && other);
    auto s = SetupBaseS(suite, kp->publicKey, Bytes{'i'});
    ASSERT_TRUE(s);
    auto ct = s->context.Seal(Bytes{'a'}, Bytes{'m'});
    ASSERT_TRUE(ct);
    auto wrong = SetupBaseR(suite, s->enc, other->privateKey, Bytes{'i'});
    // Setting up with another private key succeeds; the mismatch shows when the message is opened.
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(errors::Is(wrong->Open(Bytes{'a'}, *ct).Err(), ErrOpen));
    auto r = SetupBaseR(suite, s->enc, kp->privateKey, Bytes{'i'});
    ASSERT_TRUE(r);
    // The failed attempt must not advance the receiver's counter, or the correct open on the next
    // line would use nonce 1 for message 0.
    EXPECT_TRUE(errors::Is(r->Open(Bytes{'b'}, *ct).Err(), ErrOpen));
    EXPECT_TRUE(r->Open(Bytes{'a'}, *ct));
    // Five bytes are no X25519 public key, so the setup itself fails.
    EXPECT_FALSE(SetupBaseR(suite, Bytes(5, 1), kp->privateKey, {}));
    EXPECT_TRUE(errors::Is(SetupBaseS(Suite{KemId(0x99)}, kp->publicKey, {}).Err(), ErrUnsupported));
}

}  // namespace
}  // namespace core::hpke
