// The handshakes against real peers: curl as the client of a small SOCKS server built from the
// server handshakes and the relay, and microsocks as the server for the client handshake.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/socks4/socks4.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/support/loopback/loopback.h"

namespace core::socks5 {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using tests::Loopback;
using tests::LoopbackServer;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kMicrosocks = "/usr/bin/microsocks";
// The one name the test server resolves, so that a name can only arrive through the proxy.
constexpr const char* kOriginName = "origin.test";

std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

enum class Protocol { Socks5, Socks4 };

// What the server saw, one entry per connection that got that far.
struct Record {
    std::mutex mu;  // guards the lists
    std::condition_variable added;
    std::vector<std::string> errors, users, targets;
    void Add(const core::Error& err, const std::string& user, const std::string& target) {
        {
            std::lock_guard lock(mu);
            if (err) errors.push_back(err.Message());
            users.push_back(user);
            targets.push_back(target);
        }
        added.notify_all();
    }
    // A client may see the end of its connection before the server task records it (a failed
    // handshake answers first), so the checks wait for the record. The limit only keeps a broken
    // server from hanging the test.
    bool WaitFor(size_t connections) {
        std::unique_lock lock(mu);
        return added.wait_for(lock, std::chrono::minutes(1), [&] { return users.size() >= connections; });
    }
};

std::optional<netip::AddrPort> Resolve(const Addr& target) {
    if (net::AddrPtr udp = target.UDPAddr()) return udp->AddrPort();
    auto hp = netip::SplitHostPort(target.String());
    if (!hp || hp->host != kOriginName) return std::nullopt;
    uint16_t port = 0;
    std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    return Loopback(port);
}

Task<void> ServeSocks(std::shared_ptr<Record> rec, Protocol proto, auth::AuthenticatorPtr authenticator,
                      std::chrono::milliseconds handshakeTimeout, net::ConnPtr c, LoopbackServer& server) {
    c->SetDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
    Addr target;
    std::string user;
    core::Error err;
    if (proto == Protocol::Socks5) {
        ServerHandshakeResult r = co_await ServerHandshake(*c, authenticator);
        target = r.addr;
        user = r.user;
        err = r.err;
    } else {
        socks4::ServerHandshakeResult r = co_await socks4::ServerHandshake(*c, authenticator);
        user = r.user;
        err = r.err;
        if (!err) target = ParseAddr(r.addr);
    }
    std::optional<netip::AddrPort> dst;
    if (!err && !(dst = Resolve(target))) err = errors::New("no route to " + target.String());
    rec->Add(err, user, err ? "" : target.String());
    if (err) co_return;
    c->SetDeadline({});
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 5s);
    Result<net::ConnPtr> up = co_await net::DialTCP(ctx, *dst);
    cancel();
    if (!up) co_return;
    server.Track(*up);
    co_await net::Relay(c, *up);
}

class SocksServer {
  public:
    SocksServer(Protocol proto, auth::AuthenticatorPtr authenticator,
                std::chrono::milliseconds handshakeTimeout = 5s)
        : rec_(std::make_shared<Record>()),
          server_([rec = rec_, proto, authenticator, handshakeTimeout](net::ConnPtr c, LoopbackServer& s) {
              return ServeSocks(rec, proto, authenticator, handshakeTimeout, c, s);
          }) {}
    uint16_t Port() const { return server_.Port(); }
    int Accepted() const { return server_.Accepted(); }
    // Waits until the server has recorded this many connections.
    bool WaitRecorded(size_t connections) const { return rec_->WaitFor(connections); }
    std::vector<std::string> Errors() const { return Snapshot(&Record::errors); }
    std::vector<std::string> Users() const { return Snapshot(&Record::users); }
    std::vector<std::string> Targets() const { return Snapshot(&Record::targets); }

  private:
    std::vector<std::string> Snapshot(std::vector<std::string> Record::*list) const {
        std::lock_guard lock(rec_->mu);
        return (*rec_).*list;
    }
    std::shared_ptr<Record> rec_;
    LoopbackServer server_;
};

void RequirePeer(const char* path) {
    ASSERT_EQ(::access(path, X_OK), 0) << path << " is missing: run scripts/setup-deps";
}

