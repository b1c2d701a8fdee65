// The ShadowsocksR outbound against our test server: the page byte for byte for each cipher family,
// obfuscation and protocol, UDP both ways, and the refused settings.

#include "core/engine/adapter/outbound/ssr.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/ssr/ssr_server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using Server = tests::support::SsrServer;

ShadowSocksROption optionFor(const Server::Options& s, uint16_t port, std::string param) {
    ShadowSocksROption o;
    o.Name = "ssr-out";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = s.password;
    o.Cipher = s.cipher;
    o.Obfs = s.obfs;
    o.Protocol = s.protocol;
    o.ProtocolParam = std::move(param);
    o.UDP = true;
    return o;
}

TEST(ShadowSocksR, PageThroughEachCipherObfsAndProtocol) {
    const auto& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx is not installed";
    struct Row {
        Server::Options server;
    } rows[] = {
        {{"none", "p0", "plain", "origin", ""}},
        {{"rc4-md5", "p1", "http_simple", "auth_sha1_v4", ""}},
        {{"AES-128-CTR", "p2", "http_post", "auth_aes128_md5", ""}},
        {{"aes-256-cfb", "p3", "random_head", "auth_aes128_sha1", "1234:secret"}},
        {{"chacha20", "p4", "tls1.2_ticket_auth", "auth_chain_a", ""}},
        {{"chacha20-ietf", "p5", "tls1.2_ticket_fastauth", "auth_chain_b", "77:chainkey"}},
        {{"xchacha20", "p6", "plain", "auth_chain_a", "9:k"}},
        {{"aes-192-ctr", "p7", "tls1.2_ticket_auth", "auth_aes128_md5", "5:user5"}},
        {{"none", "p8", "http_simple", "auth_chain_b", ""}},
        {{"aes-128-cfb", "p9", "random_head", "origin", ""}},
        {{"none", "p10", "tls1.2_ticket_auth", "auth_sha1_v4", ""}},
    };
    for (const Row& row : rows) {
        const Server::Options& s = row.server;
        SCOPED_TRACE(s.cipher + " " + s.obfs + " " + s.protocol + " " + s.protocolParam);
        Server server(s);
        Result<std::shared_ptr<ShadowSocksR>> out =
            NewShadowSocksR(optionFor(s, server.Port(), s.protocolParam));
        ASSERT_TRUE(out) << out.Err().Message();
        for (int i = 0; i < 2; i++) {
            std::string body = runtime::RunSync([&]() -> runtime::Task<std::string> {
                auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10s);
                // The second time as a name, so the first chunk is cut behind a domain address.
                constant::MetadataPtr meta =
                    i == 0 ? testing_support::Meta("", "127.0.0.1", origin.nginx->Port())
                           : testing_support::Meta("127.0.0.1", "", origin.nginx->Port());
                Result<constant::ConnPtr> c = co_await (*out)->DialContext(ctx, meta);
                cancel();
                if (!c) co_return "dial: " + c.Err().Message();
                EXPECT_EQ((*c)->Chains(), constant::Chain{"ssr-out"});
                std::string got = co_await tests::support::HttpGetBody(**c, "/page.bin");
                (void)(*c)->Close();
                co_return got;
            }());
            EXPECT_TRUE(body == origin.page) << "got " << body.size() << " bytes: " << body.substr(0, 100);
        }
        EXPECT_EQ(server.authenticated.load(), 2);
        EXPECT_EQ(server.refused.load(), 0);
    }
}

