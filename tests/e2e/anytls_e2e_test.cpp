// AnyTLS between two real cores: curl through the client core's mixed port fetches nginx's page
// through the server core's AnyTLS listener, sessions reused newest first or dialled each time,
// idle ones swept down to the newest, the server's padding scheme taken up by the client, DNS over
// UDP carried to dnsmasq, and a wrong password refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/procfs/procfs.h"
#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/socks_udp.h"
#include "tests/support/tls_peers.h"

namespace {

using tests::support::CoreClient;
using tests::support::FreePort;
using tests::support::TempDir;
using json = nlohmann::json;
using tests::e2e::holdsEvery;
using tests::e2e::logged;
using tests::e2e::runCore;
using tests::e2e::waitFor;
using tests::e2e::writeText;
using namespace std::chrono_literals;

// The local ports of the established TCP connections towards 127.0.0.1:port, as the kernel lists
// them: the client core's side of each session, the source port the server sees.
std::vector<int> establishedTo(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    std::vector<int> from;
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "01")
            from.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return from;
}

// The source ports of the server's TCP requests through the named listener, in order: one port
// per session.
std::vector<int> sourcesFor(CoreClient& core, const std::string& inbound) {
    std::vector<int> ports;
    for (const json& e : core.Events()) {
        if (e["type"] != "request") continue;
        const json& m = e["data"]["metadata"];
        if (m["network"] == "tcp" && m["inboundName"] == inbound) ports.push_back(std::stoi(m["sourcePort"].get<std::string>()));
    }
    return ports;
}

