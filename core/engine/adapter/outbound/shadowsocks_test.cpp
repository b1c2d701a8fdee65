// The Shadowsocks outbound against Debian's ss-server (behind obfs-server for the disguises) for
// every method both implement: a page fetched byte for byte and a DNS query over the server's UDP
// relay. The WebSocket plugins against ss-server behind v2ray-plugin and against our own server
// side of them. The 2022 methods and UDP over TCP against our own server; the settings it refuses.

#include "core/engine/adapter/outbound/shadowsocks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/ssserver/ssserver.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/v2ray-plugin/v2rayobfs.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/gost/gost_relay.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;
using testing_support::Meta;

// Client settings for a server on loopback, with UDP switched on. The cases add the plugin or
// UDP-over-TCP fields afterwards and then move the result into NewShadowSocks.
ShadowSocksOption Option(std::string cipher, std::string password, uint16_t port) {
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = std::move(cipher);
    o.Password = std::move(password);
    o.UDP = true;
    return o;
}

// The target is given as an address with no host name, so there is no name to look up before a
// datagram is sent. The network has to be set by hand because the TCP cases use Meta's result as
// it comes.
constant::MetadataPtr UdpMeta(uint16_t port) {
    constant::MetadataPtr m = Meta("", "127.0.0.1", port);
    m->NetWork = constant::NetWork::UDP;
    return m;
}

// dnsmasq answering one name, shared by the cases.
tests::dns::Dnsmasq* Resolver() {
    // A function-local static, so dnsmasq is started at most once, on the first call, and keeps
    // running for the cases that follow. A null result is kept too: a failed or unsupported start
    // is not tried again, and callers must check the pointer.
    static std::unique_ptr<tests::dns::Dnsmasq> d =
        tests::dns::Unsupported().empty() ? tests::dns::Dnsmasq::Start({"--address=/ss.example/10.1.2.3"})
                                          : nullptr;
    return d.get();
}

