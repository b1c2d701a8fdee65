// The listeners section's parser and the manager's patching of configured inbounds, with a
// Shadowsocks inbound serving Debian's ss-local through to nginx.

#include "core/engine/listener/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/inbound/hysteria2_realm.h"
#include "core/engine/listener/inbound/shadowsocks.h"
#include "core/engine/listener/inbound/tuic.h"
#include "core/engine/listener/inbound/vmess.h"
#include "core/engine/listener/parse.h"
#include "core/engine/listener/tuic/tuic.h"
#include "tests/support/curl.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::listener {
namespace {

yaml::Mapping Doc(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    EXPECT_TRUE(v) << (v ? "" : v.Err().Message());
    return v ? v->AsMapping() : yaml::Mapping();
}

Result<constant::InboundListenerPtr> Parse(const std::string& text) { return ParseListener(Doc(text)); }

TEST(ParseListener, RefusesWhatItCannotBuild) {
    struct Case {
        std::string doc, err;
    } cases[] = {
        {"name: a\nport: 1", "missing type"},
        {"type: 5\nname: a", "missing type"},
        {"type: Shadowsocks\nname: a", "unsupport proxy type: Shadowsocks"},
        {"type: vmess\nname: a", "users"},
        {"type: snell\nname: a\npsk: k\nversion: 6", "snell inbound version 6 is not supported"},
        {"type: trojan\nname: a", "users"},
        {"type: shadowsocks\nname: a\ncipher: aes-128-gcm", "password"},
        {"type: shadowsocks\npassword: p\ncipher: aes-128-gcm", "name"},
        {"type: shadowsocks\nname: a\npassword: p\ncipher: aes-128-gcm\nlisten: localhost", "ParseAddr"},
        {"type: shadowsocks\nname: a\npassword: p\ncipher: aes-128-gcm\nport: 70000", "range"},
        {"type: shadowsocks\nname: a\npassword: p\ncipher: aes-128-gcm\nshadow-tls: {version: 3}", "enable"},
    };
    for (const Case& c : cases) {
        Result<constant::InboundListenerPtr> l = Parse(c.doc);
        ASSERT_FALSE(l) << c.doc;
        EXPECT_NE(l.Err().Message().find(c.err), std::string::npos) << c.doc << " -> " << l.Err().Message();
    }
}

// The descriptors of this process's sockets bound to the port, with their socket type.
std::vector<std::pair<int, int>> SocketsOnPort(uint16_t port) {
    std::vector<std::pair<int, int>> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        uint16_t bound = 0;
        if (ss.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        if (ss.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        int type = 0;
        socklen_t tl = sizeof(type);
        if (bound == port && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0)
            out.push_back({fd, type});
    }
    return out;
}

int IntOption(int fd, int level, int name) {
    int v = -1;
    socklen_t l = sizeof(v);
    return ::getsockopt(fd, level, name, &v, &l) == 0 ? v : -1;
}

bool MultipathAvailable() {
    std::ifstream f("/proc/sys/net/mptcp/enabled");
    int on = 0;
    return f >> on && on == 1;
}

// The inbound switches and an inbound's routing mark reach its listening sockets.
TEST(ParseListener, SocketSwitchesAndRoutingMark) {
    if (::geteuid() != 0) GTEST_SKIP() << "the routing mark needs CAP_NET_ADMIN";
    struct SwitchesOff {
        ~SwitchesOff() {
            inbound::SetTfo(false);
            inbound::SetMPTCP(false);
        }
    } restore;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    for (bool on : {false, true}) {
        inbound::SetTfo(on);
        inbound::SetMPTCP(on);
        const uint16_t port = tests::support::FreePort();
        Result<constant::InboundListenerPtr> l =
            Parse("type: mixed\nname: m\nlisten: 127.0.0.1\nport: " + std::to_string(port) +
                  (on ? "\nrouting-mark: 77" : ""));
        ASSERT_TRUE(l) << l.Err().Message();
        ASSERT_FALSE((*l)->Listen(tunnel));
        std::vector<std::pair<int, int>> sockets = SocketsOnPort(port);
        ASSERT_FALSE(sockets.empty());
        bool sawStream = false;
        for (auto [fd, type] : sockets) {
            EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_MARK), on ? 77 : 0) << "type " << type;
            if (type != SOCK_STREAM) continue;
            sawStream = true;
            EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN) > 0, on);
            const int protocol = IntOption(fd, SOL_SOCKET, SO_PROTOCOL);
            if (on && MultipathAvailable())
                EXPECT_EQ(protocol, 262) << "multipath TCP";
            else
                EXPECT_EQ(protocol, IPPROTO_TCP);
        }
        EXPECT_TRUE(sawStream);
        EXPECT_FALSE((*l)->Close());
    }
}

