// Hysteria 2 between two real cores: the client core's mixed port carries curl to nginx through the
// server core's Hysteria 2 listeners (plain, with Salamander and with Gecko), the page byte for byte,
// and kdig gets dnsmasq's answers through UDP tunnels over each, a large answer in fragments; a wrong
// password gets no stream; ngtcp2's HTTP/3 client fetches the masquerade sites: files (and nothing
// beside them) and nginx behind an `http:` masquerade. In a network namespace, a client core hops
// over a port range that nftables redirects to the server core's one port. A server core behind a
// realm (our realm server in a third core, coturn for STUN, Salamander on the QUIC packets) is
// reached by a client core that knows only the realm.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/home.h"
#include "tests/support/netns/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/quic/h3_peer.h"
#include "tests/support/stun.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::FreeUDPPort;
using tests::support::TempDir;
using json = nlohmann::json;

using tests::e2e::coreLogs;
using tests::e2e::runCore;
using tests::e2e::writeText;

TEST(Hysteria2E2E, CurlKdigAndMasqueradeThroughTwoCores) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 7 % 26);
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    // The masquerade's files, and one beside them that a request must not reach.
    TempDir site;
    const std::string index = "<html><body>a quiet little site</body></html>\n";
    writeText(site.Path() / "www" / "index.html", index);
    writeText(site.Path() / "secret.txt", "outside the root\n");
    std::filesystem::create_symlink(site.Path() / "secret.txt", site.Path() / "www" / "link.txt");

    auto pki = tests::support::MakeTestPki("ec", {"DNS:hy2.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    struct Row {
        const char* name;
        const char* obfs;
        uint16_t port = 0;
    };
    std::vector<Row> rows = {{"plain", ""}, {"sala", "salamander"}, {"gecko", "gecko"}};
    std::set<uint16_t> taken;
    auto distinctUdp = [&] {
        uint16_t p = FreeUDPPort();
        while (!taken.insert(p).second) p = FreeUDPPort();
        return p;
    };
    // The server reads its key pair from its own home only.
    TempDir serverHome, clientHome;
    writeText(serverHome.Path() / "cert.pem", pki->certPem);
    writeText(serverHome.Path() / "key.pem", pki->keyPem);
    std::string listeners = "listeners:\n", proxies = "proxies:\n", rules = "rules:\n";
    const std::string hosts =
        "hosts:\n  plain.test: 127.0.0.1\n  sala.test: 127.0.0.1\n  gecko.test: 127.0.0.1\n"
        "  wrong.test: 127.0.0.1\n";
    for (Row& r : rows) {
        r.port = distinctUdp();
        std::string obfs = *r.obfs ? fmt::format("    obfs: {}\n    obfs-password: obfs-{}\n", r.obfs, r.name) : "";
        // Gecko pads every small packet to a size drawn from this range.
        if (std::string_view(r.obfs) == "gecko")
            obfs += "    obfs-min-packet-size: 256\n    obfs-max-packet-size: 1100\n";
        // The Salamander row's client also names its rates: both ends then send at the granted rate.
        std::string rates = *r.obfs ? "    up: 100 Mbps\n    down: 200 Mbps\n" : "";
        listeners += fmt::format(
            "  - name: hy-{0}\n    type: hysteria2\n    listen: 127.0.0.1\n    port: {1}\n"
            "    users:\n      alice: pass-{0}\n    certificate: {2}\n    private-key: {3}\n"
            "    masquerade: file://{4}\n{5}",
            r.name, r.port, (serverHome.Path() / "cert.pem").string(), (serverHome.Path() / "key.pem").string(), (site.Path() / "www").string(), obfs);
        proxies += fmt::format(
            "  - name: hy-{0}\n    type: hysteria2\n    server: 127.0.0.1\n    port: {1}\n    password: pass-{0}\n"
            "    sni: hy2.test\n    skip-cert-verify: true\n    udp-mtu: 1000\n{2}{3}",
            r.name, r.port, obfs, rates);
        rules += fmt::format("  - DOMAIN,{0}.test,hy-{0}\n", r.name);
    }
    // A listener whose masquerade is nginx, reached through the server core itself.
    const uint16_t webPort = distinctUdp();
    listeners += fmt::format(
        "  - name: hy-web\n    type: hysteria2\n    listen: 127.0.0.1\n    port: {}\n    users:\n      bob: b\n"
        "    certificate: {}\n    private-key: {}\n    masquerade: http://127.0.0.1:{}/\n",
        webPort, (serverHome.Path() / "cert.pem").string(), (serverHome.Path() / "key.pem").string(),
        (*nginx)->Port());
    proxies += fmt::format(
        "  - name: hy-wrong\n    type: hysteria2\n    server: 127.0.0.1\n    port: {}\n    password: not-it\n"
        "    skip-cert-verify: true\n",
        rows[0].port);
    rules += "  - DOMAIN,wrong.test,hy-wrong\n";

    auto server = runCore(serverHome.Path(),
                          fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                                      "{}{}rules:\n  - MATCH,DIRECT\n",
                                      FreePort(), hosts, listeners));
    ASSERT_TRUE(server);
    for (const Row& r : rows) ASSERT_TRUE(tests::support::WaitForUdpPort(r.port)) << server->Stderr();
    ASSERT_TRUE(tests::support::WaitForUdpPort(webPort)) << server->Stderr();

    std::unique_ptr<tests::dns::Dnsmasq> dns;
    std::vector<uint16_t> dnsTunnels;
    std::string tunnels;
    // A TXT answer of about 2 KB: past the UDP MTU, so it comes back in fragments.
    std::string txt;
    for (int i = 0; i < 8; i++) txt += (i ? "," : "") + std::string(250, char('a' + i));
    if (tests::dns::Unsupported().empty()) {
        dns = tests::dns::Dnsmasq::Start({"--address=/hy2.test/127.0.0.9", "--edns-packet-max=4096", "--txt-record=big.test," + txt});
        tunnels = "tunnels:\n";
        for (const Row& r : rows) {
            dnsTunnels.push_back(distinctUdp());
            tunnels += fmt::format("  - udp,127.0.0.1:{},127.0.0.1:{},hy-{}\n", dnsTunnels.back(), dns->Port(), r.name);
        }
    }
    uint16_t mixed = FreePort();
    auto client = runCore(clientHome.Path(),
                          fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                                      "{}{}{}{}  - MATCH,REJECT\n",
                                      mixed, hosts, proxies, tunnels, rules));
    ASSERT_TRUE(client);
    ASSERT_TRUE(tests::support::WaitForPort(mixed)) << client->Stderr();
    auto logs = [&] { return coreLogs(*client, *server); };
    auto fetch = [&](const std::string& row) {
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://{}.test:{}/page.txt", row, (*nginx)->Port())});
    };

    // Fresh cores on a loaded machine can spend the first dial's budget: the rows begin once one
    // page has come whole through each.
    for (const Row& r : rows) {
        bool ready = false;
        for (int i = 0; i < 10 && !ready; ++i) {
            tests::support::CurlRun got = fetch(r.name);
            ready = got.out == page + "\n200";
            if (!ready) std::cerr << r.name << ": try " << i << " got " << got.out.substr(0, 300) << "\n";
        }
        ASSERT_TRUE(ready) << r.name << logs();
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tests::support::CurlRun got = fetch(r.name);
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n" << got.out.substr(0, 300) << logs();
    }
    // The Salamander row's client announced 200 Mbps down: the server sends to it at that rate.
    bool paced = false;
    for (const json& e : server->Events())
        if (e["type"] == "log" && e["data"]["Payload"].get<std::string>().find("sent to at 25000000 B/s") !=
                                      std::string::npos)
            paced = true;
    EXPECT_TRUE(paced);
    tests::support::CurlRun refused =
        tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                 fmt::format("http://wrong.test:{}/page.txt", (*nginx)->Port())});
    EXPECT_EQ(refused.out.find(page), std::string::npos);
    EXPECT_FALSE(refused.out.ends_with("\n200")) << refused.out;

    // The masquerade as any HTTP/3 client sees it: the index, and no way out of the root.
    if (!tests::support::FindProgram("gtlsclient").empty()) {
        struct Fetch {
            uint16_t port;
            std::string path, want;
        };
        const Fetch fetches[] = {{rows[0].port, "/", index},
                                 {rows[0].port, "/index.html", index},
                                 {rows[0].port, "/../secret.txt", ""},
                                 {rows[0].port, "/link.txt", ""},
                                 {webPort, "/page.txt", page}};
        for (const auto& [port, path, want] : fetches) {
            SCOPED_TRACE(path);
            auto got = tests::support::GtlsclientGet(port, fmt::format("https://hy2.test:{}{}", port, path));
            ASSERT_TRUE(got) << got.Err().Message();
            if (want.empty()) {
                EXPECT_EQ(got->find("outside the root"), std::string::npos) << *got;
            } else {
                EXPECT_TRUE(*got == want) << got->size() << " bytes\n" << server->Stderr();
            }
        }
    }

    if (!dns) GTEST_SKIP() << "the UDP rows need dnsmasq and kdig: " << tests::dns::Unsupported();
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(tests::support::WaitForUdpPort(dnsTunnels[i]));
        const std::string a = tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnels[i]), "hy2.test", "A",
                                                "+short", "+timeout=10", "+retry=3"});
        EXPECT_NE(a.find("127.0.0.9"), std::string::npos) << a << client->Stderr() << server->Stderr();
        const std::string big = tests::dns::Kdig({"@127.0.0.1", "-p", std::to_string(dnsTunnels[i]), "big.test",
                                                  "TXT", "+short", "+bufsize=4096", "+ignore", "+timeout=10",
                                                  "+retry=3"});
        EXPECT_NE(big.find(std::string(250, 'h')), std::string::npos) << big;
    }
    // On the server the streams came in as Hysteria 2 from the user named for the password.
    bool sawUser = false;
    for (const json& e : server->Events()) {
        if (e["type"] != "request") continue;
        const auto& m = e["data"]["metadata"];
        if (m["network"] == "tcp" && m["inboundUser"] == "alice") sawUser = true;
    }
    EXPECT_TRUE(sawUser);
}
TEST(Hysteria2E2E, ClientCoreReachesAServerByItsRealm) {
    for (const char* p : {"curl", "nginx", "turnserver"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 11 % 26);
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    auto stun = tests::support::StunPeer::Start();
    ASSERT_TRUE(stun) << "coturn did not start or answer a binding request";

    const std::string token = "realm-e2e-token-91d3";
    TempDir realmHome, serverHome, clientHome;
    const uint16_t realmPort = FreePort();
    auto realm = runCore(realmHome.Path(),
                         fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                                     "listeners:\n  - name: realm\n    type: hysteria2-realm\n    listen: 127.0.0.1\n"
                                     "    port: {}\n    token: {}\nrules:\n  - MATCH,DIRECT\n",
                                     FreePort(), realmPort, token));
    ASSERT_TRUE(realm);
    ASSERT_TRUE(tests::support::WaitForPort(realmPort)) << realm->Stderr();

    auto pki = tests::support::MakeTestPki("ec", {"DNS:hy2.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    writeText(serverHome.Path() / "cert.pem", pki->certPem);
    writeText(serverHome.Path() / "key.pem", pki->keyPem);
    const std::string realmOpts =
        fmt::format("    realm-opts:\n      enable: true\n      server-url: http://127.0.0.1:{}\n      token: {}\n"
                    "      realm-id: home\n      stun-servers: [127.0.0.1:{}]\n"
                    // Salamander above: STUN and the punches pass under it, on the bare socket.
                    "    obfs: salamander\n    obfs-password: realm-obfs\n",
                    realmPort, token, stun->Port());
    auto server = runCore(serverHome.Path(),
                          fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                                      "hosts:\n  realm.test: 127.0.0.1\n"
                                      "listeners:\n  - name: hy-home\n    type: hysteria2\n    listen: 127.0.0.1\n"
                                      "    port: {}\n    users:\n      alice: pass-home\n    certificate: {}\n"
                                      "    private-key: {}\n{}rules:\n  - MATCH,DIRECT\n",
                                      FreePort(), FreeUDPPort(), (serverHome.Path() / "cert.pem").string(),
                                      (serverHome.Path() / "key.pem").string(), realmOpts));
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitEvent(
        [](const json& e) {
            return e["type"] == "log" &&
                   e["data"]["Payload"].get<std::string>().find("realm home registered at 127.0.0.1:") !=
                       std::string::npos;
        },
        std::chrono::seconds(60)))
        << server->Stderr();

    // The client names no reachable server: only the realm says where it is.
    uint16_t mixed = FreePort();
    auto client = runCore(
        clientHome.Path(),
        fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                    "proxies:\n  - name: hy-realm\n    type: hysteria2\n    server: server.invalid\n    port: 443\n"
                    "    password: pass-home\n    sni: hy2.test\n    skip-cert-verify: true\n{}"
                    "rules:\n  - DOMAIN,realm.test,hy-realm\n  - MATCH,DIRECT\n",
                    mixed, realmOpts));
    ASSERT_TRUE(client);
    ASSERT_TRUE(tests::support::WaitForPort(mixed)) << client->Stderr();
    auto fetch = [&] {
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://realm.test:{}/page.txt", (*nginx)->Port())});
    };
    tests::support::CurlRun got = fetch();
    EXPECT_TRUE(got.out == page + "\n200") << got.out.size() << " bytes\n"
                                           << got.out.substr(0, 300) << coreLogs(*client, *server);
    EXPECT_TRUE(fetch().out == page + "\n200");
    EXPECT_TRUE(tests::e2e::logged(*server, "realm home: punching towards 127.0.0.1:"));
    // The realm token stays in the Authorization header: no core logs it.
    for (auto* core : {&*realm, &*server, &*client}) {
        EXPECT_EQ(core->Stderr().find(token), std::string::npos);
        for (const json& e : core->Events()) EXPECT_EQ(e.dump().find(token), std::string::npos) << e.dump();
    }
}