// A query for ss.example, type A.
std::string DnsQuery() {
    // The first two bytes, 5a 17, are the query ID that AskDns looks for at the start of the
    // reply, so the two places must change together.
    std::string q = {'\x5a', '\x17', '\x01', '\x00', '\x00', '\x01',
                     '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    // The length is spelled out because the name ends in a zero byte, which the plain C string
    // constructor would drop: 1 + 2 + 1 + 7 + 1 = 12. The literal is split after \x07 because the
    // 'e' of "example" is a hex digit and would otherwise be read as part of the escape.
    q += std::string(
        "\x02ss\x07"
        "example\x00",
        12);
    // This text starts with a zero byte, so without the explicit 4 nothing would be appended.
    q += std::string("\x00\x01\x00\x01", 4);
    return q;
}

// The query through pc; the answer's address when it came back as an answer to it.
runtime::Task<std::string> AskDns(constant::PacketConn& pc, uint16_t port) {
    // Failures come back as text in place of an address, so a caller needs one comparison with the
    // expected address and a mismatch prints the reason.
    tests::support::Exchanged e =
        co_await tests::support::Exchange(pc, net::UDPAddr(tests::Loopback(port)), DnsQuery());
    if (!e.err.empty()) co_return "error: " + e.err;
    const std::string& a = e.data;
    // Sixteen bytes is the 12-byte DNS header plus one IPv4 address, which also keeps the size() -
    // 4 below from wrapping. The low four bits of byte 3 are the response code, where zero means
    // no error.
    if (a.size() < 16 || a.compare(0, 2, "\x5a\x17") != 0 || (a[3] & 0x0f) != 0) co_return "bad answer";
    std::string ip;
    for (size_t i = a.size() - 4; i < a.size(); ++i)
        ip += (ip.empty() ? "" : ".") + std::to_string(static_cast<uint8_t>(a[i]));
    co_return ip;
}

using Interop = tests::support::LibevCase;

// The fixture has no state. Each case starts its own server, while the page origin and the
// resolver are shared between cases.
class LibevServer : public testing::TestWithParam<Interop> {};

TEST_P(LibevServer, FetchesThePageAndResolves) {
    const Interop& c = GetParam();
    // The obfs program is asked for only when the case uses a disguise, so plain cases still run
    // without it.
    if (!tests::support::HaveShadowsocksLibev(!c.obfs.empty())) GTEST_SKIP() << "shadowsocks-libev missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    // One options object starts the server and supplies the client's password, so the two ends
    // cannot drift apart.
    const tests::support::SsOptions options = c.ServerOptions();
    auto server = tests::support::SsPeer::Server(options);
    ASSERT_TRUE(server) << server.Err().Message();
    ShadowSocksOption o = Option(c.method, options.password, (*server)->Port());
    if (!c.obfs.empty()) {
        o.Plugin = "obfs";
        o.PluginOpts = yaml::Value(yaml::Mapping{{"mode", c.obfs}, {"host", "www.example.com"}});
    }
    Result<std::shared_ptr<ShadowSocks>> ss = NewShadowSocks(std::move(o));
    ASSERT_TRUE(ss) << ss.Err().Message();
    // The lambda captures by reference, which works because RunSync returns only when the
    // coroutine has finished. Inside it, checks are EXPECT followed by co_return: the ASSERT
    // macros expand to a plain return, which a coroutine may not contain.
    RunSync([&]() -> runtime::Task<void> {
        Result<constant::ConnPtr> conn = co_await (*ss)->DialContext(
            runtime::Context::Background(), Meta("", "127.0.0.1", origin.nginx->Port()));
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();
        // The page has been checked by now; a case whose server runs without UDP ends here and
        // needs no dnsmasq.
        if (!options.udp) co_return;
        tests::dns::Dnsmasq* dns = Resolver();
        EXPECT_TRUE(dns) << tests::dns::Unsupported();
        if (!dns) co_return;
        Result<constant::PacketConnPtr> pc =
            co_await (*ss)->ListenPacketContext(runtime::Context::Background(), UdpMeta(dns->Port()));
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        // The datagram goes out through the proxy to dnsmasq's port, so the right address shows
        // that both directions of the server's UDP relay work.
        EXPECT_EQ(co_await AskDns(**pc, dns->Port()), "10.1.2.3");
        (void)(*pc)->Close();
    });
}

// Name() becomes part of the test name, so it must be unique among the cases and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Methods, LibevServer, testing::ValuesIn(tests::support::LibevCases()),
                         [](const testing::TestParamInfo<Interop>& i) { return i.param.Name(); });

// Debian's v2ray-plugin on its own on a free port, forwarding to 127.0.0.1:to: the server side in
// front of ss-server, or the client side with its multiplexing towards a server.
struct V2rayPlugin {
    // Holds the plugin's log. It is declared before process, and members are destroyed in reverse
    // order, so the directory outlives the process that writes into it.
    tests::support::TempDir dir;
    tests::support::Process process;
    // Zero means the plugin did not start. The constructor does not report failure in another way,
    // so callers check this before they dial.
    uint16_t port = 0;
    // Ask this before constructing: without the program, FindProgram gives an empty path and there
    // is nothing to launch.
    static bool Installed() { return !tests::support::FindProgram("ss-v2ray-plugin").empty(); }
    V2rayPlugin(uint16_t to, std::vector<std::string> args) {
        tests::support::BuildTrustedRoots();
        // Between FreePort returning and the plugin binding, something else can take the port, so
        // a start that never listens is tried again on a fresh port, up to five times.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = tests::support::FreePort();
            std::vector<std::string> argv = {tests::support::FindProgram("ss-v2ray-plugin"),
                                             "-localAddr",
                                             "127.0.0.1",
                                             "-localPort",
                                             std::to_string(port),
                                             "-remoteAddr",
                                             "127.0.0.1",
                                             "-remotePort",
                                             std::to_string(to),
                                             "-host",
                                             "ws.test",
                                             "-loglevel",
                                             "none"};
            // The caller's arguments choose the role: with "-server" it unwraps towards the remote
            // port, without it it wraps as a client.
            argv.insert(argv.end(), args.begin(), args.end());
            auto p = tests::support::Process::Start(argv, (dir.Path() / "v2ray-plugin.log").string());
            if (p && p->WaitListening(port)) {
                process = std::move(*p);
                return;
            }
        }
        // Reached when all five attempts failed; it clears the port left by the last one so that
        // it is not mistaken for a running plugin.
        port = 0;
    }
};

