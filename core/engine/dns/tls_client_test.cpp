// DNS over TLS against unbound with a certificate the test makes (through a relay that counts the
// connections), and against a server of the test's own that ends its answers early.

#include "core/engine/dns/tls_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/test_env.h"
#include "tests/support/dot/dot_peers.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"

namespace core::dns {
namespace {

using runtime::RunSync;
using testenv::Query;
using testenv::Server;

using testenv::Bg;

using tests::Loopback;

// Relays every connection to a target port and counts the connections and those that have ended.
class CountingRelay {
  public:
    // Port 0 lets the system pick a free port, which is then read back from the listener, so
    // relays in different tests cannot collide.
    explicit CountingRelay(uint16_t target) : target_(target) {
        auto l = net::ListenTCP(Loopback(0));
        EXPECT_TRUE(l);
        listener_ = *l;
        port_ = listener_->Addr()->AddrPort()->Port();
        // The task gets copies of the listener, the target and the state instead of this, so a
        // relay task still running after the destructor touches nothing of the object.
        runtime::Spawn(accept(listener_, target_, state_));
    }
    ~CountingRelay() { listener_->Close(); }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    int Accepted() const { return state_->accepted; }
    int Ended() const { return state_->ended; }

  private:
    // Shared by pointer with each spawned task, which may count an end after the relay object is
    // gone. Atomic because the test body reads while the tasks write.
    struct State {
        std::atomic<int> accepted{0}, ended{0};
    };
    // Carries one direction, client to server. Closing dst once src has ended is what makes the
    // opposite copy in relay() finish, so a client hanging up also ends the relay's count for it.
    static Task<void> pump(net::ConnPtr dst, net::ConnPtr src) {
        (void)co_await net::Copy(dst, src);
        dst->Close();
    }
    // Carries the other direction itself and counts the end once, after both sockets are closed,
    // whichever side hung up first. A failed dial also closes the client and counts as an end.
    static Task<void> relay(net::ConnPtr c, uint16_t target, std::shared_ptr<State> state) {
        auto up = co_await net::DialTCP(Bg(), Loopback(target));
        if (up) {
            runtime::Spawn(pump(*up, c));
            (void)co_await net::Copy(c, *up);
            (*up)->Close();
        }
        c->Close();
        state->ended++;
    }
    static Task<void> accept(net::ListenerPtr l, uint16_t target, std::shared_ptr<State> state) {
        for (;;) {
            auto c = co_await l->Accept();
            if (!c) co_return;
            // Counted before any byte is relayed, so a client that has its answer is already in
            // the count. That is why the tests compare Accepted() directly but poll Ended().
            state->accepted++;
            runtime::Spawn(relay(*c, target, state));
        }
    }

