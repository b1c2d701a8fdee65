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
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/transport/wireguard/noise.h"
#include "platform/netstack/netstack.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/netns/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;

std::string B64(const wireguard::Key& k) {
    return base64::Encode(base64::Encoding::kStd, {reinterpret_cast<const char*>(k.data()), k.size()});
}

Result<std::shared_ptr<WireGuard>> FromYaml(const std::string& text) {
    static const structure::Decoder d = structure::NewDecoder(
        {.TagKey = "proxy", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    WireGuardOption o{};
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    if (Error err = d.Decode(*v, &o)) return err;
    return NewWireGuard(std::move(o));
}

struct Keys {
    wireguard::Key priv = wireguard::GeneratePrivateKey(), peer = *wireguard::PublicKey(wireguard::GeneratePrivateKey()),
                   peer2 = *wireguard::PublicKey(wireguard::GeneratePrivateKey()), psk{};
    Keys() { psk[3] = 42; }
    std::string Hex(const wireguard::Key& k) const { return utils::EncodeHex(k); }
};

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
        Result<std::string> full = RunSync((*wg)->genIpcConf(runtime::Context::Background(), false));
        ASSERT_TRUE(full) << full.Err().Message();
        EXPECT_EQ(*full, r.full);
        // Nothing moved: the update leaves every peer out.
        Result<std::string> update = RunSync((*wg)->genIpcConf(runtime::Context::Background(), true));
        ASSERT_TRUE(update);
        EXPECT_EQ(*update, "");
        (*wg)->Close();
    }
    // The MTU is 1408 unless given.
    Result<std::shared_ptr<WireGuard>> wg = FromYaml(rows[0].yaml);
    ASSERT_TRUE(wg);
    EXPECT_EQ((*wg)->MTU(), 1408);
    (*wg)->Close();
    wg = FromYaml(rows[0].yaml + "mtu: 1280\n");
    ASSERT_TRUE(wg);
    EXPECT_EQ((*wg)->MTU(), 1280);
    (*wg)->Close();
}

TEST(WireGuardOutbound, Errors) {
    Keys k;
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
             ", allowed-ips: ['0.0.0.0/0']}\n  - {server: 127.0.0.1, port: 2, public-key: " + B64(k.peer2) + "}\n",
         "missing allowed_ips for peer 1"},
        {head + "ip: 10.0.0.2\npeers:\n  - {server: 127.0.0.1, port: 1, public-key: " + B64(k.peer) +
             ", allowed-ips: ['0.0.0.0/0'], reserved: [1]}\n",
         "invalid reserved value for peer 0, required 3 bytes, got 1"},
        {head, "missing local address"},
        {head + "ip: 10.0.0.300\n", "ip address parse error: netip.ParsePrefix(\"10.0.0.300/32\"): ParseAddr(\"10.0.0.300\"): IPv4 field has value >255"},
        {head + "ip: 10.0.0.2\nip-stack: {congestion-controller: bbr2}\n",
         "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
        {head + "ip: 10.0.0.2\nip-stack: {mode: system}\n",
         "invalid IP stack mode \"system\"; expected auto, general, or compact"},
        {"name: wg\nserver: 127.0.0.1\nport: 1\nip: 10.0.0.2\nprivate-key: '!!'\npublic-key: " + B64(k.peer) + "\n",
         "decode private key: illegal base64 data at input byte 0"},
    };
    for (const Case& c : cases) {
        Result<std::shared_ptr<WireGuard>> wg = FromYaml(c.yaml);
        ASSERT_FALSE(wg) << c.yaml;
        EXPECT_EQ(wg.Err().Message(), c.error) << c.yaml;
    }
    // Upper case is accepted: both fields are lower-cased first.
    Result<std::shared_ptr<WireGuard>> upper = FromYaml(head + "ip: 10.0.0.2\nip-stack: {mode: COMPACT, congestion-controller: BBR}\n");
    ASSERT_TRUE(upper) << upper.Err().Message();
    (*upper)->Close();

    // A private key of valid Base64 but not 32 bytes: built, and every dial fails the same way.
    Result<std::shared_ptr<WireGuard>> shortKey =
        FromYaml("name: wg\nserver: 127.0.0.1\nport: 1\nip: 10.0.0.2\nprivate-key: AAAA\npublic-key: " + B64(k.peer) + "\n");
    ASSERT_TRUE(shortKey) << shortKey.Err().Message();
    for (int i = 0; i < 2; ++i) {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = *netip::ParseAddr("10.0.0.1");
        m->DstPort = 80;
        Result<constant::ConnPtr> c = RunSync((*shortKey)->DialContext(runtime::Context::Background(), m));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.Err().Message(), "setup wireguard: invalid private_key: expected 32 bytes of hex, got 6 characters");
        EXPECT_EQ(c.Err().Message().find("000000"), std::string::npos);
    }
    (*shortKey)->Close();
}

