// The ZeroTier outbound: its option checks and MTU rule, construction that touches nothing, and,
// with the tests' stand-in root and controller on loopback and a second node of our library as the
// far end (a userspace stack that echoes), TCP and UDP through the network, configuration changes,
// refusals, a full frame queue and an identity collision.

#include "core/engine/adapter/outbound/zerotier.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/dns/nameserver_list.h"
#include "platform/netstack/netstack.h"
#include "tests/support/eventually.h"
#include "tests/support/home.h"
#include "tests/support/proxies/from_yaml.h"
#include "tests/support/log_lines.h"
#include "tests/support/zerotier/filter.h"
#include "tests/support/zerotier/relay.h"
#include "tests/support/zerotier/standin.h"

namespace core::adapter::outbound {

// Reaches the outbound's frame callback, as the node would.
struct ZeroTierTestAccess {
    // The runtime pointer is copied under stateMu_ and the lock is released before onFrame runs,
    // so the callback isn't entered with the lock held. The copy also keeps the runtime alive
    // through the call if the outbound replaces it meanwhile. The node must have been started
    // first, which Joined() sees to.
    static void Frame(ZeroTier& z, zerotier::Frame& f) {
        std::shared_ptr<zeroTierRuntime> rt;
        {
            std::lock_guard lock(z.stateMu_);
            rt = z.runtime_;
        }
        z.onFrame(rt, f);
    }
    // Puts the outbound's UDP behind filter; before the node starts.
    static void FilterUdp(ZeroTier& z, tests::zerotier::UdpFilterPtr filter) {
        // Wraps the dialer the outbound already has, so it has to run after Make() and before the
        // first Dial(). Construction opens no socket, which is what leaves this gap between the
        // two.
        z.SetDialer(std::make_shared<tests::zerotier::FilteredDialer>(z.BaseDialer(), std::move(filter)));
    }
    // Reduces networkStackFor to yes or no: true means that the current configuration accepts ip
    // as a destination. Polling it shows when a pushed route has taken effect, without sending
    // traffic.
    static Task<bool> Validates(ZeroTier& z, netip::Addr ip) {
        Result<ZeroTier::LinkAndDevice> ld = co_await z.networkStackFor(ip);
        co_return bool(ld);
    }
};

namespace zerotier_test {

namespace zt = core::zerotier;
using runtime::RunSync;
using tests::zerotier::StandIn;

Result<std::shared_ptr<ZeroTier>> FromYaml(const std::string& text) {
    return tests::support::OutboundFromYaml<ZeroTierOption>(text, [](ZeroTierOption o) { return NewZeroTier(std::move(o)); });
}

// Counts the descriptors whose link in /proc/self/fd reads "socket:[...]". The descriptor that the
// directory walk itself holds links to a directory and isn't counted, and an entry that can't be
// read is skipped. It counts the whole process, so only the difference between two calls says
// anything.
size_t SocketCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

TEST(ZeroTierOutbound, OptionChecks) {
    tests::support::TestHome();
    const std::string head = "name: zt\ntype: zerotier\n";
    struct Row {
        std::string yaml;
        std::string error;  // empty: accepted
    };
    // Ranges are tried on both sides of their ends, such as 1279 and 1280, or 10000 and 10001. The
    // refused network IDs have 15 digits, 17 digits, the value zero, a non-hex digit, and a zero
    // controller part (the first ten digits). An ID beginning with ff passes here, because that
    // kind is refused only when dialed. The all-zero IDs are quoted so that YAML keeps them as
    // text.
    const Row rows[] = {
        {"network: 8056c2e21c00000\n", "invalid ZeroTier network ID"},
        {"network: 8056c2e21c0000011\n", "invalid ZeroTier network ID"},
        {"network: '0000000000000000'\n", "invalid ZeroTier network ID"},
        {"network: 8056c2e21c00000g\n", "invalid ZeroTier network ID: encoding/hex: invalid byte: U+0067 'g'"},
        {"network: 0000000000ffffff\n", "invalid ZeroTier network ID"},
        {"network: ff00000000000000\n", ""},
        {"network: 8056c2e21c000001\nmtu: 1279\n", "ZeroTier MTU must be between 1280 and 10000"},
        {"network: 8056c2e21c000001\nmtu: 10001\n", "ZeroTier MTU must be between 1280 and 10000"},
        {"network: 8056c2e21c000001\nmtu: 1280\n", ""},
        {"network: 8056c2e21c000001\nmtu: 10000\n", ""},
        {"network: 8056c2e21c000001\nphysical-mtu: 509\n", "ZeroTier physical MTU must be between 510 and 10324"},
        {"network: 8056c2e21c000001\nphysical-mtu: 10325\n", "ZeroTier physical MTU must be between 510 and 10324"},
        {"network: 8056c2e21c000001\nphysical-mtu: 510\n", ""},
        {"network: 8056c2e21c000001\nphysical-mtu: 10324\n", ""},
        {"network: 8056c2e21c000001\nsecondary-port: -1\nprimary-port: 9993\n", ""},
        {"network: 8056c2e21c000001\nsecondary-port: 9993\nprimary-port: 9993\n",
         "ZeroTier primary and secondary ports must differ"},
        {"network: 8056c2e21c000001\nprimary-port: 70000\n", "ZeroTier primary port must be between 0 and 65535"},
        {"network: 8056c2e21c000001\nsecondary-port: -2\n", "ZeroTier secondary port must be between -1 and 65535"},
        {"network: 8056c2e21c000001\norbit: [{world: 000000000000abcd, seed: 1122334455}, "
         "{world: 000000000000abcd, seed: 2233445566}]\n",
         "duplicate ZeroTier orbit world 000000000000abcd"},
        {"network: 8056c2e21c000001\norbit: [{world: abcd, seed: 1122334455}]\n",
         "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
        {"network: 8056c2e21c000001\norbit: [{world: '0000000000000000', seed: 1122334455}]\n",
         "invalid ZeroTier orbit world ID"},
        {"network: 8056c2e21c000001\norbit: [{world: 000000000000abcd, seed: ff22334455}]\n",
         "ZeroTier orbit seed must be a 10-digit node ID"},
        {"network: 8056c2e21c000001\nremote-trace-level: 30\n", ""},
        {"network: 8056c2e21c000001\nremote-trace-level: 31\n", "ZeroTier remote trace level must be between 0 and 30"},
        {"network: 8056c2e21c000001\nremote-trace-target: ff22334455\n",
         "ZeroTier remote trace target must be a 10-digit node ID"},
        {"network: 8056c2e21c000001\ntcp-fallback-mode: sometimes\n",
         "invalid ZeroTier TCP fallback mode \"sometimes\"; expected auto, force, or disable"},
        {"network: 8056c2e21c000001\ntcp-fallback-relay: nowhere\n",
         "invalid ZeroTier TCP fallback relay: address nowhere: missing port in address"},
        {"network: 8056c2e21c000001\ntcp-fallback-relay: ':443'\n",
         "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
        {"network: 8056c2e21c000001\nip-stack: {congestion-controller: bbr2}\n",
         "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
        {"network: 8056c2e21c000001\nstate-dir: /etc/zt\n", "path is not subpath of home directory or SAFE_PATHS"},
        {"network: 8056c2e21c000001\nplanet: /etc/zt-planet\n", "path is not subpath of home directory or SAFE_PATHS"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.yaml);
        Result<std::shared_ptr<ZeroTier>> z = FromYaml(head + r.yaml);
        if (r.error.empty()) {
            EXPECT_TRUE(z) << z.Err().Message();
            if (z) (*z)->Close();
        } else {
            ASSERT_FALSE(z);
            // The expected text is searched for within the message, so a row may give just its
            // telling part; the non-hex row spells out the longer message, which begins with the
            // same words as the other network ID rows.
            EXPECT_NE(z.Err().Message().find(r.error), std::string::npos) << z.Err().Message();
        }
    }
    // The canonical fallback mode is written back, and two names of one network get two state
    // directories.
    Result<std::shared_ptr<ZeroTier>> a = FromYaml(head + "network: 8056c2e21c000001\ntcp-fallback-mode: ''\n");
    Result<std::shared_ptr<ZeroTier>> b = FromYaml("name: other\ntype: zerotier\nnetwork: 8056c2e21c000001\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->Option().TCPFallbackMode, "auto");
    EXPECT_NE((*a)->StateDir(), (*b)->StateDir());
    // The directory name begins with the network ID, and what follows the dash must differ between
    // the two names. The node's identity lives in this directory, so a shared one would give both
    // outbounds the same address.
    EXPECT_NE((*a)->StateDir().find("zerotier/8056c2e21c000001-"), std::string::npos) << (*a)->StateDir();
    (*a)->Close();
    (*b)->Close();
}

TEST(ZeroTierOutbound, EffectiveMTU) {
    struct Row {
        uint32_t controller;
        int option;
        uint32_t want;
    };
    // The controller's value is brought into 1280 to 10000, with 0 standing for 2800, and a
    // non-zero option can then only lower it. So 1000 with 1400 gives 1280, 20000 with 1400 gives
    // 1400, and 0 with 9000 stays at 2800.
    const Row rows[] = {{0, 0, 2800},      {1000, 0, 1280},      {20000, 0, 10000}, {0, 1400, 1400},
                        {1000, 1400, 1280}, {20000, 1400, 1400}, {0, 9000, 2800}};
    for (const Row& r : rows) {
        EXPECT_EQ(zeroTierEffectiveMTU(r.controller, r.option), r.want) << r.controller << " " << r.option;
    }
}

TEST(ZeroTierOutbound, ConstructionOpensNoSocketAndWritesNoFile) {
    const auto home = tests::support::TestHome();
    const std::filesystem::path dir = home / "zt-untouched";
    // The test process may already hold sockets from elsewhere, so the check compares with this
    // count and doesn't expect zero.
    const size_t before = SocketCount();
    Result<std::shared_ptr<ZeroTier>> z =
        FromYaml("name: zt\ntype: zerotier\nnetwork: 8056c2e21c000001\nstate-dir: zt-untouched\n");
    ASSERT_TRUE(z) << z.Err().Message();
    EXPECT_EQ(SocketCount(), before);
    EXPECT_FALSE(std::filesystem::exists(dir));
    (*z)->Close();
}

// The wire transport listens on the secondary port too (and names it among its direct paths),
// and opens no second socket when the port is -1.
TEST(ZeroTierTransport, ListensOnTheSecondaryPortUnlessItIsOff) {
    struct Sink final : zt::PacketSink {
        std::vector<std::string> got;
        void Receive(zt::ByteView packet, const netip::AddrPort&) override { got.emplace_back(packet.begin(), packet.end()); }
    };
    // With 0 the system picks the port, so the test has to ask SecondaryPort() for it; with -1
    // that call must return 0.
    for (int secondary : {0, -1}) {
        SCOPED_TRACE(secondary);
        RunSync([secondary]() -> Task<void> {
            BasicOption basic;
            zt::TransportConfig tc;
            tc.dialer = basic.NewDialer({});
            tc.relay = "192.0.2.1:443";
            tc.secondaryPort = secondary;
            tc.interfaces = []() -> Result<std::vector<zt::LocalInterface>> {
                return std::vector<zt::LocalInterface>{{"eth0", 0, {*netip::ParsePrefix("192.168.7.2/24")}}};
            };
            Result<zt::TransportPtr> w = zt::Transport::New(tc);
            // ASSERT macros contain a plain return, which a coroutine can't have. Coroutine bodies
            // in these tests therefore use EXPECT and leave with co_return where going on would
            // dereference a failed result.
            EXPECT_TRUE(w);
            if (!w) co_return;
            auto sink = std::make_shared<Sink>();
            auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
            Error err = co_await (*w)->Start(ctx, sink);
            EXPECT_FALSE(err) << err.Message();
            const uint16_t port = (*w)->SecondaryPort();
            std::vector<std::string> paths;
            for (const netip::AddrPort& ap : (*w)->DirectPaths()) paths.push_back(ap.String());
            const std::string primary = "192.168.7.2:" + std::to_string((*w)->LocalPort());
            if (secondary == -1) {
                EXPECT_EQ(port, 0);
                EXPECT_EQ(paths, std::vector<std::string>{primary});
            } else {
                EXPECT_NE(port, 0);
                EXPECT_NE(port, (*w)->LocalPort());
                // The order counts as well: the primary port's path comes before the secondary's.
                EXPECT_EQ(paths, (std::vector<std::string>{primary, "192.168.7.2:" + std::to_string(port)}));
                Result<net::PacketConnPtr> pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
                EXPECT_TRUE(pc);
                const std::string text = "to the secondary port";
                // The datagram is sent again every 10 ms, up to 200 times or about 2 s, until the
                // sink has something. The sleep also gives the loop a chance to run the
                // transport's receiving side.
                for (int i = 0; i < 200 && sink->got.empty(); ++i) {
                    co_await (*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                            net::UDPAddr(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port)));
                    co_await runtime::Sleep(std::chrono::milliseconds(10));
                }
                EXPECT_EQ(sink->got.empty() ? "" : sink->got.front(), text);
                (*pc)->Close();
            }
            cancel();
            (*w)->Close();
            // Wait comes after cancel and Close, which are what end the transport, and it keeps
            // the loop running until the transport has finished.
            co_await (*w)->Wait();
        });
    }
}

// A HELLO straight from a node that shares no network with this one is answered there, but not
// probed back: a stranger cannot have HELLOs sent wherever it likes.
TEST(ZeroTierNode, AStrangersDirectHelloIsAnsweredButNotProbedBack) {
    const auto home = tests::support::TestHome();
    RunSync([home]() -> Task<void> {
        BasicOption basic;
        zt::TransportConfig tc;
        tc.dialer = basic.NewDialer({});
        tc.relay = "192.0.2.1:443";
        tc.secondaryPort = -1;
        Result<zt::TransportPtr> w = zt::Transport::New(tc);
        EXPECT_TRUE(w);
        if (!w) co_return;
        const zt::Identity root = zt::Identity::Generate(), stranger = zt::Identity::Generate();
        zt::NodeOptions no;
        no.store = std::make_shared<zt::StateStore>(
            std::make_shared<zeroTierStateFS>((home / ("zt-stranger-" + std::to_string(::getpid()))).string(), "n"));
        no.sender = *w;
        no.planet = zt::World{};
        // The planet's one root is at a loopback port that this test never serves, so the packets
        // read below can only come from the node's answers to the stranger.
        no.planet->roots.push_back({zt::Identity{root.address, root.publicKey, {}}, {*netip::ParseAddrPort("127.0.0.1:1")}});
        Result<zt::NodePtr> n = zt::Node::New(no);
        EXPECT_TRUE(n) << n.Err().Message();
        if (!n) co_return;
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        Error err = co_await (*w)->Start(ctx, *n);
        EXPECT_FALSE(err) << err.Message();
        Result<net::PacketConnPtr> pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(pc);
        // The stranger's side of the key agreement, made from its own identity and the node's
        // public key. The node can reach the same key because the HELLO carries the stranger's
        // public key.
        crypto::Aead key = *zt::wire::SharedKey(stranger, (*n)->NodeIdentity().publicKey);
        const netip::AddrPort node(*netip::ParseAddr("127.0.0.1"), (*w)->LocalPort());
        uint64_t counter = 0;
        std::vector<uint8_t> buf(4096);
        // Were a HELLO sent back, it would come between the two answers.
        for (int i = 0; i < 2; ++i) {
            zt::Bytes hello;
            // NextCounter moves the counter on for each round, so the second HELLO is a new packet
            // and not a repeat of the first.
            zt::wire::SealHello(key,
                                {(*n)->NodeAddress(), stranger.address, zt::wire::Verb::Hello, zt::wire::NextCounter(counter)},
                                stranger.publicKey, zt::Bytes{1}, hello);
            co_await (*pc)->WriteTo(hello, net::UDPAddr(node));
            // The deadline only ends a wait that never comes.
            (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
            net::ReadFromResult r = co_await (*pc)->ReadFrom(buf);
            EXPECT_FALSE(r.err) << r.err.Message();
            if (r.err) break;
            std::optional<zt::wire::Header> h = zt::wire::ParseHeader(zt::ByteView(buf.data(), r.n));
            // Both rounds must read an Ok. A HELLO from the node would be queued on the same
            // socket after the first answer and would be read in round two in place of the Ok. A
            // header that can't be parsed shows as -1 in the failure text.
            EXPECT_TRUE(h && h->verb == zt::wire::Verb::Ok) << i << ": " << (h ? int(h->verb) : -1);
        }
        (*pc)->Close();
        cancel();
        (*w)->Close();
        (*n)->Close();
        co_await (*w)->Wait();
    });
}

// ---- with the stand-in ------------------------------------------------------------------------

// The far end: a node of our library whose frames feed a userspace stack that echoes TCP and UDP.
class EchoHandler final : public platform::netstack::Handler {
  public:
    void NewConnection(net::ConnPtr conn, netip::AddrPort, netip::AddrPort) override {
        // The connection is passed as a parameter and not captured: a coroutine's parameters live
        // in its frame, while the captures of this temporary lambda would be gone after the first
        // suspension.
        runtime::Spawn([](net::ConnPtr c) -> Task<void> {
            std::vector<uint8_t> buf(4096);
            for (;;) {
                net::IoResult r = co_await c->Read(buf);
                // A read of zero bytes is the other side's end of stream. Either that or an error
                // ends the echo loop and closes this end too.
                if (r.n == 0 || r.err) break;
                if ((co_await c->Write(std::span<const uint8_t>(buf.data(), r.n))).err) break;
            }
            c->Close();
        }(std::move(conn)));
    }
    // Port 53 answers A questions for any name with 10.147.17.2 (and AAAA with nothing); the
    // other ports echo.
    void NewPacketConnection(net::PacketConnPtr flow, netip::AddrPort, netip::AddrPort destination) override {
        // Whether a flow is DNS is decided once, from the destination port it was opened to.
        // Replies go to the sender of each datagram, and one reader task serves the flow until a
        // read fails.
        runtime::Spawn([](net::PacketConnPtr f, bool dns) -> Task<void> {
            std::vector<uint8_t> buf(4096);
            for (;;) {
                net::ReadFromResult r = co_await f->ReadFrom(buf);
                if (r.err) break;
                std::vector<uint8_t> out(buf.begin(), buf.begin() + r.n);
                // A DNS header is 12 bytes long. Anything that ends there or sooner has no
                // question to answer and is echoed unchanged.
                if (dns && out.size() > 12) out = Answer(out);
                co_await f->WriteTo(out, r.addr);
            }
        }(std::move(flow), destination.Port() == 53));
    }
    // Turns a query into its own answer in place. The walk steps over the name's length-prefixed
    // labels from offset 12 to the zero byte; type and class take the four bytes after it. For
    // far.zt.test the labels take 12 bytes, so the zero is at 24, the question ends at 29, and the
    // 16-byte A record brings the answer to 45 bytes.
    static std::vector<uint8_t> Answer(std::vector<uint8_t> q) {
        size_t at = 12;
        while (at < q.size() && q[at] != 0) at += q[at] + 1;
        // A question cut off before its type and class is returned as it came, which keeps the
        // reads below inside the buffer.
        if (at + 5 > q.size()) return q;
        const bool typeA = q[at + 1] == 0 && q[at + 2] == 1;
        // Cutting here also drops records that followed the question, such as an EDNS option. The
        // authority and additional counts in bytes 8 to 11 must then be zeroed, or the reader
        // would look for records that are gone.
        q.resize(at + 5);  // the question only
        // These two bytes mark the message as a response without error, with recursion desired and
        // available. The ID and the question count are left as the query had them, so the asker
        // can match the answer.
        q[2] = 0x81;
        q[3] = 0x80;
        q[6] = 0;
        q[7] = typeA ? 1 : 0;
        q[8] = q[9] = q[10] = q[11] = 0;
        // The record's name is a pointer back to offset 12, where the question's name starts. Then
        // come type A, class IN, a TTL of 60 seconds, a length of 4 and the address.
        if (typeA) q.insert(q.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 147, 17, 2});
        return q;
    }
};

// Frames come in from wire to node to onFrame, through the IP link into the stack; what the echo
// handler writes leaves by the stack's output, the link and the node. The callbacks hold a plain
// pointer to this object, so it must stay in place and outlive the node's activity.
struct FarEnd {
    zt::NodePtr node;
    zt::TransportPtr wire;
    std::shared_ptr<zt::IPLink> link;
    platform::netstack::StackPtr stack;
    ContextPtr ctx;
    runtime::CancelFunc cancel;
    // The route the far end last chose to the outbound (zt::RouteKind), set on its loop.
    std::atomic<int> route{0};
    // The multicast and broadcast destinations of the frames it got, on its loop.
    std::vector<zt::MAC> groupsSeen;

    // On the test's loop.
    Task<Error> Start(const StandIn& root, const std::filesystem::path& dir, zt::NetworkID net) {
        // The order of the steps below matters: the node's callbacks use link and stack, which are
        // created after the node but before the wire starts, so no packet can reach a callback
        // while they are still null. Join and Run follow once the wire is up.
        std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
        BasicOption basic;
        zt::TransportConfig tc;
        tc.dialer = basic.NewDialer({});
        tc.relay = "192.0.2.1:443";
        Result<zt::TransportPtr> w = zt::Transport::New(tc);
        if (!w) co_return w.Err();
        wire = *w;
        zt::NodeOptions no;
        no.store = std::make_shared<zt::StateStore>(std::make_shared<zeroTierStateFS>(dir.string(), "far"));
        no.sender = wire;
        no.planet = root.Planet();
        no.onEvent = [this](const zt::Event& e) {
            if (e.kind == zt::EventKind::PeerRoute) route = e.route;
        };
        no.onConfig = [this](zt::NetworkID, const zt::NetworkConfig& c) { link->Apply(c); };
        no.onFrame = [this](zt::Frame& f) {
            // The group is noted before the link looks at the frame, so a frame whose payload is
            // no valid packet still counts as received.
            if (zt::IsMulticastMac(f.destination)) groupsSeen.push_back(f.destination);
            zt::Bytes packet;
            // Only a frame that the link takes without error and that leaves a packet goes up to
            // the stack. A frame that leaves none ends in the link.
            if (!link->HandleFrame(f, packet) && !packet.empty()) {
                stack->Input(packet);
                stack->Flush();
            }
        };
        Result<zt::NodePtr> n = zt::Node::New(std::move(no));
        if (!n) co_return n.Err();
        node = *n;
        link = std::make_shared<zt::IPLink>(node, net);
        platform::netstack::Options so;
        // The same MTU that the outbound arrives at when the controller names none, which is how
        // Config() leaves it by default.
        so.mtu = 2800;
        so.output = [this](std::span<const uint8_t> p) { link->WritePacket(p); };
        Result<platform::netstack::StackPtr> s = platform::netstack::NewStack(so, std::make_shared<EchoHandler>());
        if (!s) co_return s.Err();
        stack = *s;
        if (Error err = co_await wire->Start(ctx, node)) co_return err;
        node->Join(net);
        // Run lasts as long as the context, so it gets a task of its own. The task holds its own
        // references to the node and the context, passed as parameters so that they live in the
        // coroutine's frame.
        runtime::Spawn([](zt::NodePtr nd, ContextPtr c) -> Task<void> { co_await nd->Run(c); }(node, ctx));
        co_return Error();
    }
    // Has to run on the test's loop, like the callbacks it puts an end to; callers wrap it in
    // RunSync.
    void Stop() {
        cancel();
        wire->Close();
        node->Close();
        stack->Close();
    }
};

// The texts must be valid prefixes, because the parse results are dereferenced unchecked. An mtu
// of 0 leaves the choice to the member, which then uses 2800. An empty address list is allowed and
// makes a configuration that the outbound turns down.
zt::NetworkConfig Config(std::vector<std::string> addresses, std::vector<std::string> routes, uint32_t mtu = 0) {
    zt::NetworkConfig c;
    c.name = "test-net";
    c.mtu = mtu;
    for (const auto& a : addresses) c.addresses.push_back(*netip::ParsePrefix(a));
    for (const auto& r : routes) c.routes.push_back({*netip::ParsePrefix(r), {}});
    return c;
}

// An identity written into a state directory before the outbound starts, so that the stand-in can
// be told the member's address first.
zt::Address SeedIdentity(const std::filesystem::path& dir) {
    const zt::Identity id = zt::Identity::Generate();
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an outbound can read it.
    std::ofstream(dir / "identity.secret") << id.SecretText();
    return id.address;
}

// Text that parses as an address becomes DstIP; everything else is taken for a host name. A
// mistyped address would therefore be looked up as a name and not fail here.
MetadataPtr To(const std::string& ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    if (Result<netip::Addr> a = netip::ParseAddr(ip)) {
        m->DstIP = *a;
    } else {
        m->Host = ip;
    }
    m->DstPort = port;
    return m;
}

// TCP keeps no message boundaries, so the echo may come back in pieces and is gathered until it is
// as long as the text. If the stream ends early, the shorter string is returned and the caller's
// comparison fails. The text is taken by value so that it lives as long as the coroutine.
Task<std::string> EchoOnce(constant::ConnPtr c, std::string text) {
    co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::string got;
    std::vector<uint8_t> buf(4096);
    while (got.size() < text.size()) {
        net::IoResult r = co_await c->Read(buf);
        if (r.n == 0 || r.err) break;
        got.append(reinterpret_cast<char*>(buf.data()), r.n);
    }
    co_return got;
}

// Sends and waits 500 ms for an echo, up to 40 times, which is 20 s in all, because a datagram may
// be lost without notice. A failed send stops at once and is reported through sendErr, which is
// otherwise left alone. An empty result means either a failed send or no echo.
Task<std::string> UdpEcho(constant::PacketConnPtr pc, netip::AddrPort to, std::string text, Error* sendErr) {
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 40; ++i) {
        net::IoResult w = co_await pc->WriteTo(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), net::UDPAddr(to));
        if (w.err) {
            *sendErr = w.err;
            co_return "";
        }
        pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
        net::ReadFromResult r = co_await pc->ReadFrom(buf);
        if (!r.err) co_return std::string(reinterpret_cast<char*>(buf.data()), r.n);
    }
    co_return "";
}

class ZeroTierNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = tests::support::TestHome();
        dir_ = home_ / ("zt-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process IDs come round again, so an earlier run may have left a directory of the same
        // name, with an old identity and stored configuration in it.
        std::filesystem::remove_all(dir_);
        root_.WritePlanet(dir_ / "planet");
        net_ = root_.Network(0x42);
        // The far end starts before the controller has a configuration for it, because its address
        // comes from the identity its node has once started. The wait at the end of SetUp covers
        // the time until the configuration set next has reached it.
        Error err = RunSync(far_.Start(root_, dir_ / "far", net_));
        ASSERT_FALSE(err) << err.Message();
        root_.Set(net_, far_.node->NodeAddress(), Config({"10.147.17.2/24"}, {"10.147.17.0/24"}));
        self_ = SeedIdentity(dir_ / "outbound");
        // The far end has its configuration before the outbound speaks to it.
        RunSync([this]() -> Task<void> {
            for (;;) {
                std::optional<zt::NetworkInfo> info = far_.node->Network(net_);
                if (info && info->status == zt::NetworkStatus::OK) break;
                co_await runtime::Sleep(std::chrono::milliseconds(10));
            }
        });
    }
    void TearDown() override {
        // The outbound goes first, while the far end is still there for its last packets. Unmake
        // does nothing if the test made no outbound or has already closed it.
        Unmake();
        RunSync([this]() -> Task<void> {
            far_.Stop();
            co_return;
        });
    }
    // Closes the outbound and lets its node's last packets go before the next one starts.
    void Unmake() {
        if (!z_) return;
        RunSync([this]() -> Task<void> {
            z_->Close();
            co_await runtime::Sleep(std::chrono::milliseconds(50));
        });
        // Only the object goes; the state directory stays. A later Make() in the same test
        // therefore comes back with the same identity and address, and with what its predecessor
        // stored there.
        z_.reset();
    }
    // Extra options go in as whole top-level YAML lines at the end. Nothing is started here: the
    // node comes up with the first dial, so a test can still put a filter in place.
    void Make(const std::string& extra = "") {
        // Quoted: the root's address is random, and an identifier that looks like a number (all digits,
        // or digits around one "e") would be read as one.
        Result<std::shared_ptr<ZeroTier>> z =
            FromYaml(gofmt::Sprintf("name: zt\ntype: zerotier\nudp: true\nnetwork: '%016x'\nplanet: %s\nstate-dir: %s\n%s",
                                    net_, (dir_ / "planet").string(), (dir_ / "outbound").string(), extra));
        // A failed ASSERT leaves only this function, not the calling test.
        ASSERT_TRUE(z) << z.Err().Message();
        z_ = *z;
    }
    // Member at 10.147.17.1, with one connection through.
    void Joined() {
        root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
        Make();
        // The dial returns once the node has started, the configuration has been applied and the
        // far end has answered, so a test that calls this finds a running node.
        Result<constant::ConnPtr> c = Dial("10.147.17.2", 7);
        ASSERT_TRUE(c) << c.Err().Message();
        (*c)->Close();
    }
    // The limit covers the dial alone. The context is cancelled before the connection is returned,
    // and tests go on using the connection after that. Capturing by reference is fine because
    // RunSync returns only when the coroutine has finished.
    Result<constant::ConnPtr> Dial(const std::string& ip, uint16_t port, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return RunSync([&]() -> Task<Result<constant::ConnPtr>> {
            auto [ctx, cancel] = runtime::WithDeadline(runtime::Context::Background(), std::chrono::steady_clock::now() + limit);
            Result<constant::ConnPtr> c = co_await z_->DialContext(ctx, To(ip, port));
            cancel();
            co_return c;
        });
    }

    std::filesystem::path home_, dir_;
    StandIn root_;
    FarEnd far_;
    zt::NetworkID net_ = 0;
    zt::Address self_ = 0;
    std::shared_ptr<ZeroTier> z_;
};

TEST_F(ZeroTierNetwork, TcpAndUdpReachTheFarEndAndStateFilesArePrivate) {
    root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
    // Set up before the outbound is made, so that the line logged on joining is caught.
    tests::support::LogLines logs;
    Make();
    Result<constant::ConnPtr> c = Dial("10.147.17.2", 7);
    ASSERT_TRUE(c) << c.Err().Message() << "\n" << logs.All();
    EXPECT_EQ(RunSync(EchoOnce(*c, "through the virtual network")), "through the virtual network");
    (*c)->Close();
    EXPECT_EQ(z_->NodeAddress(), self_);
    EXPECT_EQ(logs.Count(gofmt::Sprintf("[ZeroTier](zt) joined network %016x (test-net), addresses=[10.147.17.1/24] "
                                        "routes=[10.147.17.0/24] mtu=2800",
                                        net_)),
              1)
        << logs.All();

    RunSync([&]() -> Task<void> {
        Result<constant::PacketConnPtr> pc = co_await z_->ListenPacketContext(nullptr, To("10.147.17.2", 9));
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        Error sendErr;
        EXPECT_EQ(co_await UdpEcho(*pc, *netip::ParseAddrPort("10.147.17.2:9"), "a datagram", &sendErr), "a datagram")
            << sendErr.Message();
        // An IPv4-mapped destination is checked as its IPv4 address.
        EXPECT_EQ(co_await UdpEcho(*pc, *netip::ParseAddrPort("[::ffff:10.147.17.2]:9"), "mapped", &sendErr), "mapped")
            << sendErr.Message();
        // A name is no destination for the socket.
        net::IoResult w = co_await (*pc)->WriteTo(std::span<const uint8_t>(), std::make_shared<net::UnixAddr>("far.end"));
        EXPECT_EQ(w.err.Message(), "invalid ZeroTier UDP destination far.end");
        (*pc)->Close();
    });

    // Outside the managed routes: refused, and the network stays usable.
    Result<constant::ConnPtr> outside = Dial("10.99.0.1", 7);
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.Err().Message().find("outside the network's managed routes"), std::string::npos)
        << outside.Err().Message();
    Result<constant::ConnPtr> again = Dial("10.147.17.2", 7);
    ASSERT_TRUE(again) << again.Err().Message();
    (*again)->Close();

    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "outbound" / "networks.d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir_ / "outbound" / gofmt::Sprintf("networks.d/%016x.conf", net_)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ZeroTierNetwork, FramesGoDirectOnceThePathAnswersAndThroughTheRootWhenItIsBlocked) {
    root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
    tests::support::LogLines logs;
    const log::LogLevel was = log::CurrentLevel();
    // Raised after LogLines, which resets the log when it is created. Being declared later,
    // restore runs before logs is destroyed and puts the level back even when an ASSERT leaves the
    // test early.
    log::SetLevel(log::LogLevel::kDebug);
    struct Restore {
        log::LogLevel level;
        ~Restore() { log::SetLevel(level); }
    } restore{was};
    auto filter = std::make_shared<tests::zerotier::UdpFilter>();
    Make();
    // In place before the first dial but blocking nothing yet, so the direct path can form; the
    // same filter is closed further down while the connection is open.
    ZeroTierTestAccess::FilterUdp(*z_, filter);
    Result<constant::ConnPtr> c = Dial("10.147.17.2", 7);
    ASSERT_TRUE(c) << c.Err().Message();
    const std::string far = "peer " + zt::AddressString(far_.node->NodeAddress());
    // The first packets went through the root, which introduced the two ends.
    EXPECT_EQ(RunSync(EchoOnce(*c, "via the root first")), "via the root first");
    EXPECT_GE(logs.Count("[ZeroTier](zt) " + far + " selected upstream relay route"), 1) << logs.All();
    // An echo crosses the network both ways, so both ends must have chosen the direct route before
    // the root's count can stand still. The outbound's choice is read from its log, the far end's
    // from the atomic that its loop sets.
    ASSERT_TRUE(tests::Eventually([&] {
        return logs.Count(far + " selected direct route via 127.0.0.1:") >= 1 &&
               far_.route.load() == int(zt::RouteKind::Direct);
    })) << logs.All();
    EXPECT_EQ(logs.Count("[ZeroTier](zt) " + far + " authenticated path 127.0.0.1:"), 1) << logs.All();
    // One more exchange on the new route before the root's count is read, so that frames still
    // under way through the root are less likely to fall into the measured part.
    EXPECT_EQ(RunSync(EchoOnce(*c, "settle")), "settle");
    const uint64_t relayedBefore = root_.Relayed();
    for (int i = 0; i < 20; ++i) {
        const std::string text = "direct " + std::to_string(i);
        ASSERT_EQ(RunSync(EchoOnce(*c, text)), text);
    }
    EXPECT_EQ(root_.Relayed(), relayedBefore) << "frames still went through the root";