tests::ProgramResult Curl(const std::string& proxyFlag, uint16_t proxyPort, const std::string& url,
                          const std::optional<std::string>& proxyUser) {
    std::vector<std::string> args{kCurl, "-sS",     "--max-time",
                                  "20",  proxyFlag, "127.0.0.1:" + std::to_string(proxyPort)};
    if (proxyUser) args.insert(args.end(), {"--proxy-user", *proxyUser});
    args.push_back(url);
    return tests::RunProgram(args, 30s);
}

enum class Accounts { None, UserPass, Alice };

auth::AuthenticatorPtr Make(Accounts a) {
    switch (a) {
        case Accounts::None:
            return nullptr;
        case Accounts::UserPass:
            return tests::StaticUsers({{"user", "pass"}});
        case Accounts::Alice:
            // SOCKS4 carries a user id only; it is checked with an empty password.
            return tests::StaticUsers({{"alice", ""}});
    }
    return nullptr;
}

struct CurlCase {
    std::string name;
    Protocol proto;
    Accounts accounts;
    std::string flag;
    std::optional<std::string> proxyUser;
    bool byName;       // the URL names the origin instead of its address
    std::string err;   // the server's handshake error; empty when the body must arrive
    std::string user;  // the user the handshake reports
};
void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

class CurlThroughServer : public ::testing::TestWithParam<CurlCase> {};

TEST_P(CurlThroughServer, BodyArrivesByteForByte) {
    const CurlCase& c = GetParam();
    RequirePeer(kCurl);
    const std::string body = tests::PatternBody(1 << 20);
    tests::HttpOrigin origin(body);
    SocksServer server(c.proto, Make(c.accounts));
    const std::string host = c.byName ? kOriginName : "127.0.0.1";
    const std::string target = host + ":" + std::to_string(origin.Port());
    auto res = Curl(c.flag, server.Port(), "http://" + target + "/", c.proxyUser);
    ASSERT_TRUE(server.WaitRecorded(1)) << "the server recorded no connection";
    if (c.err.empty()) {
        EXPECT_EQ(res.exitCode, 0) << res.err;
        EXPECT_EQ(res.out.size(), body.size());
        EXPECT_TRUE(res.out == body) << "the body differs";
        EXPECT_EQ(server.Targets(), std::vector<std::string>{target});
        EXPECT_TRUE(server.Errors().empty());
    } else {
        EXPECT_NE(res.exitCode, 0);
        EXPECT_EQ(server.Errors(), std::vector<std::string>{c.err});
    }
    EXPECT_EQ(server.Users(), std::vector<std::string>{c.user});
}

const char* const kRejected =
    "request rejected because the client program and identd report different user-ids";

INSTANTIATE_TEST_SUITE_P(
    Socks, CurlThroughServer,
    ::testing::Values(
        CurlCase{"Socks5Hostname", Protocol::Socks5, Accounts::None, "--socks5-hostname", {}, true, "", ""},
        CurlCase{"Socks5UserPass", Protocol::Socks5, Accounts::UserPass, "--socks5", "user:pass", false, "",
                 "user"},
        CurlCase{"Socks5HostnameUserPass", Protocol::Socks5, Accounts::UserPass, "--socks5-hostname",
                 "user:pass", true, "", "user"},
        CurlCase{"Socks5WrongPassword", Protocol::Socks5, Accounts::UserPass, "--socks5", "user:wrong", false,
                 "auth failed", "user"},
        CurlCase{"Socks4a", Protocol::Socks4, Accounts::None, "--socks4a", {}, true, "", ""},
        CurlCase{"Socks4", Protocol::Socks4, Accounts::None, "--socks4", {}, false, "", ""},
        CurlCase{"Socks4aUserIdAccepted", Protocol::Socks4, Accounts::Alice, "--socks4a", "alice:", true, "",
                 "alice"},
        CurlCase{"Socks4aUserIdRefused", Protocol::Socks4, Accounts::Alice, "--socks4a", "mallory:", true,
                 kRejected, "mallory"}),
    [](const auto& info) { return info.param.name; });

