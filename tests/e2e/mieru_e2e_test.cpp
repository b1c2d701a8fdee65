// mieru between two real cores: the client core's mixed port carries curl to nginx through the
// server core's mieru listeners, one row per multiplexing level, handshake mode and a traffic
// pattern, over TCP and over UDP, the page byte for byte; SOCKS5 UDP associations reach a UDP
// echo; a wrong password gets nothing through on either transport.

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/socks_udp.h"

namespace {

using tests::e2e::holdsEvery;
using tests::e2e::UdpEcho;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::TempDir;

struct Row {
    std::string clientOptions;
    std::string password = "right";
    bool reaches = true;
    std::string transport = "TCP";
    uint16_t port = 0;
};

TEST(MieruE2E, CurlAndUdpThroughTwoCores) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 7 % 26);
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    UdpEcho echo;

    // Printable nonces and cut writes: "GgIIASIGCAEYAiAM" is the pattern with nonce type printable,
    // lengths 2 to 12, and TCP fragmenting on.
    const std::string pattern = "GgIIASIGCAEYAiAM";
    std::vector<Row> rows = {
        {""},
        {"multiplexing: MULTIPLEXING_OFF\n    handshake-mode: HANDSHAKE_STANDARD"},
        {"multiplexing: MULTIPLEXING_LOW\n    handshake-mode: HANDSHAKE_NO_WAIT"},
        {"multiplexing: MULTIPLEXING_MIDDLE"},
        {"multiplexing: MULTIPLEXING_HIGH\n    handshake-mode: HANDSHAKE_NO_WAIT"},
        {"traffic-pattern: " + pattern},
        {"", "wrong", false},
        {"", "right", true, "UDP"},
        {"multiplexing: MULTIPLEXING_OFF", "right", true, "UDP"},
        {"multiplexing: MULTIPLEXING_LOW", "right", true, "UDP"},
        {"multiplexing: MULTIPLEXING_MIDDLE\n    handshake-mode: HANDSHAKE_STANDARD", "right", true, "UDP"},
        {"multiplexing: MULTIPLEXING_HIGH\n    handshake-mode: HANDSHAKE_NO_WAIT", "right", true, "UDP"},
        {"", "wrong", false, "UDP"},
    };
    std::set<uint16_t> taken;
    auto distinctPort = [&] {
        uint16_t p = FreePort();
        while (!taken.insert(p).second) p = FreePort();
        return p;
    };
    TempDir serverHome, clientHome;
    std::unique_ptr<CoreClient> server;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        for (Row& r : rows) r.port = r.transport == "TCP" ? distinctPort() : tests::support::FreeUDPPort();
        std::string listeners = "listeners:\n";
        for (size_t i = 0; i < rows.size(); ++i) {
            listeners += fmt::format(
                "  - name: in{}\n    type: mieru\n    listen: 127.0.0.1\n    port: {}\n    transport: {}\n"
                "    users:\n      user{}: right\n{}",
                i, rows[i].port, rows[i].transport, i,
                i == 5 ? "    traffic-pattern: " + pattern + "\n" : "");
        }
        auto started = tests::e2e::runCore(
            serverHome.Path(), fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\n"
                                           "log-level: debug\nipv6: false\n{}rules:\n  - MATCH,DIRECT\n",
                                           distinctPort(), listeners));
        ASSERT_TRUE(started);
        std::vector<uint16_t> ports;
        for (const Row& r : rows) {
            if (r.transport == "TCP") ports.push_back(r.port);
        }
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen on its ports";
    EXPECT_TRUE(tests::e2e::waitFor([&] {
        return tests::e2e::logged(*server,
                                  fmt::format("Mieru[in0] proxy listening at: 127.0.0.1:{}", rows[0].port));
    }));

    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n", group;
    for (size_t i = 0; i < rows.size(); ++i) {
        proxies += fmt::format(
            "  - name: mi{}\n    type: mieru\n    server: 127.0.0.1\n    port: {}\n    transport: {}\n"
            "    udp: true\n    username: user{}\n    password: {}\n{}",
            i, rows[i].port, rows[i].transport, i, rows[i].password,
            rows[i].clientOptions.empty() ? "" : "    " + rows[i].clientOptions + "\n");
        rules += fmt::format("  - DOMAIN,r{}.test,mi{}\n", i, i);
        hosts += fmt::format("  r{}.test: 127.0.0.1\n", i);
        group += (group.empty() ? "mi" : ", mi") + std::to_string(i);
    }
    uint16_t mixed = 0;
    std::unique_ptr<CoreClient> client;
    for (int attempt = 0; attempt < 5 && !client; ++attempt) {
        mixed = distinctPort();
        auto started = tests::e2e::runCore(
            clientHome.Path(),
            fmt::format(
                "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                "{}{}proxy-groups:\n  - name: UDP\n    type: select\n    proxies: [{}]\n{}  - MATCH,UDP\n",
                mixed, hosts, proxies, group, rules),
            false);
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {mixed})) client = std::move(started);
    }
    ASSERT_TRUE(client) << "the client core could not listen on its mixed port";

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(fmt::format("row {}: {}", i, rows[i].clientOptions));
        // Twice, so that a shared underlay carries a second session.
        for (int round = 0; round < (rows[i].reaches ? 2 : 1); ++round) {
            tests::support::CurlRun got = tests::support::RunCurl(
                {"-s", "-m", "120", "-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                 fmt::format("http://r{}.test:{}/page.txt", i, (*nginx)->Port())});
            if (rows[i].reaches) {
                EXPECT_TRUE(got.out == page + "\n200")
                    << got.out.size() << " bytes, curl status " << got.status << "\n"
                    << client->Stderr() << server->Stderr();
            } else {
                EXPECT_EQ(got.out.find(page.substr(0, 64)), std::string::npos);
                EXPECT_NE(got.out.substr(got.out.size() >= 3 ? got.out.size() - 3 : 0), "200");
            }
        }
    }
    // UDP associations: each multiplexing level's row carries a SOCKS5 UDP association to the echo.
    for (size_t i : {size_t(0), size_t(1), size_t(4), size_t(7), size_t(8), size_t(10)}) {
        ASSERT_EQ(
            client->Result("changeProxy", {{"group-name", "UDP"}, {"proxy-name", fmt::format("mi{}", i)}}),
            "");
        const std::string payload = fmt::format("datagram through row {}", i);
        const std::string reply = tests::support::SocksUdpRoundTrip(mixed, echo.Port(), payload);
        EXPECT_EQ(reply, payload) << client->Stderr();
    }
}

}  // namespace