    // Only the root gets through now: the path goes quiet, both ends fall back and the connection lives on.
    const int relayedRoutes = logs.Count(far + " selected upstream relay route");
    filter->BlockAllBut(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(root_.Port())));
    // Sent while the outbound may still believe in the direct path. TCP sends again what the
    // filter swallowed until the route has changed, so the echo arrives late but whole.
    EXPECT_EQ(RunSync(EchoOnce(*c, "through the root again")), "through the root again");
    ASSERT_TRUE(
        tests::Eventually([&] { return logs.Count(far + " selected upstream relay route") > relayedRoutes; }))
        << logs.All();
    const uint64_t relayedAfter = root_.Relayed();
    EXPECT_EQ(RunSync(EchoOnce(*c, "relayed")), "relayed");
    EXPECT_GT(root_.Relayed(), relayedAfter);
    (*c)->Close();
}

TEST_F(ZeroTierNetwork, TheTcpFallbackRelayCarriesTheNetworkAsItsModeSays) {
    root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
    tests::zerotier::TcpRelay relay;
    struct Row {
        std::string mode;
        bool blockUdp;
        bool reaches;
        bool relayed;
    };
    const Row rows[] = {
        {"auto", true, true, true},       // UDP gets no answer: the relay takes over
        {"force", false, true, true},     // the relay only, though UDP would pass
        {"auto", false, true, false},     // UDP answers: the relay is never dialed
        {"disable", true, false, false},  // never the relay
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode + (r.blockUdp ? ", UDP blocked" : ", UDP open"));
        tests::support::LogLines logs;
        // One relay serves all the rows, so each row looks at the increase over this number and
        // not at the total.
        const uint64_t before = relay.Connections();
        auto filter = std::make_shared<tests::zerotier::UdpFilter>();
        // Blocked before the node starts, so that no UDP answer can slip through first and keep
        // the auto mode away from the relay.
        if (r.blockUdp) filter->BlockAll();
        Make(gofmt::Sprintf("tcp-fallback-mode: %s\ntcp-fallback-relay: 127.0.0.1:%d\n", r.mode, int(relay.Port())));
        ZeroTierTestAccess::FilterUdp(*z_, filter);
        // The auto mode waits 5 s for an answer over UDP before it tries the relay.
        Result<constant::ConnPtr> c = Dial("10.147.17.2", 7, std::chrono::seconds(r.reaches ? 30 : 8));
        if (r.reaches) {
            ASSERT_TRUE(c) << c.Err().Message() << "\n" << logs.All();
            EXPECT_EQ(RunSync(EchoOnce(*c, "over " + r.mode)), "over " + r.mode);
            (*c)->Close();
        } else {
            EXPECT_FALSE(c);
        }
        // In the disable row the dial was given 8 s, longer than the 5 s after which auto turns to
        // the relay, so an unchanged count there means the relay was left alone and not merely
        // tried too late.
        EXPECT_EQ(relay.Connections() > before, r.relayed) << logs.All();
        if (r.mode == "auto" && r.blockUdp) {
            // UDP gets through again: the node finds out and leaves the relay.
            filter->Open();
            const std::string left = "[ZeroTier](zt) UDP answers again; left the TCP relay";
            EXPECT_TRUE(tests::Eventually([&] { return logs.Count(left) == 1; })) << logs.All();
        }
        // The text looked for depends on the mode: force reports that it sends through the relay,
        // the other modes that UDP got no answer. It must appear exactly once where the relay is
        // used and not at all elsewhere.
        EXPECT_EQ(logs.Count("[ZeroTier](zt) " + std::string(r.mode == "force" ? "sending through the TCP relay"
                                                                                : "UDP gets no answer; also sending "
                                                                                  "through the TCP relay")),
                  r.relayed ? 1 : 0)
            << logs.All();
        // The rows share one state directory and so one identity; the old node has to be gone
        // before the next row starts a node with the same address.
        Unmake();
    }
}

