// The Hysteria 2 inbound from its listeners-section mapping: what it refuses, and the running server
// carrying our outbound's stream and datagrams, refusing a wrong password, and showing its
// masquerade files (and nothing beside them) to a plain HTTP/3 client.

#include "core/engine/listener/inbound/hysteria2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <atomic>
#include <bit>
#include <map>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/listener/inbound/hysteria2_realm.h"
#include "core/engine/transport/hysteria2/obfs.h"
#include "core/engine/transport/hysteria2/realm.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/utils/hex.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/peer.h"
#include "tests/support/stun.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::listenerinbound {
namespace {

// Takes the same path as a configuration entry: YAML text, decoded record, adapter. A failure at
// one of the three stages comes back as the Result's error, so a test can tell a refused entry
// from one that only fails in Listen.
Result<std::shared_ptr<Hysteria2>> Hysteria2Of(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    // WeakTyping is what lets the bare number in "port: 0" fill Port, which is text, as the realm
    // tests below show by setting it to "0".
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    Hysteria2Option option;
    if (Error err = d.Decode(*v, &option)) return err;
    return NewHysteria2(std::move(option));
}

// Port 0 leaves the choice to the system, so tests read the real port from Address(), and only
// after Listen. Tests append further YAML lines to this text, which is why it ends with a newline.
const std::string kBase = "name: h\nlisten: 127.0.0.1\nport: 0\ncertificate: ''\nprivate-key: ''\n";

// A PEM block as one double-quoted YAML scalar.
std::string quotedPem(const std::string& pem) {
    // A raw line break inside a double-quoted YAML scalar would be folded into a space and spoil
    // the PEM, so each one is written as a backslash and an n, which the parser turns back. PEM
    // text holds no quotes or backslashes, so nothing else needs escaping.
    std::string out = "\"";
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
}

// Each case must decode and build without error, then fail in Listen with exactly the given
// message. A check that moves from Listen into NewHysteria2 would trip the first assertion of the
// loop.
TEST(Hysteria2Inbound, Refusals) {
    // The extra text is appended to a complete entry, so the setting under test is the one thing
    // that can be refused.
    struct Case {
        std::string extra;
        std::string want;
    } cases[] = {
        {"obfs: gecko\n", "missing obfs password"},
        {"obfs: Salamander\nobfs-password: x12345\n", "unknown obfs type: Salamander"},
        {"obfs: gecko\nobfs-password: x12345\nobfs-min-packet-size: 1300\n", "gecko: invalid packet size range"},
        {"obfs: gecko\nobfs-password: x12345\nobfs-min-packet-size: 600\nobfs-max-packet-size: 500\n",
         "gecko: invalid packet size range"},
        {"obfs: gecko\nobfs-password: x12345\nobfs-max-packet-size: 2049\n", "gecko: invalid packet size range"},
        {"obfs: Gecko\nobfs-password: x12345\n", "unknown obfs type: Gecko"},
        {"masquerade: ftp://example.test/\n", "unknown masquerade URL scheme: ftp"},
        {"realm-opts: {enable: true, realm-id: r, stun-servers: [s]}\n",
         "create realm server: control server URL is required"},
        {"realm-opts: {enable: true, server-url: 'http://127.0.0.1:1', stun-servers: [s]}\n",
         "create realm server: realm ID is required"},
        {"realm-opts: {enable: true, server-url: 'http://127.0.0.1:1', realm-id: r}\n",
         "create realm server: at least one STUN server is required"},
        {"realm-opts: {enable: true, server-url: 'http://127.0.0.1:1', realm-id: r, stun-servers: [s], fingerprint: zz}\n",
         "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
    };
    // One certificate for every case: a self-signed one made for each took most of the test's time.
    tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:h.test"});
    const std::string base = fmt::format("name: h\nlisten: 127.0.0.1\nport: 0\ncertificate: {}\nprivate-key: {}\n",
                                         quotedPem(pki.certPem), quotedPem(pki.keyPem));
    for (const Case& c : cases) {
        auto in = Hysteria2Of(base + c.extra);
        ASSERT_TRUE(in) << in.Err().Message();
        Error err = (*in)->Listen(std::make_shared<tests::support::DirectTunnel>());
        // An Error converts to true when it holds a failure, so this asserts that Listen refused
        // the entry; the ASSERT_FALSE calls on Listen elsewhere assert success.
        ASSERT_TRUE(err) << c.want;
        EXPECT_EQ(err.Message(), c.want);
    }
    // Unlike the cases above, a missing certificate key stops the entry before there is an adapter
    // to call Listen on. The check asks for the key's name in the message, not for its exact
    // wording.
    auto noCert = Hysteria2Of("name: h\nlisten: 127.0.0.1\nport: 0\n");
    ASSERT_FALSE(noCert);
    EXPECT_NE(noCert.Err().Message().find("certificate"), std::string::npos) << noCert.Err().Message();
}

// Throws on failure because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// A port list such as '4001,4002' opens one socket per port, and Address() gives them in the same
// order, joined by a comma.
TEST(Hysteria2Inbound, OneSocketPerAddress) {
    // Two separate calls may hand out the same number, and a list naming one port twice would not
    // test two sockets, hence the loop that follows.
    uint16_t a = tests::support::FreeUDPPort(), b = tests::support::FreeUDPPort();
    while (b == a) b = tests::support::FreeUDPPort();
    auto in = Hysteria2Of(fmt::format("name: h\nlisten: 127.0.0.1\nport: '{},{}'\ncertificate: ''\nprivate-key: ''\n", a, b));
    ASSERT_TRUE(in) << in.Err().Message();
    ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    EXPECT_EQ((*in)->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{}", a, b));
    EXPECT_FALSE((*in)->Close());
    // Both sockets are free again once it returns.
    for (uint16_t p : {a, b}) {
        // Binding straight after Close, with no retry, proves that Close does not return before
        // the sockets are released.
        auto again = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:" + std::to_string(p));
        EXPECT_TRUE(again) << p;
        if (again) (void)(*again)->Close();
    }
}

// Each end pads to its own range: the sizes a sender picks are nothing the receiver checks.
TEST(Hysteria2Inbound, ServesOurOutboundThroughGecko) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto in = Hysteria2Of(kBase + "users: {alice: right-pass}\nobfs: gecko\nobfs-password: gecko-secret\n" +
                          "obfs-min-packet-size: 300\nobfs-max-packet-size: 900\n");
    ASSERT_TRUE(in) << in.Err().Message();
    ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    const std::string addr = (*in)->Address();
    adapter::outbound::Hysteria2Option o;
    o.Name = "c";
    o.Server = "127.0.0.1";
    o.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
    o.Password = "right-pass";
    o.Obfs = "gecko";
    o.ObfsPassword = "gecko-secret";
    o.SkipCertVerify = true;
    auto client = adapter::outbound::NewHysteria2(std::move(o));
    ASSERT_TRUE(client) << client.Err().Message();
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        // This is the destination behind the proxy, not the server: the inbound's DirectTunnel
        // connects to nginx there.
        m->Host = "localhost";
        m->DstPort = origin.nginx->Port();
        Result<constant::ConnPtr> conn = co_await (*client)->DialContext(runtime::Context::Background(), m);
        // ASSERT cannot be used here, since its plain return does not compile in a coroutine.
        // EXPECT followed by co_return does the same job.
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();
    });
    EXPECT_FALSE((*in)->Close());
}

