// Our AnyTLS server against our outbound over TLS: nginx's page byte for byte, sessions reused or
// not, the server's scheme at the client, UDP; bad first reads end only their connection.

#include "core/engine/listener/anytls/anytls.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/anytls.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/anytls/anytls.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::anytlslistener {
namespace {

using runtime::RunSync;

const tests::support::TestPki& Pki() {
    static tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:anytls.test", "IP:127.0.0.1"});
    return pki;
}

AnyTLSServer WithCertificate() {
    AnyTLSServer c;
    c.Certificate = Pki().certPem;
    c.PrivateKey = Pki().keyPem;
    return c;
}

struct Server {
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<Listener> listener;
    uint16_t port = 0;
    explicit Server(AnyTLSServer config) {
        config.Listen = "127.0.0.1:0";
        config.Users = {{"alice", "secret"}, {"bob", "other"}};
        auto l = New(std::move(config), sslistener::NewPlainListenConfig(), tunnel);
        EXPECT_TRUE(l) << l.Err().Message();
        if (!l) return;
        listener = *l;
        port = listener->AddrList().at(0)->AddrPort()->Port();
    }
    ~Server() {
        if (listener) (void)listener->Close();
    }
};

adapter::outbound::AnyTLSOption ClientOption(uint16_t port, std::string password) {
    adapter::outbound::AnyTLSOption o;
    o.Name = "a";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = std::move(password);
    o.SNI = "anytls.test";
    o.Fingerprint = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(Pki().certPem).at(0));
    o.UDP = true;
    return o;
}

constant::MetadataPtr Meta(uint16_t port, constant::NetWork network = constant::NetWork::TCP) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = port;
    m->NetWork = network;
    return m;
}

TEST(AnyTLSServer, OurOutboundFetchesPagesOverReusedSessionsAndRelaysUDP) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::UdpEcho echo;
    const std::string scheme = "stop=4\n0=20-40\n1=150-300\n2=200-210,c,300-400\n3=10-20";
    AnyTLSServer config = WithCertificate();
    config.PaddingScheme = scheme;
    Server s(config);
    ASSERT_TRUE(s.listener);
    for (bool disableReuse : {false, true}) {
        adapter::outbound::AnyTLSOption o = ClientOption(s.port, "secret");
        o.DisableReuse = disableReuse;
        auto client = adapter::outbound::NewAnyTLS(std::move(o));
        ASSERT_TRUE(client) << client.Err().Message();
        const auto& pool = (*client)->Client()->SessionClient();
        RunSync([&]() -> runtime::Task<void> {
            for (int i = 0; i < 2; ++i) {
                Result<constant::ConnPtr> conn =
                    co_await (*client)->DialContext(runtime::Context::Background(), Meta(origin.nginx->Port()));
                EXPECT_TRUE(conn) << conn.Err().Message();
                if (!conn) co_return;
                EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
                (void)(*conn)->Close();
                // One session serves both downloads; without reuse each closes with its stream.
                EXPECT_EQ(pool->LiveSessions(), disableReuse ? 0u : 1u);
            }
            Result<constant::PacketConnPtr> pc = co_await (*client)->ListenPacketContext(
                runtime::Context::Background(), Meta(echo.Port(), constant::NetWork::UDP));
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (!pc) co_return;
            tests::support::Exchanged e =
                co_await tests::support::Exchange(**pc, net::UDPAddr(tests::Loopback(echo.Port())), "ping");
            EXPECT_EQ(e.data, "ping") << e.err;
            (void)(*pc)->Close();
        });
        // The server's scheme replaced the built-in one at the client.
        EXPECT_EQ((*client)->Client()->Padding()->Load()->RawScheme, scheme);
        (void)(*client)->Close();
    }
    std::vector<constant::MetadataFields> seen = s.tunnel->Seen();
    ASSERT_GE(seen.size(), 4u);
    for (const constant::MetadataFields& m : seen) {
        EXPECT_EQ(m.Type, constant::Type::AnyTLS);
        EXPECT_EQ(m.InUser, "alice");
        EXPECT_EQ(m.InName, "DEFAULT-ANYTLS");
    }
}

