/*
 * Tests the OpenVPN outbound from YAML text to traffic. The first group needs no real server: it
 * checks refused options and uses a UDP socket that never answers to hold a bring-up in the middle
 * of its handshake. The second group runs against the fixture's OpenVPN server and fetches a page,
 * echoes a datagram, checks what is left after Close, and forces a reconnect. Outbounds are built
 * by the same decode and NewOpenVPN steps throughout, and coroutines are driven from the test
 * thread with RunSync.
 */
#include "core/engine/adapter/outbound/openvpn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/transport/openvpn/client.h"
#include "tests/support/descriptors.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/netns/netns.h"
#include "tests/support/openvpn/fixture.h"
#include "tests/support/openvpn/openvpn.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;

// Parses the text, decodes it by the "proxy" tags and builds the outbound; the first step that
// fails gives the error. The coroutine may refer to the locals here because RunSync returns only
// when it has finished.
Result<std::shared_ptr<OpenVPN>> OpenVPNFromYaml(const std::string& text) {
    static const structure::Decoder d = structure::NewDecoder(
        {.TagKey = "proxy", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    return RunSync([&]() -> Task<Result<std::shared_ptr<OpenVPN>>> {
        OpenVPNOption o{};
        Result<yaml::Value> v = yaml::Parse(text);
        if (!v) co_return v.Err();
        if (Error err = d.Decode(*v, &o)) co_return err;
        co_return NewOpenVPN(std::move(o));
    });
}

// An IP literal goes into DstIP and anything else into Host, so exactly one of them is set. That
// decides whether the outbound has to resolve the destination.
MetadataPtr To(const std::string& host, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    if (Result<netip::Addr> ip = netip::ParseAddr(host)) {
        m->DstIP = *ip;
    } else {
        m->Host = host;
    }
    m->DstPort = port;
    return m;
}

// The base profile is valid and each case appends one bad line to it, so the error must come from
// that line.
TEST(OpenVPNOption, RefusesBadTimesAndOpensNothingUntilUsed) {
    const std::string base =
        std::string(
            "name: o\ntype: openvpn\nserver: 192.0.2.1\nport: 1194\nusername: u\nudp: false\nca: |\n  ") +
        "-----BEGIN CERTIFICATE-----\n  MIIB\n  -----END CERTIFICATE-----\n";
    const std::pair<const char*, const char*> cases[] = {
        {"handshake-timeout: -1\n", "openvpn handshake timeout must be non-negative"},
        {"tran-window: 9223372037\n", "openvpn tran-window is too large"},
        {"tran-window: -1\n", "openvpn tran-window must be non-negative"},
        {"proto: udp6\n", "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
        {"ip-stack: {mode: odd}\n", "invalid IP stack mode \"odd\"; expected auto, general, or compact"},
    };
    for (const auto& [extra, error] : cases) {
        Result<std::shared_ptr<OpenVPN>> o = OpenVPNFromYaml(base + extra);
        ASSERT_FALSE(o) << extra;
        EXPECT_EQ(o.Err().Message(), error);
    }
    // The largest window that is accepted, one second below the refused value in the table above.
    Result<std::shared_ptr<OpenVPN>> ok = OpenVPNFromYaml(base + "tran-window: 9223372036\n");
    ASSERT_TRUE(ok) << ok.Err().Message();
    EXPECT_TRUE((*ok)->SupportUDP()) << "udp: false is accepted and not read";
    EXPECT_EQ((*ok)->Addr(), "192.0.2.1:1194");
    (*ok)->Close();
}

// A server that takes the hard reset and never answers; its port.
struct SilentServer {
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname then tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd); }
    // Waits for the client's first datagram.
    bool Heard() {
        char buf[2048];
        // Blocks until a datagram arrives, with no time limit of its own. An error or an empty
        // datagram counts as not heard.
        return ::recv(fd, buf, sizeof buf, 0) > 0;
    }
    int fd = -1;
    uint16_t port = 0;
};

std::string SilentProfile(uint16_t port, const std::string& extra) {
    return "name: o\ntype: openvpn\nserver: 127.0.0.1\nport: " + std::to_string(port) +
           "\nusername: u\nca: |\n  -----BEGIN CERTIFICATE-----\n  MIIB\n  -----END CERTIFICATE-----\n" +
           extra;
}

// Covers both ways a bring-up runs: without a time-out inside the dial itself, and with one in a
// task of its own that holds the lock. In both, Close has to end it.
TEST(OpenVPNOption, CloseDuringBringUpEndsTheDial) {
    for (const char* extra : {"", "handshake-timeout: 30\n"}) {
        SCOPED_TRACE(extra);
        SilentServer server;
        Result<std::shared_ptr<OpenVPN>> vpn = OpenVPNFromYaml(SilentProfile(server.port, extra));
        ASSERT_TRUE(vpn) << vpn.Err().Message();
        // The event and the result are shared with the spawned task, so they exist for as long as
        // either side needs them.
        auto done = std::make_shared<runtime::Event>();
        auto result = std::make_shared<Result<constant::ConnPtr>>(Error());
        // The dial runs as a separate task, which leaves this thread free to call Close while the
        // handshake is still waiting.
        runtime::Spawn([](std::shared_ptr<OpenVPN> v, std::shared_ptr<Result<constant::ConnPtr>> out,
                          std::shared_ptr<runtime::Event> done) -> Task<void> {
            *out = co_await v->DialContext(runtime::Context::Background(), To("10.8.0.1", 80));
            done->Fire();
        }(*vpn, result, done));
        // Makes sure that the handshake has begun. Closing earlier would only test a dial that
        // finds the outbound already closed.
        ASSERT_TRUE(server.Heard()) << "the bring-up sends its hard reset";
        (*vpn)->Close();
        done->WaitBlocking();
        EXPECT_FALSE(*result);
        // The bring-up's client goes with it.
        EXPECT_TRUE(tests::Eventually([] { return openvpn::LiveClients() == 0; }));
    }
}

// With a time-out set, the bring-up belongs to the outbound. Cancelling the dial must return to
// the caller at once and leave the handshake running for the next one.
TEST(OpenVPNOption, ACallerThatGivesUpLeavesTheBoundedBringUpRunning) {
    SilentServer server;
    Result<std::shared_ptr<OpenVPN>> vpn =
        OpenVPNFromYaml(SilentProfile(server.port, "handshake-timeout: 30\n"));
    ASSERT_TRUE(vpn) << vpn.Err().Message();
    RunSync([&]() -> Task<void> {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        runtime::CancelFunc later = cancel;
        // The caller gives up once the bring-up has started.
        std::thread giveUp([&server, later] {
            // The first datagram shows that the bring-up is under way, so the cancellation hits
            // the waiting dial and not one that has yet to start.
            if (server.Heard()) later();
        });
        Result<constant::ConnPtr> c = co_await (*vpn)->DialContext(ctx, To("10.8.0.1", 80));
        // The thread must be joined before it goes out of scope; destroying a joinable std::thread
        // ends the process.
        giveUp.join();
        EXPECT_FALSE(c);
        // The error has to be the caller's own cancellation, not a failed handshake or a time-out.
        if (!c) EXPECT_TRUE(errors::Is(c.Err(), runtime::ErrCanceled)) << c.Err().Message();
    });
    // The bring-up goes on: the server keeps hearing the hard reset again.
    EXPECT_TRUE(server.Heard());
    (*vpn)->Close();
}

// Indents text for a YAML block: "a\nb" becomes two lines with two spaces in front of each. The
// result ends in a newline even if the input does not, so the next key starts on its own line.
std::string Indent(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out += "  " + line + "\n";
    return out;
}

class OpenVPNOutbound : public tests::openvpn::ServerTest {
  protected:
    // A profile's entry for the server as it runs, with the client certificate unless a password is
    // given.
    std::string Profile(const tests::openvpn::ServerOptions& o, const std::string& extra) {
        // Follows the server's protocol and digest, so that client and server agree, and takes the
        // CA certificate from the server's own files.
        std::string y = std::string("name: vpn\ntype: openvpn\nserver: ") + tests::openvpn::kServerAddr +
                        "\nport: 1194\nproto: " + o.proto + "\nauth: " + o.auth +
                        "\ncipher: AES-256-GCM\nca: |\n" + Indent(server_->Read("ca.crt"));
        if (!o.password)
            y += "cert: |\n" + Indent(server_->Read("client.crt")) + "key: |\n" +
                 Indent(server_->Read("client.key"));
        // The direction is quoted to make it a YAML string, which is the type of the option's
        // field. Key and direction are added only when the server wraps its control channel this
        // way.
        if (o.wrapping == "tls-auth")
            y += "key-direction: '1'\ntls-auth: |\n" + Indent(server_->Read("static.key"));
        return y + extra;
    }
};

using tests::openvpn::HttpGet;

// The page behind the tunnel, through the outbound, byte for byte.
Task<void> FetchPage(std::shared_ptr<OpenVPN> vpn) {
    Result<constant::ConnPtr> c =
        co_await vpn->DialContext(runtime::Context::Background(), To("10.8.0.1", 8080));
    EXPECT_TRUE(c) << c.Err().Message();
    // The ASSERT macros contain a plain return, which a coroutine does not allow. The coroutines
    // here therefore use EXPECT and leave by co_return.
    if (!c) co_return;
    EXPECT_EQ(co_await HttpGet(*c, "10.8.0.1"), tests::openvpn::Server::Page());
    (*c)->Close();
}

// Runs the same exchange twice: by address, where the stack dials directly, and by a name that
// only the server behind the tunnel knows, where the tunnel's resolver must find it.
TEST_F(OpenVPNOutbound, BrowsesResolvesAndEchoesThroughTheTunnel) {
    const tests::openvpn::ServerOptions o{.wrapping = "tls-auth", .auth = "SHA1", .topology = "net30"};
    server_->Start(o);
    dns::SetNameServerListHook(
        [](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
            std::vector<dns::NameServer> out;
            for (const auto& s : servers) out.push_back(dns::NameServer{.Net = "", .Addr = s + ":53"});
            return out;
        });
    for (const bool remoteDns : {false, true}) {
        SCOPED_TRACE(remoteDns ? "remote DNS" : "by address");
        Result<std::shared_ptr<OpenVPN>> vpn =
            OpenVPNFromYaml(Profile(o, remoteDns ? "remote-dns-resolve: true\ndns: [10.8.0.1]\n" : ""));
        ASSERT_TRUE(vpn) << vpn.Err().Message();
        const std::string target = remoteDns ? tests::openvpn::kOnlyBehindTheTunnel : "10.8.0.1";
        RunSync([&]() -> Task<void> {
            Result<constant::ConnPtr> c =
                co_await (*vpn)->DialContext(runtime::Context::Background(), To(target, 8080));
            EXPECT_TRUE(c) << c.Err().Message() << "\n" << server_->Log();
            if (!c) co_return;
            EXPECT_EQ(co_await HttpGet(*c, target), tests::openvpn::Server::Page());
            (*c)->Close();
            // Kept in a variable because ListenPacketContext writes the resolved address into it.
            // In the run by name DstIP is unset before that call, and the echo address is built
            // from it afterwards.
            MetadataPtr um = To(target, 7);
            Result<constant::PacketConnPtr> pc =
                co_await (*vpn)->ListenPacketContext(runtime::Context::Background(), um);
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (!pc) co_return;
            const std::string hello = "datagram through the tunnel";
            const netip::AddrPort echo(um->DstIP, 7);
            (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
            co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()},
                                    net::UDPAddr(echo));
            std::vector<uint8_t> buf(2048);
            // The read deadline of 20 s set above bounds this wait, so a lost datagram fails the
            // test instead of hanging it.
            net::ReadFromResult rr = co_await (*pc)->ReadFrom(buf);
            EXPECT_FALSE(rr.err) << rr.err.Message();
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), rr.n), hello);
            (*pc)->Close();
            (*vpn)->Close();
            co_await runtime::Yield();
        });
    }
    dns::SetNameServerListHook(nullptr);
}