// One server meets three clients in turn: an outbound with the right password, one with a wrong
// password, and a bare HTTP/3 client that never authenticates.
TEST(Hysteria2Inbound, ServesOurOutboundAndItsMasquerade) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::TempDir site;
    std::filesystem::create_directories(site.Path() / "www" / "sub");
    std::ofstream(site.Path() / "www" / "index.html") << "<p>home</p>\n";
    std::ofstream(site.Path() / "www" / "sub" / "index.html") << "<p>sub</p>\n";
    std::ofstream(site.Path() / "secret.txt") << "outside\n";
    std::filesystem::create_symlink(site.Path() / "secret.txt", site.Path() / "www" / "link.txt");
    std::filesystem::create_symlink(site.Path() / "www" / "sub" / "index.html", site.Path() / "www" / "inner.html");

    auto in = Hysteria2Of(kBase + "users: {alice: right-pass}\nobfs: salamander\nobfs-password: sala-secret\n" +
                          "masquerade: file://" + (site.Path() / "www").string() + "\n");
    ASSERT_TRUE(in) << in.Err().Message();
    // Created before Listen so that the listening line is among those it counts.
    tests::support::LogLines logs;
    ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    const std::string addr = (*in)->Address();
    EXPECT_EQ(logs.Count("Hysteria2[h] proxy listening at: " + addr), 1) << logs.All();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

    auto outbound = [&](std::string password) {
        adapter::outbound::Hysteria2Option o;
        o.Name = "c";
        o.Server = "127.0.0.1";
        o.Port = port;
        o.Password = std::move(password);
        o.Obfs = "salamander";
        o.ObfsPassword = "sala-secret";
        o.SkipCertVerify = true;
        auto c = adapter::outbound::NewHysteria2(std::move(o));
        if (!c) throw std::runtime_error(c.Err().Message());
        return *c;
    };
    auto client = outbound("right-pass");
    auto wrong = outbound("wrong-pass");
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->Host = "localhost";
        m->DstPort = origin.nginx->Port();
        Result<constant::ConnPtr> conn = co_await client->DialContext(runtime::Context::Background(), m);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();

        // Same destination as before. The refusal shows up as a failed dial, not as a connection
        // that breaks later.
        Result<constant::ConnPtr> refused = co_await wrong->DialContext(runtime::Context::Background(), m);
        EXPECT_FALSE(refused);
        if (!refused) {
            // This is the status the fetches below get for a missing path, so a failed login looks
            // like an ordinary site's answer.
            EXPECT_EQ(refused.Err().Message(), "authentication error, HTTP status code: 404");
        }
    });

    // A plain HTTP/3 client under the same obfuscation sees the site, and only what lies below it.
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h.test"});
    ASSERT_TRUE(pki);
    // Paths go out exactly as written. "/sub/..%2f..%2fsecret.txt" decodes to
    // "/sub/../../secret.txt", which climbs from www/sub past www to the secret file and must give
    // 404. Links are judged by where they lead: inner.html gives 200 and link.txt gives 404. The
    // body is compared only for status 200.
    struct Fetch {
        const char* path;
        int status;
        std::string body;
    } fetches[] = {
        {"/", 200, "<p>home</p>\n"},
        {"/sub/", 200, "<p>sub</p>\n"},
        {"/inner.html", 200, "<p>sub</p>\n"},
        {"/../secret.txt", 404, ""},
        {"/%2e%2e/secret.txt", 404, ""},
        {"/sub/..%2f..%2fsecret.txt", 404, ""},
        {"/link.txt", 404, ""},
        {"/missing", 404, ""},
    };
    runtime::RunSync([&]() -> runtime::Task<void> {
        quic::TlsConfig tls;
        tls.serverName = "h.test";
        tls.insecureSkipVerify = true;
        // HTTP/3 is negotiated under the ALPN name h3.
        tls.alpn = {"h3"};
        quic::Config config;
        config.initialPacketSize = 1244;
        // The wrapper sits below QUIC, so its password must equal the server's obfs-password or
        // the server could not make out the packets.
        net::PacketConnPtr pc = hysteria2::NewSalamanderConn(Udp(), *hysteria2::Salamander::New("sala-secret"));
        auto target = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)));
        auto c = co_await quic::Dial(nullptr, pc, target, tls, config);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        auto h3 = co_await http3::NewClientConn(*c);
        EXPECT_TRUE(h3);
        if (!h3) co_return;
        // The requests share one connection, so a refused path must not end it: the ones after it
        // still need an answer.
        for (const Fetch& f : fetches) {
            http3::Request req;
            req.Authority = "h.test";
            req.Path = f.path;
            auto r = co_await (*h3)->RoundTrip(nullptr, req);
            EXPECT_TRUE(r) << f.path;
            if (!r) continue;
            EXPECT_EQ(r->StatusCode, f.status) << f.path;
            if (f.status == 200) EXPECT_EQ(r->Body, f.body) << f.path;
            // Checked for error answers as well, because "outside" is the text of secret.txt and
            // must not appear in a 404 page either.
            EXPECT_EQ(r->Body.find("outside"), std::string::npos) << f.path;
        }
        (void)(*c)->CloseWithError(0, "");
        (void)co_await (*c)->Done();
    });
    EXPECT_FALSE((*in)->Close());
}

