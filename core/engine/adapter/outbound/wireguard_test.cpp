// The WireGuard outbound without a peer: the configuration text it gives the device, byte for
// byte, its construction and dial errors, and the stack's dialer.

#include "core/engine/adapter/outbound/wireguard.h"

#include <gtest/gtest.h>


#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/dialer/test_resolver.h"
#include "core/engine/transport/wireguard/device.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/transport/wireguard/noise.h"
#include "platform/netstack/netstack.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/netns/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/proxies/from_yaml.h"
#include "tests/support/wireguard/stack_tun.h"
#include "tests/support/wireguard/wireguard.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;

// Turns a key into the Base64 form that the YAML key fields take; the device's text uses hex
// instead (Keys::Hex). The explicit size matters, since a key may hold zero bytes and a length
// found by a terminator would cut it short.
std::string B64(const wireguard::Key& k) {
    return base64::Encode(base64::Encoding::kStd, {reinterpret_cast<const char*>(k.data()), k.size()});
}

// Built on the first loop, where the tests' RunSync runs: the device and its stack live there, so
// CloseOnLoop closes them at once.
Result<std::shared_ptr<WireGuard>> FromYaml(const std::string& text) {
    // The text is turned into a WireGuardOption before NewWireGuard sees it, so the tests exercise
    // the YAML keys together with the constructor. A refused configuration comes back as the
    // Result's error and leaves no object to close.
    return tests::support::OutboundFromYaml<WireGuardOption>(text,
                                                             [](WireGuardOption o) { return NewWireGuard(std::move(o)); });
}

// Closes on the device's loop and lets the tasks it ended finish there.
void CloseOnLoop(const std::shared_ptr<WireGuard>& wg) {
    RunSync([&]() -> Task<void> {
        wg->Close();
        // Four yields give the loop further turns for tasks woken by Close. This is a small fixed
        // count and not a wait for a condition, so a longer chain of wake-ups would need more of
        // them.
        for (int i = 0; i < 4; ++i) co_await runtime::Yield();
    });
}

// The key material of one test, new and random on each construction, so expected texts must be
// built from the same instance as the YAML. The private halves of peer and peer2 are thrown away:
// they serve as configuration values, and no handshake with them can complete.
struct Keys {
    wireguard::Key priv = wireguard::GeneratePrivateKey(), peer = *wireguard::PublicKey(wireguard::GeneratePrivateKey()),
                   peer2 = *wireguard::PublicKey(wireguard::GeneratePrivateKey()), psk{};
    // The braces on psk zero it and this sets one byte, which gives a fixed hex form: 42 is 0x2a
    // at index 3, so the text reads "0000002a" followed by 56 zeros.
    Keys() { psk[3] = 42; }
    std::string Hex(const wireguard::Key& k) const { return utils::EncodeHex(k); }
};

