// OpenVPN from a real core: the core runs in the client namespace with an `openvpn` proxy to
// Debian's openvpn server in the server namespace, and curl through its mixed port fetches nginx's
// page behind the tunnel byte for byte and a SOCKS5 UDP association reaches a UDP echo there, one
// row per transport, control wrapping and data cipher.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/procfs/procfs.h"
#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/netns/netns.h"
#include "tests/support/openvpn/openvpn.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/socks_udp.h"

namespace {

using tests::support::CoreClient;
using tests::support::TempDir;

std::string Indent(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out += "      " + line + "\n";
    return out;
}

// The profile's `openvpn` proxy "vpn" for the server as it runs in row r.
std::string ProxyFor(const tests::openvpn::Server& server, const tests::openvpn::Row& r) {
    const tests::openvpn::ServerOptions& o = r.server;
    std::string proxy = fmt::format(
        "  - name: vpn\n    type: openvpn\n    server: {}\n    port: 1194\n    proto: {}\n    cipher: "
        "{}\n"
        "    auth: {}\n    udp: true\n    ca: |\n{}",
        tests::openvpn::kServerAddr, o.proto, r.cipher, o.auth, Indent(server.Read("ca.crt")));
    if (o.password) {
        proxy += "    username: alice\n    password: wonderland\n";
    } else {
        proxy += "    cert: |\n" + Indent(server.Read("client.crt")) + "    key: |\n" +
                 Indent(server.Read("client.key"));
    }
    if (o.wrapping == "tls-auth")
        proxy += "    key-direction: '1'\n    tls-auth: |\n" + Indent(server.Read("static.key"));
    if (o.wrapping == "tls-crypt") proxy += "    tls-crypt: |\n" + Indent(server.Read("static.key"));
    if (o.wrapping == "tls-crypt-v2") proxy += "    tls-crypt-v2: |\n" + Indent(server.Read("v2client.key"));
    if (o.lzo) proxy += "    comp-lzo: 'yes'\n";
    return proxy;
}

// A core in home whose rules send everything to the proxy; its mixed port, or none when it could
// not listen.
std::unique_ptr<CoreClient> CoreThrough(const TempDir& home, const std::string& proxy, uint16_t* mixed) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        *mixed = tests::support::FreePort();
        auto started = tests::e2e::runCore(
            home.Path(),
            fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                        "proxies:\n{}rules:\n  - MATCH,vpn\n",
                        *mixed, proxy),
            false);
        if (!started) return nullptr;
        if (tests::e2e::holdsEvery(started->Pid(), {*mixed})) return started;
    }
    return nullptr;
}

TEST(OpenVPNE2E, CurlThroughTheCoresOpenVPNProxyForEachRow) {
    if (std::string why = tests::openvpn::Server::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    if (tests::support::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    tests::openvpn::Server server;
    const std::vector<tests::openvpn::Row> rows = tests::openvpn::StandardRows();
    // The core and curl run in the client namespace, which reaches only the server's link.
    tests::netns::ScopedEnter inClient(server.Topology().Client());
    for (const tests::openvpn::Row& r : rows) {
        SCOPED_TRACE(r.name);
        server.Start(r.server);
        TempDir home;
        uint16_t mixed = 0;
        std::unique_ptr<CoreClient> core = CoreThrough(home, ProxyFor(server, r), &mixed);
        ASSERT_TRUE(core) << "the core could not listen on its mixed port";
        tests::support::CurlRun got =
            tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                     "http://10.8.0.1:8080/index.html"});
        EXPECT_TRUE(got.out == tests::openvpn::Server::Page() + "\n200")
            << got.out.size() << " bytes, ends "
            << got.out.substr(got.out.size() > 80 ? got.out.size() - 80 : 0) << ", curl status " << got.status
            << "\n"
            << core->Stderr() << "\n"
            << server.Log();
        // A SOCKS5 UDP association of the mixed port reaches the echo behind the tunnel.
        const std::string hello = "datagram through the core";
        EXPECT_EQ(tests::support::SocksUdpRoundTripTo(mixed, {10, 8, 0, 1}, 7, hello), hello)
            << core->Stderr();
    }
}

size_t SoftResets(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("TLS: soft reset"); at != std::string::npos;
         at = log.find("TLS: soft reset", at + 1))
        ++n;
    return n;
}

// Downloads, slowed and back to back so that they run across several of the server's rekeys,
// arrive whole. The server forgets a key two seconds after replacing it, so the downloads go on
// only if the client's data channel moves on to each new key.
TEST(OpenVPNE2E, ADownloadRunsAcrossTheServersRekeysIntact) {
    if (std::string why = tests::openvpn::Server::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    if (tests::support::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    tests::openvpn::Server server;
    const std::string body = tests::PatternBody(8 << 20);
    std::ofstream(server.Dir() / "www" / "big.bin", std::ios::binary) << body;
    tests::netns::ScopedEnter inClient(server.Topology().Client());
    const tests::openvpn::Row r{"udp, tls-crypt, rekeys every 2 s",
                                {.wrapping = "tls-crypt", .extra = "reneg-sec 2\ntran-window 2\n"},
                                "AES-256-GCM"};
    server.Start(r.server);
    TempDir home;
    uint16_t mixed = 0;
    std::unique_ptr<CoreClient> core = CoreThrough(home, ProxyFor(server, r), &mixed);
    ASSERT_TRUE(core) << "the core could not listen on its mixed port";
    const std::filesystem::path out = home.Path() / "big.bin";
    // About 8 s at 1 MiB/s: three rekeys or more. A loaded machine stalls it now and then when a
    // rekey takes longer than the old key lives, so it may take a few times that. curl's limit
    // does not always hold a download to that rate (one took 2 s), so the downloads go on, each
    // checked, until the tunnel has carried them across two of the server's soft resets.
    const size_t resetsBefore = SoftResets(server.Log());
    for (int round = 0; round < 10 && SoftResets(server.Log()) - resetsBefore < 2; ++round) {
        std::filesystem::remove(out);
        tests::support::CurlRun got = tests::support::RunCurl(
            {"--max-time", "180", "--limit-rate", "1M", "-o", out.string(), "-w", "%{http_code}", "-x",
             fmt::format("http://127.0.0.1:{}", mixed), "http://10.8.0.1:8080/big.bin"});
        EXPECT_EQ(got.out, "200") << "curl status " << got.status << "\n" << core->Stderr();
        std::ifstream in(out, std::ios::binary);
        const std::string fetched((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(fetched.size(), body.size());
        EXPECT_TRUE(fetched == body) << "the bytes differ";
        if (got.out != "200" || fetched != body) break;
    }
    // The downloads spanned at least two of the server's soft resets.
    EXPECT_GE(SoftResets(server.Log()) - resetsBefore, 2u) << server.Log();
}

}  // namespace
