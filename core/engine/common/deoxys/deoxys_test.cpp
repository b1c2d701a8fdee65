// Deoxys-II-256-128 against vectors made with an independent implementation (key, nonce,
// associated data, plaintext, ciphertext with tag), in both round forms, and tampering.

#include "core/engine/common/deoxys/deoxys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/utils/hex.h"

namespace core::deoxys {
namespace {

// All fields are hex, two digits per byte. sealed is therefore 32 digits longer than plain, and
// with an empty plaintext it is the tag alone.
struct DeoxysVector {
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plain;
    const char* sealed;
};

// The plaintext lengths include 0, 1, 15, 16, 17, 31, 32 and 33 bytes, which puts cases on both
// sides of the one-block and two-block boundaries, where padding starts or stops. The associated
// data has its own mix, among them 0, 1, 13, 16, 32 and 33 bytes. The longer entries carry the
// block counter further.
const DeoxysVector kVectors[] = {
    {"89850d60d22f7e4b70b97fd5785fc42063577782daea4b88a6b6b230f5eb252e", "de95241d4648a9aa6b6cf0901caa0c", "",
     "", "0a453a934d8ef531a044bf93d3383201"},
    {"dc1e96d3ccc4be28e5762e3820b71aa270089c29d5df7708eeaa3e708a1b23b7", "30a06723a746573e308ef2890cf821",
     "85eaa10504fb68f1ebde010524", "", "9b9071bc1a3f81f3f13621769dec8bba"},
    {"2ef07dacd939a59cdc1e576c9f8d598342678ce16a63d700627eebb9ebb4a3a4", "8339f02516f866b0f28e26bee04aa5", "",
     "2c", "8af176a46933ffc0c0747680e328374aa6"},
    {"81c2636a9fcb603aca0f231f71477175c87b8426e6682a0af45d703bbd5929a7", "d50b9dbdf928363c8864bdbcb7bc61",
     "2a", "7ed71baaa7df9d0de485767672a615",
     "162635ddb1d81f917e1fe6beff6b5714f9cbac214fa4348b699df7eaeb4f2a"},
    {"d35aec6b0e7d6ead8c0e5754469966e9a75bc4ff86922679c8672c710a1712d3", "28ddbd2de61976a4a536124c92be28",
     "7c26f70f43cea40381e4378df1e8d7b7", "d18c36bedfc603f53d7215840080cb79",
     "9b8431e6d9f1f962136e1a8c1fcf46e11cca7d710c06b0bd23ff0c4b934dfcf7"},
    {"25f2756d7c2f9a241b4e22eef5de398a82cd9324239299b02b945aa2ca338126", "7a75462e55cb13a78816ee3e97cc87",
     "cff817f09e64a60a7e05a80c9e0952919111a743822dc4dc25ea2d959bc6f884", "237be8b1050377b8950d09fab3c8158bdb",
     "0a61781fbc3befeec8da90c4a47cce2a46876b8bc8784867525aedbb9fafa17f58"},
    {"78c45b2a42c254c3093eefa18d75f2a82023bf4b7290005533368e632f5b25c3", "cc0dcfa1c09690896febfa561100a5",
     "2190a0f19b192a10f1ec58846e7e020cb8bf620ce8948518d28e2cef8e61196f3f",
     "76f6dfa03882c0ce09dce5b77304caef2f009ec548869d96ff6edc72eadb4d",
     "c40a188149901c2ae13d2caedfa0c820972ff32525bb4b7d8350baf5e49feb117986e6519c094c371d957722b081f6"},
    {"ca9642744c501ca422971ff1c88a0648ff35fb34b1d31edd659b8ec8966862d9", "1fdfb5ed89106b2ce4a0902dad8caf",
     "732929f30acb38117c752a5234facd05b00998d808c3ffc207d0755036cc260e0ccab182a0ecd769",
     "c8acfab46fac3ba3a0a7131c34d417eee9bff22672712bd3c7b0822c11ef3a2d",
     "655e68cb35cacb5fbb3cf2b39dd598184f539b68f8b2e156f8b3356ce8606d0bd80b03339f77eebbc1507315cb55c0be"},
    {"1c2f3cad322bc2a53584b0944a1ecb91f0e1b33769b689cd2b54436299e37ef4", "71b19c37939e329b5484f0cb2c1a28", "",
     "1a44f4ed8e1dc2927b2e8cf98999317a36dc53bdd2a85f60496a1a7c0cc3adfde7",
     "a8666a5323a0d7c82e6d67ee64b8edf2e272803700e9a831801b02891baef26e2f3bae18312793235c48438e07149ca8d9"},
    {"6fc7547829b4568e01d9f6f524e53001a3b53041610ba7adc980d2bd2d6bb45a", "c34a2539025033eb81c973795cc532",
     "18cd67f8f4ccb6",
     "6d1669abf0a000b243e4c9be631e26e68b1e2006826ba26a9fcd9a3cefa488eb9bda7f5cbb76a61dc9a94f20a1a5dc8fa07013f"
     "54959ce2427445096ed39b4d8",
     "40fe5bce6e61ee025f914f109e9486d1e6f16e33e708b0575b6e022bc2768125647bf4057fc1ff9742c6e95a3623a29c4fac05c"
     "5ff1581525b57a4f9d31f2e12dbe4491d54576eb1e65f4bf2b721bb54"},
    {"c10a71e42bdce68dfe3a5488cf92a7e1477dcf243a9b21252114dcf29c338689", "16e21f388ae2da35582362977b2ec7",
     "6a657ffc499ee608a0009ec99adf1b0accc04bef6e90c9cae3c40b72a875789a516a111b121723bca76e34ef8d02c7dd964dfe2"
     "b6f80896301d1869b52ff1193",
     "bfe850be213a5f8a9b59c43fcd98d36575102b2e8574375d83f78b724d468598aa87455db3953fca9b83c0de2a1d6f8279a3ceb"
     "57291aa43b2141f26ad10667edb851b227be31edc051009aa7e6e6fe0d33a7b667c7f88fec762c0abbedfeec7c994f711",
     "69681891c811fb65e2e5316109831875d0a6dd57e0c4664678ba44fadfd501b77ef809d77edb01a5215a5d9a4dc63e19d7cbb75"
     "b99c01d4476098963c651b49a91eb78ffa9a5d240648bf0c100694d9d57e5eb65a329e0e8afba3b80ef3ba51983adf41e97dbd8"
     "3f3b879d1137406691d183803b"},
    {"146b92b637dabd220e2a9652a25d9ff211d422552735517611f22ad089bb0449", "68b494857b9034664c1e06ed951580",
     "bdfd08",
     "11804abda9cc69b0f7d87087faba61258abd35508fb115f2b728bb39ee73e1d7c9180ec5c2362a81bd0278352d9105a66fdaeaf"
     "5725a9db06e515db8ba39c3379a3165c9d91a6e0aa79de0658e036a9437680d94388947916c6929eff945b1d60bcf587ed0170c"
     "258e12a4007ec236d5a9e3a1c4e544041bcd46e08716f835eee78535b877714b768bdbf7d956add65b5905850b4024949d1c8c5"
     "87610906847bf8c23dff86ef5da06281194f5e6fb8a99593e09a447cf4bdb55aabcba1c32276893b44b273cf919b1b65315aecd"
     "97bb3f1cad67fd6da2f9d32e9dac1427a82436e1eb5c2253afc5e3278e902946b64bce525fa1996b8e16fd60d0e7b89fbcf695",
     "765c9fa3987e24c22eb03341faed5b4f62e12e0b3938e066dc16f3091d93e595d25b796fa819de1e564a418d3502fd81b361e43"
     "4112e50f4143e75d4c186ee2017eeeeaa70dd042fc814dd68c5a22b31fda19fe26e48aeb9434d3fe34bdaf24148ee2b2a4dcc1e"
     "521c19896fd2e1a2a48289f430fd7defc569a1bc642e7dae7de49fa7b8e6bf4ebbc205b34e94f24fa563e6a840e3f960b364d62"
     "03233a46976c5f4fb26f67c13e395383414c9b21571c264ca2fbce02a6a489cb4106dd8c0c5591d4c67c0ee549c49b51ae2c299"
     "38a33721b2c80569e8a6d988aeb3c3d3dd5004f67b208a7b02286da96e13279e05b87c3436a594f1e05b38b2aa5f9c7ada25368"
     "efdef50dcf1ecdab0d07cbec065ab0a"},
};

// Gives half as many bytes as there are digits, so an empty string becomes an empty vector.
// DecodeHex tests false on success; a failure is recorded without ending the test.
std::vector<uint8_t> FromHex(std::string_view s) {
    std::vector<uint8_t> out(s.size() / 2);
    EXPECT_FALSE(utils::DecodeHex(out, s));
    return out;
}

TEST(Deoxys, Vectors) {
    // With false the constructor picks the processor's AES round if there is one, and with true
    // the tables. On a machine without that support both passes run the same code.
    for (bool portable : {false, true}) {
        for (const DeoxysVector& v : kVectors) {
            // Adds the expected output and the form to failure messages, which tells the loop's
            // cases apart.
            SCOPED_TRACE(std::string(v.sealed) + (portable ? " portable" : ""));
            std::vector<uint8_t> key = FromHex(v.key), nonce = FromHex(v.nonce), aad = FromHex(v.aad),
                                 plain = FromHex(v.plain), sealed = FromHex(v.sealed);
            Aead a(key, portable);
            std::vector<uint8_t> buf = plain;
            // Seal writes n + 16 bytes, so the buffer grows before the call; the added bytes are
            // not part of the plaintext length passed below.
            buf.resize(plain.size() + kTagSize);
            // Input and output are the same buffer, which works only if the tag is computed before
            // the plaintext is overwritten.
            a.Seal(nonce.data(), aad, buf.data(), plain.size(), buf.data());
            EXPECT_EQ(utils::EncodeHex(buf), v.sealed);
            // Also in place, and n now counts the tag. An ASSERT is used because a failure here
            // makes the rest of the case pointless.
            ASSERT_TRUE(a.Open(nonce.data(), aad, buf.data(), buf.size(), buf.data()));
            // Only the first plain.size() bytes are plaintext; the old tag still follows them in
            // buf.
            EXPECT_EQ(utils::EncodeHex({buf.data(), plain.size()}), v.plain);

            // First, middle and last byte. For a 33-byte plaintext, sealed has 49 bytes, so the
            // positions are 0, 24 and 48: two in the ciphertext and one in the tag. For an empty
            // plaintext they are 0, 8 and 15, all in the tag.
            for (size_t at : {size_t(0), sealed.size() / 2, sealed.size() - 1}) {
                // A fresh copy for each position, so exactly one bit differs from the valid
                // message.
                std::vector<uint8_t> bad = sealed;
                bad[at] ^= 0x01;
                // The nonzero fill makes the clearing visible: had Open left the buffer alone, the
                // bytes would still be 0xAA rather than zero.
                std::vector<uint8_t> out(bad.size(), 0xAA);
                EXPECT_FALSE(a.Open(nonce.data(), aad, bad.data(), bad.size(), out.data()));
                // Compares the plaintext part only, because a failed Open clears n - 16 bytes and
                // does not touch the 16 after them.
                EXPECT_EQ(std::vector<uint8_t>(plain.size(), 0),
                          std::vector<uint8_t>(out.begin(), out.begin() + plain.size()));
            }
            // An empty vector has no last byte to change, so cases without associated data skip
            // this check.
            if (!aad.empty()) {
                aad.back() ^= 0x01;
                // The sealed bytes are intact here, so the refusal can come only from the
                // associated data being bound into the tag.
                EXPECT_FALSE(a.Open(nonce.data(), aad, sealed.data(), sealed.size(), buf.data()));
            }
            // One byte less than a tag must be refused by length alone. Every sealed value has at
            // least 16 bytes, so the pointer covers the 15 claimed even when the plaintext is
            // empty.
            EXPECT_FALSE(a.Open(nonce.data(), {}, sealed.data(), kTagSize - 1, buf.data()));
        }
    }
}

}  // namespace
}  // namespace core::deoxys