// Builds the options as YAML text, as a configuration would hold them. The path goes in unquoted,
// so it must be a plain scalar such as /ws, and the parse result is dereferenced unchecked. The
// host matches the plugin's -host argument and the name in the test certificate.
yaml::Value WebsocketOpts(bool tls, bool mux, const std::string& path) {
    return *yaml::Parse(std::string("{mode: websocket, host: ws.test, path: ") + path +
                        ", tls: " + (tls ? "true" : "false") + ", mux: " + (mux ? "true" : "false") +
                        ", skip-cert-verify: true, headers: {x-trace: '1'}}");
}

// The page through ss over dial; "" when it came back byte for byte, else what went wrong.
runtime::Task<std::string> FetchPage(ShadowSocks& ss, const tests::support::PageOrigin& origin) {
    // Each call dials anew and closes its connection afterwards, so two calls on one adapter mean
    // two proxied streams. The session and upgrade counts in the tests below depend on that.
    Result<constant::ConnPtr> conn =
        co_await ss.DialContext(runtime::Context::Background(), Meta("", "127.0.0.1", origin.nginx->Port()));
    if (!conn) co_return conn.Err().Message();
    const bool same = co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page;
    (void)(*conn)->Close();
    co_return same ? "" : "the page differs";
}

// The kcptun plugin through Debian's kcptun server in front of ss-server. (Datagrams ride KCP streams
// as UDP over TCP, which ss-server does not speak: our server's test carries them.)
TEST(ShadowSocks, KcptunPluginThroughTheirServer) {
    if (!tests::support::HaveShadowsocksLibev() || tests::support::FindProgram("kcptun-server").empty())
        GTEST_SKIP() << "shadowsocks-libev or kcptun missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::SsOptions options;
    options.method = "aes-256-gcm";
    options.password = "kcp-secret";
    // The server is reached only through kcptun's TCP target, so its UDP relay is not needed.
    options.udp = false;
    auto server = tests::support::SsPeer::Server(options);
    ASSERT_TRUE(server) << server.Err().Message();
    struct Case {
        const char* crypt;
        bool nocomp;
        int smuxver;
    };
    // The two rows differ in every setting, so both compression choices and both smux versions are
    // covered without running every combination.
    for (const Case& c : {Case{"aes", false, 1}, Case{"salsa20", true, 2}}) {
        SCOPED_TRACE(c.crypt);
        const uint16_t udpPort = tests::support::FreeUDPPort();
        // The chain is client, KCP over udpPort, kcptun server, then TCP to ss-server. The key,
        // cipher, compression and smux version must be the same as in PluginOpts below, or the two
        // ends cannot understand each other.
        std::vector<std::string> argv = {tests::support::FindProgram("kcptun-server"),
                                         "-l",
                                         "127.0.0.1:" + std::to_string(udpPort),
                                         "-t",
                                         "127.0.0.1:" + std::to_string((*server)->Port()),
                                         "--key",
                                         "kk",
                                         "--crypt",
                                         c.crypt,
                                         "--smuxver",
                                         std::to_string(c.smuxver),
                                         "--quiet"};
        if (c.nocomp) argv.push_back("--nocomp");
        auto peer = tests::support::Process::Start(argv);
        ASSERT_TRUE(peer);
        // KCP runs over UDP, so there is no TCP listener to wait for as there is with the
        // WebSocket plugin.
        ASSERT_TRUE(tests::support::WaitForUdpPort(udpPort));
        // The port is kcptun's UDP port, not that of ss-server, which the client never contacts
        // directly.
        ShadowSocksOption o = Option(options.method, options.password, udpPort);
        o.Plugin = "kcptun";
        o.PluginOpts = *yaml::Parse(std::string("{key: kk, crypt: ") + c.crypt +
                                    ", nocomp: " + (c.nocomp ? "true" : "false") +
                                    ", smuxver: " + std::to_string(c.smuxver) + "}");
        Result<std::shared_ptr<ShadowSocks>> ss = NewShadowSocks(std::move(o));
        ASSERT_TRUE(ss) << ss.Err().Message();
        // UDPOverTCP was left unset above, so this shows that choosing the plugin is enough to
        // turn it on.
        EXPECT_TRUE((*ss)->SupportUOT());
        RunSync([&]() -> runtime::Task<void> {
            // The second fetch checks that the adapter still works after the first stream has been
            // closed.
            for (int i = 0; i < 2; ++i) EXPECT_EQ(co_await FetchPage(**ss, origin), "");
        });
    }
}

