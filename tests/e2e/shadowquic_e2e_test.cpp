// ShadowQuic between two real cores, JLS in the QUIC handshake: the client core's mixed port carries
// curl to nginx through the server core's ShadowQuic listener, the page byte for byte; kdig gets
// dnsmasq's answer through UDP tunnels in datagram and in stream mode (the stream row's profile
// asks for QUIC version 2 alone, which this build dials as version 1); a client's rates are agreed
// on; a wrong password gets no page. An HTTP/3 client without credentials (gtlsclient) is relayed
// to the listener's jls-upstream (caddy on HTTP/3) and gets its page.

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/caddy.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/home.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/quic/h3_peer.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::support::FreePort;
using tests::support::FreeUDPPort;
using tests::support::TempDir;

using tests::e2e::runCore;
using tests::e2e::writeText;

TEST(ShadowQuicE2E, CurlAndKdigThroughTwoCores) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 11 % 26);
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    // The real site behind the listener, for whoever fails JLS. It is "localhost": gtlsclient sends
    // that name to an IP address whatever it is told.
    auto pki = tests::support::MakeTestPki("ec", {"DNS:localhost"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    const std::string sitePage = "the site that answers strangers\n";
    auto caddy = tests::support::Caddy::Start("localhost", pki->certPem, pki->keyPem,
                                              "  respond \"the site that answers strangers\n\" 200");
    if (!caddy) std::cerr << "no fallback row: " << caddy.Err().Message() << "\n";
    const std::string upstream = caddy ? fmt::format("127.0.0.1:{}", (*caddy)->Port()) : "www.example.com:443";

    const uint16_t port = FreeUDPPort();
    TempDir serverHome, clientHome;
    auto server = runCore(serverHome.Path(),
                          fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                                      "listeners:\n"
                                      "  - name: sq-in\n    type: shadowquic\n    listen: 127.0.0.1\n    port: {}\n"
                                      "    users:\n      - username: alice\n        password: pass-a\n"
                                      "    jls-upstream:\n      addr: {}\n"
                                      "rules:\n  - MATCH,DIRECT\n",
                                      FreePort(), port, upstream));
    ASSERT_TRUE(server);
    ASSERT_TRUE(tests::support::WaitForUdpPort(port)) << server->Stderr();

    struct Row {
        const char* name;
        const char* extra;
    };
    const std::vector<Row> rows = {{"dgram", "    up: 100 Mbps\n    down: 200 Mbps\n"},
                                   {"stream", "    udp-over-stream: true\n    quic-versions: [v2]\n"},
                                   {"wrong", ""}};
    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n";
    for (const Row& r : rows) {
        proxies += fmt::format(
            "  - name: sq-{0}\n    type: shadowquic\n    server: 127.0.0.1\n    port: {1}\n    username: alice\n"
            "    password: {2}\n    sni: www.example.com\n{3}",
            r.name, port, std::string_view(r.name) == "wrong" ? "not-it" : "pass-a", r.extra);
        rules += fmt::format("  - DOMAIN,{0}.test,sq-{0}\n", r.name);
        hosts += fmt::format("  {}.test: 127.0.0.1\n", r.name);
    }

    std::unique_ptr<tests::dns::Dnsmasq> dns;
    std::vector<uint16_t> dnsTunnels;
    std::string tunnels;
    if (tests::dns::Unsupported().empty()) {
        dns = tests::dns::Dnsmasq::Start({"--address=/sq.test/127.0.0.9"});
        tunnels = "tunnels:\n";
        std::set<uint16_t> taken{port};
        for (size_t i = 0; i < 2; i++) {
            uint16_t p = FreeUDPPort();
            while (!taken.insert(p).second) p = FreeUDPPort();
            dnsTunnels.push_back(p);
            tunnels += fmt::format("  - udp,127.0.0.1:{},127.0.0.1:{},sq-{}\n", p, dns->Port(), rows[i].name);
        }
    }
    uint16_t mixed = FreePort();
    auto client = runCore(clientHome.Path(),
                          fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                                      "{}{}{}{}  - MATCH,REJECT\n",
                                      mixed, hosts, proxies, tunnels, rules));
    ASSERT_TRUE(client);
    ASSERT_TRUE(tests::support::WaitForPort(mixed)) << client->Stderr();

    for (const char* name : {"dgram", "stream"}) {
        SCOPED_TRACE(name);
        tests::support::CurlRun got =
            tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                     fmt::format("http://{}.test:{}/page.txt", name, (*nginx)->Port())});
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n"
            << client->Stderr() << server->Stderr();
    }
    // The datagram row's client asked for 200 Mbps down: the server sends to it at that rate.
    bool paced = false;
    for (const nlohmann::json& e : server->Events())
        if (e["type"] == "log" &&
            e["data"]["Payload"].get<std::string>().find("sent to at 25000000 B/s") != std::string::npos)
            paced = true;
    EXPECT_TRUE(paced);
    tests::support::CurlRun refused =
        tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                 fmt::format("http://wrong.test:{}/page.txt", (*nginx)->Port())});
    EXPECT_EQ(refused.out.find(page), std::string::npos);
    EXPECT_FALSE(refused.out.ends_with("\n200")) << refused.out;
    // On the server the streams came in from the user JLS proved.
    bool sawUser = false;
    for (const nlohmann::json& e : server->Events()) {
        if (e["type"] != "request") continue;
        const auto& m = e["data"]["metadata"];
        if (m["network"] == "tcp" && m["inboundUser"] == "alice") sawUser = true;
    }
    EXPECT_TRUE(sawUser);

    // A stranger on HTTP/3 sees only the site.
    if (caddy && !tests::support::FindProgram("gtlsclient").empty()) {
        auto got = tests::support::GtlsclientGet(port, fmt::format("https://localhost:{}/page.txt", (*caddy)->Port()));
        ASSERT_TRUE(got) << got.Err().Message() << server->Stderr() << (*caddy)->Log();
        EXPECT_EQ(*got, sitePage) << server->Stderr() << (*caddy)->Log();
    }

    if (!dns) GTEST_SKIP() << "the UDP rows need dnsmasq and kdig: " << tests::dns::Unsupported();
    for (size_t i = 0; i < dnsTunnels.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(tests::support::WaitForUdpPort(dnsTunnels[i]));
        const std::string a = tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnels[i]), "sq.test", "A",
                                                "+short", "+timeout=10", "+retry=3"});
        EXPECT_NE(a.find("127.0.0.9"), std::string::npos) << a << client->Stderr() << server->Stderr();
    }
}

}  // namespace
