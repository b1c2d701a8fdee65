// VMess over mKCP between real cores and v2ray 4.34, both ways, for every disguise with and without
// a seed and for TLS inside the mKCP session: curl fetches nginx's page byte for byte through the
// client core's mixed port to v2ray's VMess kcp inbounds, and through v2ray's HTTP inbounds and
// VMess kcp outbounds to the server core's VMess listeners with `mkcp-config`.

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/tls_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace {

using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::TempDir;

constexpr const char* kUUID = "00000000-0000-4000-8000-00000000e2e6";
constexpr const char* kSeed = "e2e seed";

struct Row {
    std::string header, seed;
    bool tls = false;
    uint16_t port = 0;  // the kcp side's UDP port
    std::string name() const { return header + (seed.empty() ? "" : " seed") + (tls ? " tls" : ""); }
};

// none, srtp, utp, wechat-video, dtls and wireguard without and with a seed, then dtls with a seed
// in TLS.
std::vector<Row> table() {
    std::vector<Row> rows;
    for (const char* h : {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
        rows.push_back({h, ""});
        rows.push_back({h, kSeed});
    }
    rows.push_back({"dtls", kSeed, true});
    return rows;
}

// The row's keys of the core's mkcp-opts and mkcp-config.
std::string coreKcp(const Row& r) {
    return fmt::format("header: {}{}", r.header, r.seed.empty() ? "" : ", seed: " + r.seed);
}

class MkcpV2rayE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"curl", "nginx"}) {
            if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
        }
        if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
        page_ = tests::e2e::patternPage();
        writeText(web_.Path() / "page.txt", page_);
        auto nginx = tests::support::Nginx::Start(web_.Path());
        ASSERT_TRUE(nginx) << nginx.Err().Message();
        nginx_ = std::move(*nginx);
        auto pki = tests::support::MakeTestPki("ec", {"DNS:vmess.test"});
        ASSERT_TRUE(pki) << pki.Err().Message();
        pki_ = std::move(*pki);
    }

    // curl's answer for the page through an HTTP proxy on port, the host naming the row.
    tests::support::CurlRun fetch(uint16_t proxyPort, const std::string& host, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", proxyPort),
                                   fmt::format("http://{}:{}/page.txt", host, nginx_->Port())});
        return tests::support::RunCurl(extra);
    }

    TempDir web_;
    std::string page_;
    std::unique_ptr<tests::support::Nginx> nginx_;
    tests::support::TestPki pki_;
    tests::e2e::DistinctPorts distinctPort_;
};

// Our VMess outbound in a real core to v2ray's VMess inbounds on kcp; a proxy with another seed
// gets nothing.
TEST_F(MkcpV2rayE2E, OurClientCoreToV2ray) {
    std::vector<Row> rows = table();
    std::string inbounds;
    for (Row& r : rows) {
        r.port = tests::support::FreeUDPPort();
        std::string stream = tests::support::V2rayStreamSettings("kcp", r.tls, pki_.certPath.string(),
                                                                 pki_.keyPath.string());
        stream.insert(stream.size() - 1, ", " + tests::support::V2rayKcpSettings(r.header, r.seed));
        inbounds += fmt::format(R"(,
               {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
                 "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}, "streamSettings": {}}})",
                                r.port, kUUID, stream);
    }
    // The plain inbound on {port} tells when v2ray is up; the kcp ones are bound by then.
    auto peer = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "vmess",
                 "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}}{}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
        kUUID, inbounds));
    ASSERT_TRUE(peer) << peer.Err().Message();

    std::string proxies = "proxies:\n", rules = "rules:\n", hosts = "hosts:\n";
    auto proxy = [&](const std::string& name, const Row& r, const std::string& kcp) {
        return fmt::format(
            "  - name: {}\n    type: vmess\n    server: 127.0.0.1\n    port: {}\n    uuid: {}\n    alterId: 0\n"
            "    cipher: aes-128-gcm\n    network: mkcp\n    mkcp-opts: {{{}}}\n{}",
            name, r.port, kUUID, kcp,
            r.tls ? "    tls: true\n    servername: vmess.test\n    skip-cert-verify: true\n" : "");
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        proxies += proxy(fmt::format("mk{}", i), rows[i], coreKcp(rows[i]));
        rules += fmt::format("  - DOMAIN,r{}.test,mk{}\n", i, i);
        hosts += fmt::format("  r{}.test: 127.0.0.1\n", i);
    }
    proxies += proxy("wrong", rows[1], "header: none, seed: another seed");
    rules += "  - DOMAIN,wrong.test,wrong\n";
    hosts += "  wrong.test: 127.0.0.1\n";
    TempDir home;
    tests::e2e::ClientCore clientCore = tests::e2e::runClientCore(home.Path(), distinctPort_, [&](uint16_t mixed) {
        return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n{}{}{}"
                           "  - MATCH,REJECT\n",
                           mixed, hosts, proxies, rules);
    });
    std::unique_ptr<CoreClient>& client = clientCore.core;
    ASSERT_TRUE(client) << "the core could not listen on its mixed port";

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name());
        // Twice: the second request rides a new mKCP session.
        for (int round = 0; round < 2; ++round) {
            tests::support::CurlRun got = fetch(clientCore.mixed, fmt::format("r{}.test", i));
            EXPECT_TRUE(got.out == page_ + "\n200")
                << got.out.size() << " bytes, curl status " << got.status << "\n"
                << client->Stderr();
        }
    }
    // Its session never hears back; curl need not wait for the session's 30 s to end.
    EXPECT_EQ(fetch(clientCore.mixed, "wrong.test", {"--max-time", "10"}).out.find(page_), std::string::npos);
}