// A site behind the masquerade: nginx over http, and an https upstream whose certificate the
// system's roots do not vouch for, which gives 502.
// Several UDP ports in front of one server socket, as the NAT rule that maps a hopping range onto a
// Hysteria 2 server does: each client address gets an upstream socket of its own, and answers go
// back through the port the client used last.
class PortRangeRelay {
  public:
    // The sockets are bound and both vectors filled before the thread starts, and neither vector
    // changes afterwards, so the thread and the test can read them without a lock. At most 32
    // ports fit, as used_ keeps one bit for each.
    PortRangeRelay(uint16_t upstream, int ports) : upstream_(upstream) {
        (void)::pipe(stop_);
        for (int i = 0; i < ports; i++) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            // The port stays 0 for bind, so the system picks one, and getsockname then writes it
            // back into this structure. Entry i of ports_ therefore belongs to socket i of front_.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            front_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
        thread_ = std::thread([this] { run(); });
    }
    // The thread waits in poll without a timeout, so a byte in the pipe has to wake it. The
    // descriptors are closed after the join, since the thread uses them until it ends.
    ~PortRangeRelay() {
        (void)::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : front_) ::close(fd);
        for (auto& [key, c] : clients_) ::close(c.up);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    const std::vector<uint16_t>& Ports() const { return ports_; }
    // How many of the front ports have carried a client's packet.
    int PortsUsed() const { return std::popcount(used_.load()); }

