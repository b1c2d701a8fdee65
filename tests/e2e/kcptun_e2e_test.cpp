// Shadowsocks over kcptun between two real cores: the client core's outbound with `plugin: kcptun`
// reaches the server core's Shadowsocks listener with `kcp-tun`, which listens on UDP only. curl
// through the client's mixed port fetches nginx's page byte for byte, and kdig through the client's
// UDP tunnel gets dnsmasq's answer: the datagrams ride the KCP streams, as nothing else listens.
// Sixty simultaneous first requests through a `conn: 1` proxy over AES-128-GCM share one session.

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace {

using tests::e2e::coreLogs;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::TempDir;

// Both tests write a server and a client core's YAML as text and judge the run twice: by what curl
// or kdig got back, and by the request events the server core recorded. In the first test the row
// index ties the pieces together: listener in0, proxy kt0, host r0.test and one UDP tunnel belong
// to row 0. A row's option string is pasted into both ends' configs, so the two cannot drift
// apart, and its port must be filled in before either config is built. The second test depends on
// a client core that has carried no traffic, so nothing may be fetched before its burst.
struct Row {
    const char* name;
    const char* opts;  // the same kcptun settings on both sides
    uint16_t port = 0;
};

TEST(KcptunE2E, PageAndDnsThroughTwoCores) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    // Unsupported() returns the reason the DNS peers cannot run here, or an empty string when they
    // can; the reason becomes the skip message.
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    TempDir web;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto dns = tests::dns::Dnsmasq::Start({"--address=/kcp.test/127.0.0.9"});
    ASSERT_TRUE(dns);

    // The second row sets compression, smux version and connection count, which the first leaves
    // to their defaults, so both default and explicit settings run end to end.
    std::vector<Row> rows = {
        {"aes", "key: e2e-key, crypt: aes, mode: fast"},
        {"salsa20", "key: e2e-key, crypt: salsa20, mode: fast3, nocomp: true, smuxver: 2, conn: 3"},
    };
    TempDir serverHome, clientHome;
    tests::e2e::DistinctPorts distinctPort;
    std::string listeners = "listeners:\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        // The listener binds UDP, so a port found free for TCP would prove nothing about it.
        rows[i].port = tests::support::FreeUDPPort();
        // Doubled braces are fmt's escape for a literal one: row 0 ends as kcp-tun: {enable: true,
        // key: e2e-key, crypt: aes, mode: fast}.
        listeners += fmt::format(
            "  - name: in{}\n    type: shadowsocks\n    listen: 127.0.0.1\n    port: {}\n"
            "    cipher: aes-256-gcm\n    password: e2e-pw\n    kcp-tun: {{enable: true, {}}}\n",
            i, rows[i].port, rows[i].opts);
    }
    auto server = tests::e2e::runCore(
        serverHome.Path(),
        fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n{}"
                    "rules:\n  - MATCH,DIRECT\n",
                    distinctPort(), listeners));
    ASSERT_TRUE(server);

    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n", tunnels = "tunnels:\n";
    std::vector<uint16_t> dnsTunnels;
    for (size_t i = 0; i < rows.size(); ++i) {
        proxies += fmt::format(
            "  - name: kt{}\n    type: ss\n    server: 127.0.0.1\n    port: {}\n    cipher: aes-256-gcm\n"
            "    password: e2e-pw\n    udp: true\n    plugin: kcptun\n    plugin-opts: {{{}}}\n",
            i, rows[i].port, rows[i].opts);
        // Page requests choose their proxy by host name: r1.test matches its DOMAIN rule and
        // leaves through kt1. The hosts entry gives the name an address, since the test's dnsmasq
        // is told only about kcp.test.
        rules += fmt::format("  - DOMAIN,r{}.test,kt{}\n", i, i);
        hosts += fmt::format("  r{}.test: 127.0.0.1\n", i);
        dnsTunnels.push_back(tests::support::FreeUDPPort());
        // A tunnel entry names its proxy itself, so the DNS queries do not depend on the rules: a
        // datagram sent to dnsTunnels[0] goes to dnsmasq's port through kt0.
        tunnels += fmt::format("  - udp,127.0.0.1:{},127.0.0.1:{},kt{}\n", dnsTunnels[i], dns->Port(), i);
    }
    // The config comes from a callback because the mixed port is chosen inside runClientCore. The
    // rules must stay last, as the MATCH,REJECT line continues their list; with it, a request that
    // no row claims is refused and cannot fetch the page by a direct route.
    tests::e2e::ClientCore clientCore = tests::e2e::runClientCore(clientHome.Path(), distinctPort, [&](uint16_t mixed) {
        return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n{}{}{}{}"
                           "  - MATCH,REJECT\n",
                           mixed, hosts, proxies, tunnels, rules);
    });
    std::unique_ptr<CoreClient>& client = clientCore.core;
    const uint16_t mixed = clientCore.mixed;
    ASSERT_TRUE(client) << "the client core could not listen on its mixed port";

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        tests::support::CurlRun got = tests::support::RunCurl(
            {"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
             fmt::format("http://r{}.test:{}/page.txt", i, (*nginx)->Port())});
        // curl's -w adds a newline and the status code after the body, so one comparison checks
        // both. EXPECT_TRUE keeps the whole page out of a failure message; the size is printed
        // instead.
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n"
            << coreLogs(*client, *server);
        // A listening mixed port says nothing about the tunnel's UDP socket, and a query sent
        // before that socket is bound would be lost.
        ASSERT_TRUE(tests::support::WaitForUdpPort(dnsTunnels[i]));
        const std::string answer = tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnels[i]), "kcp.test",
                                                     "A", "+short", "+timeout=10", "+retry=3"});
        EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << answer << coreLogs(*client, *server);
    }
    // Each listener served its row's query as a datagram: the server core relayed UDP to dnsmasq.
    auto udpInbounds = [&] {
        std::set<std::string> seen;
        for (const nlohmann::json& e : server->Events()) {
            if (e["type"] != "request") continue;
            const nlohmann::json& m = e["data"]["metadata"];
            // The event holds the port as a string, so dnsmasq's number is converted first; a JSON
            // string never equals a number. Collecting into a set lets a retried query count once.
            if (m["network"] == "udp" && m["destinationPort"] == std::to_string(dns->Port()))
                seen.insert(m["inboundName"].get<std::string>());
        }
        return seen;
    };
    // The whole set is compared, so a new row needs its listener's name added here as well.
    EXPECT_TRUE(tests::e2e::waitFor([&] { return udpInbounds() == std::set<std::string>{"in0", "in1"}; }))
        << udpInbounds().size() << coreLogs(*client, *server);
}

