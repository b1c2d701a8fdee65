// JLS between two real cores: curl through the client core's mixed port fetches nginx's page over
// Shadowsocks with the jls plugin (a browser's hello and the stack's own) and over Trojan, VLESS,
// VMess and AnyTLS with jls-opts, through the server core's listeners behind JLS, whose real site
// is nginx over TLS 1.3. Probers and wrong passwords see only that site; a JLS client that meets
// the site itself visits it like a browser and gives up.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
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

// The lengths of the "padding" cookies in the site's log.
std::vector<size_t> paddingCookies(const std::filesystem::path& log) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<size_t> out;
    std::regex re("padding=(0*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].length());
    return out;
}

// The YAML block text of a PEM, indented for a list item.
std::string pemBlock(const std::string& pem, const std::string& indent) {
    std::string out = "|\n";
    size_t at = 0;
    while (at < pem.size()) {
        size_t nl = pem.find('\n', at);
        if (nl == std::string::npos) nl = pem.size();
        if (nl > at) out += indent + pem.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return out;
}

TEST(JLSE2E, TwoCoresCarryThePageAndProbersSeeTheSite) {
    for (const char* p : {"curl", "nginx", "openssl"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web, site;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    writeText(site.Path() / "index.html", "the real site\n");
    const size_t bigSize = 4'000'000;
    writeText(site.Path() / "big.bin", std::string(bigSize, 'z'));
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto pki = tests::support::MakeTestPki("rsa", {"DNS:site.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    auto tls13 = tests::support::NginxTLS::Start(site.Path(), *pki, "TLSv1.3");
    ASSERT_TRUE(tls13) << tls13.Err().Message();

    struct Row {
        std::string name;
        std::string kind;         // the protocol behind JLS
        std::string fingerprint;  // of the client
        uint64_t rate = 0;        // the fallback's limit
        uint16_t port = 0;
    };
    std::vector<Row> rows = {{"ss-chrome", "ss", "chrome"}, {"ss-own", "ss", ""},
                             {"trojan", "trojan", "chrome"}, {"vless", "vless", "chrome"},
                             {"vmess", "vmess", "chrome"},   {"anytls", "anytls", "firefox"},
                             {"slow", "ss", "chrome", 8'000'000}};
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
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
        std::string listeners = "listeners:\n", hosts = "  wrong.test: 127.0.0.1\n  plain.test: 127.0.0.1\n";
        std::vector<uint16_t> ports;
        for (Row& r : rows) {
            r.port = FreePort();
            ports.push_back(r.port);
            hosts += fmt::format("  {}.test: 127.0.0.1\n", r.name);
            listeners += fmt::format(
                "  - name: {}\n    listen: 127.0.0.1\n    port: {}\n{}"
                "    jls-config:\n      enable: true\n      sni: site.test\n      dest: \"127.0.0.1:{}\"\n"
                "      users: [{{username: first, password: one}}, {{username: second, password: two}}]\n"
                "      rate-limit: {}\n",
                r.name, r.port, serverKeys(r.kind), (*tls13)->Port(), r.rate);
        }
        auto started = runCore(serverHome.Path(),
                               fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\n"
                                           "ipv6: false\nhosts:\n{}{}rules:\n  - MATCH,DIRECT\n",
                                           FreePort(), hosts, listeners));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen";

    auto ssProxy = [](const std::string& name, uint16_t port, const std::string& fingerprint,
                      const std::string& password) {
        return fmt::format(
            "  - {{name: {}, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pw,{}\n"
            "      plugin: jls, plugin-opts: {{host: site.test, username: second, password: {}}}}}\n",
            name, port, fingerprint.empty() ? "" : " client-fingerprint: " + fingerprint + ",", password);
    };
    auto camouflaged = [&](const Row& r) {
        const std::string common = fmt::format(
            "name: {}, server: 127.0.0.1, port: {}, client-fingerprint: {},\n"
            "      jls-opts: {{username: second, password: two}}",
            r.name, r.port, r.fingerprint);
        if (r.kind == "trojan") return fmt::format("  - {{{}, type: trojan, password: tj-pw, sni: site.test}}\n", common);
        if (r.kind == "anytls") return fmt::format("  - {{{}, type: anytls, password: any-pw, sni: site.test}}\n", common);
        if (r.kind == "vless")
            return fmt::format("  - {{{}, type: vless, uuid: {}, tls: true, servername: site.test}}\n", common, uuid);
        return fmt::format("  - {{{}, type: vmess, uuid: {}, alterId: 0, cipher: auto, tls: true, servername: site.test}}\n",
                           common, uuid);
    };
    std::string proxies = "proxies:\n", rules = "rules:\n";
    for (const Row& r : rows) {
        proxies += r.kind == "ss" ? ssProxy(r.name, r.port, r.fingerprint, "two") : camouflaged(r);
        rules += fmt::format("  - DOMAIN,{}.test,{}\n", r.name, r.name);
    }
    // A wrong password through the JLS server, and a JLS client facing the site itself.
    proxies += ssProxy("wrong", rows[0].port, "chrome", "wrong-pw");
    proxies += ssProxy("plain", (*tls13)->Port(), "chrome", "two");
    rules += "  - DOMAIN,wrong.test,wrong\n  - DOMAIN,plain.test,plain\n  - MATCH,REJECT\n";
    // The site's CA is trusted: a client that meets the site checks its certificate as a browser.
    const std::string trust = "tls:\n  custom-certifactes:\n    - " + pemBlock(pki->caPem, "      ");
    uint16_t mixed = 0;
    std::unique_ptr<CoreClient> client;
    for (int attempt = 0; attempt < 5 && !client; ++attempt) {
        mixed = FreePort();
        auto started = runCore(clientHome.Path(),
                               fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\n"
                                           "ipv6: false\n{}{}{}",
                                           mixed, trust, proxies, rules));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {mixed})) client = std::move(started);
    }
    ASSERT_TRUE(client) << "the client core could not listen";
    auto logs = [&] { return coreLogs(*client, *server); };
    auto fetch = [&](const std::string& row) {
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://{}.test:{}/page.txt", row, (*nginx)->Port())});
    };

    // Fresh cores on a loaded machine can spend the first dial's budget: the rows begin once one
    // page has come whole, through the row whose users are not counted below.
    bool ready = false;
    for (int i = 0; i < 10 && !ready; ++i) ready = fetch("slow").out == page + "\n200";
    ASSERT_TRUE(ready) << logs();

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tests::support::CurlRun got = fetch(r.name);
        EXPECT_TRUE(got.out == page + "\n200") << got.out.size() << " bytes, curl " << got.status << "\n"
                                               << got.out.substr(0, 300) << logs();
        if (r.kind != "ss" || r.name == "slow") continue;
        // The hello sealed with the second password is the second user.
        std::vector<std::string> users;
        EXPECT_TRUE(waitFor([&] { return !(users = tests::e2e::inboundUsers(*server, r.name)).empty(); })) << logs();
        if (!users.empty()) EXPECT_EQ(users.front(), "second");
    }
    EXPECT_TRUE(paddingCookies((*tls13)->AccessLog()).empty()) << "an authenticated client visited the site";

    // A wrong password is relayed to the site; the client visits it like a browser and gives up.
    // So does a client that meets the site itself.
    for (const char* row : {"wrong", "plain"}) {
        SCOPED_TRACE(row);
        const size_t before = paddingCookies((*tls13)->AccessLog()).size();
        tests::support::CurlRun got = fetch(row);
        EXPECT_EQ(got.out.find(page), std::string::npos);
        std::vector<size_t> cookies;
        EXPECT_TRUE(waitFor([&] { return (cookies = paddingCookies((*tls13)->AccessLog())).size() > before; }))
            << logs();
        // One request per handshake (the tunnel dials again after each failure).
        for (size_t i = before; i < cookies.size(); ++i) {
            EXPECT_GE(cookies[i], 30u);
            EXPECT_LE(cookies[i], 61u);
        }
    }
    EXPECT_TRUE(waitFor([&] { return logged(*client, "tls: jls authentication failed"); })) << logs();
    EXPECT_TRUE(waitFor([&] { return logged(*server, "jls: connection relayed to fallback"); })) << logs();

    // Probers get the site's page and certificate.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tests::support::CurlRun probe = tests::support::RunCurl(
            {"-k", "--resolve", fmt::format("site.test:{}:127.0.0.1", r.port), fmt::format("https://site.test:{}/", r.port)});
        EXPECT_EQ(probe.out, "the real site\n") << logs();
    }
    const std::string chain = tests::e2e::opensslChain(rows[0].port, "site.test");
    EXPECT_NE(chain.find(pki->certPem.substr(28, 60)), std::string::npos) << chain;

    // At 8,000,000 bit/s the relay passes 1,000,000 bytes a second: the 4 MB page takes 4 s or more.
    const Row& slow = rows.back();
    const auto start = std::chrono::steady_clock::now();
    tests::support::CurlRun big = tests::support::RunCurl(
        {"-k", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--resolve",
         fmt::format("site.test:{}:127.0.0.1", slow.port), fmt::format("https://site.test:{}/big.bin", slow.port)});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(big.out, std::to_string(bigSize));
    EXPECT_GE(took, 4s);
}

}  // namespace