// The tunnel carries whatever the rules send it: pushed routes and name servers are reported in the
// log, and neither restricts the tunnel nor answers names (only a configured `dns` does).
// After Close nothing of the tunnel is left: no client (a task holding one would keep it), no
// socket, and nothing holds the outbound.
TEST_F(OpenVPNOutbound, NothingOutlivesTheClosedOutbound) {
    const tests::openvpn::ServerOptions o{.wrapping = "tls-auth", .auth = "SHA1"};
    server_->Start(o);
    // One whole life of an outbound: build, fetch a page, open a packet connection, close, let go.
    // It runs twice, so it checks its own leftovers each time.
    auto use = [&] {
        // The ping option starts the ping loop as well, so the check that no task is left covers
        // that loop too.
        Result<std::shared_ptr<OpenVPN>> vpn = OpenVPNFromYaml(Profile(o, "ping: 1\n"));
        ASSERT_TRUE(vpn) << vpn.Err().Message();
        RunSync([&]() -> Task<void> {
            co_await FetchPage(*vpn);
            Result<constant::PacketConnPtr> pc =
                co_await (*vpn)->ListenPacketContext(runtime::Context::Background(), To("10.8.0.1", 7));
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (pc) (*pc)->Close();
        });
        // Taken before the strong reference is dropped. When vpn is overwritten below, the test
        // holds no reference any more, and the weak one expires as soon as no task holds one
        // either.
        std::weak_ptr<OpenVPN> weak = *vpn;
        (*vpn)->Close();
        vpn = Error();
        EXPECT_TRUE(tests::Eventually([&] { return weak.expired(); })) << "a task holds the outbound";
        EXPECT_TRUE(tests::Eventually([] { return openvpn::LiveClients() == 0; }))
            << "a task holds the client";
    };
    // The first use also starts what the process keeps (the runtime's loops); the second must leave
    // the descriptors where it found them.
    use();
    const size_t fds = tests::support::OpenDescriptors();
    use();
    // Sockets may close a little after the last reference is gone, so the count is given time to
    // fall before the exact comparison.
    EXPECT_TRUE(tests::Eventually([&] { return tests::support::OpenDescriptors() <= fds; }));
    EXPECT_EQ(tests::support::OpenDescriptors(), fds);
}

