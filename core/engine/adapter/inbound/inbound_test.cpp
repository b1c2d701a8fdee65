// The intake: destinations from SOCKS addresses and CONNECT hosts, the addresses the builders take
// from connections and packets, the order of additions, the LAN and skip-auth tests, and how
// listen addresses are read.

#include "core/engine/adapter/inbound/inbound.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/runtime/task.h"
#include "platform/pipe/pipe.h"

namespace core::inbound {
namespace {

net::AddrPtr Tcp(const char* text) { return net::TCPAddr(*netip::ParseAddrPort(text)); }

// Only the addresses matter to the builders.
class AddrConn final : public net::Conn {
  public:
    AddrConn(net::AddrPtr local, net::AddrPtr remote)
        : local_(std::move(local)), remote_(std::move(remote)) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t>) override {
        co_return net::IoResult{0, errors::ErrEOF};
    }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        co_return net::IoResult{p.size(), {}};
    }
    Error Close() override { return {}; }
    net::AddrPtr LocalAddr() const override { return local_; }
    net::AddrPtr RemoteAddr() const override { return remote_; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }

  private:
    net::AddrPtr local_, remote_;
};

class Packet : public constant::UDPPacket {
  public:
    explicit Packet(net::AddrPtr from) : from_(std::move(from)) {}
    std::span<const uint8_t> Data() const override { return {}; }
    void Drop() override {}
    net::AddrPtr LocalAddr() const override { return from_; }
    runtime::Task<net::IoResult> WriteBack(std::span<const uint8_t>, net::AddrPtr) override {
        co_return net::IoResult{};
    }

  private:
    net::AddrPtr from_;
};

class PacketWithInAddr final : public Packet, public constant::UDPPacketInAddr {
  public:
    PacketWithInAddr(net::AddrPtr from, net::AddrPtr in) : Packet(std::move(from)), in_(std::move(in)) {}
    net::AddrPtr InAddr() const override { return in_; }

  private:
    net::AddrPtr in_;
};

socks5::Addr Bytes(std::vector<uint8_t> b) { return socks5::Addr(b); }

TEST(NewSocket, DestinationFromEverySocksAddressForm) {
    std::string longName(255, 'a');
    std::vector<uint8_t> longAddr{3, 255};
    longAddr.insert(longAddr.end(), longName.begin(), longName.end());
    longAddr.push_back(0x01);
    longAddr.push_back(0xbb);
    struct Case {
        const char* name;
        socks5::Addr target;
        std::string host, ip;
        uint16_t port;
    } cases[] = {
        {"ipv4", Bytes({1, 10, 0, 0, 1, 0, 80}), "", "10.0.0.1", 80},
        {"name with two trailing dots",
         Bytes({3, 13, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', '.', '.', 0, 53}),
         "example.com", "invalid IP", 53},
        {"255-byte name", socks5::Addr(longAddr), longName, "invalid IP", 443},
        {"mapped ipv6", Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0x1f, 0x90}), "",
         "10.0.0.1", 8080},
        {"truncated", Bytes({1, 10, 0}), "", "invalid IP", 0},
        {"unknown type", Bytes({9, 1, 2, 3}), "", "invalid IP", 0},
    };
    auto conn = std::make_shared<AddrConn>(Tcp("127.0.0.1:7890"), Tcp("192.168.1.5:50000"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, m] = NewSocket(c.target, conn, constant::Type::Socks5, {});
        EXPECT_EQ(out, conn);
        EXPECT_EQ(m->Host, c.host);
        EXPECT_EQ(m->DstIP.String(), c.ip);
        EXPECT_EQ(m->DstPort, c.port);
        EXPECT_EQ(m->Type, constant::Type::Socks5);
        EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
        EXPECT_EQ(m->SourceAddress(), "192.168.1.5:50000");
        EXPECT_EQ(m->InIP.String(), "127.0.0.1");
        EXPECT_EQ(m->InPort, 7890);
    }
}