TEST(ParseListener, VmessServesItsUsers) {
    Result<constant::InboundListenerPtr> l = Parse(
        "type: vmess\nname: vm\nlisten: 127.0.0.1\nport: 0\n"
        "users: [{username: alice, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 1}]\nws-path: /vm");
    ASSERT_TRUE(l) << l.Err().Message();
    auto* vmess = dynamic_cast<listenerinbound::Vmess*>(l->get());
    ASSERT_NE(vmess, nullptr);
    ASSERT_EQ(vmess->ServerConfig().Users.size(), 1u);
    EXPECT_EQ(vmess->ServerConfig().Users[0].AlterID, 1);
    EXPECT_EQ(vmess->ServerConfig().WsPath, "/vm");
    EXPECT_FALSE((*l)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    EXPECT_TRUE((*l)->Address().starts_with("127.0.0.1:")) << (*l)->Address();
    EXPECT_FALSE((*l)->Close());
    Result<constant::InboundListenerPtr> bad =
        Parse("type: vmess\nname: vm\nport: 0\nusers: [{uuid: x}]\ngrpc-service-name: g");
    ASSERT_TRUE(bad) << bad.Err().Message();
    EXPECT_TRUE((*bad)->Listen(std::make_shared<tests::support::DirectTunnel>()));
}

// The realm kind starts from its defaults, keeps an entry's own values (0 lifts a limit) and serves
// the API on the inbound's address.
TEST(ParseListener, Hysteria2RealmServesItsAPI) {
    tests::support::LogLines logs;
    Result<constant::InboundListenerPtr> l =
        Parse("type: hysteria2-realm\nname: rv\nlisten: 127.0.0.1\nport: 0\ntoken: t0k\nmax-realms: 0");
    ASSERT_TRUE(l) << l.Err().Message();
    auto* realm = dynamic_cast<listenerinbound::Hysteria2Realm*>(l->get());
    ASSERT_NE(realm, nullptr);
    const hysteria2_realm::Hysteria2RealmServer& s = realm->ServerConfig();
    EXPECT_EQ(s.MaxRealms, 0);
    EXPECT_EQ(s.MaxRealmsPerIP, 4);
    EXPECT_EQ(s.RealmNamePattern, "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
    EXPECT_EQ(s.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_FALSE((*l)->Listen(nullptr));
    const std::string address = (*l)->Address();
    EXPECT_EQ(logs.Count("Hysteria2_Realm[rv] proxy listening at: " + address), 1) << logs.All();
    tests::support::CurlRun r = tests::support::RunCurl(
        {"-H", "Authorization: Bearer t0k", "--data-binary", R"({"addresses":["192.0.2.1:443"]})", "http://" + address + "/v1/home"});
    EXPECT_TRUE(r.out.starts_with("{\"session_id\":\"")) << r.out;
    EXPECT_FALSE((*l)->Close());
    Result<constant::InboundListenerPtr> bad = Parse("type: hysteria2-realm\nname: rv\nport: 0\nrealm-name-pattern: '['");
    ASSERT_TRUE(bad);
    Error err = (*bad)->Listen(nullptr);
    EXPECT_TRUE(err.Message().starts_with("invalid realm name pattern \"[\": ")) << err.Message();
}

TEST(ParseListener, TuicServesItsUsersAndTokens) {
    Result<constant::InboundListenerPtr> l = Parse(
        "type: tuic\nname: tu\nlisten: 127.0.0.1\nport: 0\n"
        "users: {5b1e08f8-4c0d-4f39-9a2b-d46c8e1f02aa: pw}\nmax-udp-relay-packet-size: 1000");
    ASSERT_TRUE(l) << l.Err().Message();
    auto* tuic = dynamic_cast<listenerinbound::Tuic*>(l->get());
    ASSERT_NE(tuic, nullptr);
    ASSERT_TRUE(tuic->ServerConfig().Users);
    EXPECT_EQ(tuic->ServerConfig().Users->size(), 1u);
    EXPECT_EQ(tuic->ServerConfig().Listen, "127.0.0.1:0");
    EXPECT_FALSE((*l)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    EXPECT_TRUE((*l)->Address().starts_with("127.0.0.1:")) << (*l)->Address();
    EXPECT_FALSE((*l)->Close());
    // Version 4 tokens are served as well.
    Result<constant::InboundListenerPtr> v4 =
        Parse("type: tuic\nname: tu\nlisten: 127.0.0.1\nport: 0\ntoken: [a-v4-token]");
    ASSERT_TRUE(v4) << v4.Err().Message();
    auto* tuic4 = dynamic_cast<listenerinbound::Tuic*>(v4->get());
    ASSERT_NE(tuic4, nullptr);
    EXPECT_EQ(tuic4->ServerConfig().Token, std::vector<std::string>{"a-v4-token"});
    EXPECT_FALSE((*v4)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    EXPECT_TRUE((*v4)->Address().starts_with("127.0.0.1:")) << (*v4)->Address();
    EXPECT_FALSE((*v4)->Close());
    // The server's text, by which a changed server is told apart, shows a token as its digest.
    listenerconfig::TuicServer record;
    record.Enable = true;
    record.Listen = "127.0.0.1:0";
    record.Token = std::vector<std::string>{"a-v4-token"};
    auto server = tuiclistener::New(record, inbound::NewListenConfig(),
                                    std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(server) << server.Err().Message();
    std::string text = (*server)->Config();
    EXPECT_EQ(text.find("a-v4-token"), std::string::npos) << text;
    EXPECT_NE(text.find(listenerconfig::DigestOf("a-v4-token")), std::string::npos) << text;
    EXPECT_FALSE((*server)->Close());
}

// A TUIC entry with only the base keys takes the parser's defaults, and its server's text shows
// them (the relay size as the server bounds it); a key replaces its default, a list the whole list.
TEST(ParseListener, TuicEntryTakesTheParsersDefaults) {
    const std::string base =
        "type: tuic\nname: tu\nlisten: 127.0.0.1\nport: 0\nusers: {5b1e08f8-4c0d-4f39-9a2b-d46c8e1f02aa: "
        "pw}\n";
    Result<constant::InboundListenerPtr> l = Parse(base);
    ASSERT_TRUE(l) << l.Err().Message();
    auto* tuic = dynamic_cast<listenerinbound::Tuic*>(l->get());
    ASSERT_NE(tuic, nullptr);
    const listenerconfig::TuicServer& s = tuic->ServerConfig();
    EXPECT_EQ(s.CongestionController, "bbr");
    EXPECT_EQ(s.MaxIdleTime, 15000);
    EXPECT_EQ(s.AuthenticationTimeout, 1000);
    EXPECT_EQ(s.ALPN, std::vector<std::string>{"h3"});
    EXPECT_EQ(s.MaxUdpRelayPacketSize, 1500);
    auto server =
        tuiclistener::New(s, inbound::NewListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(server) << server.Err().Message();
    auto text = nlohmann::json::parse((*server)->Config());
    EXPECT_EQ(text["congestion-controller"], "bbr") << text.dump();
    EXPECT_EQ(text["max-idle-time"], 15000);
    EXPECT_EQ(text["authentication-timeout"], 1000);
    EXPECT_EQ(text["alpn"], nlohmann::json::array({"h3"}));
    EXPECT_EQ(text["max-udp-relay-packet-size"], 1385);
    EXPECT_FALSE((*server)->Close());

    Result<constant::InboundListenerPtr> own =
        Parse(base + "congestion-controller: cubic\nmax-idle-time: 5000\nalpn: [tuic-a, tuic-b]\n");
    ASSERT_TRUE(own) << own.Err().Message();
    const listenerconfig::TuicServer& o = dynamic_cast<listenerinbound::Tuic*>(own->get())->ServerConfig();
    EXPECT_EQ(o.CongestionController, "cubic");
    EXPECT_EQ(o.MaxIdleTime, 5000);
    EXPECT_EQ(o.ALPN, (std::vector<std::string>{"tuic-a", "tuic-b"}));
    EXPECT_EQ(o.AuthenticationTimeout, 1000);
}

const char* kSS = "type: shadowsocks\nname: ss\npassword: p\ncipher: aes-128-gcm\n";

TEST(ParseListener, ShadowsocksDefaultsAddressesAndEquality) {
    auto ss = [](const std::string& extra) {
        Result<constant::InboundListenerPtr> l = Parse(kSS + extra);
        EXPECT_TRUE(l) << (l ? "" : l.Err().Message());
        return l ? *l : nullptr;
    };
    auto server = [](const constant::InboundListenerPtr& l) {
        return std::dynamic_pointer_cast<listenerinbound::ShadowSocks>(l)->ServerConfig();
    };
    EXPECT_TRUE(server(ss("")).Udp);
    EXPECT_FALSE(server(ss("udp: false")).Udp);
    EXPECT_EQ(ss("")->RawAddress(), "0.0.0.0:0");
    EXPECT_EQ(ss("port: 7890")->RawAddress(), "0.0.0.0:7890");
    EXPECT_EQ(ss("port: 7890-7891\nlisten: 127.0.0.1")->RawAddress(), "127.0.0.1:7890,127.0.0.1:7891");
    EXPECT_EQ(ss("port: 80,443\nlisten: '::1'")->RawAddress(), "[::1]:80,[::1]:443");
    EXPECT_EQ(server(ss("port: 1-2\nlisten: 127.0.0.1")).Listen, "127.0.0.1:1,127.0.0.1:2");

    auto equal = [&](const std::string& a, const std::string& b) {
        return ss(a)->Config()->Equal(*ss(b)->Config());
    };
    EXPECT_TRUE(equal("", "listen: 0.0.0.0"));
    EXPECT_TRUE(equal("port: 1\nrule: r", "rule: r\nport: '1'"));
    EXPECT_TRUE(equal("simple-obfs: {mode: http}", "simple_obfs: {mode: http}"));
    EXPECT_FALSE(equal("rule: a", "rule: b"));
    EXPECT_FALSE(equal("", "udp: false"));
    EXPECT_FALSE(equal("shadow-tls: {enable: false, users: [{name: a}, {name: b}]}",
                       "shadow-tls: {enable: false, users: [{name: b}, {name: a}]}"));
    EXPECT_TRUE(
        equal("shadow-tls: {enable: false, handshake-for-server-name: {a: {dest: x}, b: {dest: y}}}",
              "shadow-tls: {enable: false, handshake-for-server-name: {b: {dest: y}, a: {dest: x}}}"));
    EXPECT_EQ(ss("")->Address(), "");
}

// Compares a body with the page without printing a megabyte of bytes.
testing::AssertionResult IsPage(const std::string& body) {
    const std::string& page = tests::support::PageOrigin::Shared().page;
    if (body == page) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "a body of " << body.size() << " bytes, not the " << page.size() << "-byte page";
}

// ---- the manager with a real client --------------------------------------------------------

std::string ssEntry(const std::string& name, uint16_t port, const std::string& password) {
    return "type: shadowsocks\nname: " + name + "\nlisten: 127.0.0.1\nport: " + std::to_string(port) +
           "\npassword: " + password + "\ncipher: aes-256-gcm\nudp: false\n";
}

std::map<std::string, constant::InboundListenerPtr> Table(const std::vector<std::string>& docs) {
    std::map<std::string, constant::InboundListenerPtr> out;
    for (const std::string& d : docs) {
        Result<constant::InboundListenerPtr> l = Parse(d);
        EXPECT_TRUE(l) << (l ? "" : l.Err().Message());
        if (l) out[(*l)->Name()] = *l;
    }
    return out;
}

// The page through ss-local's SOCKS5 port, at a bounded rate so that it is still running while the
// configuration is applied again.
std::string Fetch(uint16_t socksPort, uint16_t origin, const char* rate = "0", const char* limit = "120") {
    tests::ProgramResult r =
        tests::RunProgram({"/usr/bin/curl", "-sS", "--max-time", limit, "--limit-rate", rate,
                           "--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort),
                           "http://127.0.0.1:" + std::to_string(origin) + "/page.bin"},
                          std::chrono::seconds(150));
    return r.out;
}

tests::support::SsOptions Client(const std::string& password) {
    tests::support::SsOptions o;
    o.method = "aes-256-gcm";
    o.password = password;
    o.udp = false;
    return o;
}

struct Cleanup {
    ~Cleanup() { PatchInboundListeners({}, nullptr, true); }
};

TEST(PatchInboundListeners, KeepsEqualInboundsAndReplacesChangedOnes) {
    if (!tests::support::HaveShadowsocksLibev()) GTEST_SKIP() << "shadowsocks-libev missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    tests::support::LogLines logs;
    Cleanup cleanup;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    const uint16_t port = tests::support::FreePort(), other = tests::support::FreePort();

    PatchInboundListeners(Table({ssEntry("keep", port, "k1"), ssEntry("gone", other, "g1")}), tunnel, true);
    std::map<std::string, constant::InboundListenerPtr> running = InboundListeners();
    ASSERT_EQ(running.size(), 2u) << logs.All();
    const constant::InboundListenerPtr kept = running["keep"];
    EXPECT_EQ(kept->Address(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(logs.Count("ShadowSocks[keep] proxy listening at: 127.0.0.1:" + std::to_string(port)), 1);

    auto local = tests::support::SsPeer::Local(Client("k1"), port);
    ASSERT_TRUE(local) << local.Err().Message();
    const uint16_t socks = (*local)->Port();
    const uint16_t originPort = origin.nginx->Port();
    std::future<std::string> download =
        std::async(std::launch::async, [&] { return Fetch(socks, originPort, "256K"); });
    for (int i = 0; i < 60000 && tunnel->streams.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The same entry parsed again keeps its server; the other one is dropped.
    PatchInboundListeners(Table({ssEntry("keep", port, "k1")}), tunnel, true);
    running = InboundListeners();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running["keep"], kept);
    EXPECT_EQ(logs.Count("ShadowSocks[keep] proxy listening at"), 1);
    EXPECT_FALSE(tests::support::WaitForPort(other, std::chrono::milliseconds(0)));
    EXPECT_TRUE(IsPage(download.get()));
    EXPECT_TRUE(IsPage(Fetch(socks, originPort)));

    // A new password re-binds the same port; the old client's key no longer fits.
    PatchInboundListeners(Table({ssEntry("keep", port, "k2")}), tunnel, true);
    running = InboundListeners();
    ASSERT_EQ(running.size(), 1u) << logs.All();
    EXPECT_NE(running["keep"], kept);
    EXPECT_EQ(logs.Count("ShadowSocks[keep] proxy listening at"), 2);
    // The server holds a client with the wrong key rather than answer it; waiting is pointless.
    EXPECT_EQ(Fetch(socks, originPort, "0", "2"), "");
    auto local2 = tests::support::SsPeer::Local(Client("k2"), port);
    ASSERT_TRUE(local2) << local2.Err().Message();
    EXPECT_TRUE(IsPage(Fetch((*local2)->Port(), originPort)));

    // A new name on the same address: the old name is closed before the new one binds.
    PatchInboundListeners(Table({ssEntry("renamed", port, "k2")}), tunnel, true);
    running = InboundListeners();
    ASSERT_EQ(running.size(), 1u) << logs.All();
    EXPECT_TRUE(running.contains("renamed"));
    EXPECT_EQ(logs.Count("listen err"), 0) << logs.All();
    EXPECT_TRUE(IsPage(Fetch((*local2)->Port(), originPort)));
}

TEST(PatchInboundListeners, AFailedListenRegistersNothingAndFreesItsPorts) {
    tests::support::LogLines logs;
    Cleanup cleanup;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    // The second port is taken, so the inbound fails after opening the first.
    net::ListenerPtr busy = *net::ListenTCP(tests::Loopback(0));
    const uint16_t taken = busy->Addr()->AddrPort()->Port();
    const uint16_t free = tests::support::FreePort();
    std::string doc = "type: shadowsocks\nname: two\nlisten: 127.0.0.1\nport: " + std::to_string(free) + "," +
                      std::to_string(taken) + "\npassword: p\ncipher: aes-128-gcm\nudp: false\n";
    PatchInboundListeners(Table({doc}), tunnel, true);
    EXPECT_TRUE(InboundListeners().empty());
    EXPECT_EQ(logs.Count("Listener two listen err: "), 1) << logs.All();
    EXPECT_EQ(logs.Count("proxy listening at"), 0);
    EXPECT_TRUE(net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(free))))
        << "the first port is still held";
    (void)busy->Close();
}

TEST(ClassicPorts, AddressRulesAndTheShadowsocksSlot) {
    EXPECT_EQ(GenAddr("*", 7890, false), "127.0.0.1:7890");
    EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
    EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
    EXPECT_EQ(GenAddr("::1", 7890, true), "::1:7890");
    for (const char* zero : {":0", "127.0.0.1:0", "127.0.0.1:", "nonsense"})
        EXPECT_TRUE(PortIsZero(zero)) << zero;
    EXPECT_FALSE(PortIsZero(":7890"));

    tests::support::LogLines logs;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    const uint16_t port = tests::support::FreePort();
    const std::string url = "ss://aes-128-gcm:pw1@127.0.0.1:" + std::to_string(port);
    ReCreateShadowSocks(url, tunnel);
    Ports p = GetPorts();
    EXPECT_NE(p.ShadowSocksConfig.find("\"Cipher\":\"aes-128-gcm\""), std::string::npos)
        << p.ShadowSocksConfig;
    EXPECT_EQ(p.ShadowSocksConfig.find("pw1"), std::string::npos) << "the password is reported";
    EXPECT_EQ(logs.Count("ShadowSocks proxy listening at: 127.0.0.1:" + std::to_string(port)), 2)
        << logs.All();
    ReCreateShadowSocks(url, tunnel);
    EXPECT_EQ(logs.Count("ShadowSocks proxy listening at"), 2) << "an unchanged URL restarted the server";
    ReCreateShadowSocks("ss://aes-128-gcm:pw2@127.0.0.1:" + std::to_string(port), tunnel);
    EXPECT_EQ(logs.Count("ShadowSocks proxy listening at"), 4) << "a new password kept the old server";
    ReCreateShadowSocks("", tunnel);
    EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
    EXPECT_TRUE(net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port))));
    StopListener();
    StopListener();
    EXPECT_EQ(
        GetPorts().JSON(),
        R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"ss-config":"","vmess-config":""})");
}

// The general settings' VMess server: v2ray's client reaches the page through it; an unchanged URL
// keeps it, an empty one stops it, and the ports report carries its settings without the user id.
TEST(ClassicPorts, TheVmessSlot) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::LogLines logs;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    const uint16_t port = tests::support::FreePort();
    const std::string url =
        "vmess://alice:" + std::string(tests::support::kVmessTestUUID) + "@127.0.0.1:" + std::to_string(port);
    ReCreateVmess(url, tunnel);
    EXPECT_EQ(logs.Count("Vmess proxy listening at: 127.0.0.1:" + std::to_string(port)), 1) << logs.All();
    const std::string config = GetPorts().VmessConfig;
    EXPECT_NE(config.find("\"Username\":\"alice\""), std::string::npos) << config;
    EXPECT_EQ(config.find(tests::support::kVmessTestUUID), std::string::npos) << "the user id is reported";
    auto peer = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "tcp"}}}}],
  "outbounds": [{{"protocol": "vmess", "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
      "users": [{{"id": "{}", "alterId": 0, "security": "aes-128-gcm"}}]}}]}}}}]}})",
        origin.nginx->Port(), port, tests::support::kVmessTestUUID));
    ASSERT_TRUE(peer) << peer.Err().Message();
    EXPECT_EQ(runtime::RunSync([&] {
                  return tests::support::ExactPagesAtOnce((*peer)->Port(), 1, "/page.bin", origin.page);
              }),
              1);
    ReCreateVmess(url, tunnel);
    EXPECT_EQ(logs.Count("Vmess proxy listening at"), 1) << "an unchanged URL restarted the server";
    ReCreateVmess("", tunnel);
    EXPECT_EQ(GetPorts().VmessConfig, "");
    EXPECT_TRUE(net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port))));
}

}  // namespace
}  // namespace core::listener