TEST_F(OpenVPNOutbound, PushedRoutesAndDNSAreOnlyLogged) {
    tests::support::LogLines logs;
    const log::LogLevel was = log::CurrentLevel();
    // The handshake line is written at debug level and would not appear otherwise. The earlier
    // level is put back before the checks.
    log::SetLevel(log::LogLevel::kDebug);
    const tests::openvpn::ServerOptions o{.extra = "push \"route 10.9.0.0 255.255.255.0\"\n"};
    server_->Start(o);
    Result<std::shared_ptr<OpenVPN>> vpn = OpenVPNFromYaml(Profile(o, ""));
    ASSERT_TRUE(vpn) << vpn.Err().Message();
    RunSync([&]() -> Task<void> {
        co_await FetchPage(*vpn);
        // Only the pushed name server knows this name; it is not asked.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(20));
        // The profile sets no dns of its own, so the name goes to the default resolver, which does
        // not know it. The time limit keeps a slow lookup from holding up the test.
        Result<constant::ConnPtr> byName =
            co_await (*vpn)->DialContext(ctx, To(tests::openvpn::kOnlyBehindTheTunnel, 8080));
        cancel();
        EXPECT_FALSE(byName);
        if (byName) (*byName)->Close();
        (*vpn)->Close();
        co_await runtime::Yield();
    });
    log::SetLevel(was);
    const std::string all = logs.All();
    EXPECT_NE(all.find("[OpenVPN](vpn) handshake complete: "), std::string::npos) << all;
    EXPECT_NE(all.find("routes=[10.9.0.0/24]"), std::string::npos) << all;
    EXPECT_NE(all.find("dns=[10.8.0.1]"), std::string::npos) << all;
}