// v2ray's VMess outbounds on kcp to our VMess listeners with mkcp-config in a real core; each of
// v2ray's HTTP inbounds leads to one row's outbound.
TEST_F(MkcpV2rayE2E, V2rayToOurServerCore) {
    std::vector<Row> rows = table();
    TempDir home;
    writeText(home.Path() / "vmess.crt", pki_.certPem);
    writeText(home.Path() / "vmess.key", pki_.keyPem);
    std::string listeners = "listeners:\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].port = tests::support::FreeUDPPort();
        listeners += fmt::format(
            "  - name: in{}\n    type: vmess\n    listen: 127.0.0.1\n    port: {}\n"
            "    users: [{{username: u, uuid: {}, alterId: 0}}]\n    mkcp-config: {{enable: true, {}}}\n{}",
            i, rows[i].port, kUUID, coreKcp(rows[i]),
            rows[i].tls ? "    certificate: vmess.crt\n    private-key: vmess.key\n" : "");
    }
    auto server = tests::e2e::runCore(
        home.Path(),
        fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n{}"
                    "rules:\n  - MATCH,DIRECT\n",
                    distinctPort_(), listeners));
    ASSERT_TRUE(server);

    // Row 0's HTTP inbound is the "{port}" v2ray is waited on; the others are bound by then.
    std::vector<uint16_t> httpPorts(rows.size());
    std::string inbounds, outbounds, routes;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) httpPorts[i] = distinctPort_();
        std::string stream = tests::support::V2rayStreamSettings("kcp", rows[i].tls, "", "", "vmess.test");
        stream.insert(stream.size() - 1, ", " + tests::support::V2rayKcpSettings(rows[i].header, rows[i].seed));
        inbounds += fmt::format(R"({}{{"tag": "in{}", "listen": "127.0.0.1", "port": {}, "protocol": "http"}})",
                                i ? ",\n    " : "", i, i ? std::to_string(httpPorts[i]) : "{port}");
        outbounds += fmt::format(R"({}{{"tag": "out{}", "protocol": "vmess", "settings": {{"vnext": [{{
      "address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "alterId": 0, "security": "aes-128-gcm"}}]}}]}},
      "streamSettings": {}}})",
                                 i ? ",\n    " : "", i, rows[i].port, kUUID, stream);
        routes += fmt::format(R"({}{{"type": "field", "inboundTag": ["in{}"], "outboundTag": "out{}"}})",
                              i ? ", " : "", i, i);
    }
    tests::support::BuildTrustedRoots();
    auto peer = tests::support::V2rayPeer::Start(fmt::format(R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{}],
  "outbounds": [{}],
  "routing": {{"rules": [{}]}}}})",
                                                             inbounds, outbounds, routes));
    ASSERT_TRUE(peer) << peer.Err().Message();
    httpPorts[0] = (*peer)->Port();

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name());
        for (int round = 0; round < 2; ++round) {
            tests::support::CurlRun got = fetch(httpPorts[i], "127.0.0.1");
            EXPECT_TRUE(got.out == page_ + "\n200")
                << got.out.size() << " bytes, curl status " << got.status << "\n"
                << server->Stderr();
        }
    }
    // Every row reached nginx through its own listener.
    std::set<std::string> inboundsSeen;
    EXPECT_TRUE(tests::e2e::waitFor([&] {
        for (const nlohmann::json& e : server->Events())
            if (e["type"] == "request") inboundsSeen.insert(e["data"]["metadata"]["inboundName"].get<std::string>());
        return inboundsSeen.size() == rows.size();
    })) << inboundsSeen.size();
}

}  // namespace