// Compares whole strings, so the order of the lines counts as much as their values: the private
// key, then any AmneziaWG parameters, then for each peer its public key, endpoint, pre-shared key,
// allowed IPs and keepalive.
TEST(WireGuardOutbound, ConfigurationTextByteForByte) {
    Keys k;
    struct Row {
        const char* name;
        std::string yaml;
        std::string full;
    };
    const std::string head = "name: wg\ntype: wireguard\nprivate-key: " + B64(k.priv) + "\n";
    const Row rows[] = {
        {"one peer, both families",
         head + "server: 127.0.0.1\nport: 51820\npublic-key: " + B64(k.peer) + "\npre-shared-key: " + B64(k.psk) +
             "\nip: 10.66.0.2\nipv6: fd66::2\npersistent-keepalive: 25\nallowed-ips: ['10.0.0.0/8']\n",
         "private_key=" + k.Hex(k.priv) + "\npublic_key=" + k.Hex(k.peer) + "\nendpoint=127.0.0.1:51820\npreshared_key=" +
             k.Hex(k.psk) + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
        {"one peer, IPv6 only",
         head + "server: ::1\nport: 51820\npublic-key: " + B64(k.peer) + "\nipv6: fd66::2/64\n",
         "private_key=" + k.Hex(k.priv) + "\npublic_key=" + k.Hex(k.peer) + "\nendpoint=[::1]:51820\nallowed_ip=::/0\n"},
        {"several peers and AmneziaWG",
         head + "server: 127.0.0.1\nport: 1\nip: 10.66.0.2/32\npersistent-keepalive: 5\n"
                "amnezia-wg-option: {jc: 4, jmin: 40, jmax: 70, s1: 15, s2: 68, h1: '1001', h2: '2002', h3: '3003', h4: '4004'}\n"
                "peers:\n"
                "  - {server: 127.0.0.1, port: 51820, public-key: " +
             B64(k.peer) + ", allowed-ips: ['10.66.0.1/32', '192.168.0.0/16']}\n"
                           "  - {server: 127.0.0.2, port: 51821, public-key: " +
             B64(k.peer2) + ", pre-shared-key: " + B64(k.psk) + ", reserved: [1, 2, 3], allowed-ips: ['0.0.0.0/0']}\n",
         "private_key=" + k.Hex(k.priv) +
             "\njc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=1001\nh2=2002\nh3=3003\nh4=4004\n"
             "public_key=" + k.Hex(k.peer) + "\nendpoint=127.0.0.1:51820\nallowed_ip=10.66.0.1/32\nallowed_ip=192.168.0.0/16\n"
             "persistent_keepalive_interval=5\n"
             "public_key=" + k.Hex(k.peer2) + "\nendpoint=127.0.0.2:51821\npreshared_key=" + k.Hex(k.psk) +
             "\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=5\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Result<std::shared_ptr<WireGuard>> wg = FromYaml(r.yaml);
        ASSERT_TRUE(wg) << wg.Err().Message();
        // The full text is asked for before the update-only one, which reports changes in the
        // peers' addresses. The servers here are literal addresses, so the second call resolves to
        // the same endpoints.
        Result<std::string> full = RunSync((*wg)->genIpcConf(runtime::Context::Background(), false));
        ASSERT_TRUE(full) << full.Err().Message();
        EXPECT_EQ(*full, r.full);
        // Nothing moved: the update leaves every peer out.
        Result<std::string> update = RunSync((*wg)->genIpcConf(runtime::Context::Background(), true));
        ASSERT_TRUE(update);
        // Wholly empty: an update without changes does not even carry the private_key line.
        EXPECT_EQ(*update, "");
        CloseOnLoop(*wg);
    }
    // The MTU is 1408 unless given.
    Result<std::shared_ptr<WireGuard>> wg = FromYaml(rows[0].yaml);
    ASSERT_TRUE(wg);
    EXPECT_EQ((*wg)->MTU(), 1408);
    CloseOnLoop(*wg);
    // The row's YAML ends with a newline, so another top-level key can simply be appended. The
    // earlier outbound was closed on its loop first, because this assignment drops the test's
    // reference to it.
    wg = FromYaml(rows[0].yaml + "mtu: 1280\n");
    ASSERT_TRUE(wg);
    EXPECT_EQ((*wg)->MTU(), 1280);
    CloseOnLoop(*wg);
}

// The messages are matched in full, so a change in wording, in the order of the checks or in how
// peers are numbered shows up here.
TEST(WireGuardOutbound, Errors) {
    Keys k;
    // Holds a valid server, port and key pair but no local address. A case therefore adds an ip
    // and one mistake, while head alone gives "missing local address".
    const std::string head = "name: wg\ntype: wireguard\nserver: 127.0.0.1\nport: 1\nprivate-key: " + B64(k.priv) +
                             "\npublic-key: " + B64(k.peer) + "\n";
    struct Case {
        std::string yaml;
        std::string error;
    };
    const Case cases[] = {
        {head + "ip: 10.0.0.2\nreserved: [1, 2]\n", "invalid reserved value, required 3 bytes, got 2"},
        {head + "ip: 10.0.0.2\nreserved: AQI=\n", "invalid reserved value, required 3 bytes, got 2"},
        {head + "ip: 10.0.0.2\npeers:\n  - {server: 127.0.0.1, port: 1, public-key: " + B64(k.peer) +
             ", allowed-ips: ['0.0.0.0/0']}\n  - {server: 127.0.0.1, port: 2, public-key: " + B64(k.peer2) +
             "}\n",
         "missing allowed_ips for peer 1"},
        {head + "ip: 10.0.0.2\npeers:\n  - {server: 127.0.0.1, port: 1, public-key: " + B64(k.peer) +
             ", allowed-ips: ['0.0.0.0/0'], reserved: [1]}\n",
         "invalid reserved value for peer 0, required 3 bytes, got 1"},
        {head, "missing local address"},
        {head + "ip: 10.0.0.300\n",
         "ip address parse error: netip.ParsePrefix(\"10.0.0.300/32\"): ParseAddr(\"10.0.0.300\"): IPv4 "
         "field has value >255"},
        {head + "ip: 10.0.0.2\nip-stack: {congestion-controller: bbr2}\n",
         "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
        {head + "ip: 10.0.0.2\nip-stack: {mode: system}\n",
         "invalid IP stack mode \"system\"; expected auto, general, or compact"},
        {"name: wg\nserver: 127.0.0.1\nport: 1\nip: 10.0.0.2\nprivate-key: '!!'\npublic-key: " + B64(k.peer) +
             "\n",
         "decode private key: illegal base64 data at input byte 0"},
        // AmneziaWG parameters the device cannot take are refused with the profile's own key.
        {head + "ip: 10.0.0.2\namnezia-wg-option: {jc: 3, header-protection-key: " + B64(k.psk) + "}\n",
         "amnezia-wg-option: unsupported key \"header-protection-key\""},
        {head + "ip: 10.0.0.2\namnezia-wg-option: {rekey-timeout: '5s'}\n",
         "amnezia-wg-option: unsupported key \"rekey-timeout\""},
        {head + "ip: 10.0.0.2\namnezia-wg-option: {disable-cookies: true}\n",
         "amnezia-wg-option: unsupported key \"disable-cookies\""},
        {head + "ip: 10.0.0.2\namnezia-wg-option: {i1: '<b 0xc0ffe>'}\n",
         "amnezia-wg-option: invalid i1: invalid hex in tag \"b 0xc0ffe\""},
        {head + "ip: 10.0.0.2\namnezia-wg-option: {jc: 500}\n",
         "amnezia-wg-option: invalid jc: more than 128 junk packets"},
    };
    for (const Case& c : cases) {
        Result<std::shared_ptr<WireGuard>> wg = FromYaml(c.yaml);
        ASSERT_FALSE(wg) << c.yaml;
        EXPECT_EQ(wg.Err().Message(), c.error) << c.yaml;
    }
    // Upper case is accepted: both fields are lower-cased first.
    Result<std::shared_ptr<WireGuard>> upper = FromYaml(head + "ip: 10.0.0.2\nip-stack: {mode: COMPACT, congestion-controller: BBR}\n");
    ASSERT_TRUE(upper) << upper.Err().Message();
    CloseOnLoop(*upper);

    // A private key of valid Base64 but not 32 bytes: built, and every dial fails the same way.
    Result<std::shared_ptr<WireGuard>> shortKey =
        FromYaml("name: wg\nserver: 127.0.0.1\nport: 1\nip: 10.0.0.2\nprivate-key: AAAA\npublic-key: " + B64(k.peer) + "\n");
    ASSERT_TRUE(shortKey) << shortKey.Err().Message();
    // AAAA decodes to 3 bytes, or 6 hex characters, which is the count in the message. The length
    // is not checked at construction but when the device is configured on the first dial. The
    // second round makes sure that a failed setup is not taken for a finished one.
    for (int i = 0; i < 2; ++i) {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = *netip::ParseAddr("10.0.0.1");
        m->DstPort = 80;
        Result<constant::ConnPtr> c = RunSync((*shortKey)->DialContext(runtime::Context::Background(), m));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.Err().Message(), "setup wireguard: invalid private_key: expected 32 bytes of hex, got 6 characters");
        // The three decoded bytes would be "000000" in hex. The error may give the length of the
        // key but must not repeat its content, as such messages can end up in logs.
        EXPECT_EQ(c.Err().Message().find("000000"), std::string::npos);
    }
    CloseOnLoop(*shortKey);
}

TEST(WireGuardOutbound, CompactStackRunsTheNamedCongestionControllerAndGeneralIgnoresIt) {
    using platform::netstack::Congestion;
    struct Case {
        const char* mode;
        const char* controller;
        Congestion runs;
    };
    // The last two rows ask for bbr and cubic but expect reno, so a general stack that honoured
    // the setting would fail them. Compact without a controller also falls back to reno.
    const Case cases[] = {
        {"compact", "reno", Congestion::kReno}, {"compact", "cubic", Congestion::kCubic},
        {"compact", "bbr", Congestion::kBbr},   {"compact", "bbr3", Congestion::kBbr3},
        {"compact", "", Congestion::kReno},     {"general", "bbr", Congestion::kReno},
        {"auto", "cubic", Congestion::kReno},
    };
    for (const Case& c : cases) {
        // No loop is passed to newIPStack, so creating, inspecting and closing the stack are kept
        // in one task on the loop that RunSync uses.
        RunSync([&]() -> Task<void> {
            Result<std::shared_ptr<platform::netstack::Tunnel>> t =
                newIPStack(c.mode, c.controller, {*netip::ParsePrefix("10.0.0.2/32")}, 1408);
            EXPECT_TRUE(t) << c.mode << " " << c.controller;
            // ASSERT_TRUE cannot be used here: on failure it executes a plain return, which is not
            // allowed in a coroutine. The coroutine bodies in these tests pair an EXPECT with an
            // explicit co_return instead.
            if (!t) co_return;
            EXPECT_EQ((*t)->CongestionControl(), c.runs) << c.mode << " " << c.controller;
            (*t)->Close();
            for (int i = 0; i < 4; ++i) co_await runtime::Yield();
        });
    }
}

TEST(WireGuardOutbound, StackDialerTakesOnlyAddresses) {
    platform::netstack::TunnelOptions o;
    o.prefixes = {*netip::ParsePrefix("10.0.0.2/32")};
    // NewTunnel is wrapped in a coroutine so that it runs on the loop and not on the test's
    // thread. Capturing o by reference works because RunSync does not return until the task has
    // ended.
    Result<platform::netstack::TunnelPtr> t =
        RunSync([&]() -> Task<Result<platform::netstack::TunnelPtr>> { co_return platform::netstack::NewTunnel(o); });
    ASSERT_TRUE(t);
    struct Case {
        const char* network;
        const char* address;
        const char* error;
    };
    // The host part is parsed as an IP and never looked up, so a name fails with the parser's own
    // error. The second row has a good address, which shows that the network is checked too.
    const Case cases[] = {
        {"tcp", "example.com:80", "invalid address \"example.com:80\": ParseAddr(\"example.com\"): unexpected character"},
        {"ip", "10.0.0.1:80", "invalid network \"ip\""},
    };
    for (const Case& c : cases) {
        Result<net::ConnPtr> r = RunSync(ipStackDial(*t, runtime::Context::Background(), c.network, c.address));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.Err().Message(), c.error);
    }
    RunSync([&]() -> Task<void> {
        (*t)->Close();
        for (int i = 0; i < 4; ++i) co_await runtime::Yield();
    });
}

// ---- against a real peer --------------------------------------------------------------------


// wireguard-go in the server namespace (tests/support/wireguard); the outbound's loops run in the
// client namespace, which reaches its UDP port over a link.
class WireGuardPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp with server_ and enter_ still null. TearDown runs after a
        // skip as well, so it has to cope with both.
        if (std::string why = tests::wireguard::Server::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<tests::wireguard::Server>();
        serverPub_ = server_->PublicKey();
        // On Linux a network namespace belongs to a thread, and a new thread inherits that of its
        // creator. Loops already running would stay in the old namespace, so they are stopped
        // before entering; the ones started afterwards then open their sockets on the client side.
        core::runtime::Shutdown();
        enter_ = std::make_unique<tests::netns::ScopedEnter>(server_->Topology().Client());
    }
    // Undoes SetUp in reverse. The loops end while this thread is still in the client namespace,
    // so none of them lives on into the next test, then the thread goes back, and the server with
    // its topology goes last.
    void TearDown() override {
        if (enter_) {
            core::runtime::Shutdown();
            enter_.reset();
        }
        server_.reset();
    }
    std::string Wg(std::vector<std::string> args) { return server_->Wg(std::move(args)); }
    void AddPeer(const wireguard::Key& pub, const std::optional<wireguard::Key>& psk) { server_->AddPeer(pub, psk); }

    // Declared before enter_ so that, as members are destroyed in reverse order, the namespace is
    // left before the server that owns the topology is gone.
    std::unique_ptr<tests::wireguard::Server> server_;
    std::unique_ptr<tests::netns::ScopedEnter> enter_;
    wireguard::Key serverPub_{};
};