TEST_F(ZeroTierNetwork, AnOrbitFetchesItsMoonOnceAndSaysHelloToItsRoot) {
    StandIn moonRoot;
    const uint64_t world = 0xc0ffee0000000001;
    // The planet's root holds the moon's definition and hands it out on request, which is how the
    // outbound gets it in the first round, knowing only the world ID and the seed.
    root_.AddMoon(moonRoot.Moon(world));
    root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
    struct Restore {
        log::LogLevel level;
        ~Restore() { log::SetLevel(level); }
    } restore{log::CurrentLevel()};
    const std::string moonText = zt::AddressString(moonRoot.Address());
    // The seed is quoted because a random address may consist of digits alone and be read as a
    // number. The world ID begins with a letter and needs no quotes.
    const std::string orbit = gofmt::Sprintf("orbit: [{world: %016x, seed: '%s'}]\n", world, moonText);
    // Unmake keeps the state directory, so the second round finds the moon that the first one
    // stored and has no reason to ask the root for it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "fetched from the planet" : "read from the state directory");
        tests::support::LogLines logs;
        log::SetLevel(log::LogLevel::kDebug);  // after LogLines, which resets the log
        const uint64_t requests = root_.MoonRequests();
        Make(orbit);
        Result<constant::ConnPtr> c = Dial("10.147.17.2", 7);
        ASSERT_TRUE(c) << c.Err().Message();
        (*c)->Close();
        // Reaching the far end says nothing about the moon, so this waits until the moon's own
        // root has heard from the outbound.
        ASSERT_TRUE(moonRoot.WaitForMember(self_, std::chrono::seconds(30))) << logs.All();
        EXPECT_TRUE(tests::Eventually([&] {
            return logs.Count("[ZeroTier](zt) moon root " + moonText + " authenticated path 127.0.0.1:") == 1;
        })) << logs.All();
        EXPECT_EQ(logs.Count("[ZeroTier](zt) loaded moon root identity " + moonText), 1) << logs.All();
        if (round == 0) {
            // A request may be repeated when its answer is slow, so the first round asks for at
            // least one; the second must add none at all.
            EXPECT_GE(root_.MoonRequests(), requests + 1);
        } else {
            EXPECT_EQ(root_.MoonRequests(), requests);
        }
        std::ifstream in(dir_ / "outbound" / gofmt::Sprintf("moons.d/%016x.moon", world), std::ios::binary);
        const zt::Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Result<zt::World> w = zt::World::Parse(stored);
        ASSERT_TRUE(w) << w.Err().Message();
        EXPECT_EQ(w->kind, zt::World::Kind::Moon);
        ASSERT_EQ(w->roots.size(), 1u);
        EXPECT_EQ(w->roots[0].identity.address, moonRoot.Address());
        Unmake();
    }
}

