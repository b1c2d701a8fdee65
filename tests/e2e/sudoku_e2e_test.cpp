// Sudoku between two real cores: the client core's mixed port carries curl to nginx through the
// server core's Sudoku listeners, one row per table type, custom pattern, downlink mode, cipher and
// mask setting, the page byte for byte; a SOCKS5 UDP association reaches a UDP echo over UDP over
// TCP; and foreign clients sent to a listener with a fallback reach nginx untouched. On each kind
// of multiplexed session (Sudoku's own, and the smux wrapper's three protocols over Shadowsocks) a
// paused download leaves the other streams of its session answering.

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
#include "tests/support/held_download.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/socks_udp.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::e2e::holdsEvery;
using tests::e2e::UdpEcho;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::TempDir;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// What a client reaching a TLS front adds: TLS to nginx, with a name its certificate holds.
constexpr const char* kTLSFront = "http-mask-tls: true\n    http-mask-host: front.test";

struct Row {
    std::string options;  // the keys both ends share
    std::string clientOnly, serverOnly;
    bool viaNginx = false;  // the client reaches the listener through nginx as a reverse proxy
    uint16_t port = 0;
    uint16_t front = 0;  // nginx's port for this row
    bool frontTLS = false;  // nginx's listener speaks TLS with HTTP/2 on it
};