TEST(ShadowSocks, WebsocketPluginsAgainstV2rayPlugin) {
    if (!tests::support::HaveShadowsocksLibev() || !V2rayPlugin::Installed())
        GTEST_SKIP() << "shadowsocks-libev or shadowsocks-v2ray-plugin missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    // The certificate names ws.test, the host that WebsocketOpts sends. Both TLS and plain cases
    // use the same set-up, so it is made once before the loop.
    Result<tests::support::TestPki> pki = tests::support::MakeTestPki("ec", {"DNS:ws.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    tests::support::SsOptions options;
    options.method = "chacha20-ietf-poly1305";
    options.password = "ws-secret";
    options.udp = false;
    auto server = tests::support::SsPeer::Server(options);
    ASSERT_TRUE(server) << server.Err().Message();
    struct Case {
        const char* plugin;
        bool tls, mux;
    };
    // The plugin's server reads only its multiplex framing, which is why `mux` is on by default.
    const Case cases[] = {{"v2ray-plugin", false, true}, {"v2ray-plugin", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + (c.tls ? " tls" : "") + (c.mux ? " mux" : ""));
        // The path must equal the one given to WebsocketOpts below.
        std::vector<std::string> args = {"-server", "-path", "/ws"};
        if (c.tls)
            args.insert(args.end(), {"-tls", "-cert", pki->certPath.string(), "-key", pki->keyPath.string()});
        // A new plugin for each case, since TLS is fixed when it starts; all of them forward to
        // the one ss-server.
        V2rayPlugin plugin((*server)->Port(), args);
        ASSERT_NE(plugin.port, 0) << "v2ray-plugin did not start";
        ShadowSocksOption o = Option(options.method, options.password, plugin.port);
        o.Plugin = c.plugin;
        o.PluginOpts = WebsocketOpts(c.tls, c.mux, "/ws");
        Result<std::shared_ptr<ShadowSocks>> ss = NewShadowSocks(std::move(o));
        ASSERT_TRUE(ss) << ss.Err().Message();
        // The plugin's mode is also what the adapter reports as its obfs mode.
        EXPECT_EQ((*ss)->ObfsMode(), "websocket");
        RunSync([&]() -> runtime::Task<void> {
            // Two streams, each its own WebSocket connection and session.
            EXPECT_EQ(co_await FetchPage(**ss, origin), "");
            EXPECT_EQ(co_await FetchPage(**ss, origin), "");
        });
    }
    // Checked after the loop, when the adapters have gone out of scope, so a multiplex session
    // still alive here would be one that outlived its owner.
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// Our server side of both plugins in front of a plain ss-server: the v2ray-plugin's multiplex
// sessions on "/v2", and GOST's WebSocket tunnel with and without its smux stream, each relayed to
// the server.
TEST(ShadowSocks, WebsocketPluginsAgainstOurServerSide) {
    if (!tests::support::HaveShadowsocksLibev()) GTEST_SKIP() << "shadowsocks-libev missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::SsOptions options;
    options.method = "aes-128-gcm";
    options.password = "front-secret";
    options.udp = false;
    auto server = tests::support::SsPeer::Server(options);
    ASSERT_TRUE(server) << server.Err().Message();
    const uint16_t ssPort = (*server)->Port();
    // Counts the multiplex streams that reach the front. It is atomic because the handler may run
    // on another thread than the test body that reads it.
    std::atomic<int> sessions{0};
    // For each connection the front reads the HTTP request, answers the upgrade and hands the
    // WebSocket to ServeMux, which calls the inner lambda for each stream. It does not look at the
    // path. A failed request or upgrade just ends the connection, and the fetch on the client side
    // then reports the error.
    tests::LoopbackServer front([&](net::ConnPtr raw, tests::LoopbackServer&) -> runtime::Task<void> {
        net::BufferedConnPtr b = net::NewBufferedConn(raw);
        Result<vmess::HTTPRequest> req = co_await vmess::ReadRequest(*b);
        if (!req) co_return;
        Result<net::ConnPtr> ws = co_await vmess::StreamUpgradedWebsocketConn(b, *req);
        if (!ws) co_return;
        // The captures are references, so sessions, ssPort and the handler must outlive the
        // streams being served.
        Error err = co_await v2rayobfs::ServeMux(*ws, [&](net::ConnPtr s) -> runtime::Task<void> {
            ++sessions;
            Result<net::ConnPtr> up =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(ssPort));
            if (!up) co_return;
            // The multiplex stream carries Shadowsocks bytes untouched; only ss-server behind the
            // front decrypts them.
            co_await net::Relay(std::move(s), std::move(*up));
        });
        // A client that closes its WebSocket in the normal way has to end ServeMux without an
        // error.
        EXPECT_FALSE(err) << err.Message();
    });
    {
        // The block limits the adapter's lifetime, so its sessions have to be gone by the check
        // further down.
        ShadowSocksOption o = Option(options.method, options.password, front.Port());
        o.Plugin = "v2ray-plugin";
        o.PluginOpts = WebsocketOpts(false, true, "/v2");
        Result<std::shared_ptr<ShadowSocks>> ss = NewShadowSocks(std::move(o));
        ASSERT_TRUE(ss) << ss.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            EXPECT_EQ(co_await FetchPage(**ss, origin), "");
            EXPECT_EQ(co_await FetchPage(**ss, origin), "");
        });
        // Two fetches must give exactly two streams: a lower count would mean a fetch bypassed the
        // front, a higher one that extra streams were opened.
        EXPECT_EQ(sessions.load(), 2);
    }
    for (const bool mux : {false, true}) {
        SCOPED_TRACE(mux ? "gost-plugin with mux" : "gost-plugin");
        // The server and the client get the same mux flag, because with it the WebSocket carries a
        // smux session and without it the bare stream.
        tests::support::GostWebsocketServer gost(
            {.target = "127.0.0.1:" + std::to_string(ssPort), .mux = mux});
        ShadowSocksOption o = Option(options.method, options.password, gost.Port());
        o.Plugin = "gost-plugin";
        o.PluginOpts = WebsocketOpts(false, mux, "/gost");
        Result<std::shared_ptr<ShadowSocks>> ss = NewShadowSocks(std::move(o));
        ASSERT_TRUE(ss) << ss.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            EXPECT_EQ(co_await FetchPage(**ss, origin), "");
            EXPECT_EQ(co_await FetchPage(**ss, origin), "");
        });
        // Two streams, each its own WebSocket connection (and session).
        EXPECT_EQ(gost.upgrades.load(), 2);
        // The stream count is 2 in both modes: with mux each WebSocket holds one smux stream,
        // without it the connection itself is the stream.
        EXPECT_EQ(gost.streams.load(), 2);
    }
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    // The plugin's own client (behind ss-tunnel, with its multiplexing) against our server side; its
    // sessions end when it stops.
    if (!V2rayPlugin::Installed()) return;
    {
        // No "-server" here, so the plugin acts as the client and its remote port is the front.
        V2rayPlugin plugin(front.Port(), {"-path", "/v2", "-mux", "4"});
        ASSERT_NE(plugin.port, 0) << "v2ray-plugin did not start";
        // The path of a fetch is now: plain TCP to ss-tunnel, the plugin, the front, ss-server and
        // then nginx. The tunnel has its destination fixed at start, so the test needs no proxy
        // protocol of its own.
        auto tunnel = tests::support::SsPeer::Tunnel(options, plugin.port,
                                                     "127.0.0.1:" + std::to_string(origin.nginx->Port()));
        ASSERT_TRUE(tunnel) << tunnel.Err().Message();
        // The first block left 2 in the counter; without the reset the lower bound below would be
        // met too early.
        sessions = 0;
        RunSync([&]() -> runtime::Task<void> {
            for (int i = 0; i < 3; ++i) {
                Result<net::ConnPtr> c =
                    co_await net::DialTCP(runtime::Context::Background(), tests::Loopback((*tunnel)->Port()));
                EXPECT_TRUE(c) << c.Err().Message();
                if (!c) co_return;
                EXPECT_TRUE(co_await tests::support::HttpGetBody(**c, "/page.bin") == origin.page) << i;
                (void)(*c)->Close();
            }
        });
        EXPECT_GE(sessions.load(), 3);  // the plugin may open one of its own
    }
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// Our server on a free port, TCP and UDP.
struct OurServer {
    // Receives what the server has decoded, makes the outgoing connections and counts streams and
    // packets, which the test reads afterwards.
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<constant::MultiAddrListener> listener;
    uint16_t port = 0;
    // The configuration is taken by value because each attempt writes a new Listen address into
    // it. As above, a port can be lost between FreePort and the bind, hence the retries.
    explicit OurServer(sslistener::ShadowsocksServer config) {
        for (int attempt = 0; attempt < 5 && !listener; ++attempt) {
            port = tests::support::FreePort();
            config.Listen = "127.0.0.1:" + std::to_string(port);
            auto l = ssserver::New(sslistener::NewPlainListenConfig(), tunnel, {}, config);
            if (l) listener = *l;
        }
        // Throwing means no half-built OurServer exists. The destructor does not run for an object
        // whose constructor threw, so it can rely on listener being set.
        if (!listener) throw std::runtime_error("server did not start");
    }
    ~OurServer() { (void)listener->Close(); }
};