// Multicast goes only to the members that like its group (the IP link likes the groups NDP needs
// for its IPv6 addresses); broadcast goes to every member.
TEST_F(ZeroTierNetwork, MulticastGoesOnlyToTheMembersThatLikeItsGroup) {
    // A second far end, local to this test. TearDown doesn't know it, so the test has to stop it
    // itself.
    FarEnd other;
    Error err = RunSync(other.Start(root_, dir_ / "other", net_));
    ASSERT_FALSE(err) << err.Message();
    zt::NetworkConfig withV6 = Config({"10.147.17.3/24", "fd00:147::3/64"}, {"10.147.17.0/24", "fd00:147::/64"});
    withV6.broadcast = true;
    root_.Set(net_, other.node->NodeAddress(), withV6);
    zt::NetworkConfig v4 = Config({"10.147.17.2/24"}, {"10.147.17.0/24"});
    v4.broadcast = true;
    root_.Set(net_, far_.node->NodeAddress(), v4);
    const zt::MAC self = zt::MacFor(far_.node->NodeAddress(), net_);
    // IPv6 multicast maps to 33:33 followed by the last four bytes of the group. A solicited-node
    // group ends in ff and the last three bytes of the address, so fd00:147::3 gives
    // 33:33:ff:00:00:03. All-nodes, ff02::1, gives 33:33:00:00:00:01. The third group belongs to
    // neither.
    const zt::MAC allNodes = 0x333300000001ULL, solicited = 0x3333ff000003ULL, unliked = 0x333300001234ULL;
    auto seen = [&other](zt::MAC m) {
        // groupsSeen has no lock and is filled on the loop, so it is read there too.
        return RunSync([&other, m]() -> Task<bool> {
            co_return std::count(other.groupsSeen.begin(), other.groupsSeen.end(), m) > 0;
        });
    };
    auto send = [this, self](zt::MAC to) {
        RunSync([this, self, to]() -> Task<void> {
            (void)far_.node->SendFrame(net_, self, to, 0x86dd, zt::Bytes(60, 0));
            co_return;
        });
    };
    // Once the other member's like has come, its groups reach it. A like lost on its way comes
    // again with the member's next round of likes, 30 s later: the wait allows for two rounds.
    ASSERT_TRUE(tests::Eventually(
        [&] {
            send(allNodes);
            return seen(allNodes);
        },
        std::chrono::seconds(75)));
    // The unliked group is sent first: once the two frames sent after it have arrived, its absence
    // means it was not passed on, and not that it is still on its way.
    send(unliked);
    send(solicited);
    send(zt::kBroadcastMac);
    EXPECT_TRUE(tests::Eventually([&] { return seen(solicited) && seen(zt::kBroadcastMac); }));
    EXPECT_FALSE(seen(unliked));
    // Stopped on the loop and before the object goes out of scope, since its node's callbacks
    // point into it.
    RunSync([&other]() -> Task<void> {
        other.Stop();
        co_return;
    });
}