// One nginx server per row, proxying to the row's listener the way a CDN front would: no buffering
// either way, and the WebSocket upgrade passed on for /ws.
std::string frontServers(const std::vector<Row>& rows, const std::filesystem::path& certDir) {
    // Nginx::Start waits for its second port too.
    std::string out =
        "  log_format test '$request_method $uri $status $server_protocol';\n  server {\n    listen "
        "127.0.0.1:{port};\n    return 404;\n  }\n";
    for (const Row& r : rows) {
        if (!r.viaNginx) continue;
        const std::string pass = fmt::format(
            "proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1; proxy_buffering off; "
            "proxy_request_buffering off; proxy_read_timeout 120s;",
            r.port);
        const std::string tls =
            r.frontTLS ? fmt::format(" ssl http2;\n    ssl_certificate {0}/cert.pem;\n    ssl_certificate_key "
                                     "{0}/key.pem",
                                     certDir.string())
                       : "";
        out += fmt::format(
            "  server {{\n    listen 127.0.0.1:{}{};\n"
            "    location / {{ {} proxy_set_header Connection \"\"; }}\n"
            "    location ~ /ws$ {{ {} proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "
            "\"upgrade\"; }}\n  }}\n",
            r.front, tls, pass, pass);
    }
    return out;
}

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
    // The TLS fronts' certificate; the client core trusts its CA.
    auto pki = tests::support::MakeTestPki("ec", {"DNS:front.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    std::string trust = "tls:\n  custom-certifactes:\n    - |\n";
    for (std::string_view rest = pki->caPem; !rest.empty();) {
        const size_t nl = rest.find('\n');
        trust += "      " + std::string(rest.substr(0, nl)) + "\n";
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }

    std::set<uint16_t> taken;
    auto distinctPort = [&] {
        uint16_t p = FreePort();
        while (!taken.insert(p).second) p = FreePort();
        return p;
    };
    std::vector<Row> rows;
    uint16_t fallbackPort = 0, tunnelFallbackPort = 0;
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
            {"http-mask-mode: stream"},
            {"http-mask-mode: poll\n    enable-pure-downlink: false"},
            {"http-mask-mode: auto\n    path-root: edge"},
            {"http-mask-mode: ws\n    aead-method: aes-128-gcm"},
            {"http-mask-mode: stream", "multiplex: \"on\""},
            {"http-mask-mode: stream\n    path-root: edge", "", "", true},
            {"http-mask-mode: poll", "", "", true},
            {"http-mask-mode: auto", "", "", true},
            {"http-mask-mode: ws\n    path-root: edge", "", "", true},
            {"http-mask-mode: stream\n    path-root: h2s", kTLSFront, "", true, 0, 0, true},
            {"http-mask-mode: poll\n    path-root: h2p", kTLSFront, "", true, 0, 0, true},
            {"http-mask-mode: auto\n    path-root: h2a", kTLSFront, "", true, 0, 0, true},
            {"http-mask-mode: poll", "multiplex: auto", "", true},
        };
        for (Row& r : rows) {
            r.port = distinctPort();
            if (r.viaNginx) r.front = distinctPort();
        }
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
        tunnelFallbackPort = distinctPort();
        listeners += fmt::format(
            "  - name: fbt\n    type: sudoku\n    listen: 127.0.0.1\n    port: {}\n    key: fallback-key\n"
            "    http-mask-mode: stream\n    fallback: 127.0.0.1:{}\n",
            tunnelFallbackPort, (*nginx)->Port());
        auto started = tests::e2e::runCore(
            serverHome.Path(), fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\n"
                                           "log-level: debug\nipv6: false\n{}rules:\n  - MATCH,DIRECT\n",
                                           distinctPort(), listeners));
        ASSERT_TRUE(started);
        std::vector<uint16_t> ports = {fallbackPort, tunnelFallbackPort};
        for (const Row& r : rows) ports.push_back(r.port);
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen on its ports";
    EXPECT_TRUE(tests::e2e::waitFor([&] {
        return tests::e2e::logged(*server,
                                  fmt::format("Sudoku[in0] inbound listening at: 127.0.0.1:{}", rows[0].port));
    }));
    TempDir frontRoot;
    writeText(frontRoot.Path() / "cert.pem", pki->certPem);
    writeText(frontRoot.Path() / "key.pem", pki->keyPem);
    auto front = tests::support::Nginx::Start(frontRoot.Path(), frontServers(rows, frontRoot.Path()));
    ASSERT_TRUE(front) << front.Err().Message();
    for (const Row& r : rows) {
        if (r.viaNginx) ASSERT_TRUE(tests::e2e::waitFor([&] { return accepts(r.front); }));
    }

    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n", group;
    for (size_t i = 0; i < rows.size(); ++i) {
        proxies += fmt::format(
            "  - name: su{}\n    type: sudoku\n    server: 127.0.0.1\n    port: {}\n    key: row-key-{}\n    "
            "{}\n{}",
            i, rows[i].viaNginx ? rows[i].front : rows[i].port, i, rows[i].options,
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
                "{}{}{}proxy-groups:\n  - name: UDP\n    type: select\n    proxies: [{}]\n{}  - MATCH,UDP\n",
                mixed, trust, hosts, proxies, group, rules),
            false);
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {mixed})) client = std::move(started);
    }
    ASSERT_TRUE(client) << "the client core could not listen on its mixed port";

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].options + " " + rows[i].clientOnly + (rows[i].viaNginx ? " via nginx" : ""));
        tests::support::CurlRun got =
            tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                     fmt::format("http://r{}.test:{}/page.txt", i, (*nginx)->Port())});
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n"
            << client->Stderr() << server->Stderr();
    }
    // The tunnel rows behind nginx went through it: sessions, uploads, downloads and the upgrade.
    const std::string frontLog = (*front)->AccessLog();
    for (const char* want : {"GET /edge/session 200", "POST /api/v1/upload 200", "GET /stream 200",
                             "GET /edge/ws 101", "GET /session 200"}) {
        EXPECT_NE(frontLog.find(want), std::string::npos) << want << "\n" << frontLog.substr(0, 2000);
    }
    // Behind the TLS fronts the client's requests went as HTTP/2, picked by ALPN.
    for (const char* root : {"h2s", "h2p", "h2a"}) {
        for (const std::string want : {fmt::format("GET /{}/session 200 HTTP/2.0", root),
                                       fmt::format("POST /{}/api/v1/upload 200 HTTP/2.0", root)}) {
            EXPECT_NE(frontLog.find(want), std::string::npos) << want << "\n" << frontLog;
        }
        EXPECT_EQ(frontLog.find(fmt::format("/{}/session 200 HTTP/1.1", root)), std::string::npos) << frontLog;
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
    // A browser at a tunnel-mode listener: not a tunnel request, so it passes through to the fallback.
    tests::support::CurlRun browserAtTunnel = tests::support::RunCurl(
        {"-w", "\n%{http_code}", "-A", "Mozilla/5.0 (X11; Linux x86_64)",
         fmt::format("http://127.0.0.1:{}/page.txt", tunnelFallbackPort)});
    EXPECT_TRUE(browserAtTunnel.out == page + "\n200") << browserAtTunnel.out.substr(0, 200) << server->Stderr();
    tests::support::CurlRun tls =
        tests::support::RunCurl({"-k", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 fmt::format("https://127.0.0.1:{}/", fallbackPort)});
    EXPECT_NE(tls.status, 0);  // nginx speaks plain HTTP: the TLS handshake fails there, not here
    EXPECT_TRUE(tests::e2e::waitFor(
        [&] { return tests::e2e::logged(*server, "[Sudoku] suspicious handshake from"); }));

    // A flood of foreign clients makes a line a second, not one each: the lines held back are
    // counted in the next one written.
    auto countLines = [&](const std::string& text) {
        int n = 0;
        for (const nlohmann::json& e : server->Events()) {
            n += e["type"] == "log" && e["data"]["Payload"].get<std::string>().find(text) != std::string::npos;
        }
        return n;
    };
    auto foreignVisit = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(fallbackPort);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            const std::string req = "GET /none HTTP/1.0\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n";
            (void)!write(fd, req.data(), req.size());
            // nginx's answer head says the handshake was judged; nothing else is needed of it.
            timeval limit{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            std::string got;
            char buf[4096];
            ssize_t n = 0;
            while (got.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0) {
                got.append(buf, size_t(n));
            }
        }
        close(fd);
    };
    const auto floodStart = std::chrono::steady_clock::now();
    {
        // The listener judges a short request only at its handshake deadline: the visits wait together.
        std::vector<std::thread> visits;
        for (int i = 0; i < 300; ++i) visits.emplace_back(foreignVisit);
        for (std::thread& t : visits) t.join();
    }
    EXPECT_TRUE(tests::e2e::waitFor([&] {
        foreignVisit();
        return countLines("more like it in the") > 0;
    })) << "no summary line";
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart);
    EXPECT_LE(countLines("[Sudoku] suspicious handshake from"), took.count() + 3);
}