// The packets sent to each hop port so far, in the rules' order.
std::vector<long> hopCounters(const tests::netns::Namespace& ns) {
    const std::string listing = tests::netns::Exec({"ip", "netns", "exec", ns.Name(), "nft", "list", "chain", "ip",
                                                    "zvhop", "count"});
    std::vector<long> packets;
    for (size_t at = listing.find("packets "); at != std::string::npos; at = listing.find("packets ", at + 1))
        packets.push_back(std::stol(listing.substr(at + 8)));
    return packets;
}

TEST(Hysteria2E2E, ClientCoreHopsOverARedirectedPortRange) {
    if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"curl", "nginx", "nft"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    // Named as the support code names its own, so a crashed run's namespace is removed by the next.
    tests::netns::Namespace ns("zvt-" + std::to_string(::getpid()) + "-hop");
    // Both cores, nginx and curl start from this thread, so they all live in the namespace.
    tests::netns::ScopedEnter inside(ns);
    // The server listens on one port; as in a real deployment, the hop range is redirected to it
    // (here on the output path, as both ends share the namespace's loopback). A chain ahead of the
    // translation counts each hop port's packets, so the counters show which ports carried what.
    const uint16_t serverPort = 20443;
    const std::vector<uint16_t> hops = {30001, 30002, 30003, 30004};
    auto nft = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", ns.Name(), "nft"});
        tests::netns::Exec(args);
    };
    try {
        nft({"add", "table", "ip", "zvhop"});
        nft({"add", "chain", "ip", "zvhop", "count", "{ type filter hook output priority -150 ; }"});
        nft({"add", "chain", "ip", "zvhop", "out", "{ type nat hook output priority -100 ; }"});
        for (uint16_t h : hops) nft({"add", "rule", "ip", "zvhop", "count", "udp", "dport", std::to_string(h), "counter"});
        nft({"add", "rule", "ip", "zvhop", "out", "udp", "dport",
             fmt::format("{}-{}", hops.front(), hops.back()), "redirect", "to", ":" + std::to_string(serverPort)});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "nftables cannot redirect here: " << e.what();
    }

    TempDir web, serverHome, clientHome;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto pki = tests::support::MakeTestPki("ec", {"DNS:hy2.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    writeText(serverHome.Path() / "cert.pem", pki->certPem);
    writeText(serverHome.Path() / "key.pem", pki->keyPem);
    auto server = runCore(serverHome.Path(),
                          fmt::format("mixed-port: 20080\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                                      "listeners:\n  - name: hy\n    type: hysteria2\n    listen: 127.0.0.1\n"
                                      "    port: {}\n    users:\n      alice: pass\n    certificate: {}\n"
                                      "    private-key: {}\nrules:\n  - MATCH,DIRECT\n",
                                      serverPort, (serverHome.Path() / "cert.pem").string(),
                                      (serverHome.Path() / "key.pem").string()));
    ASSERT_TRUE(server);
    ASSERT_TRUE(tests::support::WaitForUdpPort(serverPort)) << server->Stderr();
    const uint16_t mixed = 20081;
    auto client = runCore(clientHome.Path(),
                          fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                                      "proxies:\n  - name: hy\n    type: hysteria2\n    server: 127.0.0.1\n"
                                      "    ports: {}-{}\n    hop-interval: 5\n    password: pass\n    down: 100 Mbps\n"
                                      "    sni: hy2.test\n    skip-cert-verify: true\nrules:\n  - MATCH,hy\n",
                                      mixed, hops.front(), hops.back()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(tests::support::WaitForPort(mixed)) << client->Stderr();
    auto fetch = [&] {
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://127.0.0.1:{}/page.txt", (*nginx)->Port())});
    };
    // Ports that carried more than a handshake's worth: a page is some 250 packets.
    auto portsUsed = [&] {
        int used = 0;
        for (long n : hopCounters(ns)) used += n > 20;
        return used;
    };
    // Pages until the client has moved to a second port (the first hop comes after 5 s), then one
    // more: every one whole. The guard only ends a broken run.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int pages = 0;
    bool allWhole = true;
    while ((pages == 0 || portsUsed() < 2) && std::chrono::steady_clock::now() < guard) {
        tests::support::CurlRun got = fetch();
        pages++;
        if (got.out != page + "\n200") {
            allWhole = false;
            ADD_FAILURE() << "page " << pages << ": " << got.out.size() << " bytes, curl status " << got.status
                          << coreLogs(*client, *server);
            break;
        }
    }
    EXPECT_TRUE(allWhole);
    EXPECT_GE(portsUsed(), 2) << pages << " pages, packets per port: " << fmt::format("{}", fmt::join(hopCounters(ns), " "));
    tests::support::CurlRun after = fetch();
    EXPECT_TRUE(after.out == page + "\n200") << after.out.size() << " bytes" << coreLogs(*client, *server);
    // All of it on the one connection the first dial authenticated: the server grants each one its
    // rate once.
    int granted = 0;
    for (const json& e : server->Events())
        if (e["type"] == "log" && e["data"]["Payload"].get<std::string>().find("sent to at") != std::string::npos)
            granted++;
    EXPECT_EQ(granted, 1) << coreLogs(*client, *server);
}

}  // namespace
