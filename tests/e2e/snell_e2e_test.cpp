// Snell between two real cores: the client core's mixed port carries curl to nginx through the
// server core's Snell listeners, one row per version and disguise, the page byte for byte; the
// rows of versions 3 and above carry dnsmasq's answers to kdig through a UDP tunnel and to a
// SOCKS5 UDP client of the mixed port. A version 4 proxy with reuse carries plain http:// requests
// of one curl after another through the client core's HTTP port on one Snell connection.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/procfs/procfs.h"
#include "tests/support/core_client.h"
#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/socks_udp.h"

namespace {

using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::FreeUDPPort;
using tests::support::TempDir;
using json = nlohmann::json;
using tests::e2e::coreLogs;
using tests::e2e::holdsEvery;
using tests::e2e::runCore;
using tests::e2e::writeText;

// A DNS query for snell.test A; the answer's last record is its address.
std::string dnsQuery() {
    std::string q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    q += std::string("\x05snell\x04test\x00", 12);
    q += std::string("\x00\x01\x00\x01", 4);
    return q;
}

TEST(SnellE2E, CurlThroughTwoCoresForEachVersionAndDisguise) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 7 % 26);
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    struct Row {
        int version;
        const char* mode;
        uint16_t port = 0;
    };
    std::set<uint16_t> taken;
    // A port free a moment ago may come back twice: every row gets its own.
    auto distinctPort = [&] {
        uint16_t p = FreePort();
        while (!taken.insert(p).second) p = FreePort();
        return p;
    };
    std::vector<Row> rows;
    std::string proxies, rules, hosts;
    TempDir serverHome, clientHome;
    std::unique_ptr<CoreClient> server;
    // Another program may take a picked port before the server binds it: then the server starts
    // again on other ports.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        rows.clear();
        // Version 5 is taken as 4 on both ends.
        for (int v : {1, 2, 3, 4, 5}) {
            for (const char* mode : {"", "http", "tls"}) rows.push_back({v, mode, distinctPort()});
        }
        std::string listeners = "listeners:\n";
        proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n";
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            const std::string obfs =
                *r.mode ? fmt::format("    obfs-opts: {{mode: {}, host: obfs.test}}\n", r.mode) : "";
            listeners += fmt::format(
                "  - name: in{}\n    type: snell\n    listen: 127.0.0.1\n    port: {}\n    psk: row-key-{}\n"
                "    version: {}\n{}",
                i, r.port, i, r.version, obfs);
            proxies += fmt::format(
                "  - name: sn{}\n    type: snell\n    server: 127.0.0.1\n    port: {}\n    psk: row-key-{}\n"
                "    version: {}\n    udp: {}\n{}",
                i, r.port, i, r.version, r.version >= 3, obfs);
            rules += fmt::format("  - DOMAIN,r{}.test,sn{}\n", i, i);
            hosts += fmt::format("  r{}.test: 127.0.0.1\n", i);
        }
        auto started = runCore(serverHome.Path(),
                               fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\n"
                                           "log-level: info\nipv6: false\n{}rules:\n  - MATCH,DIRECT\n",
                                           distinctPort(), listeners));
        ASSERT_TRUE(started);
        std::vector<uint16_t> ports;
        for (const Row& r : rows) ports.push_back(r.port);
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen on its ports";
    // Where dnsmasq and kdig run, each UDP row gets a DNS tunnel of its own and a turn as the
    // mixed port's choice for datagrams.
    std::unique_ptr<tests::dns::Dnsmasq> dns;
    if (tests::dns::Unsupported().empty()) dns = tests::dns::Dnsmasq::Start({"--address=/snell.test/127.0.0.9"});
    std::vector<size_t> udpRows;
    std::map<size_t, uint16_t> dnsTunnels;
    std::string tunnels = "tunnels:\n", udpGroup;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].version < 3) continue;
        udpRows.push_back(i);
        udpGroup += (udpGroup.empty() ? "sn" : ", sn") + std::to_string(i);
        if (!dns) continue;
        dnsTunnels[i] = FreeUDPPort();
        tunnels += fmt::format("  - udp,127.0.0.1:{},127.0.0.1:{},sn{}\n", dnsTunnels[i], dns->Port(), i);
    }
    if (!dns) tunnels.clear();
    uint16_t mixed = 0;
    std::unique_ptr<CoreClient> client;
    for (int attempt = 0; attempt < 5 && !client; ++attempt) {
        mixed = distinctPort();
        auto started =
            runCore(clientHome.Path(),
                    fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                                "{}{}proxy-groups:\n  - name: UDP\n    type: select\n    proxies: [{}]\n{}"
                                "{}  - MATCH,UDP\n",
                                mixed, hosts, proxies, udpGroup, tunnels, rules));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {mixed})) client = std::move(started);
    }
    ASSERT_TRUE(client) << "the client core could not listen on its mixed port";
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(fmt::format("version {} obfs '{}'", rows[i].version, rows[i].mode));
        tests::support::CurlRun got =
            tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                     fmt::format("http://r{}.test:{}/page.txt", i, (*nginx)->Port())});
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, ends "
            << got.out.substr(got.out.size() > 40 ? got.out.size() - 40 : 0) << ", curl status " << got.status
            << "\n"
            << client->Stderr() << server->Stderr();
    }
    if (!dns) GTEST_SKIP() << "the UDP rows need dnsmasq and kdig: " << tests::dns::Unsupported();
    for (size_t i : udpRows) {
        SCOPED_TRACE(fmt::format("UDP version {} obfs '{}'", rows[i].version, rows[i].mode));
        // The client core binds its tunnels' UDP sockets on its own; the first datagram of a session
        // waits for the stream to the server.
        ASSERT_TRUE(tests::support::WaitForUdpPort(dnsTunnels[i]));
        const std::string answer = tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnels[i]),
                                                     "snell.test", "A", "+short", "+timeout=10", "+retry=3"});
        EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << answer;
        ASSERT_EQ(client->Result("changeProxy", {{"group-name", "UDP"}, {"proxy-name", fmt::format("sn{}", i)}}),
                  "");
        const std::string reply = tests::support::SocksUdpRoundTrip(mixed, dns->Port(), dnsQuery());
        // A failed round trip's reason, with the cores' logs: where the datagram or its answer stopped.
        const bool answered = reply.size() > 16 && reply.substr(0, 2) == "\x12\x34" &&
                              reply.substr(reply.size() - 4) == std::string("\x7f\x00\x00\x09", 4);
        EXPECT_TRUE(answered) << reply << "\n" << coreLogs(*client, *server);
    }
}

