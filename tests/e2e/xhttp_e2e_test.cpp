// VLESS over XHTTP between two real cores while a stranger floods the server: curl from 127.0.0.2
// sends 10,000 one-byte packet POSTs over 64 HTTP/1.1 connections, each opening a session of its
// own, far more than the server holds; curl through the client core's mixed port keeps getting
// nginx's page in packet-up and stream-up while the flood runs and after it, when the flood's
// sessions still wait for their downloads. The server takes a few of the stranger's sessions and
// says whom it refused.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/two_cores.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace {

using tests::e2e::holdsEvery;
using tests::e2e::logged;
using tests::e2e::writeText;
using tests::support::CoreClient;
using tests::support::TempDir;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(XHTTPE2E, ASessionFloodFromOneAddressLocksNobodyOut) {
    const std::string curl = tests::support::FindProgram("curl");
    if (curl.empty() || tests::support::FindProgram("nginx").empty())
        GTEST_SKIP() << "curl or nginx is missing";
    TempDir web, serverHome, clientHome, work;
    const std::string page = tests::e2e::patternPage();
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();

    tests::e2e::DistinctPorts distinctPort;
    uint16_t port = 0;
    std::unique_ptr<CoreClient> server;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        port = distinctPort();
        auto started = tests::e2e::runCore(
            serverHome.Path(),
            fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                        "listeners:\n"
                        "  - {{name: xh, type: vless, listen: 127.0.0.1, port: {}, proxy: DIRECT,"
                        " allow-insecure: true, users: [{{username: u, uuid: {}}}], xhttp-config: {{path: "
                        "/xhttp}}}}\n"
                        "rules:\n  - MATCH,DIRECT\n",
                        distinctPort(), port, kUUID));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {port})) server = std::move(started);
    }
    ASSERT_TRUE(server) << "the server core could not listen";

    const char* modes[] = {"packet-up", "stream-up"};
    tests::e2e::ClientCore clientCore =
        tests::e2e::runClientCore(clientHome.Path(), distinctPort, [&](uint16_t mixed) {
            std::string doc = fmt::format(
                "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                "hosts:\n",
                mixed);
            for (const char* m : modes) doc += fmt::format("  {}.test: 127.0.0.1\n", m);
            doc += "proxies:\n";
            for (const char* m : modes)
                doc += fmt::format(
                    "  - {{name: {0}, type: vless, server: 127.0.0.1, port: {1}, uuid: {2}, network: xhttp,"
                    " tls: false, alpn: [h2], xhttp-opts: {{path: /xhttp, mode: {0}}}}}\n",
                    m, port, kUUID);
            doc += "rules:\n";
            for (const char* m : modes) doc += fmt::format("  - DOMAIN,{0}.test,{0}\n", m);
            return doc + "  - MATCH,REJECT\n";
        });
    ASSERT_TRUE(clientCore.core) << "the client core could not listen";
    auto fetch = [&](const char* mode) {
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x",
                                        fmt::format("http://127.0.0.1:{}", clientCore.mixed),
                                        fmt::format("http://{}.test:{}/page.txt", mode, (*nginx)->Port())});
    };
    for (const char* m : modes) ASSERT_EQ(fetch(m).out, page + "\n200") << m << " before the flood";

    const std::filesystem::path floodLog = work.Path() / "flood.txt";
    auto flood = tests::support::Process::Start(
        {curl, "-s", "--parallel", "--parallel-max", "64", "--interface", "127.0.0.2", "-H",
         "Referer: https://x.test/xhttp/?x_padding=" + std::string(200, 'X'), "--data-binary", "x", "-w",
         "code=%{http_code}\n", fmt::format("http://127.0.0.1:{}/xhttp/flood[00000-09999]/0", port)},
        floodLog.string());
    ASSERT_TRUE(flood) << flood.Err().Message();
    int during = 0;
    while (flood->Running()) {
        for (const char* m : modes) {
            tests::support::CurlRun got = fetch(m);
            EXPECT_TRUE(got.out == page + "\n200")
                << m << " during the flood: " << got.out.size() << " bytes, curl " << got.status << "\n"
                << clientCore.core->Stderr();
            if (got.out != page + "\n200") break;
        }
        ++during;
    }
    (void)flood->Wait();  // Running has already collected it
    EXPECT_GT(during, 0) << "no fetch while the flood ran";
    const std::string answers = tests::support::ReadFile(floodLog);
    EXPECT_EQ(count(answers, "code=200"), 256u);
    EXPECT_EQ(count(answers, "code=200") + count(answers, "code=503"), 10000u) << answers.substr(0, 400);
    for (const char* m : modes) EXPECT_EQ(fetch(m).out, page + "\n200") << m << " after the flood";
    EXPECT_TRUE(logged(*server, "[XHTTP] 127.0.0.2 holds 256 sessions that were never answered"));
}

}  // namespace