    uint16_t target_;
    net::ListenerPtr listener_;
    uint16_t port_ = 0;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs one A query to its end and folds the outcome into a string: the error's message, or the
// addresses joined by spaces. An answer without addresses gives "".
std::string Ask(const dnsClientPtr& c, const std::string& name, ContextPtr ctx = Bg()) {
    // The lambda captures by reference, which holds because RunSync comes back only with the
    // task's result, while the arguments are still alive.
    Result<Msg> r = RunSync([&]() -> Task<Result<Msg>> {
        co_return co_await c->ExchangeContext(ctx, Query(name, dnsmsg::TypeA));
    });
    if (!r) return r.Err().Message();
    std::string out;
    for (const auto& ip : msgToIP(*r)) out += (out.empty() ? "" : " ") + ip.String();
    return out;
}

class DoT : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        auto pki = tests::support::MakeTestPki("ec", {"DNS:dns.test", "IP:127.0.0.1"});
        ASSERT_TRUE(pki) << pki.Err().Message();
        pki_ = std::move(*pki);
        // The added authorities belong to the process and not to the fixture, so what another test
        // left is dropped before this one's is added. AddCertificate returns an error, hence
        // ASSERT_FALSE for success.
        ca::ResetCertificate();
        ASSERT_FALSE(ca::AddCertificate(pki_.caPem));
    }
    void TearDown() override {
        ca::ResetCertificate();
        runtime::Shutdown();
    }
    // Serves the single record that the tests ask for. ASSERT_TRUE cannot be used in a function
    // that returns a value, so callers must check the pointer themselves before using it.
    std::unique_ptr<tests::dns::UnboundTLS> Start(const std::vector<std::string>& serverLines = {}) {
        auto u = tests::dns::UnboundTLS::Start(pki_, "dns.test", {"a.test. 60 IN A 10.0.0.1"}, serverLines);
        EXPECT_TRUE(u);
        return u;
    }
    // Returns the concrete type because the tests look into the pool through IdleConnections().
    static std::shared_ptr<dnsOverTLS> Client(const std::string& addr,
                                              const std::map<std::string, std::string>& params = {}) {
        return newDoTClient(addr, nullptr, params, nullptr, "");
    }
    tests::support::TestPki pki_;
};

TEST_F(DoT, QueriesFollowingOneAnotherShareOneConnection) {
    auto u = Start();
    ASSERT_TRUE(u);
    // The client dials the relay and the relay passes the TLS bytes on untouched, so unbound's
    // certificate is still the one verified.
    CountingRelay relay(u->Port());
    // Made through the nameserver list, as the configuration makes it.
    std::vector<dnsClientPtr> clients = transform({Server(relay.Addr(), "tls")}, nullptr);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->Address(), "tls://" + relay.Addr());
    for (int i = 0; i < 5; i++) EXPECT_EQ(Ask(clients[0], "a.test."), "10.0.0.1") << i;
    EXPECT_EQ(relay.Accepted(), 1);
    // Drops the pooled connection. The relay sees that a little later through its own tasks, hence
    // the polling, and the next query has to dial: the second connection accepted.
    clients[0]->ResetConnection();
    EXPECT_TRUE(tests::Eventually([&] { return relay.Ended() == 1; }));
    EXPECT_EQ(Ask(clients[0], "a.test."), "10.0.0.1");
    EXPECT_EQ(relay.Accepted(), 2);
    // A caller whose context has ended gets its error without a dial.
    auto [ctx, cancel] = runtime::WithCancel(Bg());
    cancel();
    EXPECT_EQ(Ask(clients[0], "a.test.", ctx), "context canceled");

    // With "disable-reuse" every query has a connection of its own.
    auto single = Client(relay.Addr(), {{"disable-reuse", "true"}});
    for (int i = 0; i < 3; i++) EXPECT_EQ(Ask(single, "a.test."), "10.0.0.1");
    // Two connections from before plus one for each of the three queries. The cancelled query
    // above would have made it six had it dialled.
    EXPECT_EQ(relay.Accepted(), 5);
    EXPECT_EQ(single->IdleConnections(), 0);
    // The one that was reset and the three used once. The fifth still sits idle in the pool of
    // clients[0].
    EXPECT_TRUE(tests::Eventually([&] { return relay.Ended() == 4; }));
}

