/*
 * Checks the ECHConfig parser against byte strings built by hand. Config encodes one entry and
 * List joins entries behind a length prefix that can be made wrong on purpose, so a test can go
 * from valid input to a precise fault. The tests cover the decoded fields, skipped versions, the
 * exact error texts and input cut off at every length.
 */
#include "core/engine/component/ech/echparser/echparser.h"

#include <gtest/gtest.h>

namespace core::echparser {
namespace {

using B = std::vector<uint8_t>;

// One version 0xFE0D configuration: id 7, X25519, the given suites, public name "pub.test".
B Config(B suites, B extensions = {}) {
    // The leading bytes are the config id, KEM id 0x0020 and a key of length 3.
    B body = {7, 0x00, 0x20, 0x00, 0x03, 'k', 'e', 'y'};
    body.push_back(static_cast<uint8_t>(suites.size() >> 8));
    body.push_back(static_cast<uint8_t>(suites.size()));
    body.insert(body.end(), suites.begin(), suites.end());
    body.push_back(32);
    B name = {'p', 'u', 'b', '.', 't', 'e', 's', 't'};
    body.push_back(static_cast<uint8_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
    body.push_back(static_cast<uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
    // The header is built last because its length field counts the finished body.
    B out = {0xFE, 0x0D, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

B List(std::initializer_list<B> configs, int lengthSkew = 0) {
    B all;
    for (const auto& c : configs) all.insert(all.end(), c.begin(), c.end());
    // A skew of -1 converts to the largest size_t, and the unsigned addition wraps to all.size() -
    // 1.
    size_t n = all.size() + static_cast<size_t>(lengthSkew);
    B out = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), all.begin(), all.end());
    return out;
}

TEST(ParseECHConfigList, KeepsKnownVersionsInOrder) {
    const B unknown = {0xFE, 0x0A, 0x00, 0x02, 0xAA, 0xBB};
    // Two suites, (1, 1) and (1, 3), then one extension of type 0x1234 holding the single byte 9.
    const B cfg = Config({0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03}, {0x12, 0x34, 0x00, 0x01, 0x09});
    auto list = ParseECHConfigList(List({unknown, cfg}));
    ASSERT_TRUE(list) << list.Err().Message();
    ASSERT_EQ(list->size(), 1u);
    const ECHConfig& c = (*list)[0];
    // raw must hold the entry alone, without the list prefix or the unknown entry before it.
    EXPECT_EQ(c.raw, cfg);
    EXPECT_EQ(c.Version, 0xFE0D);
    EXPECT_EQ(c.ConfigID, 7);
    EXPECT_EQ(c.KemID, 0x20);
    EXPECT_EQ(c.PublicKey, (B{'k', 'e', 'y'}));
    ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
    EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 3);
    EXPECT_EQ(c.MaxNameLength, 32);
    EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "pub.test");
    ASSERT_EQ(c.Extensions.size(), 1u);
    EXPECT_EQ(c.Extensions[0].Type, 0x1234);
    EXPECT_EQ(c.Extensions[0].Data, B{9});
    // A configuration without suites parses too; a list of only skipped ones is empty.
    auto empty = ParseECHConfigList(List({Config({})}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)[0].SymmetricCipherSuite.empty());
    auto skipped = ParseECHConfigList(List({unknown}));
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty());
}

TEST(ParseECHConfigList, MalformedInput) {
    const B cfg = Config({0x00, 0x01, 0x00, 0x01});
    struct Case {
        B input;
        std::string err;
    };
    B truncated = List({cfg});
    // Each input stops at a different check. In the last one the suite block has 3 bytes: two give
    // the KDF id, and the one left is too short for the AEAD id.
    const Case cases[] = {
        {{}, "tls: malformed ECHConfigList"},
        {List({cfg}, 1), "tls: malformed ECHConfigList"},
        {List({cfg}, -1), "tls: malformed ECHConfigList"},
        {List({B{0xFE, 0x0D, 0x00}}), "tls: malformed ECHConfig"},
        {List({B{0xFE, 0x0D, 0x00, 0x09, 0x01}}), "tls: malformed ECHConfig, invalid length field"},
        {List({B{0xFE, 0x0D, 0x00, 0x01, 0x07}}), "tls: malformed ECHConfig, invalid kem_id field"},
        {List({B{0xFE, 0x0D, 0x00, 0x05, 0x07, 0x00, 0x20, 0x00, 0x09}}),
         "tls: malformed ECHConfig, invalid public_key field"},
        {List({B{0xFE, 0x0D, 0x00, 0x0A, 0x07, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00}}),
         "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
    };
    for (const auto& c : cases) {
        auto r = ParseECHConfigList(c.input);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.Err().Message(), c.err);
    }
    // Every prefix of a good configuration fails with a field name, never reads past the end.
    for (size_t n = 0; n < cfg.size(); ++n) {
        // Below 2 bytes the version fails and below 4 the length. From 4 on, the declared Length
        // plus 4 equals cfg.size(), which is more than n.
        auto r = ParseECHConfig({cfg.data(), n});
        EXPECT_FALSE(r) << n;
    }
}

}  // namespace
}  // namespace core::echparser