TEST_F(ZeroTierNetwork, AnAddressChangeFailsTheOldUdpSocketAndReplacesTheDevice) {
    root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
    tests::support::LogLines logs;
    Make();
    RunSync([&]() -> Task<void> {
        Result<constant::PacketConnPtr> pc = co_await z_->ListenPacketContext(nullptr, To("10.147.17.2", 9));
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        auto before = z_->Device();
        // Only the routes change: the device stays and nothing is logged.
        root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24", "10.147.18.0/24"}));
        // Set only changes what the controller would answer; Push sends it to the member without
        // waiting to be asked.
        root_.Push(net_, self_);
        for (;;) {
            const bool routed = co_await ZeroTierTestAccess::Validates(*z_, *netip::ParseAddr("10.147.18.5"));
            if (routed) break;
            co_await runtime::Sleep(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(z_->Device(), before);
        EXPECT_EQ(logs.Count("updated network"), 0);
        // A new address: a new device, and the old socket refuses to send.
        root_.Set(net_, self_, Config({"10.147.17.3/24"}, {"10.147.17.0/24"}));
        root_.Push(net_, self_);
        while (z_->Device() == before || !z_->Device()) co_await runtime::Sleep(std::chrono::milliseconds(20));
        Error sendErr;
        // The refusal comes from the first send, so this returns at once; the empty echo is of no
        // interest, only the error in sendErr.
        co_await UdpEcho(*pc, *netip::ParseAddrPort("10.147.17.2:9"), "stale", &sendErr);
        EXPECT_EQ(sendErr.Message(), "ZeroTier stack changed while packet connection was active");
        (*pc)->Close();
    });
    // The count covers both changes: the one of routes logged nothing, and the one of address
    // logged this single line.
    EXPECT_EQ(logs.Count(gofmt::Sprintf("[ZeroTier](zt) updated network %016x", net_)), 1) << logs.All();
    Result<constant::ConnPtr> c = Dial("10.147.17.2", 7);
    ASSERT_TRUE(c) << c.Err().Message();
    EXPECT_EQ(RunSync(EchoOnce(*c, "from the new address")), "from the new address");
    (*c)->Close();
}

TEST_F(ZeroTierNetwork, RefusalsAndEmptyConfigurationsFailDials) {
    tests::support::LogLines logs;
    root_.Set(net_, self_, Config({}, {"10.147.17.0/24"}));
    Make();
    Result<constant::ConnPtr> c = Dial("10.147.17.2", 7);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.Err().Message(), "ZeroTier controller assigned no managed addresses");
    // At least once, because a configuration may arrive, and fail to apply, more than once.
    EXPECT_GE(logs.Count("[ZeroTier](zt) apply network configuration: ZeroTier controller assigned no managed addresses"), 1);

    // Denied twice: logged once.
    root_.Refuse(net_, self_, StandIn::Answer::AccessDenied);
    root_.Push(net_, self_);
    Result<constant::ConnPtr> d = Dial("10.147.17.2", 7);
    // Until the refusal has reached the outbound, dials still fail with the earlier error about
    // missing addresses, so they are repeated until the new one appears.
    for (int i = 0; i < 100 && !d.Err().Message().empty() && d.Err().Message() != "ZeroTier network access denied"; ++i) {
        d = Dial("10.147.17.2", 7);
    }
    ASSERT_FALSE(d);
    EXPECT_EQ(d.Err().Message(), "ZeroTier network access denied");
    root_.Push(net_, self_);
    root_.Push(net_, self_);
    // Gives the two extra refusals time to arrive; counting right after the pushes would find one
    // line whether or not repeats are logged.
    RunSync([]() -> Task<void> { co_await runtime::Sleep(std::chrono::milliseconds(300)); });
    EXPECT_EQ(logs.Count(gofmt::Sprintf("[ZeroTier](zt) network %016x access denied", net_)), 1) << logs.All();

    // Authorized after all: a dial starts a refresh and gets through.
    root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
    Result<constant::ConnPtr> ok = Dial("10.147.17.2", 7);
    // Nothing is pushed this time, so the news can only come from a dial's own refresh. Early
    // dials may still meet the old refusal, hence up to 50 more tries.
    for (int i = 0; i < 50 && !ok; ++i) ok = Dial("10.147.17.2", 7);
    ASSERT_TRUE(ok) << ok.Err().Message();
    (*ok)->Close();
}

TEST_F(ZeroTierNetwork, RemoteDnsResolveAsksTheControllersNameServersThroughTheNetwork) {
    zt::NetworkConfig c = Config({"10.147.17.1/24"}, {"10.147.17.0/24"});
    // The name server is the far end itself, whose port 53 answers A questions with 10.147.17.2.
    // The query thus has to travel through the virtual network.
    c.dns = {{*netip::ParseAddr("10.147.17.2"), 53}};
    root_.Set(net_, self_, c);
    // The configuration's name-server grammar, reduced to the addresses with ports used here.
    dns::SetNameServerListHook([](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
        std::vector<dns::NameServer> out;
        for (const auto& s : servers) out.push_back(dns::NameServer{.Net = "", .Addr = s});
        return out;
    });
    struct ResetHook {
        ~ResetHook() { dns::SetNameServerListHook(nullptr); }
    } reset;
    Make("remote-dns-resolve: true\n");
    // A name only the network's server knows; it is also asked again when an IP is given.
    Result<constant::ConnPtr> byName = Dial("far.zt.test", 7);
    ASSERT_TRUE(byName) << byName.Err().Message();
    EXPECT_EQ(RunSync(EchoOnce(*byName, "by name")), "by name");
    (*byName)->Close();
    // ResolveUDP writes its result into the metadata it is given, so the address is read from m
    // afterwards.
    MetadataPtr m = To("far.zt.test", 9);
    Error err = RunSync(z_->ResolveUDP(nullptr, m));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m->DstIP.String(), "10.147.17.2");
}