// Fetches one page and returns its body, or an empty string if no header end ever arrives. Both
// parameters are taken by value, because a coroutine's reference parameters could dangle once it
// suspends.
Task<std::string> HttpGet(constant::ConnPtr c, std::string host) {
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    std::string all;
    std::vector<uint8_t> buf(16384);
    // The request is HTTP/1.0, where the server marks the end of the body by closing, so reading
    // goes on until an error, the end of the stream included. The bytes are appended before the
    // error is looked at, since one read may deliver both.
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        all.append(reinterpret_cast<char*>(buf.data()), r.n);
        if (r.err) break;
    }
    const size_t body = all.find("\r\n\r\n");
    // The 4 skips the blank-line separator itself. The status line is not looked at: the caller
    // compares the body with the expected page, which an error page would not match.
    co_return body == std::string::npos ? std::string() : all.substr(body + 4);
}

TEST_F(WireGuardPeer, FetchesPagesAndEchoesDatagramsThroughTheTunnel) {
    struct Row {
        const char* name;
        bool psk;
        const char* stack;
        bool peers;
        const char* target;
        const char* extra = "";
    };
    const Row rows[] = {
        {"one peer", false, "auto", false, "10.66.0.1"},
        {"pre-shared key", true, "general", false, "10.66.0.1"},
        {"compact stack", false, "compact", false, "10.66.0.1"},
        {"IPv6 local address", false, "auto", false, "fd66::1"},
        {"several peers", false, "auto", true, "10.66.0.1"},
        {"reserved bytes of zero", false, "auto", false, "10.66.0.1", "reserved: [0, 0, 0]\n"},
        {"AmneziaWG without parameters", false, "auto", false, "10.66.0.1", "amnezia-wg-option: {}\n"},
        {"remote DNS", false, "auto", false, "only-behind-the-tunnel.test", "remote-dns-resolve: true\ndns: [10.66.0.1]\n"},
    };
    // The configuration's name-server grammar, reduced to the plain addresses used here.
    dns::SetNameServerListHook([](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
        std::vector<dns::NameServer> out;
        for (const auto& s : servers) out.push_back(dns::NameServer{.Net = "", .Addr = s + ":53"});
        return out;
    });
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Passes over this row alone; GTEST_SKIP would end the test and mark all of it as skipped.
        if (std::string_view(r.name) == "remote DNS" && !server_->HasDns()) continue;
        // A new key pair for each row, so the handshake looked up at the end of the row can only
        // belong to this row's outbound and not to an earlier one.
        const wireguard::Key priv = wireguard::GeneratePrivateKey(), pub = *wireguard::PublicKey(priv);
        wireguard::Key psk{};
        psk[1] = 77;
        AddPeer(pub, r.psk ? std::optional(psk) : std::nullopt);
        std::string y = "name: wg\ntype: wireguard\nudp: true\nprivate-key: " + B64(priv) +
                        "\nip: 10.66.0.2\nipv6: fd66::2\nip-stack: {mode: " + r.stack + "}\n" + r.extra;
        if (r.peers) {
            const wireguard::Key other = *wireguard::PublicKey(wireguard::GeneratePrivateKey());
            y += "server: 10.201.66.2\nport: 51820\npeers:\n  - {server: 10.201.66.2, port: 51820, public-key: " +
                 B64(serverPub_) + ", allowed-ips: ['10.66.0.0/24', 'fd66::/64']}\n"
                                   "  - {server: 10.201.66.2, port: 51999, public-key: " +
                 B64(other) + ", allowed-ips: ['10.77.0.0/24']}\n";
        } else {
            y += "server: 10.201.66.2\nport: 51820\npublic-key: " + B64(serverPub_) + "\n";
            if (r.psk) y += "pre-shared-key: " + B64(psk) + "\n";
        }
        Result<std::shared_ptr<WireGuard>> wg = FromYaml(y);
        ASSERT_TRUE(wg) << wg.Err().Message();
        const std::string target = r.target;
        RunSync([&]() -> Task<void> {
            // Doubles as the test for a literal address: when parsing fails the target is a name
            // and goes into Host, leaving DstIP for the outbound to find.
            const Result<netip::Addr> ip = netip::ParseAddr(target);
            auto m = std::make_shared<constant::Metadata>();
            if (ip) m->DstIP = *ip;
            else m->Host = target;
            m->DstPort = 8080;
            Result<constant::ConnPtr> c = co_await (*wg)->DialContext(runtime::Context::Background(), m);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            std::string body = co_await HttpGet(*c, target);
            EXPECT_EQ(body, tests::wireguard::Server::Page());
            (*c)->Close();

            // Starts with fresh metadata, because ListenPacketContext fills in DstIP. With the
            // stream's object the check below could pass on an address found by the earlier dial.
            auto um = std::make_shared<constant::Metadata>();
            if (ip) um->DstIP = *ip;
            else um->Host = target;
            um->DstPort = 7;
            Result<constant::PacketConnPtr> pc = co_await (*wg)->ListenPacketContext(runtime::Context::Background(), um);
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (!pc) co_return;
            // The name was resolved through the tunnel.
            EXPECT_EQ(um->DstIP.String(), ip ? ip->String() : "10.66.0.1");
            const std::string ping = "datagram through the tunnel";
            // Built after the listen call on purpose: for a name, DstIP has no value before it.
            net::AddrPtr to = net::UDPAddr(netip::AddrPort(um->DstIP, 7));
            // Datagrams may be lost: sent again until the echo comes back.
            std::vector<uint8_t> buf(2048);
            std::string got;
            // At most 50 rounds, each with a new 2-second read deadline, so about 100 seconds at
            // worst. A timeout leaves got empty and leads to another send. A late echo of an
            // earlier round is just as good, since the payload is the same.
            for (int i = 0; i < 50 && got.empty(); ++i) {
                co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}, to);
                (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
                net::ReadFromResult rr = co_await (*pc)->ReadFrom(buf);
                if (!rr.err) got.assign(reinterpret_cast<char*>(buf.data()), rr.n);
            }
            EXPECT_EQ(got, ping);
            (*pc)->Close();
        });
        // The peer saw the handshake.
        EXPECT_TRUE(server_->Handshaked(pub)) << Wg({"show", server_->Device(), "latest-handshakes"});
        CloseOnLoop(*wg);
        // All rows use the same tunnel addresses, so this peer is removed before the next row adds
        // its own under another key.
        server_->RemovePeer(pub);
    }
}


