// A profile applied again lets go of what it replaces: a client core with TUIC, Hysteria 2,
// Shadowsocks over kcptun, Snell with reuse, VMess with multiplexing and (as root) WireGuard
// outbounds, each with its transport open to a real server (a second core's listeners, Debian's
// wireguard-go), is applied 20 times more, through the control API and through the pipe, with a
// page fetched through every outbound after each apply; then a proxy provider of the same kinds is
// refreshed 20 times. Each time the core's descriptors, UDP sockets and threads come back to where
// one apply left them; 20 applies and 20 refreshes more leave (without sanitizers) the resident set
// where the first 20 left it.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/transport/wireguard/noise.h"
#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/descriptors.h"
#include "tests/support/netns/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/tls_peers.h"
#include "tests/support/wireguard/wireguard.h"

namespace {

using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::ProcessHoldings;
using tests::support::TempDir;
using json = nlohmann::json;

constexpr int kApplies = 20;
const char* const kUuid = "6c1f4a2e-93b0-4d5e-8f11-2a7c90d3e4b5";

// The outbounds' server ends: a second core's listeners on free ports.
struct Servers {
    uint16_t tuic = 0, hysteria = 0, kcp = 0, snell = 0, vmess = 0;
};

// The proxy mappings of every kind, named prefix + kind; the WireGuard one only with its server.
std::string proxyMappings(const std::string& prefix, const Servers& s,
                          const std::map<std::string, std::string>& wireguard) {
    std::string out = fmt::format(
        "  - {{name: {0}tuic, type: tuic, server: 127.0.0.1, port: {1}, uuid: {2}, password: tuic-pass,"
        " skip-cert-verify: true}}\n"
        "  - {{name: {0}hy2, type: hysteria2, server: 127.0.0.1, port: {3}, password: hy-pass, sni: hy2.test,"
        " skip-cert-verify: true}}\n"
        "  - {{name: {0}kcp, type: ss, server: 127.0.0.1, port: {4}, cipher: aes-256-gcm, password: kcp-pass,"
        " plugin: kcptun, plugin-opts: {{key: kcp-key, crypt: aes, mode: fast, conn: 1}}}}\n"
        "  - {{name: {0}snell, type: snell, server: 127.0.0.1, port: {5}, psk: snell-key, version: 4,"
        " reuse: true}}\n"
        "  - {{name: {0}vmess, type: vmess, server: 127.0.0.1, port: {6}, uuid: {2}, alterId: 0, cipher: "
        "auto,"
        " smux: {{enabled: true, protocol: smux}}}}\n",
        prefix, s.tuic, kUuid, s.hysteria, s.kcp, s.snell, s.vmess);
    if (auto wg = wireguard.find(prefix); wg != wireguard.end())
        out += "  - {name: " + prefix + "wg, " + wg->second + "}\n";
    return out;
}

std::vector<std::string> kinds(bool wireguard) {
    std::vector<std::string> k = {"tuic", "hy2", "kcp", "snell", "vmess"};
    if (wireguard) k.push_back("wg");
    return k;
}

std::string describe(const ProcessHoldings& h) {
    return fmt::format("{} descriptors, {} UDP sockets, {} threads, {} KiB resident", h.descriptors,
                       h.udpSockets, h.threads, h.residentKiB);
}

// Whether now is back where base was: UDP sockets exactly, descriptors and threads within 5 %, and
// (without sanitizers) the resident set within 5 % of resident.
bool backTo(const ProcessHoldings& now, const ProcessHoldings& base, long resident) {
    auto within = [](double n, double b) { return n <= b * 1.05; };
    if (now.udpSockets > base.udpSockets || !within(double(now.descriptors), double(base.descriptors)) ||
        !within(double(now.threads), double(base.threads)))
        return false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators hold freed memory back (quarantine, shadow): the resident set says
    // nothing there, and the counts above are the check.
    (void)resident;
    return true;
#else
    return resident < 0 || within(double(now.residentKiB), double(resident));
#endif
}

TEST(ApplyReleaseE2E, TwentyAppliesAndProviderRefreshesLeaveTheCoreWhereOneLeftIt) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    // WireGuard's server lives in a network namespace: then both cores and nginx run in the client
    // namespace beside it. Without root the other kinds still run.
    std::unique_ptr<tests::wireguard::Server> wgServer;
    std::optional<tests::netns::ScopedEnter> inClient;
    // Each WireGuard outbound (the profile's and the provider's) is a peer of its own.
    std::map<std::string, std::string> wireguard;
    if (std::string why = tests::wireguard::Server::Unsupported(); why.empty()) {
        wgServer = std::make_unique<tests::wireguard::Server>();
        int host = 2;
        for (const char* prefix : {"", "pv-"}) {
            const tests::wireguard::Key priv = core::wireguard::GeneratePrivateKey();
            const std::string ip = fmt::format("10.66.0.{}", host++);
            wgServer->AddPeer(*core::wireguard::PublicKey(priv), std::nullopt, ip + "/32");
            wireguard[prefix] = fmt::format(
                "type: wireguard, server: {}, port: {}, ip: {}, private-key: {}, public-key: {}, udp: true",
                tests::wireguard::kServerAddr, tests::wireguard::kServerPort, ip, tests::wireguard::B64(priv),
                tests::wireguard::B64(wgServer->PublicKey()));
        }
        inClient.emplace(wgServer->Topology().Client());
    } else {
        std::cerr << "without the WireGuard outbound: " << why << "\n";
    }
    const bool withWg = !wireguard.empty();