  private:
    // State for one client address: its upstream socket, where -1 means not opened yet, the index
    // in front_ it last sent to, and the address that answers go to.
    struct client {
        int up = -1;
        size_t front = 0;
        sockaddr_in from{};
    };
    // The poll set is rebuilt each round in a fixed order: the stop pipe, the front sockets, then
    // the upstream sockets. With 3 ports and 2 clients, index 0 is the pipe, 1 to 3 are the ports,
    // and 4 and 5 are the clients. The loops below depend on that layout.
    void run() {
        char buf[65536];
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
            for (int fd : front_) fds.push_back({fd, POLLIN, 0});
            // These pointers stay valid while the front loop adds clients, because inserting into
            // a std::map does not move its elements.
            std::vector<client*> ups;
            for (auto& [key, c] : clients_) {
                fds.push_back({c.up, POLLIN, 0});
                ups.push_back(&c);
            }
            // A failed poll, for instance one interrupted by a signal, just starts the next round.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            for (size_t i = 0; i < front_.size(); i++) {
                if (!(fds[1 + i].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                // Takes one datagram for each ready socket and round. The sockets are blocking, so
                // this must follow the POLLIN test; more waiting datagrams make the next poll
                // return at once.
                ssize_t n = ::recvfrom(front_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                // Traffic on ports 0 and 2 leaves binary 101, which PortsUsed counts as 2.
                used_ |= 1u << i;
                // The 32 address bits sit above the 16 port bits, so two clients never share a
                // key. The cast comes first because a 32-bit shift would lose the upper half of
                // the address. Both parts stay in network order, which is fine for a mere
                // identity.
                client& c = clients_[uint64_t(from.sin_addr.s_addr) << 16 | from.sin_port];
                // A new map entry starts with up at -1. Its own socket gives the client an address
                // of its own as seen by the server, and connecting it lets send and recv work
                // without naming the server.
                if (c.up < 0) {
                    c.up = ::socket(AF_INET, SOCK_DGRAM, 0);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(upstream_);
                    (void)::connect(c.up, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                // Updated with each packet, so once the client has hopped, answers leave from the
                // new port.
                c.front = i;
                c.from = from;
                (void)::send(c.up, buf, size_t(n), 0);
            }
            // Runs over ups and not clients_, which may have grown since the poll. A client added
            // in this round has no slot in fds and is first polled in the next.
            for (size_t k = 0; k < ups.size(); k++) {
                if (!(fds[1 + front_.size() + k].revents & POLLIN)) continue;
                ssize_t n = ::recv(ups[k]->up, buf, sizeof buf, 0);
                if (n < 0) continue;
                (void)::sendto(front_[ups[k]->front], buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&ups[k]->from),
                               sizeof ups[k]->from);
            }
        }
    }
    // Kept in host order and converted when a client's socket is connected.
    const uint16_t upstream_;
    int stop_[2] = {-1, -1};
    std::vector<int> front_;
    std::vector<uint16_t> ports_;
    std::map<uint64_t, client> clients_;  // the relay thread's own
    // Atomic because the relay thread sets bits while the test thread counts them.
    std::atomic<uint32_t> used_{0};
    std::thread thread_;
};

// Our outbound hopping over three ports that lead to one server socket: one QUIC connection keeps
// carrying streams after it moved to another port.
TEST(Hysteria2Inbound, OutboundHopsOverAPortRangeOnOneConnection) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto in = Hysteria2Of(kBase + "users: {alice: pass}\n");
    ASSERT_TRUE(in) << in.Err().Message();
    ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    const std::string addr = (*in)->Address();
    // Built after Listen, as only then is the server's real port known.
    PortRangeRelay relay(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))), 3);
    adapter::outbound::Hysteria2Option o;
    o.Name = "c";
    o.Server = "127.0.0.1";
    // The outbound sees only the relay's ports; the server's own port is not in the list.
    o.Ports = fmt::format("{},{},{}", relay.Ports()[0], relay.Ports()[1], relay.Ports()[2]);
    o.HopInterval = "5";
    o.Down = "100 Mbps";
    o.Password = "pass";
    o.SkipCertVerify = true;
    auto client = adapter::outbound::NewHysteria2(std::move(o));
    ASSERT_TRUE(client) << client.Err().Message();
    // The client is captured and reused across calls, so a later page can travel over the
    // connection an earlier one opened. The result is false both for a failed dial and for a body
    // that differs.
    auto fetch = [&]() {
        return runtime::RunSync([&]() -> runtime::Task<bool> {
            auto m = std::make_shared<constant::Metadata>();
            m->Host = "localhost";
            m->DstPort = origin.nginx->Port();
            Result<constant::ConnPtr> conn = co_await (*client)->DialContext(runtime::Context::Background(), m);
            if (!conn) co_return false;
            const bool same = co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page;
            (void)(*conn)->Close();
            co_return same;
        });
    };
    EXPECT_TRUE(fetch());
    // Pages until the connection has moved to a second port: each on a new stream of that connection.
    // The guard only ends a broken run; the first hop comes after 5 s.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Starts at 1 for the page already fetched above. The count serves only as the message if no
    // hop is seen.
    int pages = 1;
    while (relay.PortsUsed() < 2 && std::chrono::steady_clock::now() < guard) {
        EXPECT_TRUE(fetch());
        pages++;
    }
    EXPECT_GE(relay.PortsUsed(), 2) << pages;
    // The last page of the loop may have begun before the hop, so one more is fetched when the
    // second port is known to be in use.
    EXPECT_TRUE(fetch());
    // All of it over the one connection the first dial authenticated (the server grants each one rate).
    EXPECT_EQ(logs.Count("[Hysteria2] 127.0.0.1:"), 1) << logs.All();
    EXPECT_FALSE((*in)->Close());
    log::SetLevel(log::LogLevel::kInfo);
}

