// VMess over mKCP from a real core to v2ray: curl through the core's mixed port reaches nginx through
// v2ray's VMess inbound on kcp (wechat-video disguise, seed), the page byte for byte.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace {

using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::TempDir;

constexpr const char* kUUID = "00000000-0000-4000-8000-00000000e2e6";

TEST(MkcpV2rayE2E, CurlThroughCoreToV2ray) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    TempDir web;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    const uint16_t kcpPort = tests::support::FreeUDPPort();
    auto peer = tests::support::V2rayPeer::Start(tests::support::V2rayVmessKcpServerConfig(
        kUUID, kcpPort, tests::support::V2rayKcpStream("wechat-video", "e2e seed")));
    ASSERT_TRUE(peer) << peer.Err().Message();

    TempDir home;
    tests::e2e::DistinctPorts distinctPort;
    tests::e2e::ClientCore clientCore = tests::e2e::runClientCore(home.Path(), distinctPort, [&](uint16_t mixed) {
        return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                           "hosts:\n  web.test: 127.0.0.1\n"
                           "proxies:\n  - name: mk\n    type: vmess\n    server: 127.0.0.1\n    port: {}\n"
                           "    uuid: {}\n    alterId: 0\n    cipher: aes-128-gcm\n    network: mkcp\n"
                           "    mkcp-opts: {{header: wechat-video, seed: e2e seed}}\n"
                           "rules:\n  - DOMAIN,web.test,mk\n  - MATCH,REJECT\n",
                           mixed, kcpPort, kUUID);
    });
    std::unique_ptr<CoreClient>& client = clientCore.core;
    const uint16_t mixed = clientCore.mixed;
    ASSERT_TRUE(client) << "the core could not listen on its mixed port";

    // Twice: the second request rides a new mKCP session.
    for (int round = 0; round < 2; ++round) {
        tests::support::CurlRun got = tests::support::RunCurl(
            {"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
             fmt::format("http://web.test:{}/page.txt", (*nginx)->Port())});
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n"
            << client->Stderr();
    }
}

}  // namespace
