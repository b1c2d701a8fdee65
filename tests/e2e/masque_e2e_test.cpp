// MASQUE from a real core. CONNECT-IP over HTTP/2 and HTTP/3: the tests' CONNECT-IP servers pass the
// tunnel's packets to a TUN device in a network namespace, where the kernel, nginx and dnsmasq
// answer. For each `network` and `ip-stack` mode curl through the mixed port fetches the page byte for byte, by address and
// by a name only dnsmasq knows (`remote-dns-resolve`), and a SOCKS5 UDP association reaches
// dnsmasq. The TCP-only mode goes to the tests' HTTP/3 proxy on loopback.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/transport/masque/masque.h"
#include "tests/e2e/two_cores.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/masque/connect_ip_server.h"
#include "tests/support/nginx.h"
#include "tests/support/netns/netns.h"
#include "tests/support/peer.h"
#include "tests/support/socks_udp.h"

namespace {

namespace fs = std::filesystem;
using tests::support::CoreClient;
using tests::support::TempDir;

// The tests run one core as the client and provide the far end themselves. In the first, a TUN
// device in a network namespace joins two CONNECT-IP servers to nginx and dnsmasq at 10.77.0.1.
// The order there is fixed: namespace, device, daemons, servers, then a fresh core for each row.
// Both servers share the one device, so a row's tunnels must end before the next row begins. The
// second test needs no namespace and relies on the proxy's own counts of requests and connections
// to show that the connection is shared.
constexpr const char* kBehind = "only-behind-the-tunnel.test";

// A DNS query for kBehind (A), id 0x4d51.
std::string Query() {
    std::string q = {'\x4d', '\x51', '\x01', '\x00', '\x00', '\x01',
                     '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    // DNS writes a name as labels, each after a byte with its length: here 22 and the first label,
    // then 4 and "test". The labels are spelled out apart from kBehind, so a change to one must be
    // made to the other.
    for (std::string_view label : {"only-behind-the-tunnel", "test"}) {
        q += char(label.size());
        q += label;
    }
    // The length 5 is needed because the literal starts with a zero byte: built from the pointer
    // alone, the string would be empty.
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

TEST(MasqueE2E, CurlAndUdpThroughConnectIpForEachNetworkAndStack) {
    if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/sbin/nginx", "/usr/sbin/dnsmasq"}) {
        if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool;
    }
    if (tests::support::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    // The process id in the name keeps two runs on the same machine from claiming the same
    // namespace.
    tests::netns::Namespace ns("zvmq" + std::to_string(::getpid()));
    core::Result<int> opened = tests::support::OpenTunIn(ns, "mq0", "10.77.0.1/24");
    if (!opened) GTEST_SKIP() << "no TUN device: " << opened.Err().Message();
    // Both servers reach the device through this one descriptor, so it stays open until the last
    // row's tunnels have ended.
    const int tun = *opened;

    TempDir dir;
    const fs::path www = dir.Path() / "nginx";
    fs::create_directories(www / "logs");
    fs::create_directories(dir.Path() / "www");
    const std::string page = tests::e2e::patternPage();
    tests::e2e::writeText(dir.Path() / "www" / "index.html", page);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before nginx is started on it. With daemon and master_process off, nginx stays one
    // foreground process that the Process object can follow.
    std::ofstream(www / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (www / "nginx.pid").string()
        << ";\nerror_log " << (www / "logs/error.log").string()
        << " warn;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << (www / "body").string()
        << ";\n  server {\n    listen 8080;\n    root " << (dir.Path() / "www").string() << ";\n  }\n}\n";
    // The -e option matters as well as error_log in the config: nginx opens its built-in log path
    // before it has read the config, unless told otherwise here.
    auto nginx = tests::support::Process::Start(
        {"/usr/sbin/ip", "netns", "exec", ns.Name(), "/usr/sbin/nginx", "-p", www.string(), "-c",
         (www / "nginx.conf").string(), "-e", (www / "logs/error.log").string()},
        (www / "logs/stdout.log").string());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    // The empty config file, --no-resolv and --no-hosts cut dnsmasq off from the machine's own
    // settings, so kBehind is known from the --address option alone.
    auto dnsmasq = tests::support::Process::Start(
        {"/usr/sbin/ip", "netns", "exec", ns.Name(), "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
         "--no-resolv", "--no-hosts", "--except-interface=lo", "--port=53",
         std::string("--address=/") + kBehind + "/10.77.0.1",
         "--pid-file=" + (dir.Path() / "dnsmasq.pid").string()},
        (dir.Path() / "dnsmasq.log").string());
    ASSERT_TRUE(dnsmasq) << dnsmasq.Err().Message();
    {
        // Listening sockets belong to a network namespace, so the wait has to happen inside it.
        // The block ends before the CONNECT-IP servers are made, as the core dials those on the
        // ordinary 127.0.0.1.
        tests::netns::ScopedEnter inside(ns);
        ASSERT_TRUE(nginx->WaitListening(8080, std::chrono::seconds(30))) << "nginx did not start";
        ASSERT_TRUE(dnsmasq->WaitListening(53, std::chrono::seconds(30))) << "dnsmasq did not start";
    }

    // The server's certificate is one of its pinned key; the client is known by its own key.
    const tests::support::MasqueIdentities ids = tests::support::NewMasqueIdentities();
    const tests::support::MasqueKeyTexts &serverKey = ids.server, &clientKey = ids.client;
    tests::support::ConnectIpServerOptions o;
    o.certPem = ids.serverCertPem;
    o.keyPem = ids.serverKeyPem;
    o.port = [tun] { return tests::support::NewTunPort(tun); };
    tests::support::ConnectIpServer h2(o);
    // The same options, now with http3 set, build the second server; setting the flag any earlier
    // would make the first one HTTP/3 too.
    o.http3 = true;
    tests::support::ConnectIpServer h3(o);

    struct Row {
        const char* network;  // "" is HTTP/3, the default
        tests::support::ConnectIpServer* server;
        const char* mode;
    };
    const Row rows[] = {{"h2", &h2, "auto"}, {"h2", &h2, "general"}, {"h2", &h2, "compact"},
                        {"", &h3, "auto"},   {"", &h3, "general"},   {"", &h3, "compact"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.network) + " " + row.mode);
        const char* mode = row.mode;
        const std::string proxy = fmt::format(
            "  - name: mq\n    type: masque\n    server: 127.0.0.1\n    port: {}\n    private-key: {}\n"
            "    public-key: {}\n    ip: 10.77.0.2\n    network: {}\n    sni: masque.test\n"
            "    uri: https://masque.test/.well-known/masque/ip/*/*/\n    udp: true\n    ip-stack:\n      "
            "mode: {}\n"
            "    remote-dns-resolve: true\n    dns: [10.77.0.1]\n",
            row.server->Port(), clientKey.privateKey, serverKey.publicKey, row.network[0] ? row.network : "''", mode);
        // The home and the core live inside the loop, so no row can profit from a name resolved or
        // a tunnel opened by the one before.
        TempDir home;
        tests::e2e::MixedCore run = tests::e2e::runCoreOnMixedPort(
            home.Path(),
            [&](uint16_t port) {
                return fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                                   "proxies:\n{}rules:\n  - MATCH,mq\n",
                                   port, proxy);
            },
            false);
        std::unique_ptr<CoreClient>& core = run.core;
        const uint16_t mixed = run.mixed;
        ASSERT_TRUE(core) << "the core could not listen on its mixed port";
        for (const char* host : {"10.77.0.1", kBehind}) {
            tests::support::CurlRun got = tests::support::RunCurl(
                {"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed),
                 fmt::format("http://{}:8080/index.html", host)});
            // The failure text shows the last 80 bytes, where the status code stands. The size
            // test keeps the unsigned subtraction from wrapping: a 30-byte result starts at 0 and
            // is printed whole.
            EXPECT_TRUE(got.out == page + "\n200")
                << host << ": " << got.out.size() << " bytes, ends "
                << got.out.substr(got.out.size() > 80 ? got.out.size() - 80 : 0) << ", curl status "
                << got.status << "\n"
                << core->Stderr();
        }
        // dnsmasq answers a query that came through a SOCKS5 UDP association and the tunnel.
        const std::string answer = tests::support::SocksUdpRoundTripTo(mixed, {10, 77, 0, 1}, 53, Query());
        // A DNS header takes 12 bytes, so anything shorter cannot be a reply, and the checks after
        // this one would have nothing to read.
        ASSERT_GE(answer.size(), 12u) << answer << "\n" << core->Stderr();
        // A DNS reply repeats the id of its query, here 0x4d51.
        EXPECT_EQ(answer.substr(0, 2), "\x4d\x51");
        EXPECT_NE(answer.find(std::string("\x0a\x4d\x00\x01", 4)), std::string::npos)
            << "no A record 10.77.0.1";
        // A tunnel the gone core leaves open would read the next row's packets.
        core.reset();
        // The servers are told only after the core is gone, as a live core could open a tunnel
        // again. Both are called, so the loop need not know which one the row used.
        h2.EndTunnels();
        h3.EndTunnels();
    }
    ::close(tun);
}

// The TCP-only mode (`h3-l4proxy`) from a real core: each connection a CONNECT stream on one shared
// QUIC connection to the tests' HTTP/3 proxy, which dials the target; `udp` is dropped with a
// warning at build.
TEST(MasqueE2E, CurlThroughTheTcpOnlyMode) {
    for (const char* p : {"curl", "nginx"}) {
        if (tests::support::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    TempDir web;
    const std::string page = tests::e2e::patternPage();
    tests::e2e::writeText(web.Path() / "index.html", page);
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const tests::support::MasqueIdentities ids = tests::support::NewMasqueIdentities();
    const tests::support::MasqueKeyTexts &serverKey = ids.server, &clientKey = ids.client;
    tests::support::L4ProxyServer l4(ids.serverCertPem, ids.serverKeyPem);

    TempDir home;
    tests::e2e::MixedCore run = tests::e2e::runCoreOnMixedPort(
        home.Path(),
        [&](uint16_t port) {
            return fmt::format(
                "mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                "proxies:\n  - name: mq\n    type: masque\n    server: 127.0.0.1\n    port: {}\n"
                "    private-key: {}\n    public-key: {}\n    network: h3-l4proxy\n"
                "    sni: masque.test\n    udp: true\nrules:\n  - MATCH,mq\n",
                port, l4.Port(), clientKey.privateKey, serverKey.publicKey);
        },
        true);
    std::unique_ptr<CoreClient>& core = run.core;
    const uint16_t mixed = run.mixed;
    ASSERT_TRUE(core) << "the core could not listen on its mixed port";
    // The text includes the proxy's name from the config, so renaming mq there means changing it
    // here.
    EXPECT_TRUE(tests::e2e::waitFor(
        [&] { return tests::e2e::logged(*core, "[Masque](mq) L4 proxy mode is not supported for UDP"); }))
        << core->Stderr();
    // The fetches run one after the other, each in its own curl, so the second cannot reuse the
    // first one's connection to the mixed port and has to ask the core for a new stream.
    for (int i = 0; i < 2; i++) {
        tests::support::CurlRun got = tests::support::RunCurl(
            {"-w", "\n%{http_code}", "-x", fmt::format("http://127.0.0.1:{}", mixed), (*nginx)->Url("/index.html")});
        EXPECT_TRUE(got.out == page + "\n200")
            << got.out.size() << " bytes, curl status " << got.status << "\n" << core->Stderr();
    }
    // Two fetches must give exactly two requests on one connection. If the core dialled again for
    // the second, both pages would still arrive whole and only the connection count, then 2, would
    // show it.
    EXPECT_EQ(l4.Requests(), 2);
    EXPECT_EQ(l4.Connections(), 1);
}

}  // namespace
