// The listeners section's parser and the manager's patching of configured inbounds, with a
// Shadowsocks inbound serving Debian's ss-local through to nginx.

#include "core/engine/listener/listener.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/listener/inbound/shadowsocks.h"
#include "core/engine/listener/parse.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"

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
        {"type: vmess\nname: a\nusers: []", "inbound type vmess is not available yet"},
        {"type: tuic\nname: a", "inbound type tuic is not available yet"},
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
    EXPECT_EQ(download.get(), origin.page);
    EXPECT_EQ(Fetch(socks, originPort), origin.page);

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
    EXPECT_EQ(Fetch((*local2)->Port(), originPort), origin.page);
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

}  // namespace
}  // namespace core::listener