// An HTTP CONNECT tunnel through the mixed port, held open until the fd is closed.
int holdTunnel(uint16_t mixed, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(mixed);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return -1;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    if (head.find(" 200") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(AnyTLSE2E, TwoCoresCarryThePageReuseSessionsAndRelayDns) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web, serverHome;
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 7 % 26);
    writeText(web.Path() / "page.txt", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    auto certs = tests::support::MakeTestPki("ec", {"DNS:anytls.test", "IP:127.0.0.1"});
    ASSERT_TRUE(certs) << certs.Err().Message();
    // Read from the server's home, as a user's profile names them.
    writeText(serverHome.Path() / "anytls.crt", certs->certPem);
    writeText(serverHome.Path() / "anytls.key", certs->keyPem);
    std::unique_ptr<tests::dns::Dnsmasq> dns;
    if (tests::dns::Unsupported().empty()) dns = tests::dns::Dnsmasq::Start({"--address=/anytls.test/127.0.0.9"});

    const std::string scheme = "stop=5\\n0=20-20\\n1=120-300\\n2=300-400,c,500-600\\n3=9-9\\n4=100-200";
    std::unique_ptr<CoreClient> server;
    // The sweeping proxy has a listener of its own, so that its sessions can be counted apart.
    uint16_t port = 0, sweepPort = 0;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        port = FreePort();
        sweepPort = FreePort();
        while (sweepPort == port) sweepPort = FreePort();
        std::string listeners = "listeners:\n";
        for (auto [name, p] : {std::pair{"in", port}, std::pair{"in-sweep", sweepPort}}) {
            listeners += fmt::format(
                "  - name: {}\n    type: anytls\n    listen: 127.0.0.1\n    port: {}\n"
                "    users: {{alice: right-pw}}\n    certificate: {}\n    private-key: {}\n"
                "    padding-scheme: \"{}\"\n",
                name, p, "anytls.crt", "anytls.key", scheme);
        }
        auto started = runCore(
            serverHome.Path(),
            fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                        "hosts:\n  reuse.test: 127.0.0.1\n  fresh.test: 127.0.0.1\n  sweep.test: 127.0.0.1\n"
                        "  wrong.test: 127.0.0.1\n{}rules:\n  - MATCH,DIRECT\n",
                        FreePort(), listeners));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {port, sweepPort})) {
            server = std::move(started);
        } else if (attempt == 4) {
            ADD_FAILURE() << started->Stderr();
        }
    }
    ASSERT_TRUE(server) << "the server core could not listen";

    // The server's certificate is checked in the unit tests; here the pin is left out.
    auto proxy = [](uint16_t p) {
        return fmt::format(
            "type: anytls, server: 127.0.0.1, port: {}, sni: anytls.test, skip-cert-verify: true, udp: true", p);
    };
    uint16_t mixed = 0, dnsTunnel = 0;
    std::unique_ptr<CoreClient> client;
    TempDir clientHome;
    for (int attempt = 0; attempt < 5 && !client; ++attempt) {
        mixed = FreePort();
        dnsTunnel = tests::support::FreeUDPPort();
        const std::string tunnels =
            dns ? fmt::format("tunnels:\n  - udp,127.0.0.1:{},127.0.0.1:{},reuse\n", dnsTunnel, dns->Port()) : "";
        auto started = runCore(
            clientHome.Path(),
            fmt::format("mixed-port: {0}\nallow-lan: false\nmode: rule\nlog-level: debug\nipv6: false\n"
                        "hosts:\n  reuse.test: 127.0.0.1\n  fresh.test: 127.0.0.1\n  sweep.test: 127.0.0.1\n"
                        "  wrong.test: 127.0.0.1\n"
                        "proxies:\n"
                        "  - {{name: reuse, {1}, password: right-pw}}\n"
                        "  - {{name: fresh, {1}, password: right-pw, disable-reuse: true}}\n"
                        "  - {{name: sweep, {2}, password: right-pw, idle-session-timeout: 6,\n"
                        "      idle-session-check-interval: 6, min-idle-session: 1}}\n"
                        "  - {{name: wrong, {1}, password: wrong-pw}}\n"
                        "{3}rules:\n  - DOMAIN,reuse.test,reuse\n  - DOMAIN,fresh.test,fresh\n"
                        "  - DOMAIN,sweep.test,sweep\n  - DOMAIN,wrong.test,wrong\n  - NETWORK,UDP,reuse\n"
                        "  - MATCH,REJECT\n",
                        mixed, proxy(port), proxy(sweepPort), tunnels));
        ASSERT_TRUE(started);
        if (holdsEvery(started->Pid(), {mixed})) client = std::move(started);
    }
    ASSERT_TRUE(client) << "the client core could not listen";
    auto fetch = [&](const std::string& host) {
        return tests::support::RunCurl({"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                                        fmt::format("http://{}:{}/page.txt", host, (*nginx)->Port())});
    };
    auto logs = [&] {
        std::string text = client->Stderr() + server->Stderr();
        for (auto [name, core] : {std::pair{"client", client.get()}, std::pair{"server", server.get()}}) {
            for (const json& e : core->Events()) {
                const std::string line = e["type"] == "log"       ? e["data"]["Payload"].get<std::string>()
                                         : e["type"] == "request" ? e["data"]["metadata"].dump()
                                                                  : "";
                if (!line.empty()) text += fmt::format("{}: {}\n", name, line);
            }
        }
        return text;
    };
    // The server logs each stream at its start, before the page flows.
    auto sources = [&](const std::string& inbound, size_t n) {
        std::vector<int> got;
        EXPECT_TRUE(waitFor([&] { return (got = sourcesFor(*server, inbound)).size() >= n; })) << logs();
        return got;
    };

    // A stream goes back to its session's pool when the client core closes its connection, some
    // time after curl has gone: the next download waits for that, so that it can find the session.
    auto closed = [&] {
        return waitFor([&] { return client->Result("getConnections", nullptr)["connections"].empty(); });
    };

    // Two fresh cores on a loaded machine can spend more than the tunnel's 5 s dial budget on their
    // first session: the checks begin once one download through the server has come whole, and
    // count the server's streams through "in" from there.
    bool ready = false;
    for (int i = 0; i < 10 && !ready; ++i) ready = fetch("fresh.test").out == page + "\n200";
    ASSERT_TRUE(ready) << logs();
    const size_t probes = sources("in", 1).size();
    auto sourcesAfterProbes = [&](size_t n) {
        std::vector<int> got = sources("in", probes + n);
        got.erase(got.begin(), got.begin() + std::ptrdiff_t(std::min(probes, got.size())));
        return got;
    };

    // Reused: the second download rides the first one's session, one TCP connection for both.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(closed()) << client->Result("getConnections", nullptr).dump();
        tests::support::CurlRun got = fetch("reuse.test");
        ASSERT_TRUE(got.out == page + "\n200")
            << "download " << i << ": " << got.out.size() << " bytes (" << got.out.substr(0, 40) << "), curl "
            << got.status << "\n"
            << logs();
    }
    std::vector<int> reused = sourcesAfterProbes(2);
    ASSERT_EQ(reused.size(), 2u);
    EXPECT_EQ(reused[0], reused[1]);
    // The server's scheme reached the client, which took it in place of its own.
    EXPECT_TRUE(waitFor([&] { return logged(*client, "[Update padding succeed]"); }))
        << logs();

    // Without reuse each connection dials its own session.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(fetch("fresh.test").out == page + "\n200");
    std::vector<int> fresh = sourcesAfterProbes(4);
    ASSERT_EQ(fresh.size(), 4u);
    EXPECT_NE(fresh[2], fresh[3]);
    EXPECT_NE(fresh[2], fresh[0]);

    // Two sessions idle at once: the sweep keeps only the newest, and the next download takes it.
    // The proxy answers CONNECT before it dials, so the held tunnel's session is only known to be
    // the older one once its stream reached the server: the pool ranks sessions by when their dial
    // ended, the server's log by when their first stream arrived.
    int held = holdTunnel(mixed, fmt::format("sweep.test:{}", (*nginx)->Port()));
    ASSERT_GE(held, 0) << logs();
    ASSERT_EQ(sources("in-sweep", 1).size(), 1u);
    EXPECT_TRUE(fetch("sweep.test").out == page + "\n200");
    ::close(held);
    std::vector<int> swept = sources("in-sweep", 2);
    ASSERT_EQ(swept.size(), 2u);
    EXPECT_NE(swept[0], swept[1]);
    // The sweep has run once only one session is left, and the one left is the newer.
    std::vector<int> left;
    EXPECT_TRUE(waitFor([&] { return (left = establishedTo(sweepPort)).size() == 1; })) << left.size();
    EXPECT_EQ(left, std::vector<int>{swept[1]});
    EXPECT_TRUE(fetch("sweep.test").out == page + "\n200");
    std::vector<int> after = sources("in-sweep", 3);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2], swept[1]);

    // DNS over UDP through the reused proxy to dnsmasq.
    if (dns) {
        const std::string answer = tests::dns::Kdig(
            {"@127.0.0.1", "-p", std::to_string(dnsTunnel), "anytls.test", "A", "+short", "+timeout=10", "+retry=3"});
        EXPECT_NE(answer.find("127.0.0.9"), std::string::npos) << answer << logs();
    }

    // A wrong password gets nothing: curl fails and the server never carries the stream.
    tests::support::CurlRun wrong = fetch("wrong.test");
    EXPECT_EQ(wrong.out.find(page), std::string::npos);
    EXPECT_EQ(sourcesFor(*server, "in").size(), probes + 4);

    // A DNS query through the mixed port's SOCKS5 UDP, over AnyTLS, to dnsmasq.
    if (dns) {
        // Query 0x1234 for anytls.test A IN, recursion desired.
        const std::string query(
            "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
            "\x06"
            "anytls\x04"
            "test\x00\x00\x01\x00\x01",
            29);
        const std::string answer =
            tests::support::SocksUdpRoundTripTo(mixed, {127, 0, 0, 1}, dns->Port(), query);
        ASSERT_GE(answer.size(), 12u) << answer << logs();
        EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
        EXPECT_NE(answer.find(std::string("\x7f\x00\x00\x09", 4)), std::string::npos) << answer;
    }
}

}  // namespace