// The server checks the authentication: a client with another user key gets nothing.
TEST(ShadowSocksR, WrongUserKeyIsRefused) {
    const auto& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx is not installed";
    for (const char* protocol : {"auth_aes128_md5", "auth_chain_a", "auth_chain_b"}) {
        SCOPED_TRACE(protocol);
        Server::Options s{"aes-128-cfb", "pw", "plain", protocol, "1:right"};
        Server server(s);
        auto out = NewShadowSocksR(optionFor(s, server.Port(), "1:wrong"));
        ASSERT_TRUE(out) << out.Err().Message();
        std::string body = runtime::RunSync([&]() -> runtime::Task<std::string> {
            Result<constant::ConnPtr> c = co_await (*out)->DialContext(
                runtime::Context::Background(), testing_support::Meta("", "127.0.0.1", origin.nginx->Port()));
            if (!c) co_return "";
            (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
            std::string got = co_await tests::support::HttpGetBody(**c, "/page.bin");
            (void)(*c)->Close();
            co_return got;
        }());
        EXPECT_EQ(body, "");
        EXPECT_EQ(server.refused.load(), 1);
        EXPECT_EQ(server.authenticated.load(), 0);
    }
}

// Datagrams through each protocol's datagram form; a reply whose source is a domain is dropped.
TEST(ShadowSocksR, UDPThroughEachProtocol) {
    tests::support::UdpEcho echo;
    const char* protocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                               "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
    for (bool fromDomain : {false, true}) {
        for (const char* protocol : protocols) {
            SCOPED_TRACE(std::string(protocol) + (fromDomain ? " from a domain" : ""));
            Server::Options s{"aes-128-ctr", "udp", "tls1.2_ticket_auth", protocol, "12:udpkey", fromDomain};
            Server server(s);
            auto out = NewShadowSocksR(optionFor(s, server.Port(), s.protocolParam));
            ASSERT_TRUE(out) << out.Err().Message();
            runtime::RunSync([&]() -> runtime::Task<void> {
                Result<constant::PacketConnPtr> pc = co_await (*out)->ListenPacketContext(
                    runtime::Context::Background(), testing_support::Meta("", "127.0.0.1", echo.Port()));
                EXPECT_TRUE(pc.Ok()) << pc.Err().Message();
                if (!pc) co_return;
                (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
                const net::AddrPtr to =
                    net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(echo.Port())));
                tests::support::Exchanged got = co_await tests::support::Exchange(**pc, to, "ssr datagram");
                if (fromDomain) {
                    EXPECT_EQ(got.err, "parse addr error");
                } else {
                    EXPECT_EQ(got.err, "");
                    EXPECT_EQ(got.data, "ssr datagram");
                    EXPECT_EQ(got.from, to->String());
                }
                (void)(*pc)->Close();
            }());
            EXPECT_GE(server.datagrams.load(), 1);
        }
    }
}

TEST(ShadowSocksR, RefusedSettings) {
    struct Case {
        const char* cipher;
        const char* obfs;
        const char* protocol;
        std::string err;  // empty: built
    } cases[] = {
        {"none", "plain", "origin", ""},
        {"aes-128-ctr", "plain", "origin", ""},
        {"AES-128-GCM", "plain", "origin", "AES-128-GCM is not none or a supported stream cipher in ssr"},
        {"aes-999", "plain", "origin",
         "ssr 127.0.0.1:8388 cipher: aes-999 initialize error: cipher not supported"},
        {"none", "Plain", "origin", "ssr 127.0.0.1:8388 initialize obfs error: Obfs Plain not supported"},
        {"none", "plain", "auth_sha1_v2",
         "ssr 127.0.0.1:8388 initialize protocol error: protocol auth_sha1_v2 not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " " + c.obfs + " " + c.protocol);
        auto out = NewShadowSocksR(optionFor({c.cipher, "pw", c.obfs, c.protocol, ""}, 8388, ""));
        if (c.err.empty()) {
            ASSERT_TRUE(out) << out.Err().Message();
            EXPECT_EQ((*out)->Type(), constant::AdapterType::ShadowsocksR);
            EXPECT_TRUE((*out)->SupportUDP());
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.Err().Message(), c.err);
        }
    }
}

}  // namespace
}  // namespace core::adapter::outbound