// Raw first reads over TLS: each is closed without a byte back, and the server goes on serving.
TEST(AnyTLSServer, BadFirstReadsAreClosedWithoutAnswer) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    Server s(WithCertificate());
    ASSERT_TRUE(s.listener);
    std::array<uint8_t, 32> good;
    crypto::Digest(crypto::Hash::SHA256, {std::span(reinterpret_cast<const uint8_t*>("secret"), 6)}, good.data());
    std::array<uint8_t, 32> wrong = good;
    wrong[0] ^= 1;
    auto packet = [](const std::array<uint8_t, 32>& digest, uint16_t announced, size_t sent) {
        std::vector<uint8_t> p(digest.begin(), digest.end());
        p.push_back(uint8_t(announced >> 8));
        p.push_back(uint8_t(announced));
        p.resize(p.size() + sent);
        // Settings and a SYN that a session would answer.
        p.insert(p.end(), {4, 0, 0, 0, 0, 0, 3, 'v', '=', '2', 1, 0, 0, 0, 1, 0, 0});
        return p;
    };
    const std::vector<std::vector<uint8_t>> cases = {
        packet(wrong, 30, 30),                        // no such user
        std::vector<uint8_t>(good.begin(), good.begin() + 20),  // short of 34 bytes
        packet(good, 4000, 10),                       // less padding than announced
    };
    RunSync([&]() -> runtime::Task<void> {
        for (const std::vector<uint8_t>& c : cases) {
            auto dialed = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(s.port));
            EXPECT_TRUE(dialed);
            if (!dialed) co_return;
            auto config = std::make_shared<stdtls::Config>();
            config->InsecureSkipVerify = true;
            net::ConnPtr tlsConn = stdtls::Client(*dialed, config);
            EXPECT_FALSE((co_await tlsConn->Write(c)).err);
            uint8_t b[64];
            net::IoResult r = co_await tlsConn->Read(b);
            EXPECT_EQ(r.n, 0u);
            EXPECT_TRUE(r.err);
            (void)tlsConn->Close();
        }
        // A good client still gets through.
        auto client = adapter::outbound::NewAnyTLS(ClientOption(s.port, "secret"));
        EXPECT_TRUE(client);
        if (!client) co_return;
        Result<constant::ConnPtr> conn =
            co_await (*client)->DialContext(runtime::Context::Background(), Meta(origin.nginx->Port()));
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();
        (void)(*client)->Close();
    });
}

TEST(AnyTLSServer, ConstructorRefusals) {
    struct Case {
        const char* name;
        std::function<void(AnyTLSServer&)> change;
        std::string want;  // empty: starts
    };
    const Case cases[] = {
        {"client auth without a certificate", [](AnyTLSServer& c) { c.ClientAuthType = "request"; },
         "client-auth requires certificate"},
        {"certificate and JLS",
         [](AnyTLSServer& c) {
             c = WithCertificate();
             c.JLSConfig.Enable = true;
         },
         "security modes are mutually exclusive: certificate, jls"},
        {"scheme without stop",
         [](AnyTLSServer& c) {
             c = WithCertificate();
             c.PaddingScheme = "0=30-30";
         },
         "incorrect padding scheme format"},
        {"scheme with a waste frame over 65535",
         [](AnyTLSServer& c) {
             c = WithCertificate();
             c.PaddingScheme = "stop=3\n2=70000-70000";
         },
         "incorrect padding scheme format"},
        {"Restls, whose handshake this build lacks",
         [](AnyTLSServer& c) {
             c.ResTLS.Enable = true;
             c.ResTLS.Dest = "site.test:443";
         },
         "res-tls: restls: the Restls protocol is not available in this build"},
        {"nothing", [](AnyTLSServer&) {},
         "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config"},
        {"plain on purpose", [](AnyTLSServer& c) { c.AllowInsecure = true; }, ""},
    };
    for (const Case& c : cases) {
        AnyTLSServer config;
        c.change(config);
        config.Listen = "127.0.0.1:0";
        auto l = New(std::move(config), sslistener::NewPlainListenConfig(),
                     std::make_shared<tests::support::DirectTunnel>());
        if (c.want.empty()) {
            EXPECT_TRUE(l) << c.name << ": " << l.Err().Message();
            if (l) (void)(*l)->Close();
        } else {
            EXPECT_FALSE(l) << c.name;
            if (!l) EXPECT_EQ(l.Err().Message(), c.want) << c.name;
        }
    }
}

}  // namespace
}  // namespace core::anytlslistener