// The 2022 methods take a base64 key whose decoded length must fit the cipher: 16 bytes for the
// aes-128 ones, 32 for the others in the table. Key(16, 'a') is sixteen 'a' bytes, encoded to 24
// characters.
std::string Key(size_t n, char fill) { return base64::Encode(base64::Encoding::kStd, std::string(n, fill)); }

TEST(ShadowSocks, Methods2022AndUdpOverTcpWithOurServer) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    // Sends each datagram back, so the loop below can compare payload and sender exactly.
    tests::support::UdpEcho echo;
    struct Case {
        std::string method, key;
        bool uot;
        int version;
    };
    // The rows mix native UDP with UDP over TCP, and the versions 1, 2 and 0, where 0 leaves the
    // choice to the adapter. The last two rows are not 2022 methods and take an ordinary password.
    const Case cases[] = {
        {"2022-blake3-aes-128-gcm", Key(16, 'a'), false, 0},
        {"2022-blake3-aes-256-gcm", Key(32, 'b'), true, 2},
        {"2022-blake3-chacha20-poly1305", Key(32, 'c'), true, 0},
        {"2022-blake3-chacha8-poly1305", Key(32, 'd'), false, 0},
        {"2022-blake3-aes-128-ccm", Key(16, 'e'), true, 1},
        {"2022-blake3-aes-256-ccm", Key(32, 'f'), false, 0},
        {"aes-256-gcm", "pw", true, 2},
        {"none", "", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " uot " + std::to_string(c.uot) + " v" + std::to_string(c.version));
        sslistener::ShadowsocksServer config;
        config.Password = c.key;
        config.Cipher = c.method;
        config.Udp = true;
        // Started inside the loop, so its counters begin at zero for each method.
        OurServer server(config);
        ShadowSocksOption o = Option(c.method, c.key, server.port);
        o.UDPOverTCP = c.uot;
        o.UDPOverTCPVersion = c.version;
        Result<std::shared_ptr<ShadowSocks>> ss = NewShadowSocks(std::move(o));
        ASSERT_TRUE(ss) << ss.Err().Message();
        // Unlike with kcptun, support here follows the UDPOverTCP setting alone.
        EXPECT_EQ((*ss)->SupportUOT(), c.uot);
        RunSync([&]() -> runtime::Task<void> {
            // The target is given by name here, while the ss-server cases pass an address.
            Result<constant::ConnPtr> conn = co_await (*ss)->DialContext(
                runtime::Context::Background(), Meta("localhost", "", origin.nginx->Port()));
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
            (void)(*conn)->Close();
            Result<constant::PacketConnPtr> pc =
                co_await (*ss)->ListenPacketContext(runtime::Context::Background(), UdpMeta(echo.Port()));
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (!pc) co_return;
            net::AddrPtr to = net::UDPAddr(tests::Loopback(echo.Port()));
            // The two messages differ, so an old or repeated reply to the first cannot pass for
            // the second. The sender must also be the echo server's address, not the proxy's.
            for (int i = 0; i < 2; ++i) {
                const std::string msg = "datagram " + std::to_string(i) + " of " + c.method;
                tests::support::Exchanged e = co_await tests::support::Exchange(**pc, to, msg);
                EXPECT_EQ(e.err, "");
                EXPECT_EQ(e.data, msg);
                EXPECT_EQ(e.from, to->String());
            }
            (void)(*pc)->Close();
        });
        // Over TCP the datagrams came on a second stream; natively on the UDP socket.
        EXPECT_EQ(server.tunnel->streams.load(), 1);
        // Both modes expect the same totals: one stream, the page, and two packets from the loop.
        // The stream that carries UDP over TCP is unpacked inside the server and reaches the
        // tunnel as packets.
        EXPECT_EQ(server.tunnel->packets.load(), 2);
    }
}

