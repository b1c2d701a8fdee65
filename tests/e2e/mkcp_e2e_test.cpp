// VMess over REALITY over mKCP between two real cores: curl through the client core's mixed port
// reaches nginx through the server core's VMess listener with `mkcp-config` (wechat-video disguise,
// seed) and `reality-config`, the page byte for byte. A client with another REALITY key gets
// nothing (its handshake goes to the listener's dest).

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace {

using tests::e2e::coreLogs;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::TempDir;

constexpr const char* kUUID = "00000000-0000-4000-8000-00000000e2e7";
// A fixed X25519 pair for the test: private key on the server, public key on the client.
constexpr const char* kPrivateKey = "0DoGwX2RIb5kpmvQPLXv55BWBahqCWdubFTtRWFKQk0";
constexpr const char* kPublicKey = "vv2fuczHLbI0TfP6i6Gzvs-hmMMq2WrhNdmsvpjcVB4";
// Another pair's public key.
constexpr const char* kOtherPublicKey = "wv2fuczHLbI0TfP6i6Gzvs-hmMMq2WrhNdmsvpjcVB4";

TEST(MkcpE2E, RealityOverMkcpBetweenTwoCores) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    TempDir serverHome, clientHome;
    tests::e2e::DistinctPorts distinctPort;
    const uint16_t kcpPort = tests::support::FreeUDPPort();
    auto server = tests::e2e::runCore(
        serverHome.Path(),
        fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                    "listeners:\n  - name: in\n    type: vmess\n    listen: 127.0.0.1\n    port: {}\n"
                    "    users: [{{username: u, uuid: {}, alterId: 0}}]\n"
                    "    mkcp-config: {{enable: true, header: wechat-video, seed: e2e seed}}\n"
                    "    reality-config: {{dest: '127.0.0.1:1', private-key: {}, short-id: ['0102'],"
                    " server-names: [dest.test]}}\n"
                    "rules:\n  - MATCH,DIRECT\n",
                    distinctPort(), kcpPort, kUUID, kPrivateKey));
    ASSERT_TRUE(server);

    auto proxy = [&](const char* name, const char* publicKey) {
        return fmt::format(
            "  - name: {}\n    type: vmess\n    server: 127.0.0.1\n    port: {}\n    uuid: {}\n    alterId: 0\n"
            "    cipher: aes-128-gcm\n    network: mkcp\n"
            "    mkcp-opts: {{header: wechat-video, seed: e2e seed}}\n"
            "    tls: true\n    servername: dest.test\n    client-fingerprint: chrome\n"
            "    reality-opts: {{public-key: {}, short-id: '0102'}}\n",
            name, kcpPort, kUUID, publicKey);
    };
    tests::e2e::ClientCore clientCore = tests::e2e::runClientCore(clientHome.Path(), distinctPort, [&](uint16_t mixed) {
        return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                           "hosts:\n  web.test: 127.0.0.1\n  stranger.test: 127.0.0.1\nproxies:\n{}{}"
                           "rules:\n  - DOMAIN,web.test,reality\n  - DOMAIN,stranger.test,stranger\n"
                           "  - MATCH,REJECT\n",
                           mixed, proxy("reality", kPublicKey), proxy("stranger", kOtherPublicKey));
    });
    std::unique_ptr<CoreClient>& client = clientCore.core;
    const uint16_t mixed = clientCore.mixed;
    ASSERT_TRUE(client) << "the client core could not listen on its mixed port";

    auto fetch = [&](const char* host) {
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://{}:{}/page.txt", host, (*nginx)->Port())});
    };
    // Twice: the second request rides a new mKCP session with its own REALITY handshake.
    for (int round = 0; round < 2; ++round) {
        tests::support::CurlRun got = fetch("web.test");
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n"
            << coreLogs(*client, *server);
    }
    tests::support::CurlRun refused = fetch("stranger.test");
    EXPECT_EQ(refused.out.find(page), std::string::npos);
}

}  // namespace
