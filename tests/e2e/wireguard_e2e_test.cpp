// WireGuard from a real core: the core runs in the client namespace with a `wireguard` proxy to
// Debian's wireguard-go in the server namespace, and curl through its mixed port fetches nginx's
// page behind the tunnel byte for byte and a SOCKS5 UDP association reaches a UDP echo there, one
// row per `ip-stack` mode, with a pre-shared key and with names resolved through the tunnel.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/netns/netns.h"
#include "tests/support/peer.h"
#include "tests/support/socks_udp.h"
#include "tests/support/wireguard/wireguard.h"

namespace {

using tests::support::CoreClient;
using tests::support::TempDir;
using tests::wireguard::B64;

TEST(WireGuardE2E, CurlAndUdpThroughTheCoresWireGuardProxyForEachRow) {
    if (std::string why = tests::wireguard::Server::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    if (tests::support::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    tests::wireguard::Server server;
    struct Row {
        const char* name;
        const char* stack;
        bool psk;
        bool remoteDns;
    };
    const Row rows[] = {
        {"ip-stack auto", "auto", false, false},
        {"ip-stack general, pre-shared key", "general", true, false},
        {"ip-stack compact", "compact", false, false},
        {"names resolved through the tunnel", "auto", false, true},
    };
    // The core and curl run in the client namespace, which reaches only the server's link.
    tests::netns::ScopedEnter inClient(server.Topology().Client());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.remoteDns && !server.HasDns()) continue;
        const tests::wireguard::Key priv = core::wireguard::GeneratePrivateKey();
        const tests::wireguard::Key pub = *core::wireguard::PublicKey(priv);
        tests::wireguard::Key psk{};
        psk[5] = 9;
        server.AddPeer(pub, r.psk ? std::optional(psk) : std::nullopt);
        std::string proxy = fmt::format(
            "  - name: wg\n    type: wireguard\n    server: {}\n    port: {}\n    ip: 10.66.0.2\n"
            "    private-key: {}\n    public-key: {}\n    udp: true\n    ip-stack: {{mode: {}}}\n",
            tests::wireguard::kServerAddr, tests::wireguard::kServerPort, B64(priv), B64(server.PublicKey()),
            r.stack);
        if (r.psk) proxy += "    pre-shared-key: " + B64(psk) + "\n";
        if (r.remoteDns) proxy += "    remote-dns-resolve: true\n    dns: [10.66.0.1]\n";
        TempDir home;
        tests::e2e::MixedCore c = tests::e2e::runCoreOnMixedPort(
            home.Path(),
            [&](uint16_t mixed) {
                return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                                   "proxies:\n{}rules:\n  - MATCH,wg\n",
                                   mixed, proxy);
            },
            false);
        ASSERT_TRUE(c.core) << "the core could not listen on its mixed port";
        const std::string host = r.remoteDns ? tests::wireguard::kOnlyBehindTheTunnel : "10.66.0.1";
        tests::support::CurlRun got =
            tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", c.mixed),
                                     fmt::format("http://{}:8080/index.html", host)});
        EXPECT_TRUE(got.out == tests::wireguard::Server::Page() + "\n200")
            << got.out.size() << " bytes, ends " << got.out.substr(got.out.size() > 80 ? got.out.size() - 80 : 0)
            << ", curl status " << got.status << "\n"
            << c.core->Stderr();
        EXPECT_TRUE(server.Handshaked(pub)) << server.Wg({"show", server.Device()});
        if (!r.remoteDns) {
            const std::string hello = "datagram through the core";
            EXPECT_EQ(tests::support::SocksUdpRoundTripTo(c.mixed, {10, 66, 0, 1}, 7, hello), hello)
                << c.core->Stderr();
        }
        c.core.reset();
        server.RemovePeer(pub);
    }
}

}  // namespace
