// The mixed port against curl as HTTP, SOCKS4a and SOCKS5 client, through to a local nginx: every
// client kind on one port, users for both protocols, the skip-auth prefixes and the LAN lists,
// and clients that send too much, too little or nothing.

#include "core/engine/listener/mixed/mixed.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/listener/http/testing.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::mixed {
namespace {

using httplistener::testing::Curl;
using httplistener::testing::CurlResult;
using httplistener::testing::OpenLan;
using httplistener::testing::PortOf;
using httplistener::testing::RawClient;
using tests::support::DirectTunnel;

tests::support::PageOrigin& Origin() { return tests::support::PageOrigin::Shared(); }

struct Server {
    std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
    ListenerPtr listener;
    uint16_t port = 0;
    std::string proxy;
    explicit Server(listenerauth::AuthStorePtr store = listenerauth::Default(),
                    std::vector<Addition> additions = {}) {
        listenerconfig::AuthServer config;
        config.Enable = true;
        config.Listen = "127.0.0.1:0";
        config.AuthStore = std::move(store);
        Result<ListenerPtr> l =
            NewWithConfig(inbound::NewListenConfig(), tunnel, std::move(additions), config);
        if (!l) throw std::runtime_error(l.Err().Message());
        listener = *l;
        port = PortOf(listener->Address());
        proxy = "127.0.0.1:" + std::to_string(port);
    }
    ~Server() { (void)listener->Close(); }
};

std::string PageUrl() { return "http://localhost:" + std::to_string(Origin().nginx->Port()) + "/page.bin"; }

struct Client {
    const char* name;
    std::vector<std::string> options;  // %s is the proxy address
    constant::Type type;
};

std::vector<std::string> Fill(const std::vector<std::string>& options, const std::string& proxy) {
    std::vector<std::string> out;
    for (std::string o : options) {
        if (auto at = o.find("%s"); at != std::string::npos) o.replace(at, 2, proxy);
        out.push_back(o);
    }
    return out;
}

const Client kClients[] = {
    {"http plain", {"-x", "http://%s"}, constant::Type::HTTP},
    {"http connect", {"-p", "-x", "http://%s"}, constant::Type::HTTPS},
    {"socks5 hostname", {"--socks5-hostname", "%s"}, constant::Type::Socks5},
    {"socks4a", {"--socks4a", "%s"}, constant::Type::Socks4},
};

class MixedPort : public testing::Test {
  protected:
    void SetUp() override {
        if (!Origin().nginx) GTEST_SKIP() << "nginx missing";
    }
    OpenLan lan_;
};

TEST_F(MixedPort, EveryClientKindFetchesThePage) {
    Server server;
    for (const Client& c : kClients) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = Fill(c.options, server.proxy);
        args.push_back(PageUrl());
        CurlResult r = Curl(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.body == Origin().page) << r.body.size();
        std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().Type, c.type);
        EXPECT_EQ(seen.back().InName, "DEFAULT-MIXED");
        EXPECT_EQ(seen.back().Host, "localhost");
        EXPECT_EQ(seen.back().InPort, server.port);
    }
}