TEST(NewHTTPS, HostAndPortOfTheConnectTarget) {
    struct Case {
        const char* authority;
        std::string host, ip;
        uint16_t port;
    } cases[] = {
        {"example.com:443", "example.com", "invalid IP", 443},
        {"example.com.", "example.com", "invalid IP", 80},
        {"[::1]:8443", "", "::1", 8443},
        {"10.1.2.3", "", "10.1.2.3", 80},
        {"example.com:99999", "example.com", "invalid IP", 0},
    };
    auto conn = std::make_shared<AddrConn>(Tcp("127.0.0.1:7890"), Tcp("127.0.0.1:40000"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authority);
        auto [out, m] = NewHTTPS(c.authority, conn, {});
        EXPECT_EQ(m->Type, constant::Type::HTTPS);
        EXPECT_EQ(m->Host, c.host);
        EXPECT_EQ(m->DstIP.String(), c.ip);
        EXPECT_EQ(m->DstPort, c.port);
        ASSERT_TRUE(m->RawSrcAddr && m->RawDstAddr);
        EXPECT_EQ(m->RawSrcAddr->String(), "127.0.0.1:40000");
        EXPECT_EQ(m->RawDstAddr->String(), "127.0.0.1:7890");
    }
}

TEST(NewPacket, AddressesOfTheDatagram) {
    auto plain = std::make_shared<Packet>(net::UDPAddr(*netip::ParseAddrPort("10.0.0.9:5353")));
    auto [p, m] = NewPacket(Bytes({1, 8, 8, 8, 8, 0, 53}), plain, constant::Type::Socks5, {});
    EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(m->SourceAddress(), "10.0.0.9:5353");
    EXPECT_FALSE(m->InIP.IsValid());
    EXPECT_EQ(m->InPort, 0);
    ASSERT_TRUE(m->RawDstAddr);
    EXPECT_EQ(m->RawDstAddr->String(), "8.8.8.8:53");

    auto withIn = std::make_shared<PacketWithInAddr>(net::UDPAddr(*netip::ParseAddrPort("10.0.0.9:5353")),
                                                     net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:7891")));
    auto [p2, named] = NewPacket(Bytes({3, 1, 'a', 0, 53}), withIn, constant::Type::Tunnel, {});
    EXPECT_EQ(named->Host, "a");
    EXPECT_FALSE(named->RawDstAddr);
    EXPECT_EQ(named->InIP.String(), "127.0.0.1");
    EXPECT_EQ(named->InPort, 7891);
}

TEST(Additions, RunInOrderAfterTheAddresses) {
    auto conn = std::make_shared<AddrConn>(Tcp("127.0.0.1:7890"), Tcp("127.0.0.1:40000"));
    auto [c, m] = NewSocket(Bytes({1, 1, 1, 1, 1, 0, 80}), conn, constant::Type::Socks5,
                            {WithInName("first"), WithSpecialProxy("p"), WithInName("second"),
                             WithSpecialProxy(""), WithSpecialRules("sub"), WithInUser("u"), Placeholder(),
                             WithSrcAddr(Tcp("10.9.9.9:1234")), WithInAddr(nullptr)});
    EXPECT_EQ(m->InName, "second");
    EXPECT_EQ(m->SpecialProxy, "");
    EXPECT_EQ(m->SpecialRules, "sub");
    EXPECT_EQ(m->InUser, "u");
    EXPECT_EQ(m->SourceAddress(), "10.9.9.9:1234");
    EXPECT_FALSE(m->InIP.IsValid());
    EXPECT_EQ(m->InPort, 0);
}

std::vector<netip::Prefix> Prefixes(std::initializer_list<const char*> texts) {
    std::vector<netip::Prefix> out;
    for (const char* t : texts) out.push_back(*netip::ParsePrefix(t));
    return out;
}

struct AccessSettings : testing::Test {
    void TearDown() override {
        SetAllowedIPs({});
        SetDisAllowedIPs({});
        SetSkipAuthPrefixes({});
    }
};

TEST_F(AccessSettings, LanAllowAndDenyLists) {
    auto v4 = Tcp("192.168.1.5:1000");
    auto mapped = Tcp("[::ffff:192.168.1.5]:1000");
    auto v6 = Tcp("[fd00::1]:1000");
    net::AddrPtr none;

    // Nothing is admitted before the lists are set.
    EXPECT_FALSE(IsRemoteAddrDisAllowed(v4));

    SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
    EXPECT_TRUE(IsRemoteAddrDisAllowed(v4));
    EXPECT_TRUE(IsRemoteAddrDisAllowed(v6));
    EXPECT_FALSE(IsRemoteAddrDisAllowed(none));

    SetAllowedIPs(Prefixes({"192.168.0.0/16"}));
    EXPECT_TRUE(IsRemoteAddrDisAllowed(mapped));
    EXPECT_FALSE(IsRemoteAddrDisAllowed(v6));  // an IPv4 prefix never holds an IPv6 address

    SetDisAllowedIPs(Prefixes({"192.168.1.0/24"}));
    EXPECT_FALSE(IsRemoteAddrDisAllowed(v4));  // in both lists: refused

    EXPECT_FALSE(SkipAuthRemoteAddr(v4));
    SetSkipAuthPrefixes(Prefixes({"192.168.1.5/32"}));
    EXPECT_TRUE(SkipAuthRemoteAddr(mapped));
    EXPECT_FALSE(SkipAuthRemoteAddr(v6));
}

TEST(ListenConfig, ListenAddresses) {
    {
        ListenConfig lc;
        auto v6 = lc.Listen(nullptr, "tcp6", "localhost:0");
        if (v6) {
            EXPECT_EQ((*v6)->Addr()->String().rfind("[::1]:", 0), 0u) << (*v6)->Addr()->String();
            (void)(*v6)->Close();
        }
        auto v4 = lc.Listen(nullptr, "tcp", "localhost:0");
        ASSERT_TRUE(v4) << v4.Err().Message();
        EXPECT_EQ((*v4)->Addr()->String().rfind("127.0.0.1:", 0), 0u);
        (void)(*v4)->Close();

        auto named = lc.Listen(nullptr, "tcp", "example.com:7890");
        ASSERT_FALSE(named);
        EXPECT_EQ(named.Err().Message(), "invalid network address: example.com:7890");

        auto any = lc.Listen(nullptr, "tcp", ":0");
        ASSERT_TRUE(any) << any.Err().Message();
        (void)(*any)->Close();

        auto udp = lc.ListenPacket(nullptr, "udp", "localhost:0");
        ASSERT_TRUE(udp) << udp.Err().Message();
        EXPECT_EQ((*udp)->LocalAddr()->String().rfind("127.0.0.1:", 0), 0u);
        (void)(*udp)->Close();
    }
}

TEST(ListenConfig, UnixNetworkServesOnTheSocketFile) {
    const std::string path =
        std::filesystem::temp_directory_path() / ("zv-intake-" + std::to_string(::getpid()) + ".sock");
    ListenConfig lc;
    Result<net::ListenerPtr> l = lc.Listen(nullptr, "unix", path);
    ASSERT_TRUE(l) << l.Err().Message();
    EXPECT_EQ((*l)->Addr()->String(), path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    std::string got = runtime::RunSync([&]() -> runtime::Task<std::string> {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.data(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::write(fd, "ping", 4) != 4) {
            ::close(fd);
            co_return "client failed";
        }
        Result<net::ConnPtr> c = co_await (*l)->Accept();
        ::close(fd);
        if (!c) co_return c.Err().Message();
        std::string text;
        uint8_t b[16];
        while (text.size() < 4) {
            net::IoResult r = co_await (*c)->Read(b);
            text.append(reinterpret_cast<char*>(b), r.n);
            if (r.err || r.n == 0) break;
        }
        (void)(*c)->Close();
        co_return text;
    });
    EXPECT_EQ(got, "ping");
    (void)(*l)->Close();
    ::unlink(path.c_str());
}

TEST(ListenNamedPipe, AcceptsAStreamOnThePipe) {
    std::string name = "\\\\.\\pipe\\zv-intake-test-" + std::to_string(::getpid());
    Result<net::ListenerPtr> l = ListenNamedPipe(name);
    ASSERT_TRUE(l) << l.Err().Message();
    runtime::RunSync([&]() -> runtime::Task<void> {
        runtime::Spawn([](net::ListenerPtr l) -> runtime::Task<void> {
            Result<net::ConnPtr> c = co_await l->Accept();
            if (!c) co_return;
            const uint8_t hello[] = {'h', 'i'};
            (void)co_await (*c)->Write(hello);
            (void)(*c)->Close();
        }(*l));
        co_return;
    });
    auto client = platform::pipe::Connect(name);
    ASSERT_TRUE(client) << client.Error().message();
    char buf[2] = {};
    auto n = client->Read(buf, 2);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hi");
    EXPECT_FALSE((*l)->Close());
    EXPECT_EQ(NamedPipeSDDL(), "D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)");
}

}  // namespace
}  // namespace core::inbound
