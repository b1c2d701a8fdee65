// TrustTunnel between two real cores: curl through the client core's mixed port fetches nginx's page
// through the server core's TrustTunnel listener over HTTP/2 and over HTTP/3, DNS over UDP (a SOCKS5
// association and fixed tunnels) rides the "_udp2" stream to dnsmasq, and a wrong password is refused. curl itself, as an HTTPS proxy client
// speaking HTTP/1.1 CONNECT, is the outside peer of the server.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/socks_udp.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::TempDir;
using json = nlohmann::json;
using tests::e2e::holdsEvery;
using tests::e2e::logged;
using tests::e2e::runCore;
using tests::e2e::waitFor;
using tests::e2e::writeText;

TEST(TrustTunnelE2E, TwoCoresCarryThePageOverHTTP2AndHTTP3) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web, serverHome, clientHome;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 7 % 26);
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto certs = tests::support::MakeTestPki("ec", {"DNS:tt.test", "IP:127.0.0.1"});
    ASSERT_TRUE(certs) << certs.Err().Message();
    writeText(serverHome.Path() / "tt.crt", certs->certPem);
    writeText(serverHome.Path() / "tt.key", certs->keyPem);
    std::unique_ptr<tests::dns::Dnsmasq> dns;
    if (tests::dns::Unsupported().empty()) dns = tests::dns::Dnsmasq::Start({"--address=/tt.test/127.0.0.9"});

    std::unique_ptr<CoreClient> server;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        port = tests::support::FreeUDPPort();
        auto started = runCore(
            serverHome.Path(),
            fmt::format(
                "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                "hosts:\n  h2.test: 127.0.0.1\n  h3.test: 127.0.0.1\n  wrong.test: 127.0.0.1\n"
                "listeners:\n  - name: in\n    type: trusttunnel\n    listen: 127.0.0.1\n    port: {}\n"
                "    users: [{{username: alice, password: right-pw}}]\n"
                "    certificate: tt.crt\n    private-key: tt.key\n    network: [tcp, udp]\n"
                "rules:\n  - MATCH,DIRECT\n",
                FreePort(), port));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {port})) {
            server = std::move(started);
        } else if (attempt == 4) {
            ADD_FAILURE() << started->Stderr();
        }
    }
    ASSERT_TRUE(server) << "the server core could not listen";
    EXPECT_TRUE(waitFor([&] { return logged(*server, "TrustTunnel[in] proxy listening at: "); }));

    const std::string proxy = fmt::format(
        "type: trusttunnel, server: 127.0.0.1, port: {}, username: alice, sni: tt.test, skip-cert-verify: "
        "true, "
        "udp: true",
        port);
    uint16_t mixed = 0, dnsH2 = 0, dnsH3 = 0;
    std::unique_ptr<CoreClient> client;
    for (int attempt = 0; attempt < 5 && !client; ++attempt) {
        mixed = FreePort();
        dnsH2 = tests::support::FreeUDPPort();
        dnsH3 = tests::support::FreeUDPPort();
        const std::string tunnels = dns ? fmt::format(
                                              "tunnels:\n  - udp,127.0.0.1:{},127.0.0.1:{},h2\n"
                                              "  - udp,127.0.0.1:{},127.0.0.1:{},h3\n",
                                              dnsH2, dns->Port(), dnsH3, dns->Port())
                                        : "";
        auto started = runCore(
            clientHome.Path(),
            fmt::format(
                "mixed-port: {0}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                "hosts:\n  h2.test: 127.0.0.1\n  h3.test: 127.0.0.1\n  wrong.test: 127.0.0.1\n"
                "proxies:\n"
                "  - {{name: h2, {1}, password: right-pw}}\n"
                "  - {{name: h3, {1}, password: right-pw, quic: true}}\n"
                "  - {{name: wrong, {1}, password: wrong-pw}}\n"
                "{2}rules:\n  - DOMAIN,h2.test,h2\n  - DOMAIN,h3.test,h3\n  - DOMAIN,wrong.test,wrong\n"
                "  - IP-CIDR,127.0.0.1/32,h3,no-resolve\n  - MATCH,REJECT\n",
                mixed, proxy, tunnels));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {mixed})) client = std::move(started);
    }
    ASSERT_TRUE(client) << "the client core could not listen";
    auto logs = [&] { return client->Stderr() + server->Stderr(); };
    auto fetch = [&](const std::string& host) {
        return tests::support::RunCurl({"-sS", "-w", "\n%{http_code}", "-x",
                                        fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://{}:{}/page.txt", host, (*nginx)->Port())});
    };
    for (const char* host : {"h2.test", "h3.test", "h2.test"}) {
        tests::support::CurlRun got = fetch(host);
        EXPECT_TRUE(got.out == page + "\n200")
            << host << ": " << got.out.size() << " bytes, curl " << got.status << "\n"
            << logs();
    }
    tests::support::CurlRun wrong = fetch("wrong.test");
    EXPECT_EQ(wrong.out.find(page), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return logged(*server, "authorization failed"); })) << logs();

    if (dns) {
        // A SOCKS5 UDP association through the mixed port, over HTTP/3.
        std::string q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        q += std::string("\x02tt\x04test\x00", 9);
        q += std::string("\x00\x01\x00\x01", 4);
        const std::string reply = tests::support::SocksUdpRoundTrip(mixed, dns->Port(), q);
        ASSERT_GT(reply.size(), 16u) << reply << logs();
        EXPECT_EQ(reply.substr(0, 2), "\x12\x34");
        EXPECT_EQ(reply.substr(reply.size() - 4), std::string("\x7f\x00\x00\x09", 4)) << logs();
        for (uint16_t p : {dnsH2, dnsH3}) {
            const std::string answer = tests::dns::Kdig(
                {"@127.0.0.1", "-p", std::to_string(p), "tt.test", "A", "+short", "+timeout=10", "+retry=3"});
            EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << p << ": " << answer << logs();
        }
    }

    // curl as the server's HTTPS proxy client: HTTP/1.1 CONNECT with Basic credentials.
    const std::string target = fmt::format("http://h2.test:{}/page.txt", (*nginx)->Port());
    tests::support::CurlRun h1 =
        tests::support::RunCurl({"-sS", "-w", "\n%{http_code}", "--proxy-insecure", "-p", "-x",
                                 fmt::format("https://alice:right-pw@127.0.0.1:{}", port), target});
    EXPECT_TRUE(h1.out == page + "\n200") << h1.out.size() << " bytes, curl " << h1.status;
    tests::support::CurlRun refused =
        tests::support::RunCurl({"-s", "-o", "/dev/null", "-w", "%{http_connect}", "--proxy-insecure", "-p",
                                 "-x", fmt::format("https://alice:wrong@127.0.0.1:{}", port), target});
    EXPECT_TRUE(refused.out.ends_with("407")) << refused.out;  // curl's complaint comes first
    tests::support::CurlRun get =
        tests::support::RunCurl({"-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--http1.1",
                                 fmt::format("https://127.0.0.1:{}/", port)});
    EXPECT_TRUE(get.out.ends_with("407")) << get.out;
}

}  // namespace