TEST_F(DoT, PoolKeepsTheEightReturnedLast) {
    auto u = Start();
    ASSERT_TRUE(u);
    CountingRelay relay(u->Port());
    auto c = Client(relay.Addr());
    // Sends n queries at the same time and returns how many came back with exactly one address.
    auto burst = [&](int n) {
        return RunSync([&]() -> Task<int> {
            std::vector<std::shared_ptr<runtime::Signal>> done;
            auto ok = std::make_shared<std::atomic<int>>(0);
            for (int i = 0; i < n; i++) {
                auto d = std::make_shared<runtime::Signal>();
                done.push_back(d);
                // The lambda captures nothing and takes all it needs as parameters: those are
                // copied into the coroutine's frame, whereas captures would live in a temporary
                // that is gone when this statement ends.
                runtime::Spawn([](std::shared_ptr<dnsOverTLS> c, std::shared_ptr<runtime::Signal> d,
                                  std::shared_ptr<std::atomic<int>> ok) -> Task<void> {
                    Result<Msg> r = co_await c->ExchangeContext(Bg(), Query("a.test.", dnsmsg::TypeA));
                    if (r && msgToIP(*r).size() == 1) (*ok)++;
                    // Fires on failure too, or the wait below would hang, and after the count, so
                    // that ok is final once each signal has been waited for.
                    d->Fire();
                }(c, d, ok));
            }
            for (const auto& d : done) co_await d->Wait();
            co_return ok->load();
        });
    };
    // The pool starts empty, so nine queries at once need nine dials. Eight connections fit when
    // they come back and one has to be closed.
    EXPECT_EQ(burst(9), 9);
    EXPECT_EQ(relay.Accepted(), 9);
    EXPECT_EQ(c->IdleConnections(), 8);
    EXPECT_TRUE(tests::Eventually([&] { return relay.Ended() == 1; }));  // the first one returned
    // Eight at once find eight idle connections.
    EXPECT_EQ(burst(8), 8);
    EXPECT_EQ(relay.Accepted(), 9);
    EXPECT_TRUE(c->Close().IsNil());
    EXPECT_EQ(c->IdleConnections(), 0);
    // The eight closed here and the one pushed out before.
    EXPECT_TRUE(tests::Eventually([&] { return relay.Ended() == 9; }));
}

TEST_F(DoT, ConnectionTheServerClosedIsReplacedUnseen) {
    // Long enough that a fresh connection's handshake and query come in before unbound gives up
    // on it, also on a loaded machine.
    auto u = Start({"tcp-idle-timeout: 1500"});
    ASSERT_TRUE(u);
    CountingRelay relay(u->Port());
    auto c = Client(relay.Addr());
    EXPECT_EQ(Ask(c, "a.test."), "10.0.0.1");
    ASSERT_TRUE(tests::Eventually([&] { return relay.Ended() == 1; }));  // unbound gave up on it
    // The client has not noticed the close yet: the dead connection stays in the pool until a
    // query tries it.
    EXPECT_EQ(c->IdleConnections(), 1);
    EXPECT_EQ(Ask(c, "a.test."), "10.0.0.1");
    EXPECT_EQ(relay.Accepted(), 2);
    // The dead connection has left the pool and its replacement has entered it, so the count is
    // one and not two.
    EXPECT_EQ(c->IdleConnections(), 1);
}

TEST_F(DoT, CertificateChecks) {
    // A leaf for the name only: 127.0.0.1 is not among its names.
    auto byName = tests::support::MakeTestPki("ec", {"DNS:dns.test"});
    ASSERT_TRUE(byName) << byName.Err().Message();
    auto u = tests::dns::UnboundTLS::Start(*byName, "dns.test", {"a.test. 60 IN A 10.0.0.1"});
    ASSERT_TRUE(u);
    // The rows show that "skip-cert-verify" needs the exact word "true", that the dialled address
    // is what gets checked by default, and that "name-cert-verify" puts another name in its place.
    struct Case {
        bool trusted;
        std::map<std::string, std::string> params;
        const char* want;  // the answer, or a part of the error
    } cases[] = {
        {false, {}, "certificate signed by unknown authority"},
        {false, {{"skip-cert-verify", "yes"}}, "certificate signed by unknown authority"},
        {false, {{"skip-cert-verify", "true"}}, "10.0.0.1"},
        {true, {}, "127.0.0.1"},
        {true, {{"name-cert-verify", "dns.test"}}, "10.0.0.1"},
        {true, {{"name-cert-verify", "other.test"}}, "other.test"},
    };
    for (const auto& tc : cases) {
        // Keeps a row from depending on the rows before it: an authority added for one would
        // otherwise still be trusted in the next.
        ca::ResetCertificate();
        if (tc.trusted) {
            ASSERT_FALSE(ca::AddCertificate(byName->caPem));
        }
        auto c = Client(u->Addr(), tc.params);
        std::string got = Ask(c, "a.test.");
        EXPECT_NE(got.find(tc.want), std::string::npos) << tc.trusted << " " << got;
        // A connection is pooled after a successful exchange; one that failed its handshake must
        // leave nothing behind.
        EXPECT_EQ(c->IdleConnections(), got == "10.0.0.1" ? 1 : 0);
    }
    EXPECT_EQ(Client("[::1]:853")->Address(), "tls://[::1]:853");
}