    TempDir web;
    const std::string page = "the page behind every outbound\n";
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    auto pki = tests::support::MakeTestPki("ec", {"DNS:hy2.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    TempDir serverHome, clientHome;
    writeText(serverHome.Path() / "cert.pem", pki->certPem);
    writeText(serverHome.Path() / "key.pem", pki->keyPem);
    tests::e2e::DistinctPorts tcpPort;
    Servers s{tests::support::FreeUDPPort(), tests::support::FreeUDPPort(), tests::support::FreeUDPPort(),
              tcpPort(), tcpPort()};
    while (s.hysteria == s.tuic) s.hysteria = tests::support::FreeUDPPort();
    while (s.kcp == s.tuic || s.kcp == s.hysteria) s.kcp = tests::support::FreeUDPPort();
    auto server = tests::e2e::runCore(
        serverHome.Path(),
        fmt::format(
            "mixed-port: {0}\nallow-lan: false\nmode: rule\nlog-level: warning\nipv6: false\n"
            "tuic-server:\n  enable: true\n  listen: 127.0.0.1:{1}\n  users:\n    {2}: tuic-pass\n"
            "listeners:\n"
            "  - {{name: hy, type: hysteria2, listen: 127.0.0.1, port: {3}, users: {{u: hy-pass}},"
            " certificate: {4}, private-key: {5}}}\n"
            "  - {{name: kcp, type: shadowsocks, listen: 127.0.0.1, port: {6}, cipher: aes-256-gcm,"
            " password: kcp-pass, kcp-tun: {{enable: true, key: kcp-key, crypt: aes, mode: fast}}}}\n"
            "  - {{name: snell, type: snell, listen: 127.0.0.1, port: {7}, psk: snell-key, version: 4}}\n"
            "  - {{name: vmess, type: vmess, listen: 127.0.0.1, port: {8},"
            " users: [{{username: u, uuid: {2}, alterId: 0}}]}}\n"
            "rules:\n  - MATCH,DIRECT\n",
            tcpPort(), s.tuic, kUuid, s.hysteria, (serverHome.Path() / "cert.pem").string(),
            (serverHome.Path() / "key.pem").string(), s.kcp, s.snell, s.vmess),
        false);
    ASSERT_TRUE(server);
    for (uint16_t p : {s.tuic, s.hysteria, s.kcp})
        ASSERT_TRUE(tests::support::WaitForUdpPort(p)) << server->Stderr();
    ASSERT_TRUE(tests::e2e::holdsEvery(server->Pid(), {s.snell, s.vmess})) << server->Stderr();

    // The provider's file: its proxies, and a line that changes with every refresh, so that each
    // refresh replaces the list.
    const std::filesystem::path providerFile = clientHome.Path() / "providers" / "pv.yaml";
    auto writeProvider = [&](int round) {
        writeText(providerFile,
                  fmt::format("# round {}\nproxies:\n{}", round, proxyMappings("pv-", s, wireguard)));
    };
    writeProvider(0);

    // Each outbound, its own and the provider's (through a select group of that one member), takes
    // the page's requests for a host of its own name.
    std::vector<std::string> targets;
    std::string groups = "proxy-groups:\n", rules = "rules:\n", hosts = "hosts:\n";
    for (const std::string& k : kinds(withWg)) {
        for (const std::string& name : {k, "pv-" + k}) {
            targets.push_back(name);
            const std::string via = name.rfind("pv-", 0) == 0 ? "G-" + name : name;
            if (via != name)
                groups +=
                    fmt::format("  - {{name: {}, type: select, use: [pv], filter: '^{}$'}}\n", via, name);
            if (k == "wg") {
                hosts += fmt::format("  {}.test: 10.66.0.1\n", name);
            } else {
                hosts += fmt::format("  {}.test: 127.0.0.1\n", name);
            }
            rules += fmt::format("  - DOMAIN,{}.test,{}\n", name, via);
        }
    }
    const uint16_t controller = tcpPort();
    tests::e2e::ClientCore clientCore = tests::e2e::runClientCore(
        clientHome.Path(), tcpPort,
        [&](uint16_t mixed) {
            return fmt::format(
                "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: warning\nipv6: false\n"
                "external-controller: 127.0.0.1:{}\n{}proxies:\n{}"
                "proxy-providers:\n  pv:\n    type: file\n    path: ./providers/pv.yaml\n"
                "    health-check: {{enable: false}}\n{}{}  - MATCH,REJECT\n",
                mixed, controller, hosts, proxyMappings("", s, wireguard), groups, rules);
        },
        false);
    ASSERT_TRUE(clientCore.core) << "the client core could not listen on its mixed port";
    CoreClient& client = *clientCore.core;
    ASSERT_TRUE(tests::support::WaitForPort(controller)) << client.Stderr();
    const std::string proxyUrl = fmt::format("http://127.0.0.1:{}", clientCore.mixed);
    const std::string api = fmt::format("http://127.0.0.1:{}", controller);

    // The page through every outbound, each fetch a connection of its own.
    auto fetchAll = [&] {
        for (const std::string& t : targets) {
            const uint16_t port = t.find("wg") != std::string::npos ? 8080 : (*nginx)->Port();
            const std::string url = t.find("wg") != std::string::npos
                                        ? fmt::format("http://{}.test:{}/index.html", t, port)
                                        : fmt::format("http://{}.test:{}/page.txt", t, port);
            const std::string want =
                t.find("wg") != std::string::npos ? tests::wireguard::Server::Page() : page;
            tests::support::CurlRun got =
                tests::support::RunCurl({"-sS", "--max-time", "30", "-x", proxyUrl, url});
            if (got.out != want) {
                ADD_FAILURE() << t << ": " << got.out.size() << " bytes, curl status " << got.status << "\n"
                              << client.Stderr();
                return false;
            }
        }
        return true;
    };
    auto status = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "120"};
        all.insert(all.end(), args.begin(), args.end());
        return tests::support::RunCurl(all).out;
    };
    auto putConfigs = [&] {
        return status({"-X", "PUT", api + "/configs?force=true", "--data",
                       json{{"path", (clientHome.Path() / "config.yaml").string()}}.dump()});
    };