// ---- AmneziaWG against our own device ----------------------------------------------------------



// A bind that keeps a copy of every datagram it receives: what the client put on the wire.
class RecordingBind final : public wireguard::Bind {
  public:
    explicit RecordingBind(std::shared_ptr<wireguard::UdpBind> inner) : inner_(std::move(inner)) {}
    // The copy is taken as soon as the inner bind returns, before the device can work on the
    // buffer, so it shows the bytes as they arrived, padding and header included. Failed receives
    // leave no entry.
    Task<Result<Received>> Receive(std::span<uint8_t> p) override {
        Result<Received> r = co_await inner_->Receive(p);
        if (r) seen.emplace_back(p.begin(), p.begin() + r->n);
        co_return r;
    }
    // Passed on without being recorded, so seen holds the client's datagrams and not this side's
    // replies.
    Task<Error> Send(std::span<uint8_t> p, const netip::AddrPort& ep) override { return inner_->Send(p, ep); }
    Error Close() override { return inner_->Close(); }
    // Has no lock: Receive appends to it on the loop, so tests must read it from a task on that
    // loop as well.
    std::vector<std::vector<uint8_t>> seen;

  private:
    std::shared_ptr<wireguard::UdpBind> inner_;
};

// Our own device as the far side on a loopback address, echoing streams, recording what it gets.
struct OwnServer {
    // The device holds this bind too; it is kept here under its concrete type so that tests can
    // reach its recordings.
    std::shared_ptr<RecordingBind> bind;
    std::shared_ptr<wireguard::Device> device;
    uint16_t port = 0;
    Error err;
};
// Listens, configures the device and brings it up, all on the loop. Failures are reported in err
// rather than asserted, since one caller retries; after a failed listen the device and bind stay
// null.
OwnServer StartOwnServer(const std::string& ip, uint16_t port, const std::string& conf, bool amnezia) {
    return RunSync([&]() -> Task<OwnServer> {
        OwnServer out;
        Result<net::PacketConnPtr> sock = net::ListenUDP(netip::AddrPort(*netip::ParseAddr(ip), port));
        if (!sock) {
            out.err = sock.Err();
            co_return out;
        }
        // Read back from the socket because port 0 lets the system choose a free one, and the
        // client's configuration needs the real number.
        out.port = (*sock)->LocalAddr()->AddrPort()->Port();
        wireguard::UdpBind::Options bo;
        // Hands out the socket bound above whatever address is asked for, so the device receives
        // on the port already reported. The capture keeps the socket alive.
        bo.open = [s = *sock](netip::AddrPort) -> Task<Result<net::PacketConnPtr>> { co_return s; };
        bo.reservedEnabled = false;
        out.bind = std::make_shared<RecordingBind>(std::make_shared<wireguard::UdpBind>(bo));
        wireguard::DeviceOptions o;
        o.amnezia = amnezia;
        o.mtu = 1408;
        out.device = wireguard::NewDevice(std::make_shared<tests::support::HandlerStackTun>(std::make_shared<tests::support::StreamEchoHandler>(), 1408), out.bind, o);
        out.err = co_await out.device->IpcSet(conf);
        // Configuration comes before Up, and Up is left out if it failed, so err keeps the first
        // cause.
        if (!out.err) out.err = co_await out.device->Up();
        co_return out;
    });
}

