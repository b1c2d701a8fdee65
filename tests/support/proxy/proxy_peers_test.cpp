/*
 * Checks proxy peers with real clients: traffic must pass, or be refused, as the peer was set up.
 * The HTTP and SOCKS5 stream cases go through Curl, which fetches one page from a shared nginx,
 * and the result is compared with the page Origin holds. UDP takes another path: UdpAssociate
 * speaks SOCKS5 by hand and carries a DNS query to a dnsmasq started for that test. Each test asks
 * Unsupported before Start, so a failed Start counts as an error and not as a skip.
 */
#include "tests/support/proxy/proxy_peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/datagrams.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/shadowsocks_peers.h"

namespace tests::support {
namespace {

using namespace std::chrono_literals;

const PageOrigin& Origin() { return PageOrigin::Shared(); }
std::string PageUrl() { return Origin().nginx->Url("/page.bin"); }

// curl through a proxy; the body it printed, or its status code with -w.
ProgramResult Curl(std::vector<std::string> proxyArgs, bool statusOnly = false) {
    std::vector<std::string> argv = {FindProgram("curl"), "-sS", "--max-time", "20"};
    argv.insert(argv.end(), proxyArgs.begin(), proxyArgs.end());
    // With the body sent to /dev/null, out holds just the code, such as "407". curl exits with 0
    // on such a reply, so the exit code would not show the refusal.
    if (statusOnly) argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
    argv.push_back(PageUrl());
    return RunProgram(argv, 30s);
}

class ProxyPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
        if (!Origin().nginx) GTEST_SKIP() << "nginx is not installed";
    }
};