// One paused download never holds the other streams of its session: five small requests beside it
// answer while it is paused. A framing with windows holds the paused stream at its window and
// delivers it whole once read again; one without (Sudoku, smux v1) resets it alone once it lags
// 4 MiB behind, so it may end early, cut cleanly.
TEST(MultiplexE2E, APausedDownloadLeavesTheOtherStreamsOfItsSession) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    // Far more than every buffer on the way and a stream's 4 MiB, so that a pause backs it up.
    std::string big(32 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + i / 4093);
    const std::string small = tests::e2e::patternPage().substr(0, 2000);
    writeText(web.Path() / "big.bin", big);
    writeText(web.Path() / "small.txt", small);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    tests::e2e::DistinctPorts ports;
    TempDir serverHome, clientHome;
    uint16_t sudokuPort = 0, ssPort = 0;
    std::unique_ptr<CoreClient> server;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        sudokuPort = ports();
        ssPort = ports();
        auto started = tests::e2e::runCore(
            serverHome.Path(),
            fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                        "listeners:\n"
                        "  - {{name: in-su, type: sudoku, listen: 127.0.0.1, port: {}, key: k-mux, "
                        "table-type: prefer_ascii}}\n"
                        "  - {{name: in-ss, type: shadowsocks, listen: 127.0.0.1, port: {}, "
                        "cipher: aes-128-gcm, password: ss-pw, udp: false}}\n"
                        "rules:\n  - MATCH,DIRECT\n",
                        ports(), sudokuPort, ssPort),
            false);
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {sudokuPort, ssPort})) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen on its ports";

    struct Row {
        std::string proxy;  // the client's proxy, after its name
        bool windows;
    };
    const std::string ss =
        fmt::format("type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pw", ssPort);
    const std::vector<Row> rows = {
        {fmt::format("type: sudoku, server: 127.0.0.1, port: {}, key: k-mux, table-type: prefer_ascii, "
                     "multiplex: \"on\"",
                     sudokuPort),
         false},
        {ss + ", smux: {enabled: true, protocol: smux}", false},
        {ss + ", smux: {enabled: true, protocol: yamux}", true},
        {ss + ", smux: {enabled: true, protocol: h2mux}", true},
    };
    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        proxies += fmt::format("  - {{name: m{}, {}}}\n", i, rows[i].proxy);
        rules += fmt::format("  - DOMAIN,m{}.test,m{}\n", i, i);
        hosts += fmt::format("  m{}.test: 127.0.0.1\n", i);
    }
    tests::e2e::ClientCore client = tests::e2e::runClientCore(clientHome.Path(), ports, [&](uint16_t mixed) {
        return fmt::format(
            "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n{}{}{}"
            "  - MATCH,REJECT\n",
            mixed, hosts, proxies, rules);
    });
    ASSERT_TRUE(client.core) << "the client core could not listen on its mixed port";
    const std::string proxy = fmt::format("http://127.0.0.1:{}", client.mixed);

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].proxy);
        const std::string host = fmt::format("m{}.test", i);
        auto fetchSmall = [&] {
            return tests::support::RunCurl({"-m", "30", "-w", "\n%{http_code}", "-x", proxy,
                                            fmt::format("http://{}:{}/small.txt", host, (*nginx)->Port())});
        };
        // The session is up before the download starts, so that every stream below shares it.
        tests::support::CurlRun first = fetchSmall();
        ASSERT_EQ(first.out, small + "\n200") << client.core->Stderr() << server->Stderr();
        auto served = [&] { return server->Result("getTotalTraffic", false)["down"].get<int64_t>(); };
        const int64_t before = served();
        tests::support::HeldDownload held(client.mixed, host, (*nginx)->Port(), "big.bin", true);
        ASSERT_TRUE(held.Read(1000));
        // Paused: nothing more is read until the five have answered. First the server has sent a
        // window's worth, or without windows 4 MiB: more than the way down to the paused reader
        // holds, so that its stream has a backlog (the most that is sure to come before a reset).
        const int64_t backlog = rows[i].windows ? 256 << 10 : 4 << 20;
        ASSERT_TRUE(tests::e2e::waitFor([&] { return served() - before >= backlog; }))
            << served() - before << " bytes served";
        for (int n = 0; n < 5; ++n) {
            tests::support::CurlRun got = fetchSmall();
            ASSERT_EQ(got.out, small + "\n200")
                << "request " << n << " beside the paused download, curl status " << got.status << "\n"
                << client.core->Stderr() << server->Stderr();
        }
        const bool whole = held.ReadAll();
        const std::string body = held.BodyBytes();
        if (rows[i].windows) {
            EXPECT_TRUE(whole && body == big) << body.size() << " of " << big.size() << " bytes";
        } else {
            EXPECT_LE(body.size(), big.size());
            EXPECT_TRUE(big.compare(0, body.size(), body) == 0)
                << "the download's bytes differ before its end";
        }
        // And the session serves on.
        EXPECT_EQ(fetchSmall().out, small + "\n200");
    }
}

}  // namespace
