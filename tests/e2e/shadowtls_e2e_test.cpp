// ShadowTLS between two real cores: curl through the client core's mixed port fetches nginx's page
// over Shadowsocks with the shadow-tls plugin (versions 1 to 3), and over Trojan, VLESS, VMess and
// AnyTLS with shadow-tls-opts, through the server core's listeners behind ShadowTLS, with nginx over
// TLS 1.3 and TLS 1.2 as the handshake servers. Probers and wrong passwords see only that server.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/procfs/procfs.h"
#include "tests/support/core_client.h"
#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::TempDir;
using json = nlohmann::json;
using tests::e2e::coreLogs;
using tests::e2e::holdsEvery;
using tests::e2e::logged;
using tests::e2e::runCore;
using tests::e2e::waitFor;
using tests::e2e::writeText;
using namespace std::chrono_literals;

TEST(ShadowTLSE2E, TwoCoresCarryThePageAndProbersSeeTheSite) {
    for (const char* p : {"curl", "nginx", "openssl"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web, site;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 7 % 26);
    writeText(web.Path() / "page.txt", page);
    writeText(site.Path() / "index.html", "the real site\n");
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto real = tests::e2e::startRealSite(site.Path());
    ASSERT_TRUE(real) << real.Err().Message();
    const auto* pki = &real->pki;
    auto* tls13 = &real->tls13;
    auto* tls12 = &real->tls12;

    struct Row {
        std::string name;
        int version;
        uint16_t site;
        bool strict;
        std::string kind = "ss";  // the protocol behind ShadowTLS
        uint16_t port = 0;
    };
    std::vector<Row> rows = {{"v3-13", 3, (*tls13)->Port(), false}, {"v1-12", 1, (*tls12)->Port(), false},
                             {"v2-12", 2, (*tls12)->Port(), false}, {"v3-12", 3, (*tls12)->Port(), false},
                             {"strict-12", 3, (*tls12)->Port(), true},
                             {"trojan-13", 3, (*tls13)->Port(), false, "trojan"},
                             {"vless-13", 3, (*tls13)->Port(), false, "vless"},
                             {"vmess-13", 3, (*tls13)->Port(), false, "vmess"},
                             {"anytls-13", 3, (*tls13)->Port(), false, "anytls"}};
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    // Each protocol's server keys and client keys.
    auto serverKeys = [&](const std::string& kind) -> std::string {
        if (kind == "trojan") return "    type: trojan\n    users: [{username: u, password: tj-pw}]\n";
        if (kind == "vless") return "    type: vless\n    users: [{username: u, uuid: " + uuid + "}]\n";
        if (kind == "vmess") return "    type: vmess\n    users: [{username: u, uuid: " + uuid + ", alterId: 0}]\n";
        if (kind == "anytls") return "    type: anytls\n    users: {u: any-pw}\n";
        return "    type: shadowsocks\n    cipher: aes-128-gcm\n    password: ss-pw\n    udp: false\n";
    };

    TempDir serverHome, clientHome;
    std::unique_ptr<CoreClient> server;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        std::string listeners = "listeners:\n", hosts = "  wrong.test: 127.0.0.1\n";
        std::vector<uint16_t> ports;
        for (Row& r : rows) {
            r.port = FreePort();
            ports.push_back(r.port);
            hosts += fmt::format("  {}.test: 127.0.0.1\n", r.name);
            listeners += fmt::format(
                "  - name: {}\n    listen: 127.0.0.1\n    port: {}\n{}"
                "    shadow-tls:\n      enable: true\n      version: {}\n      password: v2-pw\n"
                "      users: [{{name: first, password: one}}, {{name: second, password: two}}]\n"
                "      handshake: {{dest: \"127.0.0.1:{}\"}}\n      strict-mode: {}\n",
                r.name, r.port, serverKeys(r.kind), r.version, r.site, r.strict);
        }
        auto started = runCore(serverHome.Path(),
                               fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\n"
                                           "ipv6: false\nhosts:\n{}{}rules:\n  - IN-USER,second,DIRECT\n"
                                           "  - MATCH,DIRECT\n",
                                           FreePort(), hosts, listeners));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen";

    // Version 2 offers only HTTP/1.1: a site that speaks first after its handshake (HTTP/2's
    // settings) would put its record where the client expects the server's data.
    auto proxy = [](const std::string& name, uint16_t port, int version, const std::string& password) {
        return fmt::format(
            "  - {{name: {}, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pw,\n"
            "      client-fingerprint: chrome, plugin: shadow-tls,\n"
            "      plugin-opts: {{host: site.test, password: {}, version: {}, skip-cert-verify: true{}}}}}\n",
            name, port, password, version, version == 2 ? ", alpn: [http/1.1]" : "");
    };
    std::string proxies = "proxies:\n", rules = "rules:\n";
    auto camouflaged = [&](const Row& r) {
        const std::string common = fmt::format(
            "name: {}, server: 127.0.0.1, port: {}, skip-cert-verify: true, client-fingerprint: chrome,\n"
            "      shadow-tls-opts: {{password: two, version: 3}}",
            r.name, r.port);
        if (r.kind == "trojan") return fmt::format("  - {{{}, type: trojan, password: tj-pw, sni: site.test}}\n", common);
        if (r.kind == "anytls") return fmt::format("  - {{{}, type: anytls, password: any-pw, sni: site.test}}\n", common);
        if (r.kind == "vless")
            return fmt::format("  - {{{}, type: vless, uuid: {}, tls: true, servername: site.test}}\n", common, uuid);
        return fmt::format("  - {{{}, type: vmess, uuid: {}, alterId: 0, cipher: auto, tls: true, servername: site.test}}\n",
                           common, uuid);
    };
    for (const Row& r : rows) {
        proxies += r.kind == "ss" ? proxy(r.name, r.port, r.version, r.version == 2 ? "v2-pw" : "two") : camouflaged(r);
        rules += fmt::format("  - DOMAIN,{}.test,{}\n", r.name, r.name);
    }
    proxies += proxy("wrong", rows[0].port, 3, "wrong-pw");
    rules += "  - DOMAIN,wrong.test,wrong\n  - MATCH,REJECT\n";
    uint16_t mixed = 0;
    std::unique_ptr<CoreClient> client;
    for (int attempt = 0; attempt < 5 && !client; ++attempt) {
        mixed = FreePort();
        auto started = runCore(clientHome.Path(),
                               fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\n"
                                           "ipv6: false\n{}{}",
                                           mixed, proxies, rules));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {mixed})) client = std::move(started);
    }
    ASSERT_TRUE(client) << "the client core could not listen";
    auto logs = [&] { return coreLogs(*client, *server); };
    auto fetch = [&](const std::string& row) {
        // The server finds each row's name in its hosts.
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://{}.test:{}/page.txt", row, (*nginx)->Port())});
    };

    // Two fresh cores on a loaded machine can spend more than the tunnel's 5 s dial budget on their
    // first connection through the camouflage: the rows begin once one page has come whole, through
    // a row whose users are not counted below.
    bool ready = false;
    for (int i = 0; i < 10 && !ready; ++i) ready = fetch("v1-12").out == page + "\n200";
    ASSERT_TRUE(ready) << logs();

    for (const Row& r : rows) {
        if (r.strict) continue;
        SCOPED_TRACE(r.name);
        tests::support::CurlRun got = fetch(r.name);
        EXPECT_TRUE(got.out == page + "\n200") << got.out.size() << " bytes, curl " << got.status << "\n"
                                               << got.out.substr(0, 300) << logs();
        if (r.kind != "ss") continue;
        // Version 3 knows its users: the hello signed with the second password is the second user.
        std::vector<std::string> users;
        EXPECT_TRUE(waitFor([&] { return !(users = tests::e2e::inboundUsers(*server, r.name)).empty(); })) << logs();
        if (!users.empty()) {
            EXPECT_EQ(users.front(), r.version == 3 ? "second" : "");
        }
        // The rules see that user: IN-USER,second matches only there.
        const std::vector<std::string> matched = tests::e2e::inboundRules(*server, r.name);
        EXPECT_EQ(matched.empty() ? "" : matched.front(), r.version == 3 ? "InUser" : "Match");
    }

    // A wrong password reaches the handshake server, whose records carry no marks.
    tests::support::CurlRun wrong = fetch("wrong");
    EXPECT_EQ(wrong.out.find(page), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return logged(*client, "shadow-tls v3: HMAC mismatch, possible data corruption"); }))
        << logs();
    EXPECT_TRUE(waitFor([&] { return logged(*server, "shadow-tls: connection relayed to fallback"); })) << logs();
    EXPECT_TRUE(tests::e2e::inboundUsers(*server, "v3-13").size() == 1);

    // Strict mode with a TLS 1.2 site: the connection is relayed, the page never comes.
    tests::support::CurlRun strict = fetch("strict-12");
    EXPECT_EQ(strict.out.find(page), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return logged(*server, "TLS 1.3 is not supported, will copy bidirectional"); }))
        << logs();

    // Probers get the site's page and certificate (version 1 gives them the handshake only: what
    // follows it goes to Shadowsocks).
    for (const Row& r : rows) {
        if (r.version == 1) continue;
        SCOPED_TRACE(r.name);
        tests::support::CurlRun probe = tests::support::RunCurl(
            {"-k", "--resolve", fmt::format("site.test:{}:127.0.0.1", r.port), fmt::format("https://site.test:{}/", r.port)});
        EXPECT_EQ(probe.out, "the real site\n") << logs();
    }
    const std::string chain = tests::e2e::opensslChain(rows[0].port, "site.test");
    // The leaf as nginx serves it (past its PEM header line).
    EXPECT_NE(chain.find(pki->certPem.substr(28, 60)), std::string::npos) << chain;
}

}  // namespace