// Runs over TCP, so the stream form of the packet link is tested here as well. The server refuses
// the first outbound for its password and then accepts a new one with the right password.
TEST_F(OpenVPNOutbound, WrongPasswordFailsTheDialAndTheFixedProfileWorks) {
    const tests::openvpn::ServerOptions o{.proto = "tcp", .password = true};
    server_->Start(o);
    Result<std::shared_ptr<OpenVPN>> wrong =
        OpenVPNFromYaml(Profile(o, "username: alice\npassword: rabbit-hole\n"));
    ASSERT_TRUE(wrong) << wrong.Err().Message();
    RunSync([&]() -> Task<void> {
        Result<constant::ConnPtr> c =
            co_await (*wrong)->DialContext(runtime::Context::Background(), To("10.8.0.1", 8080));
        EXPECT_FALSE(c);
        if (!c) {
            // Searching backwards from position 0 can only match at the start, so this tests for a
            // prefix and allows further text from the server after it.
            EXPECT_EQ(c.Err().Message().rfind(
                          "make OpenVPN handshake: openvpn authentication failed: AUTH_FAILED", 0),
                      0u)
                << c.Err().Message();
        }
        (*wrong)->Close();
    });
    Result<std::shared_ptr<OpenVPN>> right =
        OpenVPNFromYaml(Profile(o, "username: alice\npassword: wonderland\n"));
    ASSERT_TRUE(right);
    RunSync([&]() -> Task<void> {
        co_await FetchPage(*right);
        (*right)->Close();
        co_await runtime::Yield();
    });
}

