// A real browser as the prober: headless Chromium, with its own TLS stack and hello, opens the
// server core's ShadowTLS, JLS and TLSMirror ports and must render the real site's page, which
// nginx serves (TLS 1.3, and TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256 for the mirror).

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::e2e::holdsEvery;
using tests::e2e::runCore;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::TempDir;

// The DOM headless Chromium renders for https://site.test:port/ with site.test on loopback; a
// throw-away profile each time, certificate errors ignored (the test PKI is not in its store).
std::string browserDom(const std::string& chromium, uint16_t port, const std::filesystem::path& profile) {
    // HOME and the user data directory are both the given profile, so the browser writes its state
    // there and not in the account's own home. The timeout ends a hung browser after 90 seconds;
    // the output then lacks the page, which the callers read as not rendered. Chromium refuses to
    // run as root with its sandbox on, hence the switch for uid 0. The paths stand in single
    // quotes, so they must not contain one.
    const std::string cmd = fmt::format(
        "HOME='{0}' timeout 90 '{1}' --headless --disable-gpu --no-first-run --ignore-certificate-errors "
        "--user-data-dir='{0}' --host-resolver-rules='MAP site.test 127.0.0.1' {2} --dump-dom "
        "https://site.test:{3}/ 2>/dev/null",
        profile.string(), chromium, ::geteuid() == 0 ? "--no-sandbox" : "", port);
    return tests::e2e::commandOutput(cmd);
}

TEST(CamouflageBrowserE2E, HeadlessChromiumSeesOnlyTheRealSite) {
    const std::string chromium = tests::support::FindProgram("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    if (tests::support::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
    TempDir site;
    // The heading must stay the same text as want below, which is searched for in the rendered
    // DOM.
    writeText(site.Path() / "index.html", "<html><body><h1>the real site</h1></body></html>\n");
    auto real = tests::e2e::startRealSite(site.Path());
    ASSERT_TRUE(real) << real.Err().Message();
    // These point into real, which has to stay in scope while the ports are used.
    auto* tls13 = &real->tls13;
    auto* tls12 = &real->tls12;

    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    // Indented by four spaces because it continues a list item that the listeners loop opens with
    // "  - name:".
    const std::string ss =
        "    type: shadowsocks\n    cipher: aes-128-gcm\n    password: ss-pw\n    udp: false\n";
    // keys is the YAML that follows name, listen and port in the listener's entry; port stays 0
    // until the start loop below picks one.
    struct Row {
        std::string name, keys;
        uint16_t port = 0;
    };
    std::vector<Row> rows = {
        {"shadowtls-v3",
         ss + fmt::format("    shadow-tls: {{enable: true, version: 3, users: [{{name: u, password: "
                          "one}}], handshake: {{dest: \"127.0.0.1:{}\"}}}}\n",
                          (*tls13)->Port())},
        {"shadowtls-v2",
         ss + fmt::format("    shadow-tls: {{enable: true, version: 2, password: two, handshake: "
                          "{{dest: \"127.0.0.1:{}\"}}}}\n",
                          (*tls12)->Port())},
        {"jls",
         ss + fmt::format("    jls-config: {{enable: true, sni: site.test, dest: \"127.0.0.1:{}\", users: "
                          "[{{username: u, password: one}}]}}\n",
                          (*tls13)->Port())},
    };
    // The same mirror settings run once before each nginx, so only the TLS version behind them
    // differs.
    for (const auto& [name, port] :
         {std::pair{"tlsmirror-13", (*tls13)->Port()}, {"tlsmirror-12", (*tls12)->Port()}}) {
        rows.push_back(
            {name, fmt::format("    type: vmess\n    users: [{{username: u, uuid: {}, alterId: 0}}]\n"
                               "    tlsmirror-config: {{primary-key: \"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH"
                               "BwcHBwc=\", dest: \"127.0.0.1:{}\", explicit-nonce-ciphersuites: [49199]}}\n",
                               uuid, port)});
    }

    TempDir home;
    std::unique_ptr<CoreClient> server;
    // FreePort only picks a port, and another program may take it before the core binds it. Each
    // attempt therefore picks new ports for all rows and starts a new core; after five the test
    // fails.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        std::string listeners = "listeners:\n";
        std::vector<uint16_t> ports;
        // By reference, so that the rows keep the ports of the last attempt, the one whose core is
        // kept.
        for (Row& r : rows) {
            r.port = FreePort();
            ports.push_back(r.port);
            listeners +=
                fmt::format("  - name: {}\n    listen: 127.0.0.1\n    port: {}\n{}", r.name, r.port, r.keys);
        }
        auto started =
            runCore(home.Path(), fmt::format("mixed-port: {}\nallow-lan: false\nlog-level: warning\n"
                                             "ipv6: false\n{}rules:\n  - MATCH,DIRECT\n",
                                             FreePort(), listeners));
        ASSERT_TRUE(started);
        // A core that lacks one of its ports is not moved out, and ends with this iteration before
        // the next starts.
        if (holdsEvery(started->Pid(), ports)) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen";

    // First straight from nginx: a browser that cannot run here (no sandbox, no namespaces) is
    // not a fault of the camouflage.
    const std::string want = "<h1>the real site</h1>";
    TempDir direct;
    if (browserDom(chromium, (*tls13)->Port(), direct.Path()).find(want) == std::string::npos)
        GTEST_SKIP() << "headless Chromium does not render nginx's page on this machine";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new profile for each row, so that nothing stored by an earlier visit can stand in for
        // this listener's answer.
        TempDir profile;
        const std::string dom = browserDom(chromium, r.port, profile.Path());
        // An expectation, not an assertion: one failing row still lets the others run.
        EXPECT_NE(dom.find(want), std::string::npos) << dom.substr(0, 500) << server->Stderr();
    }
}

}  // namespace
