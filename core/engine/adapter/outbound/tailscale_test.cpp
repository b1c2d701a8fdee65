// The Tailscale outbound: its client version, the state directory's safe-path rule, Close before
// any use, and traffic, UDP and the "tailscale://" name server against the coordination-server
// stand-in and an echoing WireGuard peer on loopback.

#include "core/engine/adapter/outbound/tailscale.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/path.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/transport/tailscale/node.h"
#include "core/engine/transport/tailscale/state.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"
#include "tests/support/tailscale/peer.h"
#include "tests/support/tailscale/standin.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;
using json = nlohmann::json;

// Builds the outbound from YAML through the "proxy" field tags, so the tests also cover the option
// names, and a decode error comes back the same way as a refusal by NewTailscale.
Result<std::shared_ptr<Tailscale>> TsFromYaml(const std::string& text) {
    static const structure::Decoder d = structure::NewDecoder(
        {.TagKey = "proxy", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    TailscaleOption o{};
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    if (Error err = d.Decode(*v, &o)) return err;
    return NewTailscale(std::move(o));
}

MetadataPtr TsTo(const std::string& host, const std::string& ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = host;
    // An empty ip leaves the destination IP invalid, so the host has to be resolved; a given one
    // must parse.
    if (!ip.empty()) m->DstIP = *netip::ParseAddr(ip);
    m->DstPort = port;
    return m;
}

// Reaches the outbound by its proxy name through the registered DNS clients and not through a
// pointer, so it tests the registration too.
Task<Result<dnsmsg::Msg>> AskThroughNameServer(const std::string& proxy, const std::string& name) {
    dns::dnsClientPtr c = dns::newTailscaleClient(proxy);
    dnsmsg::Msg q;
    // Fqdn adds the closing dot that a DNS question name needs.
    q.SetQuestion(dnsmsg::Fqdn(name), dnsmsg::TypeA);
    co_return co_await c->ExchangeContext(runtime::Context::Background(), q);
}

TEST(TailscaleOutbound, ClientVersionAndExitNodeRules) {
    // The core's name and version are written out here, so this text has to change along with the
    // core version.
    EXPECT_EQ(tailscaleClientVersion("1.2.3"), "1.2.3-korvan-1.10.0");
    EXPECT_EQ(tailscaleClientVersion(" 1.2.3\n"), "1.2.3-korvan-1.10.0");
    // Every node reports it, with the log upload off.
    std::shared_ptr<tailscale::Node> n = tailscale::Node::New({});
    // This node was made without an outbound, so its version shows that the hook applies to the
    // whole process.
    EXPECT_EQ(n->HostinfoForTest().IPNVersion, tailscaleClientVersion(tailscale::Version()));
    EXPECT_TRUE(n->HostinfoForTest().NoLogsNoSupport);
    // "auto:" with nothing after it is exactly the 5-character prefix and counts as a named node;
    // "auto:any" is longer and does not.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"auto:any", false}, {"auto:", true}, {"100.64.0.1", true}, {"exit.tail.test", true}};
    for (const auto& [v, want] : cases) EXPECT_EQ(tailscaleExitNodeNeedsStatus(v), want) << v;
}

TEST(TailscaleOutbound, StateDirOutsideTheHomeIsRefused) {
    const std::filesystem::path home = tests::support::TestHome();
    Result<std::shared_ptr<Tailscale>> ts = TsFromYaml("name: ts\ntype: tailscale\nstate-dir: ../../outside\n");
    ASSERT_FALSE(ts);
    EXPECT_TRUE(errors::As<constant::ErrNotSafePath>(ts.Err()));
    // Relative paths are resolved first, and the refusal names the resolved path, so the expected
    // text is built from the same resolution.
    const std::string resolved = constant::Path().Resolve("../../outside");
    EXPECT_EQ(ts.Err().Message(), constant::Path().ErrNotSafePath(resolved).Message());
    EXPECT_NE(ts.Err().Message().find("path is not subpath of home directory or SAFE_PATHS: " + resolved),
              std::string::npos);
    // Inside the home (relative or absolute) it is made, and nothing is written yet.
    for (const std::string dir : {std::string("nodes/ts"), (home / "abs-ts").string()}) {
        // No server is needed at this control URL, since building the outbound does not start the
        // node.
        Result<std::shared_ptr<Tailscale>> ok =
            TsFromYaml("name: ts\ntype: tailscale\ncontrol-url: http://127.0.0.1:1\nstate-dir: " + dir + "\n");
        ASSERT_TRUE(ok) << ok.Err().Message();
        // The directory must not exist yet, because only a start would write the node's state.
        EXPECT_FALSE(std::filesystem::exists(constant::Path().Resolve(dir)));
        EXPECT_EQ((*ok)->Addr(), "http://127.0.0.1:1");
        (*ok)->Close();
    }
}

TEST(TailscaleOutbound, CloseBeforeAnyUseFailsEveryLaterDial) {
    tests::support::TestHome();
    // A working server with a matching key, so that an empty registration list at the end shows
    // that no start was attempted.
    tests::tailscale::ControlStandIn control("tskey-1");
    Result<std::shared_ptr<Tailscale>> ts =
        TsFromYaml("name: ts-closed\ntype: tailscale\nudp: true\nauth-key: tskey-1\ncontrol-url: " + control.URL() + "\n");
    ASSERT_TRUE(ts) << ts.Err().Message();
    // A false Error means success: closing an unused outbound has nothing to shut down and reports
    // no failure.
    EXPECT_FALSE((*ts)->Close());
    RunSync([&]() -> Task<void> {
        Result<constant::ConnPtr> c = co_await (*ts)->DialContext(runtime::Context::Background(), TsTo("", "100.64.0.1", 80));
        EXPECT_FALSE(c);
        // The checks in these coroutines are EXPECT with an explicit if, because a failing ASSERT
        // uses a plain return, which a coroutine does not allow.
        if (!c) EXPECT_EQ(c.Err().Message(), "tailscale outbound closed");
        Result<constant::PacketConnPtr> pc =
            co_await (*ts)->ListenPacketContext(runtime::Context::Background(), TsTo("", "100.64.0.1", 53));
        EXPECT_FALSE(pc);
        if (!pc) EXPECT_EQ(pc.Err().Message(), "tailscale outbound closed");
        dnsmsg::Msg q;
        q.SetQuestion("a.tail.test.", dnsmsg::TypeA);
        Result<dnsmsg::Msg> a = co_await (*ts)->exchange(runtime::Context::Background(), q);
        EXPECT_FALSE(a);
        if (!a) EXPECT_EQ(a.Err().Message(), "tailscale outbound closed");
        // Its name server is gone with it.
        a = co_await AskThroughNameServer("ts-closed", "a.tail.test");
        // This message comes from the lookup by name, which shows that the client was unregistered
        // and not merely left pointing at a closed outbound.
        EXPECT_FALSE(a);
        if (!a) EXPECT_EQ(a.Err().Message(), "proxy \"ts-closed\" does not provide Tailscale DNS");
    });
    // Nothing reached the server.
    EXPECT_TRUE(control.Registrations().empty());
}

TEST(TailscaleOutbound, DialsUdpAndDnsThroughTheNode) {
    const std::filesystem::path home = tests::support::TestHome();
    const std::string stateDir = (home / "ts-traffic").string();
    // State left by an earlier run must not mix with the key saved below.
    std::filesystem::remove_all(stateDir);
    tailscale::NodeState s;
    // The peer needs the node's public key before the node has ever logged in, so the key is made
    // here and stored where the node will load it.
    s.PrivateKey = wireguard::GeneratePrivateKey();
    s.HaveKey = true;
    ASSERT_FALSE(tailscale::StateStore(stateDir).Save(s));
    std::unique_ptr<tests::tailscale::EchoPeer> peer =
        RunSync(tests::tailscale::EchoPeer::Start(*wireguard::PublicKey(s.PrivateKey), "100.64.0.2/32", {}));
    tests::tailscale::ControlStandIn control("tskey-2");
    // Tells the node where the peer listens on loopback and that it holds 100.64.0.1. It needs the
    // peer's key and port, so the peer is started first.
    control.SetPeers(json::array({json{{"name", "echo.tail.test."},
                                       {"public_key", peer->PublicKeyBase64()},
                                       {"endpoints", {"127.0.0.1:" + std::to_string(peer->Port())}},
                                       {"addresses", {"100.64.0.1/32"}}}}));
    // With this domain the short name "echo" used below resolves as echo.tail.test.
    control.SetDNS(json{{"domains", {"tail.test"}}});
    // The capital letter is deliberate input: the registration keeps "Korvan-1", while the DNS
    // question below asks for it in lower case.
    Result<std::shared_ptr<Tailscale>> ts = TsFromYaml("name: ts-traffic\ntype: tailscale\nudp: true\nhostname: Korvan-1\n"
                                                     "auth-key: tskey-2\nstate-dir: " + stateDir +
                                                     "\ncontrol-url: " + control.URL() + "\n");
    ASSERT_TRUE(ts) << ts.Err().Message();
    RunSync([&]() -> Task<void> {
        // By name, through the node's DNS.
        Result<constant::ConnPtr> c = co_await (*ts)->DialContext(runtime::Context::Background(), TsTo("echo.tail.test", "", 7));
        // This first dial also starts the node, logs it in and resolves the name, so a failure in
        // any of those steps shows up here.
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        const std::string msg = "stream through the outbound";
        co_await (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
        std::string got(msg.size(), '\0');
        // A stream may deliver the echo in pieces, so this reads until the full length has
        // arrived.
        net::IoResult r = co_await net::ReadFull(*(*c), {reinterpret_cast<uint8_t*>(got.data()), got.size()});
        EXPECT_FALSE(r.err);
        EXPECT_EQ(got, msg);
        (*c)->Close();

        // A destination by name replaces the IP it had.
        MetadataPtr um = TsTo("echo", "192.0.2.1", 9);
        Result<constant::PacketConnPtr> pc = co_await (*ts)->ListenPacketContext(runtime::Context::Background(), um);
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        // ListenPacketContext writes the resolved address into the metadata it was given; the
        // datagrams below are sent to that address.
        EXPECT_EQ(um->DstIP.String(), "100.64.0.1");
        const std::string ping = "datagram through the outbound";
        std::vector<uint8_t> buf(2048);
        std::string echoed;
        // Datagrams may be lost, so the ping is sent again up to 20 times with a 2 second read
        // limit each, about 40 seconds at worst.
        for (int i = 0; i < 20 && echoed.empty(); ++i) {
            co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                                    net::UDPAddr(netip::AddrPort(um->DstIP, 9)));
            (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
            net::ReadFromResult rr = co_await (*pc)->ReadFrom(buf);
            if (!rr.err) echoed.assign(reinterpret_cast<char*>(buf.data()), rr.n);
        }
        EXPECT_EQ(echoed, ping);
        (*pc)->Close();

        // The core's "tailscale://" name server of this proxy answers through the node.
        Result<dnsmsg::Msg> a = co_await AskThroughNameServer("ts-traffic", "korvan-1.tail.test");
        EXPECT_TRUE(a) << a.Err().Message();
        if (a) {
            EXPECT_EQ(a->Answer.size(), 1u);
            // The node answers for its own name with its own tailnet address, the one the peer was
            // set up with.
            if (!a->Answer.empty()) EXPECT_EQ(dnsmsg::RRAddr(a->Answer[0]).String(), "100.64.0.2");
        }
        // A message without a question is refused by exchange() itself.
        dnsmsg::Msg none;
        a = co_await (*ts)->exchange(runtime::Context::Background(), none);
        EXPECT_FALSE(a);
        if (!a) EXPECT_EQ(a.Err().Message(), "should have one question at least");
        dnsmsg::Msg odd;
        // A type number without a known name cannot be passed on to the node, which takes the type
        // as text.
        odd.SetQuestion("echo.tail.test.", 4242);
        a = co_await (*ts)->exchange(runtime::Context::Background(), odd);
        EXPECT_FALSE(a);
        if (!a) EXPECT_EQ(a.Err().Message(), "unsupported query type: 4242");
    });
    // The dial, the UDP request and the DNS questions all shared one start, so the server saw a
    // single registration.
    ASSERT_EQ(control.Registrations().size(), 1u);
    EXPECT_EQ(control.Registrations()[0].clientVersion, tailscaleClientVersion(tailscale::Version()));
    EXPECT_EQ(control.Registrations()[0].hostname, "Korvan-1");
    // The helper runs the closing callback itself. The outbound closes before the peer, so the
    // peer is still there while the node shuts down.
    EXPECT_TRUE(tests::tailscale::CloseAndAwaitStack(*(*ts)->Server(), [&] {
        (*ts)->Close();
        peer->Close();
    }));
    // Closed after use: dials fail with the node's error.
    Result<constant::ConnPtr> after = RunSync((*ts)->DialContext(runtime::Context::Background(), TsTo("", "100.64.0.1", 7)));
    // The start result stored earlier was a success, so the failure has to come from the closed
    // node. Its wording is left unchecked.
    EXPECT_FALSE(after);
}

// A tailnet of one echoing peer (100.64.0.1, echo.tail.test, an exit node) for a node whose key is
// put into its state directory first.
struct Tailnet {
    // Same order as in the traffic test: save the key, start the peer with its public half, then
    // announce the peer. The checks are EXPECT because ASSERT cannot be used in a constructor.
    explicit Tailnet(const std::string& dirName) : control("tskey-3") {
        stateDir = (tests::support::TestHome() / dirName).string();
        std::filesystem::remove_all(stateDir);
        tailscale::NodeState s;
        s.PrivateKey = wireguard::GeneratePrivateKey();
        s.HaveKey = true;
        EXPECT_FALSE(tailscale::StateStore(stateDir).Save(s));
        peer = RunSync(tests::tailscale::EchoPeer::Start(*wireguard::PublicKey(s.PrivateKey), "100.64.0.2/32", {}));
        // The peer offers a subnet and itself as an exit node; the outbound's options decide
        // whether the node uses either.
        control.SetPeers(json::array({json{{"name", "echo.tail.test."},
                                           {"public_key", peer->PublicKeyBase64()},
                                           {"endpoints", {"127.0.0.1:" + std::to_string(peer->Port())}},
                                           {"addresses", {"100.64.0.1/32"}},
                                           {"routes", {"10.99.0.0/24"}},
                                           {"exit_node", true}}}));
    }
    // Ends with a line break so that a test can append further options directly.
    std::string Yaml(const std::string& name) const {
        return "name: " + name + "\ntype: tailscale\nauth-key: tskey-3\nstate-dir: " + stateDir +
               "\ncontrol-url: " + control.URL() + "\n";
    }
    // Closes the peer as well, so a Tailnet serves one outbound and cannot be used afterwards.
    void Close(const std::shared_ptr<Tailscale>& ts) {
        EXPECT_TRUE(tests::tailscale::CloseAndAwaitStack(*ts->Server(), [&] {
            ts->Close();
            peer->Close();
        }));
    }
    std::string stateDir;
    tests::tailscale::ControlStandIn control;
    std::unique_ptr<tests::tailscale::EchoPeer> peer;
};

// Returns "ok" or the stage that failed, so one EXPECT_EQ shows the reason. The arguments are
// taken by value because the coroutine frame must own them across suspensions.
Task<std::string> EchoThrough(std::shared_ptr<Tailscale> ts, std::string ip) {
    Result<constant::ConnPtr> c = co_await ts->DialContext(runtime::Context::Background(), TsTo("", ip, 7));
    if (!c) co_return "dial: " + c.Err().Message();
    // The text includes the address, so an echo meant for another destination of the same length
    // would come out as "garbled".
    const std::string msg = "to " + ip;
    co_await (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
    std::string got(msg.size(), '\0');
    net::IoResult r = co_await net::ReadFull(*(*c), {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    (*c)->Close();
    co_return r.err ? "read: " + r.err.Message() : got == msg ? "ok" : "garbled";
}

// Whether the node uses its peer as the exit node, checked again until it does or tries run out.
Task<bool> UsesExitNode(std::shared_ptr<Tailscale> ts) {
    Result<std::shared_ptr<tailscale::LocalClient>> lc = ts->Server()->Start();
    if (!lc) co_return false;
    // Up to 500 tries 10 ms apart, at least 5 seconds in all. Polling is needed because the
    // watcher sets a named exit node after the first dial has already been released.
    for (int i = 0; i < 500; ++i) {
        Result<tailscale::Status> st = co_await (*lc)->StatusFull(runtime::Context::Background());
        // The first entry is enough, since a Tailnet announces a single peer.
        if (st && !st->Peers.empty() && st->Peers[0].ExitNode) co_return true;
        co_await runtime::Sleep(std::chrono::milliseconds(10));
    }
    co_return false;
}

TEST(TailscaleOutbound, ExitNodeAutomaticAtStartNamedOnceRunning) {
    tests::support::LogLines logs;
    // The dial lines checked at the end are logged at debug level; the last statement of the test
    // sets the level to info again.
    log::SetLevel(log::LogLevel::kDebug);
    struct Row {
        const char* exitNode;
        bool used;
    };
    // "auto:any" is set during start, the DNS name and the IP once the node runs, and the bare
    // "auto:" takes the second path and is refused there.
    const Row rows[] = {{"auto:any", true}, {"echo.tail.test", true}, {"100.64.0.1", true}, {"auto:", false}};
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.exitNode);
        // Both names get the same number, as the increment happens on the next line. A fresh one
        // per row keeps the state directories and registered DNS names apart.
        Tailnet net("ts-exit-" + std::to_string(i));
        const std::string name = "ts-exit-" + std::to_string(i++);
        // LAN access is set in every row, so it goes out with the start-time edit for "auto:any"
        // and with the later edit for the named nodes.
        Result<std::shared_ptr<Tailscale>> ts =
            TsFromYaml(net.Yaml(name) + "exit-node: '" + r.exitNode + "'\nexit-node-allow-lan-access: true\n");
        ASSERT_TRUE(ts) << ts.Err().Message();
        RunSync([&]() -> Task<void> {
            // The peer's own address needs no exit node, so this checks plain traffic and brings
            // the node up for the steps below.
            EXPECT_EQ(co_await EchoThrough(*ts, "100.64.0.1"), "ok");
            if (r.used) {
                EXPECT_TRUE(co_await UsesExitNode(*ts));
                // Everything else goes through the exit node.
                EXPECT_EQ(co_await EchoThrough(*ts, "198.51.100.7"), "ok");
            }
        });
        if (!r.used) {
            // "auto:" alone names no peer: refused by the node, logged, and traffic flows without it.
            // (The printed line quotes the message, so its own quotes come escaped.)
            const std::string line = "[Tailscale](" + name + ") set exit node failed: invalid value \\\"auto:\\\" for exit node";
            // The watcher logs the refusal in the background, possibly after the echo has
            // finished, so the line is polled for up to about 5 seconds.
            for (int tries = 0; tries < 500 && logs.Count(line) == 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Exactly one line, because the watcher leaves its loop after one attempt, whether it
            // worked or not.
            EXPECT_EQ(logs.Count(line), 1) << logs.All();
            // The refusal must also leave the node's state alone, with the peer not in use as exit
            // node.
            EXPECT_FALSE(RunSync([&]() -> Task<bool> {
                Result<tailscale::Status> st = co_await (*(*ts)->Server()->Start())->StatusFull(runtime::Context::Background());
                co_return st && !st->Peers.empty() && st->Peers[0].ExitNode;
            }));
        }
        net.Close(*ts);
    }
    // The node's own dials were logged, its secrets were not.
    EXPECT_GT(logs.Count("SystemDialer: start dial tcp 127.0.0.1:"), 0);
    // The auth key must stay out of the log even at debug level, where the node's own messages are
    // printed too.
    EXPECT_EQ(logs.All().find("tskey-3"), std::string::npos);
    log::SetLevel(log::LogLevel::kInfo);
}

// The subnet routes a peer offers carry traffic only with `accept-routes` true.
TEST(TailscaleOutbound, AcceptRoutes) {
    // Both values are explicit, so the node receives an edit in either case; the false row does
    // not rest on the node's default.
    for (const char* accept : {"true", "false"}) {
        SCOPED_TRACE(accept);
        Tailnet net(std::string("ts-routes-") + accept);
        Result<std::shared_ptr<Tailscale>> ts =
            TsFromYaml(net.Yaml(std::string("ts-routes-") + accept) + "accept-routes: " + accept + "\n");
        ASSERT_TRUE(ts) << ts.Err().Message();
        RunSync([&]() -> Task<void> {
            EXPECT_EQ(co_await EchoThrough(*ts, "100.64.0.1"), "ok");
            if (std::string_view(accept) == "true") {
                EXPECT_EQ(co_await EchoThrough(*ts, "10.99.0.5"), "ok");
                co_return;
            }
            // Not routed: the dial ends with its own limit.
            auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(300));
            // The echo above has already brought the node up, so the 300 ms apply to this dial
            // alone and not to the login.
            Result<constant::ConnPtr> c = co_await (*ts)->DialContext(ctx, TsTo("", "10.99.0.5", 7));
            cancel();
            EXPECT_FALSE(c);
        });
        net.Close(*ts);
    }
}

// A coordination server that takes the connection and never answers: a dial waits for the login,
// ending with its own context, or with the outbound's when it is closed.
TEST(TailscaleOutbound, ADialWaitsForTheNodeAndEndsWithItsContextOrClose) {
    tests::support::TestHome();
    // Port 0 picks a free port. The system completes TCP connections to a listening socket even
    // though nothing here accepts them, so the login hangs instead of failing at once.
    Result<net::ListenerPtr> silent = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(silent);
    const uint16_t port = (*silent)->Addr()->AddrPort()->Port();
    Result<std::shared_ptr<Tailscale>> ts = TsFromYaml("name: ts-wait\ntype: tailscale\nauth-key: k\nstate-dir: ts-wait\n"
                                                       "control-url: http://127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(ts) << ts.Err().Message();
    RunSync([&]() -> Task<void> {
        // With no routes or exit node configured, start() has no preferences to send and returns.
        // The 200 ms therefore run out in the wait for the backend.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(200));
        Result<constant::ConnPtr> c = co_await (*ts)->DialContext(ctx, TsTo("", "100.64.0.1", 7));
        cancel();
        EXPECT_FALSE(c);
        if (!c) {
            // The caller must see its own deadline and not the cancellation of the inner context
            // that joins it with the outbound's.
            EXPECT_TRUE(errors::Is(c.Err(), runtime::ErrDeadlineExceeded)) << c.Err().Message();
        }

        // A dial without a limit of its own ends when the outbound closes.
        auto done = std::make_shared<runtime::Event>();
        auto result = std::make_shared<Error>();
        // Everything is passed as parameters and not captured: parameters are copied into the
        // coroutine frame, while captures would die with the temporary lambda as the task goes on.
        runtime::Spawn([](std::shared_ptr<Tailscale> t, std::shared_ptr<runtime::Event> d,
                          std::shared_ptr<Error> out) -> Task<void> {
            // This context has no deadline and nobody cancels it, so the outbound's own context is
            // what can end the wait.
            Result<constant::ConnPtr> r = co_await t->DialContext(runtime::Context::Background(), TsTo("", "100.64.0.1", 7));
            *out = r ? Error() : r.Err();
            d->Fire();
        }(*ts, done, result));
        // Gives the spawned dial a turn before Close, so that Close meets a dial in progress and
        // not one that has yet to begin.
        co_await runtime::Yield();
        (*ts)->Close();
        // The result is written before the event fires, so it may be read once this wait returns.
        co_await done->Wait();
        // Close cancels the outbound's context, and the waiting dial returns that context's error.
        // The "outbound closed" text belongs to an outbound closed before its first use.
        EXPECT_TRUE(errors::Is(*result, runtime::ErrCanceled)) << result->Message();
    });
    (*silent)->Close();
}

}  // namespace
}  // namespace core::adapter::outbound