TEST(ShadowSocks, RefusedSettings) {
    struct Case {
        const char* plugin;
        const char* opts;  // YAML of plugin-opts, or null
        std::string cipher;
        int uotVersion;
        // Text that starts with "ss " is compared in full; other text only has to occur somewhere
        // in the message, for errors whose wording around it is not fixed here.
        std::string want;  // the message; empty when construction succeeds
        bool unavailable = false;
    };
    // Must agree with Option's server address and the port passed below. The cases only construct
    // adapters, so nothing has to listen there.
    const std::string addr = "127.0.0.1:8388";
    // Settings are refused when the adapter is built, not at the first dial. An unknown plugin
    // name is accepted, while a known plugin with a wrong mode is not: obfs without options has no
    // mode, so its message ends right after the colon and space. Values of the wrong type, such as
    // a list for mux, are reported with the field's name, whereas the quoted number for mtu is
    // accepted.
    const Case cases[] = {
        {"", nullptr, "aes-128-gcm", 0, ""},
        {"", nullptr, "bogus-cipher", 0,
         "ss " + addr + " cipher: bogus-cipher initialize error: unknown method: bogus-cipher"},
        {"", nullptr, "aes-128-gcm", 3, "ss " + addr + " unknown udp over tcp protocol version: 3"},
        {"", nullptr, "aes-128-gcm", 2, ""},
        {"no-such-plugin", "{mode: tls}", "aes-128-gcm", 0, ""},
        {"obfs", nullptr, "aes-128-gcm", 0, "ss " + addr + " obfs mode error: "},
        {"obfs", "{mode: quic}", "aes-128-gcm", 0, "ss " + addr + " obfs mode error: quic"},
        {"obfs", "{mode: tls, host: a.example}", "aes-128-gcm", 0, ""},
        {"v2ray-plugin", "{mode: grpc}", "aes-128-gcm", 0, "ss " + addr + " obfs mode error: grpc"},
        {"v2ray-plugin", "{mode: websocket, tls: true}", "aes-128-gcm", 0, ""},
        {"gost-plugin", "{mode: websocket}", "aes-128-gcm", 0, ""},
        {"gost-plugin", "{mode: http}", "aes-128-gcm", 0, "ss " + addr + " obfs mode error: http"},
        {"gost-plugin", "{mode: websocket, tls: true, ech-opts: {enable: true, config: '!!'}}", "aes-128-gcm",
         0, "initialize gost-plugin error: "},
        // Without TLS the ECH block is not read.
        {"v2ray-plugin", "{mode: websocket, ech-opts: {enable: true, config: '!!'}}", "aes-128-gcm", 0, ""},
        {"v2ray-plugin", "{mode: websocket, mux: [1]}", "aes-128-gcm", 0, "mux"},
        {"v2ray-plugin", "{mode: websocket, v2ray-http-upgrade: [1]}", "aes-128-gcm", 0,
         "v2ray-http-upgrade"},
        {"shadow-tls", "{password: p}", "aes-128-gcm", 0, "has unset fields: host"},
        {"shadow-tls", "{host: a.example, version: 3}", "aes-128-gcm", 0, ""},
        // Version 0 is taken here; each dial then fails with the version message.
        {"shadow-tls", "{host: a.example, version: 0}", "aes-128-gcm", 0, ""},
        {"restls", "{host: a.example, password: p, version-hint: tls13}", "aes-128-gcm", 0, ""},
        {"restls", "{host: a.example, password: p, version-hint: tls11}", "aes-128-gcm", 0,
         "ss " + addr +
             " initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
        {"jls", "{host: a.example, username: u, password: p}", "aes-128-gcm", 0, ""},
        {"jls", "{host: a.example, username: u, password: ''}", "aes-128-gcm", 0,
         "ss " + addr + " initialize jls-plugin error: jls: password is required"},
        {"kcptun", "{key: k, mtu: '1350'}", "aes-128-gcm", 0, ""},
        {"kcptun", "{conn: 70000}", "aes-128-gcm", 0,
         "ss " + addr + " initialize kcptun-plugin error: conn 70000 out of range 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + " " + (c.opts ? c.opts : "") + " " + c.cipher);
        ShadowSocksOption o = Option(c.cipher, "pw", 8388);
        o.Plugin = c.plugin;
        // A null opts leaves PluginOpts at its default, which differs from passing an empty
        // mapping. The text in the table must be valid YAML, because the result is dereferenced
        // unchecked.
        if (c.opts) o.PluginOpts = *yaml::Parse(c.opts);
        o.UDPOverTCPVersion = c.uotVersion;
        Result<std::shared_ptr<ShadowSocks>> ss = NewShadowSocks(std::move(o));
        if (c.want.empty()) {
            ASSERT_TRUE(ss) << ss.Err().Message();
            EXPECT_EQ((*ss)->Type(), constant::AdapterType::Shadowsocks);
            EXPECT_EQ((*ss)->Addr(), addr);
            // An unset version is replaced during construction: 0 reads back as 1, while 2 stays
            // 2.
            EXPECT_EQ((*ss)->Option().UDPOverTCPVersion, c.uotVersion == 0 ? 1 : c.uotVersion);
            continue;
        }
        ASSERT_FALSE(ss);
        const std::string got = ss.Err().Message();
        // rfind with position 0 can only match at the start, so this is a prefix test.
        if (c.want.rfind("ss ", 0) == 0) {
            EXPECT_EQ(got, c.want);
        } else {
            EXPECT_NE(got.find(c.want), std::string::npos) << got;
        }
        EXPECT_EQ(errors::Is(ss.Err(), ErrPluginUnavailable), c.unavailable) << got;
    }
}

TEST(ShadowSocks, FailedDialsNameTheServer) {
    // The port was free a moment ago and nothing is started on it, so a connection to it should be
    // refused.
    const uint16_t closed = tests::support::FreePort();
    // This copy only shows that DialerProxy comes back through ProxyInfo. The adapter that dials
    // is built without it, since no proxy called "front" exists here.
    ShadowSocksOption o = Option("aes-128-gcm", "pw", closed);
    o.DialerProxy = "front";
    auto ss = *NewShadowSocks(Option("aes-128-gcm", "pw", closed));
    EXPECT_EQ((*NewShadowSocks(o))->ProxyInfo().DialerProxy, "front");
    RunSync([&]() -> runtime::Task<void> {
        Result<constant::ConnPtr> c =
            co_await ss->DialContext(runtime::Context::Background(), Meta("a.example", "", 80));
        EXPECT_FALSE(c);
        if (!c) {
            // The error must begin with the proxy server's address, not the requested
            // a.example:80. Only the prefix is compared, because the rest is the connect error
            // itself.
            EXPECT_EQ(c.Err().Message().rfind("127.0.0.1:" + std::to_string(closed) + " connect error: ", 0),
                      0u)
                << c.Err().Message();
        }
    });
}

}  // namespace
}  // namespace core::adapter::outbound