TEST_F(ProxyPeers, SquidWithBasicAuthentication) {
    if (std::string why = Squid::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto squid = Squid::Start(ProxyUser{"alice", "s3cret"});
    ASSERT_TRUE(squid.Ok()) << squid.Err().Message();
    const std::string proxy = "http://" + (*squid)->Addr();
    ProgramResult ok = Curl({"--proxy", proxy, "--proxy-user", "alice:s3cret"});
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both page bodies on a mismatch;
    // the size already tells a cut answer from an empty one.
    EXPECT_TRUE(ok.out == Origin().page) << "got " << ok.out.size() << " bytes";
    EXPECT_EQ(Curl({"--proxy", proxy, "--proxy-user", "alice:wrong"}, true).out, "407");
    EXPECT_EQ(Curl({"--proxy", proxy}, true).out, "407");
}

TEST_F(ProxyPeers, OpenHttpProxies) {
    if (std::string why = Squid::Unsupported() + Tinyproxy::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto squid = Squid::Start();
    ASSERT_TRUE(squid.Ok()) << squid.Err().Message();
    auto tinyproxy = Tinyproxy::Start();
    ASSERT_TRUE(tinyproxy.Ok()) << tinyproxy.Err().Message();
    // The casts give both elements one type; a braced list of a Squid and a Tinyproxy pointer
    // could not be deduced.
    for (const ProxyPeer* peer :
         {static_cast<const ProxyPeer*>(squid->get()), static_cast<const ProxyPeer*>(tinyproxy->get())}) {
        ProgramResult r = Curl({"--proxy", "http://" + peer->Addr()});
        ASSERT_EQ(r.exitCode, 0) << peer->Dir() << ": " << r.err;
        EXPECT_TRUE(r.out == Origin().page) << peer->Dir();
        // CONNECT as well, which the outbound uses for every stream.
        r = Curl({"--proxy", "http://" + peer->Addr(), "--proxytunnel"});
        ASSERT_EQ(r.exitCode, 0) << peer->Dir() << ": " << r.err;
        EXPECT_TRUE(r.out == Origin().page) << peer->Dir();
    }
}

TEST_F(ProxyPeers, SquidBehindStunnel) {
    if (std::string why = TlsSquid::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto proxy = TlsSquid::Start(ProxyUser{"bob", "pw"});
    ASSERT_TRUE(proxy.Ok()) << proxy.Err().Message();
    const std::string url = "https://" + (*proxy)->Addr();
    ProgramResult r =
        Curl({"--proxy", url, "--proxy-cacert", (*proxy)->Pki().caPath.string(), "--proxy-user", "bob:pw"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == Origin().page);
    // The proxy's certificate is the fixture's own: without its CA the TLS layer refuses.
    EXPECT_NE(Curl({"--proxy", url, "--proxy-user", "bob:pw"}).exitCode, 0);
}

TEST_F(ProxyPeers, DanteSocks5) {
    if (std::string why = Dante::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto dante = Dante::Start();
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    ProgramResult r = Curl({"--proxy", "socks5://" + (*dante)->Addr()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == Origin().page);
}

TEST_F(ProxyPeers, DanteSocks5WithUser) {
    if (std::string why = Dante::Unsupported(true); !why.empty()) GTEST_SKIP() << why;
    auto dante = Dante::Start(ProxyUser{"zvsocks", "pa55"});
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    ProgramResult r = Curl({"--proxy", "socks5://zvsocks:pa55@" + (*dante)->Addr()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == Origin().page);
    // SOCKS5 refuses before any HTTP reply exists, so the refusal shows in curl's exit code and
    // not as a status like squid's 407.
    EXPECT_NE(Curl({"--proxy", "socks5://zvsocks:wrong@" + (*dante)->Addr()}).exitCode, 0);
    EXPECT_NE(Curl({"--proxy", "socks5://" + (*dante)->Addr()}).exitCode, 0);
}

// A blocking SOCKS5 client for one UDP ASSOCIATE, enough to prove the server relays datagrams.
class UdpAssociate {
  public:
    // Does the whole handshake: connect, method choice, then the UDP ASSOCIATE request. A failed
    // step returns with ready_ still false, so Ready must be checked before Exchange. The 5 second
    // receive timeout turns a silent server into such a failure.
    explicit UdpAssociate(uint16_t proxyPort) {
        tcp_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a = Loopback(proxyPort);
        if (connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const uint8_t hello[] = {5, 1, 0};
        uint8_t reply[10];
        if (write(tcp_, hello, sizeof hello) != 3 || !ReadFull(reply, 2) || reply[1] != 0) return;
        // Datagrams will come from this socket's address, which the request names.
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Port 0 lets the kernel choose, so getsockname has to read the real port back before the
        // request can name it.
        sockaddr_in local = Loopback(0);
        bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t len = sizeof local;
        getsockname(udp_, reinterpret_cast<sockaddr*>(&local), &len);
        uint8_t req[10] = {5, 3, 0, 1, 127, 0, 0, 1};
        memcpy(req + 8, &local.sin_port, 2);
        // Byte 1 is the reply code, byte 3 the address type. Type 1 is IPv4, for which the reply
        // is 10 bytes long with the address at 4 and the port at 8.
        if (write(tcp_, req, sizeof req) != 10 || !ReadFull(reply, 10) || reply[1] != 0 || reply[3] != 1)
            return;
        memcpy(&relay_.sin_addr, reply + 4, 4);
        memcpy(&relay_.sin_port, reply + 8, 2);
        relay_.sin_family = AF_INET;
        if (relay_.sin_addr.s_addr == 0) relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ready_ = true;
    }
    // tcp_ stays open until here because a SOCKS5 association ends with its TCP connection. The
    // constructor may have stopped before making a socket, hence the checks.
    ~UdpAssociate() {
        if (udp_ >= 0) close(udp_);
        if (tcp_ >= 0) close(tcp_);
    }
    bool Ready() const { return ready_; }
    // What came from others than the relay while Exchange waited.
    StrayDatagrams strays;

    // Sends payload to 127.0.0.1:port through the relay; the answer's payload, or empty when none
    // came from the relay within a while.
    std::string Exchange(uint16_t port, const std::string& payload) {
        // The SOCKS5 UDP header: two reserved bytes, fragment 0, address type, address, port with
        // the high byte first. Port 5353 (0x14e9) becomes 0x14 0xe9.
        std::string d = {
            0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
        d += payload;
        sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
        char b[2048];
        ssize_t n =
            ReceiveFromPeer(udp_, reinterpret_cast<sockaddr*>(&relay_), b, std::chrono::seconds(10), strays);
        if (n < 10) return {};
        return std::string(b + 10, static_cast<size_t>(n) - 10);
    }

  private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // TCP may deliver a reply in pieces, so this loops until n bytes are in; end of stream, an
    // error or the receive timeout gives false.
    bool ReadFull(uint8_t* p, size_t n) {
        for (size_t got = 0; got < n;) {
            ssize_t r = read(tcp_, p + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    int tcp_ = -1, udp_ = -1;
    sockaddr_in relay_{};
    bool ready_ = false;
};

TEST_F(ProxyPeers, DanteRelaysDnsOverUdpAssociate) {
    if (std::string why = Dante::Unsupported() + tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto dnsmasq = tests::dns::Dnsmasq::Start({"--address=/peer.test/10.9.8.7"});
    ASSERT_TRUE(dnsmasq);
    auto dante = Dante::Start();
    ASSERT_TRUE(dante.Ok()) << dante.Err().Message();
    UdpAssociate assoc((*dante)->Port());
    ASSERT_TRUE(assoc.Ready());
    // A query for peer.test A, id 0x1234, recursion desired.
    static const char kQuery[] =
        "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04peer\x04test\x00\x00\x01\x00\x01";
    // The length is passed because the query contains zero bytes; sizeof also counts the
    // terminator, so 28 - 1 = 27 bytes are sent.
    const std::string query(kQuery, sizeof kQuery - 1);
    std::string answer = assoc.Exchange(dnsmasq->Port(), query);
    // A reply repeats the question and adds an A record of at least 16 bytes: compressed name 2,
    // type 2, class 2, TTL 4, length 2, address 4. With a 27-byte query that makes 43.
    ASSERT_GE(answer.size(), query.size() + 16) << assoc.strays.Describe() << "\n"
                                                << ReadFile((*dante)->Dir() / "danted.log");
    EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x0a\x09\x08\x07", 4));
}

}  // namespace
}  // namespace tests::support