// A TLS server of the test's own: it sends the length of a whole answer and then only half of it.
Task<void> HalfAnswer(net::ConnPtr raw, std::shared_ptr<stdtls::Config> cfg,
                      std::shared_ptr<std::atomic<int>> served) {
    stdtls::ConnPtr s = stdtls::Server(raw, cfg);
    uint8_t prefix[2];
    std::vector<uint8_t> query;
    // DNS over a stream puts a two-byte length, high byte first, before each message: 0x01 0x2c
    // means 300 bytes. A failed read leaves query empty, and the connection is then closed without
    // an answer.
    if (!(co_await net::ReadFull(*s, prefix)).err)
        query.resize(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
    Msg reply;
    if (!query.empty() && !(co_await net::ReadFull(*s, query)).err && !reply.Unpack(query)) {
        // The unpacked query is turned into the reply, so its ID and question match what the
        // client sent.
        reply.Response = true;
        reply.Answer = {testenv::A("a.test.", "10.0.0.1", 60)};
        std::vector<uint8_t> packed;
        (void)reply.Pack(packed);
        // The prefix announces the whole size while half the bytes follow: for a message of 40
        // bytes it says 40 and 20 are sent, so the client is still reading when the stream ends.
        std::vector<uint8_t> out = {static_cast<uint8_t>(packed.size() >> 8),
                                    static_cast<uint8_t>(packed.size())};
        out.insert(out.end(), packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
        (void)co_await s->Write(out);
        (*served)++;
    }
    (void)s->CloseWrite();
    s->Close();
}

Task<void> ServeHalfAnswers(net::ListenerPtr l, std::shared_ptr<stdtls::Config> cfg,
                            std::shared_ptr<std::atomic<int>> served) {
    // The lambda is no coroutine itself. It returns HalfAnswer's task, which holds its own copies
    // of the arguments and so does not lean on the captures.
    net::ConnHandler handle = [cfg, served](net::ConnPtr raw) { return HalfAnswer(raw, cfg, served); };
    (void)co_await net::Serve(std::move(l), std::move(handle));
}

TEST_F(DoT, ServerClosingMidAnswerGivesAClearError) {
    // The fixture's leaf, whose authority SetUp added, so the handshake passes and the cut answer
    // is what fails.
    auto pair = stdtls::X509KeyPair(pki_.certPem, pki_.keyPem);
    ASSERT_TRUE(pair) << pair.Err().Message();
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->Certificates = {std::move(*pair)};
    auto l = net::ListenTCP(Loopback(0));
    ASSERT_TRUE(l);
    uint16_t port = (*l)->Addr()->AddrPort()->Port();
    auto served = std::make_shared<std::atomic<int>>(0);
    runtime::Spawn(ServeHalfAnswers(*l, cfg, served));
    auto c = Client("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(Ask(c, "a.test."), "unexpected EOF");  // not the time-out
    // One means the client did not try the query again on a new connection. The server counts
    // before it closes, so the number is settled by the time the client sees the end.
    EXPECT_EQ(served->load(), 1);
    EXPECT_EQ(c->IdleConnections(), 0);
    (*l)->Close();
}

}  // namespace
}  // namespace core::dns
