// The Trojan inbound from its listeners-section mapping: the record the server receives, and the
// running server carrying our outbound's request to a page byte for byte.

#include "core/engine/listener/inbound/trojan.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/ca/ca.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::listenerinbound {
namespace {

Result<std::shared_ptr<Trojan>> TrojanOf(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    TrojanOption option;
    if (Error err = d.Decode(*v, &option)) return err;
    return NewTrojan(std::move(option));
}

TEST(TrojanInbound, RecordFromTheMapping) {
    Result<std::shared_ptr<Trojan>> none = TrojanOf("{name: t}");
    ASSERT_FALSE(none);
    EXPECT_NE(none.Err().Message().find("users"), std::string::npos) << none.Err().Message();

    Result<std::shared_ptr<Trojan>> empty = TrojanOf("{name: t, users: []}");
    ASSERT_TRUE(empty) << empty.Err().Message();
    EXPECT_TRUE((*empty)->ServerConfig().Users.empty());

    Result<std::shared_ptr<Trojan>> t = TrojanOf(
        "{name: t, port: 1, listen: 127.0.0.1, users: [{password: p1}, {username: b, password: p2}],"
        " ws-path: /w, allow-insecure: true, ss-option: {enabled: true, method: aes-256-gcm, password: s},"
        " reality-config: {dest: 'a:443', private-key: k, short-id: ['01'], server-names: [a]}}");
    ASSERT_TRUE(t) << t.Err().Message();
    const trojanlistener::TrojanServer& s = (*t)->ServerConfig();
    EXPECT_EQ(s.Listen, "127.0.0.1:1");
    ASSERT_EQ(s.Users.size(), 2u);
    EXPECT_EQ(s.Users[0].Username, "");
    EXPECT_EQ(s.Users[0].Password, "p1");
    EXPECT_EQ(s.Users[1].Username, "b");
    EXPECT_EQ(s.WsPath, "/w");
    EXPECT_TRUE(s.AllowInsecure);
    EXPECT_TRUE(s.SSOption.Enabled);
    EXPECT_EQ(s.SSOption.Method, "aes-256-gcm");
    EXPECT_EQ(s.RealityConfig.Dest, "a:443");
    EXPECT_EQ(s.RealityConfig.ServerNames, std::vector<std::string>{"a"});

    auto equal = [](const std::string& a, const std::string& b) {
        return (*TrojanOf(a))->Config()->Equal(*(*TrojanOf(b))->Config());
    };
    EXPECT_TRUE(
        equal("{name: t, users: [{password: p}]}", "{name: t, listen: 0.0.0.0, users: [{password: p}]}"));
    EXPECT_FALSE(equal("{name: t, users: [{password: p}]}", "{name: t, users: [{password: q}]}"));
    EXPECT_FALSE(equal("{name: t, users: []}", "{name: t, users: [], ws-path: /a}"));
}

// A PEM text inside a double-quoted YAML scalar.
std::string pemScalar(const std::string& pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

TEST(TrojanInbound, ServesOurOutbound) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    Result<tests::support::TestPki> pki = tests::support::MakeTestPki("ec", {"DNS:trojan.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();

    // Without a certificate or another security layer the server refuses to start.
    Result<std::shared_ptr<Trojan>> bare =
        TrojanOf("{name: bare, listen: 127.0.0.1, users: [{password: p}]}");
    ASSERT_TRUE(bare) << bare.Err().Message();
    EXPECT_TRUE((*bare)->Listen(std::make_shared<tests::support::DirectTunnel>()));

    Result<std::shared_ptr<Trojan>> in = TrojanOf(
        "{name: tj, listen: 127.0.0.1, port: 0, users: [{username: alice, "
        "password: secret}], certificate: \"" +
        pemScalar(pki->certPem) + "\", private-key: \"" + pemScalar(pki->keyPem) + "\"}");
    ASSERT_TRUE(in) << in.Err().Message();
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    Error listenErr = (*in)->Listen(tunnel);
    ASSERT_FALSE(listenErr) << listenErr.Message();
    const std::string address = (*in)->Address();
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    const uint16_t port = uint16_t(std::stoi(address.substr(10)));

    adapter::outbound::TrojanOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "secret";
    o.SNI = "trojan.test";
    o.Fingerprint = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(pki->certPem).at(0));
    auto client = adapter::outbound::NewTrojan(std::move(o));
    ASSERT_TRUE(client) << client.Err().Message();
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = *netip::ParseAddr("127.0.0.1");
        m->DstPort = origin.nginx->Port();
        m->NetWork = constant::NetWork::TCP;
        Result<constant::ConnPtr> conn = co_await (*client)->DialContext(runtime::Context::Background(), m);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();
    });
    std::vector<constant::MetadataFields> seen = tunnel->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].InName, "tj");
    EXPECT_EQ(seen[0].InUser, "alice");
    EXPECT_FALSE((*in)->Close());
}

}  // namespace
}  // namespace core::listenerinbound