// Five curls one after another, each a client of its own, fetch a plain http:// page through the
// client core's HTTP proxy port and a Snell version 4 proxy with reuse (the last two say close, so
// nginx ends each of their exchanges). A request is over once both cores' tracked connections are
// gone: the server core ends its own when the client core's end marker came, and the client core
// gives the Snell connection back to its pool as soon as that marker is written. The next request
// goes on it: the server core sees all five come from one source port.
TEST(SnellE2E, ReuseCarriesPlainHttpRequestsThroughTheHttpPort) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const std::string nginxPort = std::to_string((*nginx)->Port());

    TempDir serverHome, clientHome;
    tests::e2e::DistinctPorts distinctPort;
    // Each core is started again on other ports until it holds the one its profile names.
    tests::e2e::ClientCore server = tests::e2e::runClientCore(
        serverHome.Path(), distinctPort,
        [](uint16_t snell) {
            return fmt::format(
                "allow-lan: false\nmode: rule\nlog-level: info\nipv6: false\nlisteners:\n  - name: sn-in\n"
                "    type: snell\n    listen: 127.0.0.1\n    port: {}\n    psk: reuse-key\n    version: 4\n"
                "rules:\n  - MATCH,DIRECT\n",
                snell);
        },
        true);
    ASSERT_TRUE(server.core) << "the server core could not listen on its port";
    const uint16_t snellPort = server.mixed;
    tests::e2e::ClientCore client =
        tests::e2e::runClientCore(clientHome.Path(), distinctPort, [&](uint16_t http) {
            return fmt::format(
                "port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\nproxies:\n  - name: "
                "sn\n"
                "    type: snell\n    server: 127.0.0.1\n    port: {}\n    psk: reuse-key\n    version: 4\n"
                "    reuse: true\nrules:\n  - MATCH,sn\n",
                http, snellPort);
        });
    ASSERT_TRUE(client.core) << "the client core could not listen on its HTTP port";
    const uint16_t httpPort = client.mixed;

    constexpr size_t kRequests = 5;
    for (size_t i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        // The later ones say close: the proxy asks nginx to close after its answer instead.
        std::vector<std::string> args = {"-w", "\n%{http_code}", "-x",
                                         fmt::format("http://127.0.0.1:{}", httpPort),
                                         "http://127.0.0.1:" + nginxPort + "/page.txt"};
        if (i >= 3) args.insert(args.begin(), {"-H", "Connection: close"});
        tests::support::CurlRun got = tests::support::RunCurl(args);
        ASSERT_TRUE(got.out == page + "\n200") << got.out.size() << " bytes, curl status " << got.status;
        ASSERT_TRUE(tests::e2e::waitFor([&] {
            return client.core->Result("getConnections", nullptr)["connections"].empty() &&
                   server.core->Result("getConnections", nullptr)["connections"].empty();
        })) << client.core->Result("getConnections", nullptr).dump()
            << "\n"
            << server.core->Result("getConnections", nullptr).dump();
    }
    // The server core's requests to nginx, by the source port of the Snell connection each came on.
    std::vector<std::string> sources;
    ASSERT_TRUE(tests::e2e::waitFor([&] {
        sources.clear();
        for (const json& e : server.core->Events()) {
            if (e["type"] != "request") continue;
            const json& m = e["data"]["metadata"];
            if (m["network"] == "tcp" && m["destinationPort"] == nginxPort)
                sources.push_back(m["sourcePort"]);
        }
        return sources.size() >= kRequests;
    })) << sources.size()
        << " requests seen\n"
        << coreLogs(*client.core, *server.core);
    EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()).size(), 1u)
        << fmt::format("{}", fmt::join(sources, " ")) << "\n"
        << coreLogs(*client.core, *server.core);
}

}  // namespace
