#include "core/engine/component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <map>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/log/log.h"
#include "tests/support/replay_conn.h"

namespace core::tls {
namespace {

TLSConnPtr Built(const ClientHelloID& id) {
    Config cfg;
    cfg.ServerName = "a.test";
    auto c = UClient(std::make_shared<tests::support::ReplayConn>(std::span<const uint8_t>()), cfg, id);
    EXPECT_FALSE(c->BuildHandshakeState());
    return c;
}

ClientHelloMsg Parsed(Conn& c) { return *ParseClientHello(c.HState().Hello.Raw); }

TEST(GetFingerprint, NamesAndRandomChoices) {
    EXPECT_FALSE(GetFingerprint("").second);
    EXPECT_FALSE(GetFingerprint("none").second);
    EXPECT_FALSE(GetFingerprint("Chrome").second);  // names are case-sensitive
    EXPECT_EQ(GetFingerprint("chrome").first, HelloChrome_133);
    EXPECT_EQ(GetFingerprint("chrome_pq_psk").first.Version, "115_PQ_PSK");
    auto first = GetFingerprint("random");
    ASSERT_TRUE(first.second);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(GetFingerprint("random").first, first.first);
    // The weighted list: chrome 6, safari 3, ios 2, firefox 1 out of 12.
    std::map<std::string, int> counts;
    for (unsigned d = 0; d < 12; ++d) counts[RandomFingerprintFor(d)]++;
    EXPECT_EQ(counts, (std::map<std::string, int>{{"chrome", 6}, {"firefox", 1}, {"ios", 2}, {"safari", 3}}));
}

TEST(GetFingerprint, RandomizedIsOneShapePerProcess) {
    auto id = GetFingerprint("randomized").first;
    ASSERT_TRUE(id.Seed);
    auto a = Parsed(*Built(id)), b = Parsed(*Built(id));
    EXPECT_EQ(a.CipherSuites.size(), b.CipherSuites.size());
    EXPECT_EQ(a.ExtensionTypes.size(), b.ExtensionTypes.size());
    EXPECT_EQ(a.SupportedCurves.size(), b.SupportedCurves.size());
    // Over many seeds: always TLS 1.3, never P-256 as the first key share.
    for (uint64_t seed = 0; seed < 200; ++seed) {
        ClientHelloID r = id;
        r.Seed = seed;
        auto m = Parsed(*Built(r));
        EXPECT_NE(std::find(m.SupportedVersions.begin(), m.SupportedVersions.end(), VersionTLS13),
                  m.SupportedVersions.end());
        ASSERT_FALSE(m.KeyShares.empty());
        auto firstReal = std::find_if(m.KeyShares.begin(), m.KeyShares.end(),
                                      [](const auto& k) { return !IsGREASE(k.Group); });
        EXPECT_NE(firstReal->Group, CurveP256) << seed;
    }
}

TEST(HelloEdits, WebsocketAlpnAndRemovingTheHybridGroup) {
    // A hello without ALPN gets one with only http/1.1; one with ALPN has its list replaced.
    ClientHelloID safari = HelloSafari_16_0;
    auto c = Built(HelloAndroid_11_OkHttp);
    std::erase_if(c->HelloLayout().Extensions,
                  [](const ExtensionPtr& e) { return dynamic_cast<ALPNExtension*>(e.get()); });
    ASSERT_FALSE(BuildWebsocketHandshakeState(*c));
    EXPECT_EQ(Parsed(*c).AlpnProtocols, std::vector<std::string>{"http/1.1"});
    auto s = Built(safari);
    ASSERT_FALSE(BuildWebsocketHandshakeState(*s));
    EXPECT_EQ(Parsed(*s).AlpnProtocols, std::vector<std::string>{"http/1.1"});

    // chrome: the hybrid group goes from the groups and the key shares; the order of the rest stays.
    auto ch = Built(HelloChrome_133);
    auto before = Parsed(*ch);
    ASSERT_NE(std::find(before.SupportedCurves.begin(), before.SupportedCurves.end(), X25519MLKEM768),
              before.SupportedCurves.end());
    EXPECT_TRUE(ch->HState().State13.Mlkem);
    ASSERT_FALSE(BuildRemovedX25519MLKEM768HandshakeState(*ch));
    auto after = Parsed(*ch);
    std::vector<uint16_t> want = before.SupportedCurves;
    std::erase(want, X25519MLKEM768);
    EXPECT_EQ(after.SupportedCurves, want);
    for (const auto& k : after.KeyShares) EXPECT_NE(k.Group, X25519MLKEM768);
    EXPECT_EQ(after.ExtensionTypes, before.ExtensionTypes);
    EXPECT_FALSE(ch->HState().State13.Mlkem);
    EXPECT_TRUE(ch->HState().State13.Ecdhe);

    // A hello without the hybrid group is unchanged, also one with the Kyber draft instead.
    for (const ClientHelloID& id : {HelloFirefox_120, HelloChrome_115_PQ}) {
        auto c = Built(id);
        Bytes raw = c->HState().Hello.Raw;
        ASSERT_FALSE(BuildRemovedX25519MLKEM768HandshakeState(*c));
        EXPECT_EQ(c->HState().Hello.Raw, raw) << id.Str();
    }
    // The draft's share is the X25519 share followed by a Kyber768 key.
    auto pq = Built(HelloChrome_115_PQ);
    auto hello = Parsed(*pq);
    std::map<uint16_t, Bytes> shares;
    for (const auto& k : hello.KeyShares) shares[k.Group] = k.Data;
    ASSERT_EQ(shares[X25519Kyber768Draft00].size(), 32 + mlkem::kEncapsulationKeySize);
    EXPECT_EQ(Bytes(shares[X25519Kyber768Draft00].begin(), shares[X25519Kyber768Draft00].begin() + 32),
              shares[X25519]);
    EXPECT_EQ(Bytes(shares[X25519Kyber768Draft00].begin() + 32, shares[X25519Kyber768Draft00].end()),
              pq->HState().State13.Kyber->EncapsulationKey());
    EXPECT_FALSE(pq->HState().State13.Mlkem);
}

TEST(Client, MalformedServerAnswersEndTheHandshake) {
    struct Case {
        std::vector<uint8_t> answer;
        std::string err;
    };
    auto record = [](std::vector<uint8_t> body, uint8_t type = 22) {
        std::vector<uint8_t> r = {type, 3, 3, static_cast<uint8_t>(body.size() >> 8),
                                  static_cast<uint8_t>(body.size())};
        r.insert(r.end(), body.begin(), body.end());
        return r;
    };
    const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
    const Case cases[] = {
        {std::vector<uint8_t>(http.begin(), http.end()),
         "tls: first record does not look like a TLS handshake"},
        {{}, "EOF"},
        {{22, 3, 3, 0}, "unexpected EOF"},
        {{22, 3, 3, 0x48, 0x01}, "tls: oversized record received"},
        {record({2, 0, 0, 2, 3, 3}), "tls: malformed ServerHello"},
        {record({1, 0, 0, 0}), "tls: unexpected message"},
        {record({2, 0x10, 0, 0}), "tls: handshake message too large"},
        {record({2, 0, 0, 10}), "EOF"},  // the stream ended between records
        {record({2, 40}, 21), "remote error: tls: handshake failure"},
    };
    for (const auto& c : cases) {
        Error err = runtime::RunSync([&]() -> Task<Error> {
            Config cfg;
            cfg.ServerName = "a.test";
            auto conn = UClient(std::make_shared<tests::support::ReplayConn>(c.answer), cfg, HelloChrome_133);
            co_return co_await conn->Handshake();
        });
        EXPECT_EQ(err.Message(), c.err);
    }
}

}  // namespace
}  // namespace core::tls