TEST_F(OpenVPNOutbound, PingRestartTearsTheTunnelDownAndTheNextDialHandshakesAfresh) {
    tests::support::LogLines logs;
    const tests::openvpn::ServerOptions o{.wrapping = "tls-auth", .auth = "SHA1"};
    server_->Start(o);
    // With a limit of 1 s the silence is noticed between one and two seconds after the last
    // packet.
    Result<std::shared_ptr<OpenVPN>> vpn = OpenVPNFromYaml(Profile(o, "ping-restart: 1\n"));
    ASSERT_TRUE(vpn) << vpn.Err().Message();
    RunSync([&]() -> Task<void> {
        Result<constant::ConnPtr> c =
            co_await (*vpn)->DialContext(runtime::Context::Background(), To("10.8.0.1", 8080));
        EXPECT_TRUE(c) << c.Err().Message();
        if (c) (*c)->Close();
    });
    // Over UDP nothing tells the client that the server went away but the silence.
    server_->Stop();
    const std::string want = "[OpenVPN](vpn) ping-restart timeout: no packet received for ";
    // Looks every 50 ms up to 200 times, about 10 s in all, and stops as soon as the warning
    // appears.
    for (int i = 0; i < 200 && logs.All().find(want) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(logs.All().find(want), std::string::npos) << logs.All();
    server_->Start(o);
    RunSync([&]() -> Task<void> {
        // Uses the same outbound as before. Its old client is closed and the server has been
        // restarted, so the page can only arrive through a new handshake.
        co_await FetchPage(*vpn);
        (*vpn)->Close();
        co_await runtime::Yield();
    });
}

}  // namespace
}  // namespace core::adapter::outbound
