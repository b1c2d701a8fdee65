// VMess over Mekya between two real cores: curl through the client core's mixed port reaches nginx
// through the server core's VMess listeners with `mekya-config`, the page byte for byte, once over
// cleartext HTTP/2, once over TLS with the URL left to its default, and once over TLS on HTTP/1.1.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::e2e::holdsEvery;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::TempDir;

// A single server core and a single client core serve all the rows, each row having its own
// listener, proxy and host name: row 1 is in1, mk1 and r1.test. Starting the server writes the
// chosen ports into the rows, and the client's config reads them from there, so the server must be
// settled first. The UUID below goes into both configs and has to be the same on each side for
// VMess to accept the client.
constexpr const char* kUUID = "00000000-0000-4000-8000-00000000e2e5";

// The two flags choose which optional YAML lines a row gets. http1 has an effect only together
// with tls, because ALPN is agreed within the TLS handshake.
struct Row {
    const char* name;
    bool tls;
    bool http1 = false;  // the client offers only http/1.1: every request on HTTP/1.1 connections
    uint16_t port = 0;
};

TEST(MekyaE2E, CurlThroughTwoCores) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    TempDir serverHome, clientHome;
    core::Result<tests::support::TestPki> pki = tests::support::MakeTestPki("ec", {"DNS:mekya.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    // The listeners name these files by relative path, so they go into the server core's home, and
    // they must be there before it starts.
    writeText(serverHome.Path() / "mekya.crt", pki->certPem);
    writeText(serverHome.Path() / "mekya.key", pki->keyPem);

    tests::e2e::DistinctPorts distinctPort;
    std::vector<Row> rows = {{"h2c", false}, {"tls", true}, {"http1", true, true}};
    std::unique_ptr<CoreClient> server;
    // Another process can take a port between the moment it is found free and the moment the core
    // binds it. Each attempt therefore draws new ports for every row and rebuilds the whole
    // config; the rows keep those of the last attempt, which are the ones the client needs.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        std::string listeners = "listeners:\n";
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i].port = distinctPort();
            // The cleartext row gets an empty string in place of the certificate lines, so its
            // listener speaks HTTP/2 without TLS.
            listeners += fmt::format(
                "  - name: in{}\n    type: vmess\n    listen: 127.0.0.1\n    port: {}\n"
                "    users: [{{username: u, uuid: {}, alterId: 0}}]\n{}"
                "    mekya-config: {{enable: true, max-write-duration-ms: 2000, packet-writing-buffer: 512,"
                " kcp: {{tti: 10}}}}\n",
                i, rows[i].port, kUUID,
                rows[i].tls ? "    certificate: mekya.crt\n    private-key: mekya.key\n" : "");
        }
        auto started = tests::e2e::runCore(
            serverHome.Path(),
            fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n{}"
                        "rules:\n  - MATCH,DIRECT\n",
                        distinctPort(), listeners),
            false);
        ASSERT_TRUE(started);
        std::vector<uint16_t> ports;
        for (const Row& r : rows) ports.push_back(r.port);
        // Only a core that holds every row's port is kept. Any other is destroyed at the end of
        // the pass, and server stays null, which lets the loop try again, up to five times.
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen on its ports";

    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        // The optional lines add up: h2c gets none, tls gets the three TLS lines, and http1 gets
        // those and the alpn line. The first choice is wrapped in std::string because two char
        // pointers cannot be joined with +.
        proxies += fmt::format(
            "  - name: mk{}\n    type: vmess\n    server: 127.0.0.1\n    port: {}\n    uuid: {}\n"
            "    alterId: 0\n    cipher: aes-128-gcm\n    network: mekya\n{}"
            "    mekya-opts: {{polling-interval-initial: 50, max-write-delay: 2, kcp: {{tti: 10}}}}\n",
            i, rows[i].port, kUUID,
            std::string(rows[i].tls ? "    tls: true\n    servername: mekya.test\n    skip-cert-verify: true\n" : "") +
                (rows[i].http1 ? "    alpn: [http/1.1]\n" : ""));
        rules += fmt::format("  - DOMAIN,r{}.test,mk{}\n", i, i);
        hosts += fmt::format("  r{}.test: 127.0.0.1\n", i);
    }
    // The rules go last so that MATCH,REJECT ends their list; a request that misses its row's rule
    // then fails and cannot reach nginx directly.
    tests::e2e::ClientCore clientCore = tests::e2e::runClientCore(clientHome.Path(), distinctPort, [&](uint16_t mixed) {
        return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n{}{}{}"
                           "  - MATCH,REJECT\n",
                           mixed, hosts, proxies, rules);
    });
    std::unique_ptr<CoreClient>& client = clientCore.core;
    const uint16_t mixed = clientCore.mixed;
    ASSERT_TRUE(client) << "the client core could not listen on its mixed port";

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Twice: the second request rides a new mKCP session in the same HTTP connection.
        for (int round = 0; round < 2; ++round) {
            tests::support::CurlRun got = tests::support::RunCurl(
                {"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                 fmt::format("http://r{}.test:{}/page.txt", i, (*nginx)->Port())});
            // A failed expectation does not stop the loop, so the other rows still report. Both
            // cores' output is printed, since the cause may lie on either side.
            EXPECT_TRUE(got.out == page + "\n200")
                << got.out.size() << " bytes, curl status " << got.status << "\n"
                << client->Stderr() << server->Stderr();
        }
    }
}

}  // namespace