// Also works on a server that did not start, since device is null when listening failed.
void StopOwnServer(OwnServer& s) {
    RunSync([&]() -> Task<void> {
        if (s.device) s.device->Close();
        for (int i = 0; i < 4; ++i) co_await runtime::Yield();
    });
}

// Sends a stream through the outbound to the far side's echo; what came back.
Task<std::string> EchoThrough(std::shared_ptr<WireGuard> wg, std::string msg) {
    // Failures are returned as text with "dial: " or "read: " in front, so the caller's single
    // comparison with the sent message also prints the cause.
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("10.66.0.1");
    m->DstPort = 7;
    Result<constant::ConnPtr> c = co_await wg->DialContext(runtime::Context::Background(), m);
    if (!c) co_return "dial: " + c.Err().Message();
    co_await (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
    std::string got(msg.size(), '\0');
    // A stream may hand the echo back in pieces, so exactly as many bytes as were sent are
    // awaited. The connection is closed before the error is examined, so both ways out leave it
    // closed.
    net::IoResult r = co_await net::ReadFull(*(*c), {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    (*c)->Close();
    if (r.err) co_return "read: " + r.err.Message();
    co_return got;
}

TEST(WireGuardOutbound, AmneziaWGAgainstOurOwnDevice) {
    for (const char* version : {"", "version: 3, "}) {
        SCOPED_TRACE(version);
        const wireguard::Key serverKey = wireguard::GeneratePrivateKey(), serverPub = *wireguard::PublicKey(serverKey);
        const wireguard::Key clientKey = wireguard::GeneratePrivateKey(), clientPub = *wireguard::PublicKey(clientKey);
        // The s and h values must equal the client's below, because the receiver needs them to
        // find and recognise each message. The i and j packets are set on the client alone, as it
        // is the side being recorded.
        OwnServer server = StartOwnServer(
            "127.0.0.1", 0,
            "private_key=" + utils::EncodeHex(serverKey) +
                "\njc=3\njmin=10\njmax=50\ns1=20\ns2=30\ns3=9\ns4=7\nh1=111111\nh2=222222\nh3=333333\nh4=444444\n"
                "public_key=" + utils::EncodeHex(clientPub) + "\nallowed_ip=10.66.0.2/32\n",
            true);
        ASSERT_FALSE(server.err) << server.err.Message();
        const uint16_t port = server.port;
        std::shared_ptr<RecordingBind> bind = server.bind;
        Result<std::shared_ptr<WireGuard>> wg = FromYaml(
            "name: awg\ntype: wireguard\nserver: 127.0.0.1\nport: " + std::to_string(port) +
            "\nip: 10.66.0.2\n" + "private-key: " + B64(clientKey) + "\npublic-key: " + B64(serverPub) +
            "\nreserved: [1, 2, 3]\n" + "amnezia-wg-option: {" + version +
            "jc: 3, jmin: 10, jmax: 50, s1: 20, s2: 30, s3: 9, s4: 7, h1: '111111', h2: '222222', h3: "
            "'333333', h4: '444444', "
            "i1: '<b 0xc0ffee><c><t><r 60>', i2: '<rc 70>', j1: '<rd 80>', j2: '<b 0x01>', j3: '<r 90>', "
            "itime: 60}\n");
        ASSERT_TRUE(wg) << wg.Err().Message();
        EXPECT_EQ(RunSync(EchoThrough(*wg, "through AmneziaWG")), "through AmneziaWG");
        // On the wire: junk first, then the padded initiation whose header is h1 whole (the
        // reserved bytes are not written over it), and transport packets headed h4.
        const std::vector<std::vector<uint8_t>> seen = RunSync([&]() -> Task<std::vector<std::vector<uint8_t>>> {
            // Returns a copy made on the loop, where the bind appends. The test can then go
            // through it at leisure while the device is still running.
            co_return bind->seen;
        });
        // The i1 packet goes ahead of the first initiation, and with itime only once.
        size_t junk = 0, init = 0, transport = 0, signature = 0;
        for (const auto& d : seen) {
            // An i1 packet is 71 bytes: 3 fixed ones (c0 ff ee), 60 random ones, and 8 for <c> and
            // <t> together.
            if (d.size() == 71 && d[0] == 0xc0 && d[1] == 0xff && d[2] == 0xee) {
                ++signature;
                EXPECT_EQ(init, 0u);
            } else if (d.size() == 20 + wireguard::kInitiationSize &&
                       wireguard::LoadLE32(d.data() + 20) == 111111) {
                // With s1 at 20 the initiation is 20 bytes longer than usual and its header starts
                // at offset 20. As jc is 3, at least 3 junk packets must have come before the
                // first one, 6 before the second, and so on.
                ++init;
                EXPECT_GE(junk, 3u * init);
            } else if (d.size() >= 7 + wireguard::kTransportOverhead &&
                       wireguard::LoadLE32(d.data() + 7) == 444444) {
                // The s4 padding puts the header at offset 7. This test has to precede the one by
                // length: an empty transport packet is 7 + 32 = 39 bytes, which would otherwise
                // pass for junk.
                ++transport;
            } else if (d.size() >= 10 && d.size() <= 50) {
                // Junk has no marker and is known by its length alone, from jmin 10 to jmax 50.
                // The other extra packets fall outside that range, with i2 at 70 bytes, j1 at 80,
                // j2 at 1 and j3 at 90.
                ++junk;
            }
        }
        EXPECT_GE(init, 1u);
        EXPECT_GE(transport, 1u);
        EXPECT_GE(junk, 3u);
        EXPECT_EQ(signature, 1u);
        CloseOnLoop(*wg);
        StopOwnServer(server);
    }
}


// The server's name resolves to a new address: the outbound keeps the old one until the interval
// has passed on its clock, then the next dial moves the device's endpoint there.
TEST(WireGuardOutbound, RefreshServerIPIntervalFollowsTheNewAddress) {
    const wireguard::Key serverKey = wireguard::GeneratePrivateKey(), serverPub = *wireguard::PublicKey(serverKey);
    const wireguard::Key clientKey = wireguard::GeneratePrivateKey(), clientPub = *wireguard::PublicKey(clientKey);
    // Both servers get the same keys, so to the client they are one peer and nothing but its
    // address changes.
    const std::string conf = "private_key=" + utils::EncodeHex(serverKey) + "\npublic_key=" +
                             utils::EncodeHex(clientPub) + "\nallowed_ip=10.66.0.2/32\n";
    OwnServer first = StartOwnServer("127.0.0.1", 0, conf, false);
    ASSERT_FALSE(first.err) << first.err.Message();
    // The same port on the second address; another program may hold it there, so try a few.
    OwnServer second;
    for (int i = 0; i < 20; ++i) {
        second = StartOwnServer("127.0.0.2", first.port, conf, false);
        if (!second.err) break;
        StopOwnServer(first);
        first = StartOwnServer("127.0.0.1", 0, conf, false);
        ASSERT_FALSE(first.err) << first.err.Message();
    }
    ASSERT_FALSE(second.err) << second.err.Message();

    auto names = std::make_shared<dialer::FixedResolver>(std::vector<std::string>{"127.0.0.1"});
    resolver::SetProxyServerHostResolver(names);
    Result<std::shared_ptr<WireGuard>> wg =
        FromYaml("name: wg\ntype: wireguard\nserver: wg-server.test\nport: " + std::to_string(first.port) +
                 "\nip: 10.66.0.2\nudp: true\nrefresh-server-ip-interval: 30\nprivate-key: " + B64(clientKey) +
                 "\npublic-key: " + B64(serverPub) + "\n");
    ASSERT_TRUE(wg) << wg.Err().Message();
    // The test's clock starts at 1000 s, in nanoseconds. It is atomic because the test's thread
    // advances it while the outbound may read it on a loop, and shared so that the closure stays
    // valid however long the outbound keeps it.
    auto now = std::make_shared<std::atomic<int64_t>>(int64_t(1000) * 1000000000);
    (*wg)->SetClock([now] { return now->load(); });
    // Reads the count on the loop, where the bind appends, and holds the bind by value while the
    // task runs.
    auto Seen = [](const OwnServer& s) {
        return RunSync([b = s.bind]() -> Task<size_t> { co_return b->seen.size(); });
    };

    EXPECT_EQ(RunSync(EchoThrough(*wg, "first")), "first");
    // Moved, but within the interval: still the first address.
    resolver::SetProxyServerHostResolver(std::make_shared<dialer::FixedResolver>(std::vector<std::string>{"127.0.0.2"}));
    // The clock goes to 1029 s, 29 s after the first dial and short of the 30 s interval.
    now->fetch_add(int64_t(29) * 1000000000);
    EXPECT_EQ(RunSync(EchoThrough(*wg, "still the first")), "still the first");
    EXPECT_EQ(Seen(second), 0u);

    // Past the interval: a datagram sent after the next dial goes to the second address.
    now->fetch_add(int64_t(2) * 1000000000);
    // At 1031 s the 30 s have passed. The dial is a datagram one because it needs no answer: an
    // echo would first require a new handshake with the second server, which shares no session
    // with the client.
    RunSync([&]() -> Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = *netip::ParseAddr("10.66.0.1");
        m->DstPort = 7;
        Result<constant::PacketConnPtr> pc = co_await (*wg)->ListenPacketContext(runtime::Context::Background(), m);
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        const std::string ping = "to the new address";
        // Waits up to 500 × 20 ms = 10 s and sends again every 50 rounds, about once a second, as
        // the endpoint may move a little after the dial returns. Reading seen directly is fine
        // here, since this task is on the loop itself.
        for (int i = 0; i < 500 && second.bind->seen.empty(); ++i) {
            if (i % 50 == 0) {
                co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                                        net::UDPAddr(netip::AddrPort(m->DstIP, 7)));
            }
            co_await runtime::Sleep(std::chrono::milliseconds(20));
        }
        (*pc)->Close();
    });
    // Datagrams are recorded before any decryption, so one sent under the first server's session
    // counts too.
    EXPECT_GE(Seen(second), 1u);
    Result<std::string> update = RunSync((*wg)->genIpcConf(runtime::Context::Background(), true));
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, "") << "the new address is the device's already";
    // The resolver is process-wide and is put back for later tests. The update check above has to
    // come first, since it still needs the name to resolve to 127.0.0.2.
    resolver::SetProxyServerHostResolver(nullptr);
    CloseOnLoop(*wg);
    StopOwnServer(first);
    StopOwnServer(second);
}

}  // namespace
}  // namespace core::adapter::outbound
