// The TUIC inbound's client-certificate check: a `client-auth-cert` alone means every client must
// present a certificate of that CA; a client with one fetches a page through the inbound, the others
// are turned away in the handshake.

#include "core/engine/listener/tuic/tuic.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/tuic/tuic.h"
#include "core/engine/transport/tuic/v4/client.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/ports.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::tuiclistener {
namespace {

using runtime::RunSync;
using runtime::Task;

constexpr const char* kUuidText = "5b1e08f8-4c0d-4f39-9a2b-d46c8e1f02aa";

TEST(TuicListener, ClientAuthCertLetsOnlyItsClientsIn) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    auto own = tests::support::MakeTestPki("ec", {"DNS:client.test"});
    auto stranger = tests::support::MakeTestPki("ec", {"DNS:client.test"});
    ASSERT_TRUE(own && stranger);

    listenerconfig::TuicServer record;
    record.Enable = true;
    record.Listen = "127.0.0.1:0";
    record.Users = std::map<std::string, std::string>{{kUuidText, "secret"}};
    record.ClientAuthCert = own->caPem;
    auto server = New(record, inbound::NewListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(server) << server.Err().Message();
    const net::AddrPtr addr = (*server)->AddrList().at(0);

    struct Case {
        const char* name;
        const tests::support::TestPki* pair;  // the client's certificate, if any
        bool served;
    };
    const Case cases[] = {{"the CA's client", &*own, true},
                          {"another CA's client", &*stranger, false},
                          {"no certificate", nullptr, false}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        quic::TlsConfig tls;
        tls.serverName = "tuic.test";
        tls.insecureSkipVerify = true;  // the inbound's own random certificate
        tls.alpn = {"h3"};
        if (tc.pair) {
            tls.certificatePem = tc.pair->certPem;
            tls.privateKeyPem = tc.pair->keyPem;
        }
        quic::Config config;
        config.enableDatagrams = true;
        tuic_v5::ClientOption opt;
        opt.Uuid = utils::ParseUUID(kUuidText)->bytes;
        opt.Password = "secret";
        auto pool = tuic::PoolClient::NewPoolClientV5(
            opt, [tls, config, addr](runtime::ContextPtr) -> Task<Result<quic::ConnectionPtr>> {
                auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
                if (!pc) co_return pc.Err();
                co_return co_await quic::Dial(nullptr, *pc, addr, tls, config);
            });
        std::string body = RunSync([&]() -> Task<std::string> {
            constant::Metadata m;
            m.DstIP = *netip::ParseAddr("127.0.0.1");
            m.DstPort = origin.nginx->Port();
            auto c = co_await pool->DialContext(nullptr, m);
            if (!c) co_return std::string();
            std::string got = co_await tests::support::HttpGetBody(**c, "/page.bin");
            (void)(*c)->Close();
            co_return got;
        });
        EXPECT_EQ(body == origin.page, tc.served) << body.size() << " bytes";
        for (auto& cl : pool->Clients(false)) cl->Close();
    }
    EXPECT_FALSE((*server)->Close());
}

// The relay packet size and the datagram frame size the server offers: the packet plus the 15-byte
// overhead, at most 1400, and the packet cut to fit; 0 means 1500. A client sees the frame size as
// its datagram limit (less the frame's 3 bytes of type and length) while the path allows more.
TEST(TuicListener, RelayPacketSizeAndFrameSize) {
    struct Case {
        int64_t asked, relay, frame;
    };
    for (Case tc :
         {Case{1000, 1000, 1015}, Case{2000, 1385, 1400}, Case{0, 1385, 1400}, Case{1385, 1385, 1400}}) {
        SCOPED_TRACE(tc.asked);
        listenerconfig::TuicServer record;
        record.Enable = true;
        record.Listen = "127.0.0.1:0";
        record.Users = std::map<std::string, std::string>{{kUuidText, "secret"}};
        record.MaxUdpRelayPacketSize = tc.asked;
        auto server =
            New(record, inbound::NewListenConfig(), std::make_shared<tests::support::DirectTunnel>());
        ASSERT_TRUE(server) << server.Err().Message();
        EXPECT_EQ((*server)->Record().MaxUdpRelayPacketSize, tc.relay);
        EXPECT_EQ((*server)->Record().MaxIdleTime, 15000);
        EXPECT_EQ((*server)->Record().AuthenticationTimeout, 1000);
        EXPECT_EQ((*server)->Record().CWND, 32);
        if (tc.frame < 1100) {
            quic::TlsConfig tls;
            tls.serverName = "tuic.test";
            tls.insecureSkipVerify = true;
            tls.alpn = {"h3"};
            quic::Config config;
            config.enableDatagrams = true;
            const net::AddrPtr addr = (*server)->AddrList().at(0);
            int64_t limit = RunSync([&]() -> Task<int64_t> {
                auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
                if (!pc) co_return -1;
                auto c = co_await quic::Dial(nullptr, *pc, addr, tls, config);
                if (!c) co_return -2;
                int64_t got = (*c)->MaxDatagramPayloadSize();
                (void)(*c)->CloseWithError(0, "");
                co_return got;
            });
            EXPECT_EQ(limit, tc.frame - 3);
        }
        EXPECT_FALSE((*server)->Close());
    }
}

// Several addresses: each gets a socket, listed in order; when a later one cannot be bound the
// constructor fails and the ones before it are free again.
TEST(TuicListener, EachAddressOrNone) {
    const uint16_t first = tests::support::FreeUDPPort(), second = tests::support::FreeUDPPort();
    listenerconfig::TuicServer record;
    record.Enable = true;
    record.Users = std::map<std::string, std::string>{{kUuidText, "secret"}};
    record.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", first, second);
    auto both = New(record, inbound::NewListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(both) << both.Err().Message();
    ASSERT_EQ((*both)->AddrList().size(), 2u);
    EXPECT_EQ((*both)->AddrList()[0]->String(), fmt::format("127.0.0.1:{}", first));
    EXPECT_EQ((*both)->AddrList()[1]->String(), fmt::format("127.0.0.1:{}", second));
    EXPECT_FALSE((*both)->Close());

    // A socket without address reuse holds the second port.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(second);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    auto failed = New(record, inbound::NewListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    EXPECT_FALSE(failed);
    ::close(holder);
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = htons(first);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0)
        << "the first address is still held";
    ::close(probe);
}

// A version 4 client learns from the inbound's Response whether its destination was reached: a
// port that refuses connections gives "connect failed", with fast open at the first read too, and
// nginx's page comes whole over the same client afterwards.
TEST(TuicListener, VersionFourClientSeesAConnectThatFailed) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    listenerconfig::TuicServer record;
    record.Enable = true;
    record.Listen = "127.0.0.1:0";
    record.Token = std::vector<std::string>{"v4 token"};
    auto server = New(record, inbound::NewListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(server) << server.Err().Message();
    const net::AddrPtr addr = (*server)->AddrList().at(0);
    tests::support::RefusedPort refused;
    for (bool fastOpen : {false, true}) {
        SCOPED_TRACE(fastOpen);
        quic::TlsConfig tls;
        tls.serverName = "tuic.test";
        tls.insecureSkipVerify = true;  // the inbound's own random certificate
        tls.alpn = {"h3"};
        quic::Config config;
        config.enableDatagrams = true;
        tuic_v4::ClientOption opt;
        opt.Token = tuic_v4::GenTKN("v4 token");
        opt.FastOpen = fastOpen;
        auto pool = tuic::PoolClient::NewPoolClientV4(
            opt, [tls, config, addr](runtime::ContextPtr) -> Task<Result<quic::ConnectionPtr>> {
                auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
                if (!pc) co_return pc.Err();
                co_return co_await quic::Dial(nullptr, *pc, addr, tls, config);
            });
        RunSync([&]() -> Task<void> {
            constant::Metadata m;
            m.DstIP = *netip::ParseAddr("127.0.0.1");
            m.DstPort = refused.Port();
            auto c = co_await pool->DialContext(nullptr, m);
            Error err = c.Err();
            if (c) {
                std::vector<uint8_t> b(16);
                err = (co_await (*c)->Read(b)).err;
                (void)(*c)->Close();
            }
            EXPECT_TRUE(errors::Is(err, tuic_v4::ErrConnectFailed)) << err.Message();
            m.DstPort = origin.nginx->Port();
            auto page = co_await pool->DialContext(nullptr, m);
            EXPECT_TRUE(page) << page.Err().Message();
            if (!page) co_return;
            std::string got = co_await tests::support::HttpGetBody(**page, "/page.bin");
            EXPECT_TRUE(got == origin.page) << got.size() << " bytes";
            (void)(*page)->Close();
        });
        for (auto& cl : pool->Clients(false)) cl->Close();
    }
    EXPECT_FALSE((*server)->Close());
}

}  // namespace
}  // namespace core::tuiclistener