TEST_F(ZeroTierNetwork, AnAuthenticationDemandMakesDialsWaitAndLogsTheLoginURL) {
    tests::support::LogLines logs;
    // The login page and its three values are set apart here; the logged line joins them as the
    // client_id, state and nonce parameters.
    root_.Refuse(net_, self_, StandIn::Answer::AuthRequired, {"https://login.example/authorize", "zt", "s1", "n1"});
    Make();
    const std::string line = gofmt::Sprintf("[ZeroTier](zt) network %016x authentication required; complete login at "
                                            "https://login.example/authorize?client_id=zt&state=s1&nonce=n1",
                                            net_);
    // A loaded machine may take longer than one dial's second to reach the controller: dial until the
    // demand has come, each dial waiting out its deadline, and the demand logged once however many asked.
    for (int i = 0; i < 60 && logs.Count(line) == 0; ++i) {
        Result<constant::ConnPtr> c = Dial("10.147.17.2", 7, std::chrono::seconds(1));
        ASSERT_FALSE(c);
        EXPECT_TRUE(errors::Is(c.Err(), runtime::ErrDeadlineExceeded)) << c.Err().Message();
    }
    // One more dial after the demand is known: it too must wait for its deadline and not fail at
    // once, and it must not log the demand again.
    Result<constant::ConnPtr> c = Dial("10.147.17.2", 7, std::chrono::seconds(1));
    ASSERT_FALSE(c);
    EXPECT_TRUE(errors::Is(c.Err(), runtime::ErrDeadlineExceeded)) << c.Err().Message();
    EXPECT_EQ(logs.Count(line), 1) << logs.All();
    // Once the member is authorized, the next dial's refresh brings the network up.
    root_.Set(net_, self_, Config({"10.147.17.1/24"}, {"10.147.17.0/24"}));
    Result<constant::ConnPtr> ok = Dial("10.147.17.2", 7);
    ASSERT_TRUE(ok) << ok.Err().Message();
    (*ok)->Close();
}