namespace core::listener {
namespace {

std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    tests::ProgramResult r = tests::RunProgram(argv, std::chrono::seconds(90));
    if (!r.err.empty()) ADD_FAILURE() << "curl: " << r.err;
    return r.out;
}

std::string PageURL(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/page.bin"; }

// The classic ports follow the LAN allow list, which a configuration fills.
struct AllowLoopback {
    AllowLoopback() { inbound::SetAllowedIPs({*netip::ParsePrefix("127.0.0.0/8")}); }
    ~AllowLoopback() { inbound::SetAllowedIPs({}); }
};

TEST(ClassicPorts, ReCreateKeepsCloseAndReportsPorts) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    tests::support::LogLines logs;
    AllowLoopback allow;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    const uint16_t mixedPort = tests::support::FreePort(), socksPort = tests::support::FreePort();
    ReCreateMixed(mixedPort, tunnel);
    ReCreateSocks(socksPort, tunnel);
    ReCreateSocks(socksPort, tunnel);
    EXPECT_EQ(logs.Count("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixedPort)), 1)
        << logs.All();
    EXPECT_EQ(logs.Count("SOCKS proxy listening at: 127.0.0.1:" + std::to_string(socksPort)), 1)
        << logs.All();
    Ports p = GetPorts();
    EXPECT_EQ(p.MixedPort, mixedPort);
    EXPECT_EQ(p.SocksPort, socksPort);
    EXPECT_TRUE(
        IsPage(Curl({"-x", "http://127.0.0.1:" + std::to_string(mixedPort), PageURL(origin.nginx->Port())})));
    EXPECT_TRUE(IsPage(Curl(
        {"--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort), PageURL(origin.nginx->Port())})));

    ReCreateSocks(0, tunnel);
    EXPECT_EQ(GetPorts().SocksPort, 0);
    EXPECT_TRUE(net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(socksPort))));

    // TProxy cannot run here: every call says so and nothing is kept.
    ReCreateTProxy(tests::support::FreePort(), tunnel);
    ReCreateTProxy(tests::support::FreePort(), tunnel);
    EXPECT_EQ(logs.Count("Start TProxy server error: "), 2) << logs.All();
    EXPECT_EQ(GetPorts().TProxyPort, 0);
    // The redirect port runs without its UDP companion.
    const uint16_t redirPort = tests::support::FreePort();
    ReCreateRedir(redirPort, tunnel);
    EXPECT_EQ(logs.Count("Failed to start Redir UDP Listener: "), 1) << logs.All();
    EXPECT_EQ(logs.Count("Redirect proxy listening at: 127.0.0.1:" + std::to_string(redirPort)), 1);
    EXPECT_EQ(logs.Count("Start Redir server error"), 0);
    EXPECT_EQ(GetPorts().RedirPort, redirPort);

    StopListener();
    p = GetPorts();
    EXPECT_EQ(p.MixedPort + p.RedirPort + p.Port, 0);
    EXPECT_TRUE(net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(mixedPort))));
}

TEST(ClassicPorts, APairWhoseUdpRelayCannotStartKeepsNeither) {
    tests::support::LogLines logs;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    // A UDP socket holds a port that is free for TCP, so the relay cannot bind it.
    net::PacketConnPtr udp;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && !udp; ++attempt) {
        port = tests::support::FreePort();
        if (auto u = net::ListenUDP(tests::Loopback(port))) udp = *u;
    }
    ASSERT_TRUE(udp);
    ReCreateSocks(port, tunnel);
    EXPECT_EQ(logs.Count("Start SOCKS server error: "), 1) << logs.All();
    EXPECT_EQ(logs.Count("proxy listening at"), 0);
    EXPECT_EQ(GetPorts().SocksPort, 0);
    EXPECT_TRUE(net::ListenTCP(tests::Loopback(port))) << "the SOCKS server kept its port";
    (void)udp->Close();
}

Result<listenerconfig::Tunnel> TunnelEntry(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    listenerconfig::Tunnel t;
    if (Error err = t.UnmarshalYAML(*v)) return err;
    return t;
}

TEST(TunnelEntries, TextAndMappingForms) {
    struct Case {
        std::string text;
        std::vector<std::string> network;
        std::string address, target, proxy, err;
    } cases[] = {
        {"tcp/udp,127.0.0.1:1,1.2.3.4:53", {"tcp", "udp"}, "127.0.0.1:1", "1.2.3.4:53", "", ""},
        {"' tcp , 127.0.0.1:1 , example.com:443 ,  my proxy  '",
         {"tcp"},
         "127.0.0.1:1",
         "example.com:443",
         "my proxy",
         ""},
        {"TCP,127.0.0.1:1,1.2.3.4:53", {}, "", "", "", "invalid tunnel network TCP"},
        {"tcp/ udp,127.0.0.1:1,1.2.3.4:53", {}, "", "", "", "invalid tunnel network  udp"},
        {"tcp,127.0.0.1:1", {}, "", "", "", "invalid tunnel config tcp,127.0.0.1:1"},
        {"tcp,a:1,b:2,c,d", {}, "", "", "", "invalid tunnel config tcp,a:1,b:2,c,d"},
        {"tcp,127.0.0.1,1.2.3.4:53", {}, "", "", "", "invalid tunnel target or address 127.0.0.1"},
        {"{network: [sctp], address: x, target: y, proxy: a/b}", {"sctp"}, "x", "y", "a/b", ""},
    };
    for (const Case& c : cases) {
        Result<listenerconfig::Tunnel> t = TunnelEntry(c.text);
        if (!c.err.empty()) {
            ASSERT_FALSE(t) << c.text;
            EXPECT_EQ(t.Err().Message(), c.err);
            continue;
        }
        ASSERT_TRUE(t) << c.text << ": " << t.Err().Message();
        EXPECT_EQ(t->Network, c.network) << c.text;
        EXPECT_EQ(t->Address, c.address);
        EXPECT_EQ(t->Target, c.target);
        EXPECT_EQ(t->Proxy, c.proxy);
    }
}

TEST(PatchTunnel, StartsClosesAndRebindsForwards) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    tests::support::LogLines logs;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    const uint16_t port = tests::support::FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const std::string target = "127.0.0.1:" + std::to_string(origin.nginx->Port());
    listenerconfig::Tunnel entry{{"tcp", "udp"}, addr, target, "a/b"};

    PatchTunnel({entry}, tunnel);
    PatchTunnel({entry}, tunnel);
    EXPECT_EQ(logs.Count("Tunnel(tcp/" + target + ") proxy a/b listening at: " + addr), 1) << logs.All();
    EXPECT_EQ(logs.Count("Tunnel(udp/" + target + ") proxy a/b listening at: " + addr), 1);
    EXPECT_TRUE(IsPage(Curl({PageURL(port)})));
    EXPECT_EQ(tunnel->Seen().back().SpecialProxy, "a/b");

    entry.Proxy = "other";
    PatchTunnel({entry}, tunnel);
    EXPECT_EQ(logs.Count("proxy other listening at: " + addr), 2) << logs.All();
    EXPECT_EQ(logs.Count("error"), 0) << logs.All();
    EXPECT_TRUE(IsPage(Curl({PageURL(port)})));

    // A network other than tcp never matches its running udp forward, so it starts again each time.
    listenerconfig::Tunnel odd{
        {"sctp"}, "127.0.0.1:" + std::to_string(tests::support::FreeUDPPort()), target, ""};
    PatchTunnel({entry, odd}, tunnel);
    PatchTunnel({entry, odd}, tunnel);
    EXPECT_EQ(logs.Count("Tunnel(udp/" + target + ") proxy  listening at: " + odd.Address), 2) << logs.All();

    PatchTunnel({}, tunnel);
    EXPECT_TRUE(net::ListenTCP(tests::Loopback(port))) << "the forward kept its port";
}

TEST(ListenersSection, TunnelAndLocalProxyInbounds) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    tests::support::LogLines logs;
    Cleanup cleanup;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    const std::string target = "127.0.0.1:" + std::to_string(origin.nginx->Port());
    const uint16_t mixedPort = tests::support::FreePort();
    // Two ports in one entry (a range is read the same way; consecutive free ports are rare
    // on a busy machine).
    const uint16_t lo = tests::support::FreePort(), hi = tests::support::FreePort();
    PatchInboundListeners(
        Table({"type: tunnel\nname: fwd\nlisten: 127.0.0.1\nport: " + std::to_string(lo) + "," +
                   std::to_string(hi) + "\nnetwork: [tcp, udp, quic]\ntarget: " + target + "\nrule: sub\n",
               "type: mixed\nname: mix\nlisten: 127.0.0.1\nport: " + std::to_string(mixedPort) +
                   "\nusers: [{username: u, password: p}]\nproxy: DIRECT\n"}),
        tunnel, true);
    std::map<std::string, constant::InboundListenerPtr> running = InboundListeners();
    ASSERT_EQ(running.size(), 2u) << logs.All();
    const std::string l = "127.0.0.1:" + std::to_string(lo), h = "127.0.0.1:" + std::to_string(hi);
    EXPECT_EQ(running["fwd"]->Address(), "tcp://" + l + ",tcp://" + h + ",udp://" + l + ",udp://" + h);
    EXPECT_EQ(logs.Count("Tunnel[fwd](" + target + ")proxy listening at: tcp://"), 1) << logs.All();
    EXPECT_EQ(logs.Count("unknown network type: quic, passed"), 2);
    EXPECT_EQ(logs.Count("Mixed(http+socks)[mix] proxy listening at: 127.0.0.1:" + std::to_string(mixedPort)),
              1);

    EXPECT_TRUE(IsPage(Curl({"http://127.0.0.1:" + std::to_string(hi) + "/page.bin"})));
    EXPECT_EQ(tunnel->Seen().back().InName, "fwd");
    EXPECT_EQ(tunnel->Seen().back().SpecialRules, "sub");
    const std::string proxy = "127.0.0.1:" + std::to_string(mixedPort);
    EXPECT_TRUE(IsPage(Curl({"-x", "http://u:p@" + proxy, PageURL(origin.nginx->Port())})));
    EXPECT_EQ(tunnel->Seen().back().InName, "mix");
    EXPECT_EQ(tunnel->Seen().back().SpecialProxy, "DIRECT");
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + proxy,
                    PageURL(origin.nginx->Port())}),
              "407");
    EXPECT_TRUE(IsPage(Curl({"--socks5", proxy, "--proxy-user", "u:p", PageURL(origin.nginx->Port())})));
}

}  // namespace
}  // namespace core::listener