    // The first fetches and control requests open each loop's poll set and the pools that live for
    // the process: what one apply leaves includes them.
    ASSERT_TRUE(fetchAll());
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < 3 * loops; ++i) ASSERT_EQ(status({api + "/version"}), "200");
    ASSERT_TRUE(fetchAll());
    const ProcessHoldings base = tests::support::ReadProcessHoldings(client.Pid());
    ASSERT_GT(base.udpSockets, 0u) << describe(base);

    // Back to what one apply left, once the replaced outbounds have closed. The resident set, read
    // after the app's forceGc hands the free heap back, is held to where the first round of 20 left
    // it: the heap's arenas of the loops and of the blocking workers each keep a share of the pages
    // the applies passed through (50 applies end where 20 do), so what counts is that 20 more add
    // nothing.
    auto settlesBack = [&](const std::string& what, long resident) {
        ProcessHoldings now;
        const bool back = tests::e2e::waitFor(
            [&] {
                now = tests::support::ReadProcessHoldings(client.Pid());
                return backTo(now, base, -1);
            },
            std::chrono::seconds(90));
        EXPECT_TRUE(back) << what << ": " << describe(now) << "; after one: " << describe(base) << "\n"
                          << client.Stderr();
        EXPECT_EQ(client.Result("forceGc", nullptr), true);
        now = tests::support::ReadProcessHoldings(client.Pid());
        std::cerr << what << ": " << describe(now) << "; after one: " << describe(base) << "\n";
        EXPECT_TRUE(backTo(now, base, resident))
            << what << ": " << describe(now) << ", " << resident << " KiB resident after the first 20";
        return now.residentKiB;
    };

    // The control API's apply and the app's, in turn.
    long resident = -1;
    for (int round = 1; round <= 2; ++round) {
        for (int i = 0; i < kApplies; ++i) {
            SCOPED_TRACE(fmt::format("apply {}", (round - 1) * kApplies + i + 1));
            if (i % 2 == 0) {
                ASSERT_EQ(putConfigs(), "204") << client.Stderr();
            } else {
                ASSERT_EQ(client.Result("setupConfig", {{"selected-map", json::object()}}), "")
                    << client.Stderr();
            }
            ASSERT_TRUE(fetchAll());
        }
        const long now = settlesBack(fmt::format("after {} applies", round * kApplies), resident);
        if (resident < 0) resident = now;
    }

    resident = -1;
    for (int round = 1; round <= 2; ++round) {
        for (int i = 1; i <= kApplies; ++i) {
            const int n = (round - 1) * kApplies + i;
            SCOPED_TRACE(fmt::format("refresh {}", n));
            writeProvider(n);
            ASSERT_EQ(status({"-X", "PUT", api + "/providers/proxies/pv"}), "204") << client.Stderr();
            ASSERT_TRUE(fetchAll());
        }
        const long now = settlesBack(fmt::format("after {} provider refreshes", round * kApplies), resident);
        if (resident < 0) resident = now;
    }
}

}  // namespace
