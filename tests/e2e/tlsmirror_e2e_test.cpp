// TLSMirror between two real cores: curl through the client core's mixed port fetches a page over
// VMess with tlsmirror-opts, through the server core's VMess listener whose tlsmirror-config
// mirrors every connection to nginx (TLS 1.3, and TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256, listed
// as an explicit-nonce suite), with padding, watermark and enrolment off and on, over mKCP, and with
// a carrier page of 100 KB before the carrier is ready, which TLS 1.3 sends in full-size records. nginx's log
// shows the carrier's requests; probers see only nginx; a client whose server does not enrol gets nothing; a
// successful enrolment logs no failure.

#include <filesystem>
#include <fstream>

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

using tests::e2e::coreLogs;
using tests::e2e::holdsEvery;
using tests::e2e::logged;
using tests::e2e::runCore;
using tests::e2e::waitFor;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::TempDir;

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TLSMirrorE2E, TwoCoresCarryThePageOverBothSiteModes) {
    for (const char* p : {"curl", "nginx", "openssl"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web, site;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    writeText(site.Path() / "index.html", "the real site\n");
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto real = tests::e2e::startRealSite(site.Path());
    ASSERT_TRUE(real) << real.Err().Message();
    const auto* pki = &real->pki;
    auto* tls13 = &real->tls13;
    auto* tls12 = &real->tls12;

    const std::string key = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
    struct Row {
        std::string name;
        bool tls12, extras;  // extras: padding, watermark and enrolment
        bool mkcp = false;   // VMess over mKCP under TLSMirror
        size_t stepBytes = 5;  // the size of the page the repeating step fetches
        uint16_t port = 0;
    };
    std::vector<Row> rows = {{"plain13", false, false},     {"extras13", false, true},
                             {"plain12", true, false},      {"extras12", true, true},
                             {"mkcp13", false, true, true}, {"big13", false, true, false, 100 * 1024}};
    for (const Row& r : rows)
        writeText(site.Path() / ("step-" + r.name),
                  r.stepBytes == 5 ? "step\n" : std::string(r.stepBytes, 's'));
    auto mirrorKeys = [&](const Row& r) {
        if (!r.extras) return std::string();
        return std::string(
            "      transport-layer-padding: {enabled: true}\n      sequence-watermarking-enabled: true\n"
            "      connection-enrolment: {primary-ingress-outbound: in}\n");
    };
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    TempDir serverHome, clientHome;
    std::unique_ptr<CoreClient> server;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        std::string listeners = "listeners:\n", hosts;
        std::vector<uint16_t> ports;
        for (Row& r : rows) {
            r.port = r.mkcp ? tests::support::FreeUDPPort() : FreePort();
            if (!r.mkcp) ports.push_back(r.port);
            hosts += fmt::format("  {}.test: 127.0.0.1\n", r.name);
            listeners += fmt::format(
                "  - name: {}\n    listen: 127.0.0.1\n    port: {}\n    type: vmess\n"
                "    users: [{{username: u, uuid: {}, alterId: 0}}]\n"
                "    tlsmirror-config:\n      primary-key: \"{}\"\n      dest: \"127.0.0.1:{}\"\n"
                "      explicit-nonce-ciphersuites: [49199]\n{}{}",
                r.name, r.port, uuid, key, r.tls12 ? (*tls12)->Port() : (*tls13)->Port(), mirrorKeys(r),
                r.mkcp ? "    mkcp-config: {enable: true}\n" : "");
        }
        auto started = runCore(serverHome.Path(),
                               fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: debug\n"
                                           "ipv6: false\nhosts:\n{}{}rules:\n  - MATCH,DIRECT\n",
                                           FreePort(), hosts, listeners));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), ports)) {
            server = std::move(started);
        } else if (attempt == 4) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (const auto& e : started->Events())
                if (e["type"] == "log") ADD_FAILURE() << e["data"]["Payload"].get<std::string>();
        }
    }
    ASSERT_TRUE(server) << "the server core could not listen";

    auto proxy = [&](const std::string& name, const Row& r, bool enrol) {
        return fmt::format(
            "  - name: {}\n    type: vmess\n    server: 127.0.0.1\n    port: {}\n    uuid: {}\n    alterId: "
            "0\n"
            "    cipher: auto\n    tls: true\n    servername: site.test\n    skip-cert-verify: true\n{}"
            "    tlsmirror-opts:\n      primary-key: \"{}\"\n      explicit-nonce-ciphersuites: [49199]\n{}{}"
            "      embedded-traffic-generator:\n        steps:\n"
            "          - {{name: a, host: site.test, path: {}, connection-ready: true,"
            " next-step: [{{weight: 1, goto-location: 1}}]}}\n"
            "          - {{name: b, host: site.test, path: /step-{}, connection-recall-exit: true,"
            " wait-time: {{base-nanoseconds: 1000000000}}, next-step: [{{weight: 1, goto-location: 1}}]}}\n",
            name, r.port, uuid, r.mkcp ? "    network: mkcp\n" : "", key,
            mirrorKeys(r).substr(0, mirrorKeys(r).find("      connection-enrolment")),
            enrol ? "      connection-enrolment: {primary-ingress-outbound: in}\n" : "",
            // The big page comes before the carrier is ready, so every hidden byte follows it.
            r.stepBytes > 5 ? "/step-" + r.name : std::string("/index.html"), r.name);
    };
    std::string proxies = "proxies:\n", rules = "rules:\n";
    for (const Row& r : rows) {
        proxies += proxy(r.name, r, r.extras);
        rules += fmt::format("  - DOMAIN,{}.test,{}\n", r.name, r.name);
    }
    // Enrolment against a server that does not enrol.
    proxies += proxy("unenrolled", rows[0], true);
    rules += "  - DOMAIN,unenrolled.test,unenrolled\n  - MATCH,REJECT\n";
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
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x",
                                        fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://{}.test:{}/page.txt", row, (*nginx)->Port())});
    };

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tests::support::CurlRun got = fetch(r.name);
        EXPECT_TRUE(got.out == page + "\n200") << got.out.size() << " bytes, curl " << got.status << "\n"
                                               << got.out.substr(0, 300) << logs();
        // The carrier's own requests reached the site: the ready step, then the repeating one.
        const auto& log = r.tls12 ? (*tls12)->AccessLog() : (*tls13)->AccessLog();
        EXPECT_TRUE(waitFor([&] { return readFile(log).find("GET /step-" + r.name) != std::string::npos; }))
            << readFile(log) << logs();
    }
    EXPECT_FALSE(logged(*server, "enrollment control connection failed")) << logs();

    // No control server answers for a server without enrolment: the dial fails, nothing comes.
    tests::support::CurlRun refused = fetch("unenrolled");
    EXPECT_EQ(refused.out.find(page), std::string::npos);

    // Probers get the site's page and certificate.
    for (const Row& r : rows) {
        if (r.mkcp) continue;
        SCOPED_TRACE(r.name);
        tests::support::CurlRun probe =
            tests::support::RunCurl({"-k", "--resolve", fmt::format("site.test:{}:127.0.0.1", r.port),
                                     fmt::format("https://site.test:{}/", r.port)});
        EXPECT_EQ(probe.out, "the real site\n") << logs();
        const std::string chain = tests::e2e::opensslChain(r.port, "site.test");
        EXPECT_NE(chain.find(pki->certPem.substr(28, 60)), std::string::npos) << chain;
    }
}

}  // namespace