// With `conn: 1`, 60 requests sent at once to a fresh client core, whose proxy names its server
// by a name to resolve, all ride one KCP session: the server core sees them all come from one UDP
// source port.
TEST(KcptunE2E, SimultaneousFirstRequestsShareOneSession) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    const std::string page = "one session\n";
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const std::string nginxPort = std::to_string((*nginx)->Port());

    constexpr const char* kOpts = "key: race-key, crypt: aes-128-gcm, conn: 1";
    TempDir serverHome, clientHome;
    tests::e2e::DistinctPorts distinctPort;
    const uint16_t kcpPort = tests::support::FreeUDPPort();
    auto server = tests::e2e::runCore(
        serverHome.Path(),
        fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                    "listeners:\n  - name: in\n    type: shadowsocks\n    listen: 127.0.0.1\n    port: {}\n"
                    "    cipher: aes-256-gcm\n    password: race-pw\n    kcp-tun: {{enable: true, {}}}\n"
                    "rules:\n  - MATCH,DIRECT\n",
                    distinctPort(), kcpPort, kOpts));
    ASSERT_TRUE(server);
    // The requests below get no trial run, so the listener must be bound before the client core
    // sends its first KCP packet.
    ASSERT_TRUE(tests::support::WaitForUdpPort(kcpPort)) << server->Stderr();
    tests::e2e::ClientCore clientCore =
        tests::e2e::runClientCore(clientHome.Path(), distinctPort, [&](uint16_t mixed) {
            // The name localhost puts a resolving step before the first session can exist, which
            // lengthens the time in which the other requests find none to join.
            return fmt::format(
                "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                "proxies:\n  - name: kt\n    type: ss\n    server: localhost\n    port: {}\n"
                "    cipher: aes-256-gcm\n    password: race-pw\n    plugin: kcptun\n"
                "    plugin-opts: {{{}}}\nrules:\n  - MATCH,kt\n",
                mixed, kcpPort, kOpts);
        });
    ASSERT_TRUE(clientCore.core) << "the client core could not listen on its mixed port";

    constexpr size_t kRequests = 60;
    // The vector gets its full size up front and each thread writes only its own element, so no
    // lock is needed and no growth moves an element during a write.
    std::vector<tests::support::CurlRun> got(kRequests);
    std::vector<std::thread> curls;
    for (size_t i = 0; i < kRequests; ++i) {
        // The index is captured by value because the loop changes it while earlier threads still
        // run. The other captures are references, valid because the threads are joined in this
        // same scope.
        curls.emplace_back([&, i] {
            got[i] = tests::support::RunCurl({"-x", fmt::format("http://127.0.0.1:{}", clientCore.mixed),
                                              "http://127.0.0.1:" + nginxPort + "/page.txt"});
        });
    }
    // Every thread must be joined before the results are read, and before anything can return from
    // the test: destroying a joinable std::thread terminates the process.
    for (std::thread& t : curls) t.join();
    for (size_t i = 0; i < kRequests; ++i)
        EXPECT_EQ(got[i].out, page) << i << ", curl status " << got[i].status;

    // Duplicates are kept here because the size counts requests, while the set built below counts
    // distinct ports. Sixty requests over one session give size 60 and one port; a second session
    // would add a second port.
    std::vector<std::string> sources;
    ASSERT_TRUE(tests::e2e::waitFor([&] {
        // Each poll reads the events from the start, so without this the same requests would be
        // counted again and 60 reached too early.
        sources.clear();
        for (const nlohmann::json& e : server->Events()) {
            if (e["type"] != "request") continue;
            const nlohmann::json& m = e["data"]["metadata"];
            if (m["network"] == "tcp" && m["destinationPort"] == nginxPort)
                sources.push_back(m["sourcePort"]);
        }
        return sources.size() >= kRequests;
    })) << sources.size()
        << " requests seen" << coreLogs(*clientCore.core, *server);
    EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()).size(), 1u)
        << fmt::format("{}", fmt::join(std::set<std::string>(sources.begin(), sources.end()), " "));
}

}  // namespace
