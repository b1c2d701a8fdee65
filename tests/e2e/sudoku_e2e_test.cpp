// Sudoku between two real cores: the client core's mixed port carries curl to nginx through the
// server core's Sudoku listeners, one row per table type, custom pattern, downlink mode, cipher and
// mask setting, the page byte for byte; a SOCKS5 UDP association reaches a UDP echo over UDP over
// TCP; and foreign clients sent to a listener with a fallback reach nginx untouched.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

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
    std::string options;  // the keys both ends share
    std::string clientOnly, serverOnly;
    uint16_t port = 0;
};

TEST(SudokuE2E, CurlThroughTwoCoresForEachProfile) {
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

    std::set<uint16_t> taken;
    auto distinctPort = [&] {
        uint16_t p = FreePort();
        while (!taken.insert(p).second) p = FreePort();
        return p;
    };
    std::vector<Row> rows;
    uint16_t fallbackPort = 0;
    TempDir serverHome, clientHome;
    std::unique_ptr<CoreClient> server;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        rows = {
            {"table-type: prefer_ascii"},
            {"table-type: prefer_entropy\n    enable-pure-downlink: false"},
            {"table-type: up_ascii_down_entropy"},
            {"table-type: up_entropy_down_ascii\n    enable-pure-downlink: false"},
            {"table-type: prefer_entropy\n    custom-table: xxppvvvv"},
            {"aead-method: aes-128-gcm\n    padding-min: 0\n    padding-max: 0"},
            {"aead-method: none\n    padding-min: 100\n    padding-max: 100"},
            {"table-type: prefer_entropy", "http-mask: false", "disable-http-mask: true"},
            {"table-type: prefer_entropy\n    custom-tables: [xxppvvvv, vvvvppxx]"},
            {"table-type: prefer_ascii", "multiplex: \"on\""},
        };
        for (Row& r : rows) r.port = distinctPort();
        fallbackPort = distinctPort();
        std::string listeners = "listeners:\n";
        for (size_t i = 0; i < rows.size(); ++i) {
            listeners += fmt::format(
                "  - name: in{}\n    type: sudoku\n    listen: 127.0.0.1\n    port: {}\n    key: "
                "row-key-{}\n    {}\n{}",
                i, rows[i].port, i, rows[i].options,
                rows[i].serverOnly.empty() ? "" : "    " + rows[i].serverOnly + "\n");
        }
        listeners += fmt::format(
            "  - name: fb\n    type: sudoku\n    listen: 127.0.0.1\n    port: {}\n    key: fallback-key\n"
            "    fallback: 127.0.0.1:{}\n",
            fallbackPort, (*nginx)->Port());
        auto started = tests::e2e::runCore(
            serverHome.Path(), fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\n"
                                           "log-level: debug\nipv6: false\n{}rules:\n  - MATCH,DIRECT\n",
                                           distinctPort(), listeners));
        ASSERT_TRUE(started);
        std::vector<uint16_t> ports = {fallbackPort};
        for (const Row& r : rows) ports.push_back(r.port);
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen on its ports";

    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n", group;
    for (size_t i = 0; i < rows.size(); ++i) {
        proxies += fmt::format(
            "  - name: su{}\n    type: sudoku\n    server: 127.0.0.1\n    port: {}\n    key: row-key-{}\n    "
            "{}\n{}",
            i, rows[i].port, i, rows[i].options,
            rows[i].clientOnly.empty() ? "" : "    " + rows[i].clientOnly + "\n");
        rules += fmt::format("  - DOMAIN,r{}.test,su{}\n", i, i);
        hosts += fmt::format("  r{}.test: 127.0.0.1\n", i);
        group += (group.empty() ? "su" : ", su") + std::to_string(i);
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
        SCOPED_TRACE(rows[i].options + " " + rows[i].clientOnly);
        tests::support::CurlRun got =
            tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                     fmt::format("http://r{}.test:{}/page.txt", i, (*nginx)->Port())});
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n"
            << client->Stderr() << server->Stderr();
    }
    // UDP over TCP: the selected row carries a SOCKS5 UDP association to the echo.
    for (size_t i : {size_t(0), size_t(1)}) {
        ASSERT_EQ(
            client->Result("changeProxy", {{"group-name", "UDP"}, {"proxy-name", fmt::format("su{}", i)}}),
            "");
        const std::string payload = fmt::format("datagram through row {}", i);
        const std::string reply = tests::support::SocksUdpRoundTrip(mixed, echo.Port(), payload);
        EXPECT_EQ(reply, payload) << client->Stderr();
    }

    // Foreign clients at the listener with a fallback: a browser-like request and a TLS hello reach
    // nginx as sent (nginx answers the first, and refuses the second as a bad request).
    tests::support::CurlRun browser = tests::support::RunCurl(
        {"-w", "\n%{http_code}", "-A", "Mozilla/5.0 (X11; Linux x86_64)", "-H", "Accept: text/html",
         fmt::format("http://127.0.0.1:{}/page.txt", fallbackPort)});
    EXPECT_TRUE(browser.out == page + "\n200") << browser.out.substr(0, 200) << server->Stderr();
    tests::support::CurlRun tls =
        tests::support::RunCurl({"-k", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 fmt::format("https://127.0.0.1:{}/", fallbackPort)});
    EXPECT_NE(tls.status, 0);  // nginx speaks plain HTTP: the TLS handshake fails there, not here
    EXPECT_TRUE(tests::e2e::waitFor(
        [&] { return tests::e2e::logged(*server, "[Sudoku] suspicious handshake from"); }));
}

}  // namespace