TEST_F(MixedPort, UsersAreCheckedForHttpAndSocksAlike) {
    Server server(listenerauth::NewAuthStore(tests::StaticUsers({{"alice", "s3cret"}})));
    // HTTP: no credentials, wrong ones, right ones.
    {
        CurlResult r = Curl({"-x", "http://" + server.proxy, "-o", "/dev/null", "-D", "-", PageUrl()});
        EXPECT_NE(r.body.find(" 407 Proxy Authentication Required"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << r.body;
    }
    {
        CurlResult r = Curl({"-x", "http://" + server.proxy, "--proxy-user", "alice:wrong", "-o", "/dev/null",
                             "-w", "%{http_code}", PageUrl()});
        EXPECT_EQ(r.body, "403");
    }
    {
        CurlResult r = Curl({"-x", "http://" + server.proxy, "--proxy-user", "alice:s3cret", PageUrl()});
        EXPECT_TRUE(r.body == Origin().page) << r.err;
        EXPECT_EQ(server.tunnel->Seen().back().InUser, "alice");
    }
    // SOCKS5 on the same port and store.
    {
        CurlResult r = Curl({"--socks5", server.proxy, "--proxy-user", "alice:s3cret", PageUrl()});
        EXPECT_TRUE(r.body == Origin().page) << r.err;
        EXPECT_EQ(server.tunnel->Seen().back().InUser, "alice");
        EXPECT_EQ(server.tunnel->Seen().back().Type, constant::Type::Socks5);
    }
    int before = server.tunnel->streams.load();
    EXPECT_NE(Curl({"--socks5", server.proxy, "--proxy-user", "alice:nope", PageUrl()}).exitCode, 0);
    EXPECT_NE(Curl({"--socks5", server.proxy, PageUrl()}).exitCode, 0);
    EXPECT_EQ(server.tunnel->streams.load(), before);
}

TEST_F(MixedPort, SkipAuthPrefixesAndLanListsOfTheDefaultPort) {
    listenerauth::Default()->SetAuthenticator(tests::StaticUsers({{"alice", "s3cret"}}));
    struct Restore {
        ~Restore() { listenerauth::Default()->SetAuthenticator(nullptr); }
    } restore;
    Server server;
    auto status = [&] {
        return Curl({"-x", "http://" + server.proxy, "-o", "/dev/null", "-w", "%{http_code}", PageUrl()})
            .body;
    };
    EXPECT_EQ(status(), "407");
    inbound::SetSkipAuthPrefixes({*netip::ParsePrefix("127.0.0.0/8")});
    EXPECT_EQ(status(), "200");
    EXPECT_EQ(server.tunnel->Seen().back().InUser, "");

    // Refused clients are closed without an answer.
    inbound::SetDisAllowedIPs({*netip::ParsePrefix("127.0.0.1/32")});
    EXPECT_EQ(status(), "000");
    inbound::SetDisAllowedIPs({});
    inbound::SetAllowedIPs({});
    EXPECT_EQ(status(), "000");
    inbound::SetAllowedIPs({*netip::ParsePrefix("127.0.0.0/8")});
    EXPECT_EQ(status(), "200");

    // A listener with a store of its own skips both tests.
    Server own(listenerauth::NewAuthStore(tests::StaticUsers({{"bob", "pw"}})), {inbound::WithInName("own")});
    inbound::SetAllowedIPs({});
    CurlResult r = Curl({"-x", "http://" + own.proxy, "--proxy-user", "bob:pw", PageUrl()});
    EXPECT_TRUE(r.body == Origin().page) << r.err;
    EXPECT_EQ(own.tunnel->Seen().back().InName, "own");
}

TEST_F(MixedPort, SilentAndSlowClientsAreClosedAndDoNotBlockOthers) {
    httplistener::SetHandshakeTimeout(std::chrono::milliseconds(500));
    struct Restore {
        ~Restore() { httplistener::SetHandshakeTimeout(std::chrono::seconds(30)); }
    } restore;
    Server server;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawClient>(server.port));
    // Others are served meanwhile.
    CurlResult r = Curl({"--socks5-hostname", server.proxy, PageUrl()});
    EXPECT_TRUE(r.body == Origin().page) << r.err;
    for (auto& c : idle) EXPECT_TRUE(c->ClosedByPeer());

    RawClient slow(server.port);
    bool closed = false;
    for (char ch : std::string("GET http://localhost/ HTTP/1.1\r\nHost: localhost\r\nX-Slow: ") +
                       std::string(400, 'a')) {
        if (!slow.Send(std::string(1, ch))) {
            closed = true;
            break;
        }
        if (slow.ClosedByPeer(std::chrono::seconds(0))) {
            closed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(closed || slow.ClosedByPeer());
}

TEST_F(MixedPort, OversizedHeadIsRefused) {
    Server server;
    RawClient c(server.port);
    std::string head =
        "GET " + PageUrl() + " HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'x');
    c.Send(head);
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 100);
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(server.tunnel->streams.load(), 0);
}

TEST_F(MixedPort, ClientThatClosesAtOnce) {
    Server server;
    { RawClient c(server.port); }
    CurlResult r = Curl({"--socks4a", server.proxy, PageUrl()});
    EXPECT_TRUE(r.body == Origin().page) << r.err;
}

// Runs in a child process (its descriptor limit is lowered): while descriptors are exhausted the
// accept loop waits instead of spinning, and serves the waiting client once some are free.
TEST(MixedPortChild, AcceptBacksOffWhileOutOfDescriptors) {
    if (!std::getenv("ZV_MIXED_FD_CHILD")) GTEST_SKIP() << "runs as a child of OutOfDescriptors";
    OpenLan lan;
    Server server;
    // Every loop serves one client first, so that each has made what it makes on first use.
    for (size_t i = 0; i < 2 * runtime::LoopCount(); ++i) {
        RawClient warm(server.port);
        warm.Send(std::string("\x05\x01\x00", 3));
        EXPECT_EQ(warm.ReadUntil(std::string("\x05\x00", 2)), std::string("\x05\x00", 2));
    }
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    auto before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A spinning loop burns a whole second here; the backoff a few milliseconds.
    EXPECT_LT(cpu() - before, std::chrono::milliseconds(500));

    for (int fd : filler) ::close(fd);
    const char greeting[] = {5, 1, 0};
    ASSERT_EQ(::send(client, greeting, 3, MSG_NOSIGNAL), 3);
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char reply[2] = {};
    ASSERT_EQ(::recv(client, reply, 2, 0), 2);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0);
    ::close(client);
}

TEST(MixedPortFds, OutOfDescriptors) {
    ::setenv("ZV_MIXED_FD_CHILD", "1", 1);
    tests::ProgramResult r = tests::RunProgram(
        {"/proc/self/exe", "--gtest_filter=MixedPortChild.AcceptBacksOffWhileOutOfDescriptors"},
        std::chrono::seconds(120));
    ::unsetenv("ZV_MIXED_FD_CHILD");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace core::mixed