TEST_F(ZeroTierNetwork, AnAdHocNetworkIsRefused) {
    // Replaces the network that SetUp prepared; Make() writes this value into the outbound's
    // options. Construction accepts such an ID, so the refusal is expected from the dial.
    net_ = 0xff00000000001234;
    Make();
    Result<constant::ConnPtr> c = Dial("10.147.17.2", 7, std::chrono::seconds(5));
    ASSERT_FALSE(c);
    EXPECT_NE(c.Err().Message().find("unsupported ZeroTier ad-hoc network ID"), std::string::npos) << c.Err().Message();
}

TEST_F(ZeroTierNetwork, AFullFrameQueueDropsAndReportsFromTheFirst) {
    tests::support::LogLines logs;
    // A failed ASSERT inside Joined() would return only from there, and the test would go on
    // without a running node.
    ASSERT_NO_FATAL_FAILURE(Joined());
    RunSync([&]() -> Task<void> {
        // Frames delivered in one stretch on the loop, with no chance for the queue to drain.
        for (int i = 0; i < 2048 + 5; ++i) {
            zt::Frame f;
            f.network = net_;
            f.etherType = 0x88b5;
            f.payload.assign(60, 0);
            ZeroTierTestAccess::Frame(*z_, f);
        }
        co_return;
    });
    const std::vector<std::string> lines = logs.Lines();
    size_t first = 0;
    for (const std::string& l : lines) {
        // The counter moves only on lines that contain the text, and the wording is checked for
        // the first of them alone. That line must say 1: the first drop is reported at once, not
        // once a number has gathered. The total of 1 below shows that the later drops of the burst
        // add no lines of their own.
        if (l.find("inbound frames because the bridge queue is full") != std::string::npos && first++ == 0) {
            EXPECT_NE(l.find("[ZeroTier](zt) dropped 1 inbound frames because the bridge queue is full"), std::string::npos)
                << l;
        }
    }
    EXPECT_EQ(first, 1u) << logs.All();
}