TEST(WireGuardOutbound, StackDialerTakesOnlyAddresses) {
    platform::netstack::TunnelOptions o;
    o.prefixes = {*netip::ParsePrefix("10.0.0.2/32")};
    Result<platform::netstack::TunnelPtr> t = platform::netstack::NewTunnel(o);
    ASSERT_TRUE(t);
    struct Case {
        const char* network;
        const char* address;
        const char* error;
    };
    const Case cases[] = {
        {"tcp", "example.com:80", "invalid address \"example.com:80\": ParseAddr(\"example.com\"): unexpected character"},
        {"ip", "10.0.0.1:80", "invalid network \"ip\""},
    };
    for (const Case& c : cases) {
        Result<net::ConnPtr> r = RunSync(ipStackDial(*t, runtime::Context::Background(), c.network, c.address));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.Err().Message(), c.error);
    }
    (*t)->Close();
}

// ---- against a real peer --------------------------------------------------------------------


// wireguard-go on wg0 in the server namespace (10.66.0.1, fd66::1), nginx on 10.66.0.1:8080 and
// [fd66::1]:8080 behind it, and a UDP echo on port 7; the client namespace reaches its UDP port
// over a link.
class WireGuardPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
        for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/sbin/nginx"}) {
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (wireguard-go, wireguard-tools, nginx)";
        }
        topo_ = std::make_unique<tests::netns::Topology>();
        topo_->AddLink({{"10.201.66.1/24"}, {"10.201.66.2/24"}});
        const std::string ns = topo_->Server().Name();
        serverKey_ = wireguard::GeneratePrivateKey();
        serverPub_ = *wireguard::PublicKey(serverKey_);
        // The control socket's path is shared by all namespaces: one name per process.
        dev_ = "zvwg" + std::to_string(::getpid() % 100000);
        auto go = tests::support::Process::Start(
            {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/wireguard-go", "-f", dev_}, (dir_.Path() / "wg.log").string());
        ASSERT_TRUE(go) << go.Err().Message();
        peer_ = std::move(*go);
        const std::string sock = "/var/run/wireguard/" + dev_ + ".sock";
        while (::access(sock.c_str(), F_OK) != 0) {
            ASSERT_TRUE(peer_.Running()) << "wireguard-go ended; see " << (dir_.Path() / "wg.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        WriteKey(dir_.Path() / "server.key", serverKey_);
        Wg({"set", dev_, "private-key", (dir_.Path() / "server.key").string(), "listen-port", "51820"});
        topo_->Server().Ip({"addr", "add", "10.66.0.1/24", "dev", dev_});
        topo_->Server().Ip({"-6", "addr", "add", "fd66::1/64", "dev", dev_, "nodad"});
        topo_->Server().Ip({"link", "set", dev_, "up"});
        std::filesystem::create_directories(dir_.Path() / "www");
        std::ofstream(dir_.Path() / "www" / "index.html") << tests::PatternBody(100000);
        const auto www = dir_.Path() / "nginx";
        std::filesystem::create_directories(www / "logs");
        std::ofstream(www / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (www / "nginx.pid").string()
            << ";\nerror_log " << (www / "logs/error.log").string() << " warn;\nevents { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  client_body_temp_path " << (www / "body").string()
            << ";\n  server {\n    listen 10.66.0.1:8080;\n    listen [fd66::1]:8080;\n    root "
            << (dir_.Path() / "www").string() << ";\n  }\n}\n";
        auto n = tests::support::Process::Start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nginx", "-p", www.string(),
                                                 "-c", (www / "nginx.conf").string(), "-e", (www / "logs/error.log").string()},
                                                (www / "logs/stdout.log").string());
        ASSERT_TRUE(n) << n.Err().Message();
        nginx_ = std::move(*n);
        {
            // The readiness check reads the socket tables of the main thread's namespace.
            tests::netns::ScopedEnter inServer(topo_->Server());
            ASSERT_TRUE(nginx_.WaitListening(8080, std::chrono::seconds(30))) << "nginx did not start; see " << www;
            echoFd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
            int off = 0;
            ::setsockopt(echoFd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(7);
            ASSERT_EQ(::bind(echoFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
        echo_ = std::thread([fd = echoFd_] {
            char buf[2048];
            for (;;) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) return;
                ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        // The outbound's loops run in the client namespace.
        core::runtime::Shutdown();
        enter_ = std::make_unique<tests::netns::ScopedEnter>(topo_->Client());
    }
    void TearDown() override {
        if (enter_) {
            core::runtime::Shutdown();
            enter_.reset();
        }
        if (echoFd_ >= 0) ::shutdown(echoFd_, SHUT_RDWR);
        if (echo_.joinable()) echo_.join();
        if (echoFd_ >= 0) ::close(echoFd_);
        nginx_.Stop();
        peer_.Stop();
        topo_.reset();
    }
    static void WriteKey(const std::filesystem::path& p, const wireguard::Key& k) {
        std::ofstream(p) << B64(k) << "\n";
    }
    std::string Wg(std::vector<std::string> args) {
        std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", topo_->Server().Name(), "/usr/bin/wg"};
        full.insert(full.end(), args.begin(), args.end());
        tests::ProgramResult r = tests::RunProgram(full, std::chrono::seconds(30));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r.out;
    }
    // Lets the client key in, with the pre-shared key when given.
    void AddPeer(const wireguard::Key& pub, const std::optional<wireguard::Key>& psk) {
        std::vector<std::string> args{"set", dev_, "peer", B64(pub), "allowed-ips", std::string("10.66.0.2/32,fd66::2/128")};
        if (psk) {
            WriteKey(dir_.Path() / "psk", *psk);
            args.push_back("preshared-key");
            args.push_back((dir_.Path() / "psk").string());
        }
        Wg(args);
    }

    std::unique_ptr<tests::netns::Topology> topo_;
    std::unique_ptr<tests::netns::ScopedEnter> enter_;
    tests::support::TempDir dir_;
    tests::support::Process nginx_;
    int echoFd_ = -1;
    std::thread echo_;
    wireguard::Key serverKey_{}, serverPub_{};
    std::string dev_;
    tests::support::Process peer_;
};

Task<std::string> HttpGet(constant::ConnPtr c, std::string host) {
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    std::string all;
    std::vector<uint8_t> buf(16384);
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        all.append(reinterpret_cast<char*>(buf.data()), r.n);
        if (r.err) break;
    }
    const size_t body = all.find("\r\n\r\n");
    co_return body == std::string::npos ? std::string() : all.substr(body + 4);
}

TEST_F(WireGuardPeer, FetchesPagesAndEchoesDatagramsThroughTheTunnel) {
    struct Row {
        const char* name;
        bool psk;
        const char* stack;
        bool peers;
        const char* target;
    };
    const Row rows[] = {
        {"one peer", false, "auto", false, "10.66.0.1"},
        {"pre-shared key", true, "general", false, "10.66.0.1"},
        {"compact stack", false, "compact", false, "10.66.0.1"},
        {"IPv6 local address", false, "auto", false, "fd66::1"},
        {"several peers", false, "auto", true, "10.66.0.1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const wireguard::Key priv = wireguard::GeneratePrivateKey(), pub = *wireguard::PublicKey(priv);
        wireguard::Key psk{};
        psk[1] = 77;
        AddPeer(pub, r.psk ? std::optional(psk) : std::nullopt);
        std::string y = "name: wg\ntype: wireguard\nudp: true\nprivate-key: " + B64(priv) +
                        "\nip: 10.66.0.2\nipv6: fd66::2\nip-stack: {mode: " + r.stack + "}\n";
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
            auto m = std::make_shared<constant::Metadata>();
            m->DstIP = *netip::ParseAddr(target);
            m->DstPort = 8080;
            Result<constant::ConnPtr> c = co_await (*wg)->DialContext(runtime::Context::Background(), m);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            std::string body = co_await HttpGet(*c, target);
            EXPECT_EQ(body, tests::PatternBody(100000));
            (*c)->Close();

            auto um = std::make_shared<constant::Metadata>();
            um->DstIP = *netip::ParseAddr(target);
            um->DstPort = 7;
            Result<constant::PacketConnPtr> pc = co_await (*wg)->ListenPacketContext(runtime::Context::Background(), um);
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (!pc) co_return;
            const std::string ping = "datagram through the tunnel";
            net::AddrPtr to = net::UDPAddr(netip::AddrPort(*netip::ParseAddr(target), 7));
            // Datagrams may be lost: sent again until the echo comes back.
            std::vector<uint8_t> buf(2048);
            std::string got;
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
        const std::string hs = Wg({"show", dev_, "latest-handshakes"});
        EXPECT_NE(hs.find(B64(pub)), std::string::npos) << hs;
        EXPECT_EQ(hs.find(B64(pub) + "\t0\n"), std::string::npos) << hs;
        RunSync([&]() -> Task<void> {
            (*wg)->Close();
            co_return;
        });
        Wg({"set", dev_, "peer", B64(pub), "remove"});
    }
}

}  // namespace
}  // namespace core::adapter::outbound