// A server behind a realm: it registers its STUN-learnt address at our realm server and keeps the
// registration; a client that knows only the realm asks for it, both punch, and the client's QUIC
// reaches the server, which relays nginx's page byte for byte. The realm token reaches no log.
TEST(Hysteria2Inbound, RealmClientReachesTheServerByTheRealm) {
    auto stun = tests::support::StunPeer::Start();
    if (!stun) GTEST_SKIP() << "coturn (turnserver) missing, or it did not answer a binding request";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    // One constant feeds the realm server, the inbound and the outbound, and is also what the
    // searches through the configuration text and the log look for.
    const std::string token = "realm-token-5f2c";

    Hysteria2RealmServerOption ro = DefaultHysteria2RealmServerOption();
    ro.NameStr = "realm";
    ro.Listen = "127.0.0.1";
    ro.Port = "0";
    ro.Token = token;
    auto realm = NewHysteria2Realm(ro);
    ASSERT_TRUE(realm) << realm.Err().Message();
    ASSERT_FALSE((*realm)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    // The realm server must already be listening, since its port is chosen there and both ends
    // need the URL.
    const std::string url = "http://" + (*realm)->Address();
    const std::string stunAddr = stun->Address();

    // The server gets the URL with a trailing slash and the client gets it without one, so both
    // spellings are exercised.
    auto in = Hysteria2Of(kBase + "users: {alice: pass}\nrealm-opts: {enable: true, server-url: '" + url +
                          "/', token: " + token + ", realm-id: home, stun-servers: ['" + stunAddr + "']}\n");
    ASSERT_TRUE(in) << in.Err().Message();
    ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    // Listen returns without waiting for the registration, so the test does. A client asking
    // earlier might not find the realm.
    ASSERT_TRUE(tests::Eventually([&] { return logs.Count("realm home registered at 127.0.0.1:") > 0; }))
        << logs.All();
    // The configuration text names the realm and shows its token only as a digest.
    const std::string config = (*in)->ServerText();
    EXPECT_NE(config.find("\"realm-id\":\"home\""), std::string::npos) << config;
    EXPECT_EQ(config.find(token), std::string::npos) << config;

    adapter::outbound::Hysteria2Option o;
    o.Name = "c";
    // Names under .invalid do not resolve, so a dial that used this field instead of the realm
    // would fail.
    o.Server = "server.invalid";  // never dialled: the realm gives the address
    o.Port = 443;
    o.Password = "pass";
    o.SkipCertVerify = true;
    o.RealmOpts.Enable = true;
    o.RealmOpts.ServerURL = url;
    o.RealmOpts.Token = token;
    o.RealmOpts.RealmID = "home";
    o.RealmOpts.STUNServers = {stunAddr};
    auto client = adapter::outbound::NewHysteria2(std::move(o));
    ASSERT_TRUE(client) << client.Err().Message();
    // Holds either the page or "dial: " with the reason, so a single comparison covers both and
    // can show what went wrong.
    std::string got = runtime::RunSync([&]() -> runtime::Task<std::string> {
        auto m = std::make_shared<constant::Metadata>();
        m->Host = "localhost";
        m->DstPort = origin.nginx->Port();
        Result<constant::ConnPtr> conn = co_await (*client)->DialContext(runtime::Context::Background(), m);
        if (!conn) co_return "dial: " + conn.Err().Message();
        std::string body = co_await tests::support::HttpGetBody(**conn, "/page.bin");
        (void)(*conn)->Close();
        co_return body;
    });
    // Comparing inside EXPECT_TRUE keeps gtest from printing two whole pages on a mismatch; the
    // first 200 characters are enough to show a dial error.
    EXPECT_TRUE(got == origin.page) << got.substr(0, 200);
    EXPECT_EQ(logs.Count("realm home: punching towards 127.0.0.1:"), 1) << logs.All();
    // Searches the whole log at debug level, after both ends have used the token.
    EXPECT_EQ(logs.All().find(token), std::string::npos);
    // The arrow reaches the shared_ptr held by the Result, so this lets go of the outbound before
    // the server and the realm close.
    client->reset();
    EXPECT_FALSE((*in)->Close());
    EXPECT_FALSE((*realm)->Close());
    log::SetLevel(log::LogLevel::kInfo);
}

// The server side's registration on its own: heartbeats that the realm server acknowledges on the
// event stream, and a deregistration on Close that frees the realm name at once (it would
// otherwise stay taken until the session expires).
TEST(Hysteria2Inbound, RealmRegistrationHeartbeatsAndLeaves) {
    auto stun = tests::support::StunPeer::Start();
    if (!stun) GTEST_SKIP() << "coturn (turnserver) missing, or it did not answer a binding request";
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    Hysteria2RealmServerOption ro = DefaultHysteria2RealmServerOption();
    ro.NameStr = "realm";
    ro.Listen = "127.0.0.1";
    ro.Port = "0";
    ro.Token = "tok-hb";
    auto realm = NewHysteria2Realm(ro);
    ASSERT_TRUE(realm) << realm.Err().Message();
    ASSERT_FALSE((*realm)->Listen(std::make_shared<tests::support::DirectTunnel>()));

    // Plays one life of a registration: start, wait for the given number of heartbeats, leave. An
    // ASSERT that fails in here returns from the lambda only; the test is marked failed but goes
    // on.
    auto registration = [&](int heartbeats) {
        hysteria2::RealmConfig c;
        c.ServerURL = "http://" + (*realm)->Address();
        c.Token = "tok-hb";
        c.RealmID = "hb";
        c.STUNServers = {stun->Address()};
        // A short interval, so that waiting for two heartbeats takes seconds.
        c.HeartbeatEvery = std::chrono::seconds(1);
        ASSERT_FALSE(hysteria2::UseCoreHTTP(c, {}));
        auto sock = std::make_shared<hysteria2::RealmSocket>(Udp());
        // What QUIC would do: read the socket all the time, so that STUN answers are taken out.
        runtime::Spawn([](std::shared_ptr<hysteria2::RealmSocket> s) -> runtime::Task<void> {
            // The socket arrives as a parameter, which is copied into the coroutine's frame. A
            // capture would live in the temporary lambda and be gone while the loop still runs.
            std::vector<uint8_t> b(2048);
            for (;;) {
                net::ReadFromResult r = co_await s->ReadFrom(b);
                // Closing the socket at the end of registration makes the read fail, which is how
                // this task ends.
                if (r.err) break;
            }
        }(sock));
        // The log keeps growing across both calls, so each counts from where it began. If the
        // first left 2 acknowledgements, the second call, asking for 1, waits for 3.
        const int before = logs.Count("realm hb: heartbeat acknowledged");
        auto client = hysteria2::RealmServerClient::Start(c, sock);
        ASSERT_TRUE(tests::Eventually([&] { return client->Registered(); })) << logs.All();
        ASSERT_TRUE(tests::Eventually(
            [&] { return logs.Count("realm hb: heartbeat acknowledged") >= before + heartbeats; }))
            << logs.All();
        // Leaves the realm first and closes the socket after, so the client is not left working on
        // a closed socket.
        client->Close();
        (void)sock->Close();
    };
    registration(2);
    // The name has to be free before the second registration starts, or that one could be turned
    // away and the check for no retries would fail.
    ASSERT_TRUE(tests::Eventually([&] { return logs.Count("deregistered realm=hb") == 1; })) << logs.All();
    // The name is free again: a second server registers under it at its first try.
    registration(1);
    EXPECT_TRUE(tests::Eventually([&] { return logs.Count("deregistered realm=hb") == 2; })) << logs.All();
    EXPECT_EQ(logs.Count("realm hb registered at 127.0.0.1:"), 2) << logs.All();
    EXPECT_EQ(logs.Count("trying again"), 0) << logs.All();
    // Each heartbeat carried the address STUN gave afresh.
    EXPECT_GE(logs.Count("heartbeat realm=hb addressesUpdated=true"), 3) << logs.All();
    EXPECT_FALSE((*realm)->Close());
    log::SetLevel(log::LogLevel::kInfo);
}

// A page whose script fetches `blob` and shows its SHA-256 and size.
std::string DigestPage(const std::string& blob) {
    // The page and DigestText must produce the same text to the character, so a change to one
    // needs the other. padStart keeps two digits for each byte: 10 becomes "0a", not "a".
    // crypto.subtle exists only in a secure context, which the https origin provides. The blob
    // path goes unescaped into a quoted script string and must hold no quote.
    return "<!doctype html><body>loading<script>\n"
           "fetch('" + blob + "').then(r => r.arrayBuffer()).then(async b => {\n"
           "  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', b));\n"
           "  document.body.textContent = 'sha256:' + Array.from(d, x => x.toString(16).padStart(2, '0')).join('') +\n"
           "      ' size:' + b.byteLength;\n"
           "});\n</script></body>\n";
}

// Computes on the test's side what the browser should display, from the bytes the test already
// holds.
std::string DigestText(const std::string& blob) {
    std::array<uint8_t, 32> digest;
    crypto::Digest(crypto::Hash::SHA256, {std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                   digest.data());
    return "sha256:" + utils::EncodeHex(digest) + " size:" + std::to_string(blob.size());
}

// What a browser meets: chromium, with QUIC forced for the server's origin and the test key pinned,
// loads a masquerade page over HTTP/3 (the server has no TCP port), whose script fetches a binary
// file: from a file root, and from nginx behind an http: masquerade.
TEST(Hysteria2Inbound, ChromiumLoadsTheMasqueradeOverQUIC) {
    // A nonzero exit status from the shell means the browser was not found, and the test is
    // skipped rather than failed.
    if (::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium missing";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki);
    tests::support::TempDir site;
    std::filesystem::create_directories(site.Path() / "www");
    // 300 * 1024 is 307200 bytes, so the finished page should end in " size:307200".
    std::string blob(300 * 1024, '\0');
    // A fixed seed, with a generator whose sequence the C++ standard lays down, gives the same
    // file on each run. The cast below keeps the low 8 bits of each draw.
    std::mt19937 draw(7);
    for (char& c : blob) c = char(draw());
    std::ofstream(site.Path() / "www" / "blob.bin", std::ios::binary) << blob;
    std::ofstream(site.Path() / "www" / "index.html") << DigestPage("/blob.bin");
    // Goes into the shared origin's own directory, where nginx serves it next to page.bin for the
    // second row.
    std::ofstream(origin.root.Path() / "hy-digest.html") << DigestPage("/page.bin");

    // The leaf's public key pinned by its SPKI digest, which is what chromium accepts over QUIC.
    std::string spki;
    {
        // Takes the public key out of the certificate, rewrites it as DER, hashes that and encodes
        // the 32 bytes as base64: 44 characters and a newline, which is stripped further down
        // because the value becomes a command-line argument.
        const std::string cmd = "openssl x509 -in '" + pki->certPath.string() +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary |"
                                " base64";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) spki += buf;
        ASSERT_EQ(::pclose(p), 0) << spki;
    }
    while (!spki.empty() && spki.back() == '\n') spki.pop_back();
    struct Row {
        std::string masquerade, path, want;
    } rows[] = {
        {"file://" + (site.Path() / "www").string(), "/", DigestText(blob)},
        {fmt::format("http://127.0.0.1:{}/", origin.nginx->Port()), "/hy-digest.html", DigestText(origin.page)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.masquerade);
        // The server has to present the certificate whose key was pinned above, so the entry is
        // written out here instead of starting from kBase. The doubled braces come out of fmt as
        // single ones.
        auto in = Hysteria2Of(fmt::format("name: h\nlisten: 127.0.0.1\nport: 0\ncertificate: {}\nprivate-key: {}\n"
                                          "users: {{alice: pass}}\nmasquerade: {}\n",
                                          quotedPem(pki->certPem), quotedPem(pki->keyPem), row.masquerade));
        ASSERT_TRUE(in) << in.Err().Message();
        Error listened = (*in)->Listen(std::make_shared<tests::support::DirectTunnel>());
        ASSERT_FALSE(listened) << listened.Message();
        const std::string addr = (*in)->Address();
        // A browser that dies before it loads anything (seen once on a starved machine: no page and
        // no load error) gets one more start; a page that fails to load fails the test.
        std::string dom, err, cmd;
        // Each attempt gets a new profile directory, so nothing of a browser that died carries
        // over.
        for (int attempt = 0; attempt < 2; attempt++) {
            tests::support::TempDir profile;
            // The origin forced onto QUIC must be the same host and port as in the URL, so both
            // come from addr. The pinned key is honoured only with a user data directory given.
            // Stderr goes to a file, which leaves the dumped page alone on stdout.
            cmd = fmt::format(
                "timeout 90 chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir='{}' "
                "--enable-quic --origin-to-force-quic-on={} --ignore-certificate-errors-spki-list={} "
                "--virtual-time-budget=20000 --dump-dom 'https://{}{}' 2>'{}'",
                profile.Path().string(), addr, spki, addr, row.path, (profile.Path() / "stderr.txt").string());
            dom.clear();
            FILE* p = ::popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
            ::pclose(p);
            // Read inside the loop because the file lies in this attempt's profile directory,
            // which lasts no longer than the iteration.
            std::ifstream f(profile.Path() / "stderr.txt");
            err.assign(std::istreambuf_iterator<char>(f), {});
            // Output of some kind, or a reported load failure, settles the matter. Only a browser
            // that gave neither is started again.
            if (!dom.empty() || err.find("Page load failed") != std::string::npos) break;
        }
        // The dump is the whole document, so the digest is searched for within it. A page still
        // showing "loading" fails here.
        EXPECT_NE(dom.find(row.want), std::string::npos) << cmd << "\n" << dom << "\n" << err;
        EXPECT_FALSE((*in)->Close());
    }
}

// Both rows send a plain HTTP/3 request that the server passes on to the site named by its
// masquerade URL. Neither client authenticates.
TEST(Hysteria2Inbound, ProxyMasquerades) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki);
    // Presents a certificate from the test's own PKI, which is what makes the server's request to
    // it fail.
    auto untrusted = tests::support::OpenSSLServer::Start(*pki, {});
    ASSERT_TRUE(untrusted) << untrusted.Err().Message();
    struct Row {
        std::string url, path;
        int status;
        std::string body;
    } rows[] = {
        {fmt::format("http://127.0.0.1:{}/", origin.nginx->Port()), "/page.bin", 200, origin.page},
        {fmt::format("https://127.0.0.1:{}/", (*untrusted)->Port()), "/", 502, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        auto in = Hysteria2Of(kBase + "masquerade: " + row.url + "\n");
        ASSERT_TRUE(in) << in.Err().Message();
        ASSERT_FALSE((*in)->Listen(std::make_shared<tests::support::DirectTunnel>()));
        const std::string addr = (*in)->Address();
        runtime::RunSync([&]() -> runtime::Task<void> {
            quic::TlsConfig tls;
            tls.serverName = "h.test";
            // Covers only the leg from this client to the server. The server's own check of the
            // https upstream is untouched, so the second row still gets 502.
            tls.insecureSkipVerify = true;
            tls.alpn = {"h3"};
            auto target = net::UDPAddr(*netip::ParseAddrPort(addr));
            auto c = co_await quic::Dial(nullptr, Udp(), target, tls, {});
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            auto h3 = co_await http3::NewClientConn(*c);
            EXPECT_TRUE(h3);
            if (!h3) co_return;
            http3::Request req;
            req.Authority = "h.test";
            req.Path = row.path;
            auto r = co_await (*h3)->RoundTrip(nullptr, req);
            EXPECT_TRUE(r);
            if (r) {
                EXPECT_EQ(r->StatusCode, row.status);
                // Prints just the size on a mismatch, as the first row's body is the entire page.
                EXPECT_TRUE(r->Body == row.body) << r->Body.size();
            }
            (void)(*c)->CloseWithError(0, "");
            (void)co_await (*c)->Done();
        });
        EXPECT_FALSE((*in)->Close());
    }
}

}  // namespace
}  // namespace core::listenerinbound