TEST_F(ZeroTierNetwork, AnIdentityCollisionKeepsTheOldSecretAndRestartsWithANewAddress) {
    tests::support::LogLines logs;
    ASSERT_NO_FATAL_FAILURE(Joined());
    std::ifstream oldIn(dir_ / "outbound" / "identity.secret");
    // Read before the collision is reported, because the outbound replaces this file when it makes
    // a new identity.
    const std::string oldSecret((std::istreambuf_iterator<char>(oldIn)), std::istreambuf_iterator<char>());
    root_.ReportCollision(self_);
    zt::Address now = self_;
    RunSync([&]() -> Task<void> {
        // Waits up to 500 times 20 ms, about 10 s. An address of 0 means there is no node at that
        // moment, between the old one and its successor, so the wait goes on past it.
        for (int i = 0; i < 500 && (now == self_ || now == 0); ++i) {
            co_await runtime::Sleep(std::chrono::milliseconds(20));
            now = z_->NodeAddress();
        }
    });
    EXPECT_NE(now, self_);
    EXPECT_NE(now, 0u);
    std::ifstream saved(dir_ / "outbound" / "identity.secret.saved_after_collision");
    const std::string savedSecret((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // The old secret must survive unchanged under the new file name, so the former identity isn't
    // lost when the new one is written.
    EXPECT_EQ(savedSecret, oldSecret);
    // The new identity is the node's own, private to it.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "outbound" / "identity.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "outbound" / "identity.public").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(logs.Count("[ZeroTier](zt) node " + zt::AddressString(self_) +
                         " has an identity collision; generating a new identity"),
              1)
        << logs.All();
}

}  // namespace zerotier_test
}  // namespace core::adapter::outbound