std::string Str(std::initializer_list<int> v) {
    std::string out;
    for (int x : v) out.push_back(static_cast<char>(x));
    return out;
}

struct Malformed {
    std::string name;
    std::string in;
    std::string err;  // the server's error for that connection
};

// Each bad handshake ends its own connection; a stalled one holds nothing up; curl still gets through.
TEST(SocksServer, MalformedHandshakeEndsOnlyThatConnection) {
    RequirePeer(kCurl);
    const std::string body = tests::PatternBody(64 * 1024);
    tests::HttpOrigin origin(body);
    const std::string port = Str({0, 80});
    struct Suite {
        Protocol proto;
        std::string flag;
        std::vector<Malformed> cases;
    } suites[] = {
        {Protocol::Socks5,
         "--socks5-hostname",
         {
             {"Truncated", Str({5}), "unexpected EOF"},
             {"MethodsTruncated", Str({5, 255, 0}), "unexpected EOF"},
             {"BadAddressType", Str({5, 1, 0, 5, 1, 0, 9, 1, 2, 3, 4}) + port, "SOCKS error: 8"},
             {"Bind", Str({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1}) + port, "SOCKS error: 7"},
             {"DomainLongerThanSent", Str({5, 1, 0, 5, 1, 0, 3, 255}) + "abc", "unexpected EOF"},
             {"ZeroLengthDomain", Str({5, 1, 0, 5, 1, 0, 3, 0}) + port, "no route to :80"},
             {"EmptyUser", Str({5, 1, 2, 1, 0}), "auth failed"},
         }},
        {Protocol::Socks4,
         "--socks4a",
         {
             {"Truncated", Str({4, 1, 0}), "unexpected EOF"},
             {"BadVersion", Str({5, 1, 0, 80, 127, 0, 0, 1, 0}), "version code mismatched"},
             {"Bind", Str({4, 2, 0, 80, 127, 0, 0, 1, 0}), "command not supported"},
             {"UserIdTooLong", Str({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(257, 'u'),
              "readUntilNull: data too long"},
             {"HostUnterminated", Str({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "origin", "EOF"},
             {"HostTooLong", Str({4, 1, 0, 80, 0, 0, 0, 1, 0}) + std::string(300, 'h'),
              "readUntilNull: data too long"},
         }},
    };
    for (const Suite& suite : suites) {
        SCOPED_TRACE(suite.flag);
        SocksServer server(suite.proto, nullptr, 2s);
        // A client that sends nothing: the handshake's time limit ends it, the others go on meanwhile.
        auto stalled = RunSync(net::DialTCP(runtime::Context::Background(), Loopback(server.Port())));
        ASSERT_TRUE(stalled.Ok());
        for (const Malformed& m : suite.cases) {
            SCOPED_TRACE(m.name);
            RunSync([&]() -> Task<void> {
                runtime::ContextPtr bg = runtime::Context::Background();
                Result<net::ConnPtr> c = co_await net::DialTCP(bg, Loopback(server.Port()));
                EXPECT_TRUE(c.Ok());
                if (!c) co_return;
                net::IoResult w = co_await (*c)->Write(AsBytes(m.in));
                EXPECT_TRUE(w.err.IsNil());
                (*c)->CloseWrite();
                // The server ends this connection: the read ends well before our own limit.
                (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
                uint8_t buf[64];
                net::IoResult r;
                do {
                    r = co_await (*c)->Read(buf);
                } while (!r.err);
                EXPECT_FALSE(errors::IsTimeout(r.err)) << r.err.Message();
                (*c)->Close();
            });
        }
        auto res = Curl(suite.flag, server.Port(),
                        "http://" + std::string(kOriginName) + ":" + std::to_string(origin.Port()) + "/",
                        std::nullopt);
        EXPECT_EQ(res.exitCode, 0) << res.err;
        EXPECT_TRUE(res.out == body);
        // The stalled client is cut off by the time limit.
        RunSync([&]() -> Task<void> {
            (*stalled)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
            uint8_t buf[8];
            net::IoResult r = co_await (*stalled)->Read(buf);
            EXPECT_FALSE(errors::IsTimeout(r.err)) << r.err.Message();
            (*stalled)->Close();
        });
        // Every malformed client, the stalled one and curl.
        ASSERT_TRUE(server.WaitRecorded(suite.cases.size() + 2));
        std::vector<std::string> errs = server.Errors();
        ASSERT_EQ(errs.size(), suite.cases.size() + 1);
        std::multiset<std::string> got(errs.begin(), errs.end()), want;
        for (const Malformed& m : suite.cases) want.insert(m.err);
        // The stalled handshake failed on its deadline.
        auto timeout = std::find_if(got.begin(), got.end(), [](const std::string& e) {
            return e.find("i/o timeout") != std::string::npos;
        });
        ASSERT_NE(timeout, got.end());
        got.erase(timeout);
        EXPECT_EQ(got, want);
        EXPECT_EQ(server.Accepted(), static_cast<int>(suite.cases.size()) + 2);
    }
}

struct MicrosocksCase {
    std::string name;
    std::optional<SocksUser> user;
    std::string err;  // empty: the body must arrive
};
void PrintTo(const MicrosocksCase& c, std::ostream* os) { *os << c.name; }

// microsocks started with a user and password, on a port of its own.
class MicrosocksClient : public ::testing::TestWithParam<MicrosocksCase> {
  protected:
    static void SetUpTestSuite() {
        if (::access(kMicrosocks, X_OK) != 0) return;
        for (int attempt = 0; attempt < 3 && !peer_; ++attempt) {
            port_ = tests::FreePort();
            auto p = std::make_unique<tests::Peer>(std::vector<std::string>{
                kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "user", "-P", "pass"});
            if (tests::WaitForPort(port_, 30s) && p->Listens(port_)) peer_ = std::move(p);
        }
    }
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override {
        RequirePeer(kMicrosocks);
        ASSERT_TRUE(peer_) << "microsocks did not start";
    }

    static inline std::unique_ptr<tests::Peer> peer_;
    static inline uint16_t port_ = 0;
};

TEST_P(MicrosocksClient, ConnectsOrReports) {
    const MicrosocksCase& c = GetParam();
    const std::string body = tests::PatternBody(256 * 1024);
    tests::HttpOrigin origin(body);
    RunSync([&]() -> Task<void> {
        runtime::ContextPtr bg = runtime::Context::Background();
        Result<net::ConnPtr> conn = co_await net::DialTCP(bg, Loopback(port_));
        EXPECT_TRUE(conn.Ok());
        if (!conn) co_return;
        net::Conn& s = **conn;
        s.SetDeadline(std::chrono::steady_clock::now() + 20s);
        Addr target = ParseAddr("127.0.0.1:" + std::to_string(origin.Port()));
        Result<Addr> bound = co_await ClientHandshake(s, target, CmdConnect, c.user);
        EXPECT_EQ(bound.Err().Message(), c.err);
        if (!bound.Ok() || !c.err.empty()) {
            s.Close();
            co_return;
        }
        net::IoResult w =
            co_await s.Write(AsBytes("GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(w.err.IsNil());
        std::string got;
        uint8_t buf[16 * 1024];
        for (;;) {
            net::IoResult r = co_await s.Read(buf);
            got.append(reinterpret_cast<const char*>(buf), r.n);
            if (r.err) break;
        }
        s.Close();
        size_t head = got.find("\r\n\r\n");
        EXPECT_NE(head, std::string::npos);
        if (head == std::string::npos) co_return;
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(got.size() - head - 4, body.size());
        EXPECT_TRUE(got.compare(head + 4, std::string::npos, body) == 0) << "the body differs";
    });
}

INSTANTIATE_TEST_SUITE_P(Socks5, MicrosocksClient,
                         ::testing::Values(MicrosocksCase{"RightPassword", SocksUser{"user", "pass"}, ""},
                                           MicrosocksCase{"WrongPassword", SocksUser{"user", "wrong"},
                                                          "rejected username/password"},
                                           MicrosocksCase{"UnknownUser", SocksUser{"nobody", "pass"},
                                                          "rejected username/password"},
                                           MicrosocksCase{"NoCredentials", std::nullopt, "SOCKS need auth"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace core::socks5
