// The client against Debian's openvpn server in a network namespace: handshakes over UDP and TCP
// with each control wrapping and data cipher, then a page and a UDP echo through the tunnel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/transport/openvpn/client.h"
#include "platform/netstack/netstack.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/netns/netns.h"
#include "tests/support/openvpn/fixture.h"
#include "tests/support/openvpn/openvpn.h"

namespace core::openvpn {
namespace {

using runtime::RunSync;
namespace fs = std::filesystem;

Bytes FileBytes(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return Bytes(text.begin(), text.end());
}

using tests::openvpn::Row;

class OpenVPNPeer : public tests::openvpn::ServerTest {
  protected:
    ClientConfig ConfigFor(const Row& r) {
        const fs::path d = server_->Dir();
        ClientConfig c;
        c.RemoteHost = tests::openvpn::kServerAddr;
        c.RemotePort = 1194;
        c.Proto = r.server.proto;
        c.Cipher = r.cipher;
        c.Auth = r.server.auth;
        c.CA = FileBytes(d / "ca.crt");
        if (r.server.password) {
            c.Username = "alice";
            c.Password = "wonderland";
        } else {
            c.Cert = FileBytes(d / "client.crt");
            c.Key = FileBytes(d / "client.key");
        }
        const std::string& w = r.server.wrapping;
        if (w == "tls-auth") {
            c.TLSAuth = FileBytes(d / "static.key");
            c.KeyDirection = "1";
        }
        if (w == "tls-crypt") c.TLSCrypt = FileBytes(d / "static.key");
        if (w == "tls-crypt-v2") c.TLSCryptV2 = FileBytes(d / "v2client.key");
        if (r.server.lzo) c.CompLZO = "yes";
        return c;
    }
    std::string ServerLog() { return server_->Log(); }
    // A handshake with a server that defers its password check, saying AUTH_PENDING with the
    // given timeout (30 s when empty) until the file "verdict" appears. dialled, when given, gets
    // the client before the handshake starts.
    Result<PushReply> DeferredHandshake(const char* timeout, std::function<void(ClientPtr)> dialled = {});
    // Pages back to back while the server rekeys every few seconds, across `rekeys` of them and
    // two more pages; through a relay on 127.0.0.1 when via is a port.
    void DownloadRekeys(const Row& r, uint8_t rekeys, uint16_t via = 0);
};

// The client's packets to and from a userspace stack at the pushed addresses.
struct Tunnel {
    ClientPtr client;
    platform::netstack::TunnelPtr stack;
    ContextPtr ctx;
    runtime::CancelFunc cancel;
    std::shared_ptr<runtime::Event> up = std::make_shared<runtime::Event>(),
                                    down = std::make_shared<runtime::Event>();
    std::shared_ptr<Error> readErr = std::make_shared<Error>();  // what ended ReadIPPacket

    void Start() {
        std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
        runtime::Spawn([](ClientPtr c, platform::netstack::TunnelPtr s, ContextPtr ctx,
                          std::shared_ptr<runtime::Event> done) -> Task<void> {
            std::vector<uint8_t> buf(65536);
            std::span<uint8_t> bufs[1] = {buf};
            size_t sizes[1] = {0};
            for (;;) {
                Result<size_t> n = co_await s->Read(bufs, sizes, 0);
                if (!n || ctx->Done()) break;
                if (Error err =
                        co_await c->WriteIPPacket(ctx, std::span<const uint8_t>(buf.data(), sizes[0])))
                    break;
            }
            done->Fire();
        }(client, stack, ctx, up));
        // A client that stops (its rekey failed) closes the stack as the outbound does, so that
        // the test's connections end rather than wait on a dead tunnel.
        runtime::Spawn([](ClientPtr c, platform::netstack::TunnelPtr s, ContextPtr ctx,
                          std::shared_ptr<runtime::Event> done, std::shared_ptr<Error> err) -> Task<void> {
            for (;;) {
                Result<Packet> p = co_await c->ReadIPPacket(ctx);
                if (!p) {
                    *err = p.Err();
                    break;
                }
                std::span<uint8_t> bufs[1] = {p->span()};
                (void)s->Write(bufs, 0);
            }
            s->Close();
            done->Fire();
        }(client, stack, ctx, down, readErr));
    }
    Task<void> Stop() {
        cancel();
        client->Close();
        stack->Close();
        co_await up->Wait();
        co_await down->Wait();
    }
};

Task<Result<ClientPtr>> Dial(const ClientConfig* cfg) {
    const std::string network = cfg->Proto == "udp" ? "udp" : "tcp";
    Result<net::ConnPtr> conn =
        co_await dialer::DialContext(runtime::Context::Background(), network, RemoteAddress(*cfg));
    if (!conn) co_return conn.Err();
    PacketIOPtr io = cfg->Proto == "udp" ? NewDatagramPacketIO(*conn) : NewTCPPacketIO(*conn);
    co_return NewClient(cfg, io);
}

Result<PushReply> OpenVPNPeer::DeferredHandshake(const char* timeout,
                                                 std::function<void(ClientPtr)> dialled) {
    const Row r{"tcp, deferred password check", {.proto = "tcp", .password = true}, "AES-256-GCM"};
    std::ofstream(server_->Dir() / "defer") << timeout;
    server_->Start(r.server);
    ClientConfig cfg = ConfigFor(r);
    cfg.PeerInfo["IV_SSO"] = "webauth";  // the server defers only for a method the client has
    if (Error err = Prepare(&cfg)) return err;
    Result<PushReply> out = Error();
    RunSync([&]() -> Task<void> {
        Result<ClientPtr> c = co_await Dial(&cfg);
        if (!c) {
            out = c.Err();
            co_return;
        }
        if (dialled) dialled(*c);
        out = co_await (*c)->Handshake(runtime::Context::Background());
        (*c)->Close();
    });
    return out;
}

Task<std::string> HttpGet(net::ConnPtr c) { return tests::openvpn::HttpGet(std::move(c), "10.8.0.1"); }

TEST_F(OpenVPNPeer, HandshakesAndCarriesPagesAndDatagrams) {
    const std::vector<tests::openvpn::Row> rows = tests::openvpn::StandardRows();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        server_->Start(r.server);
        ClientConfig cfg = ConfigFor(r);
        ASSERT_FALSE(Prepare(&cfg)) << Prepare(&cfg).Message();
        RunSync([&]() -> Task<void> {
            Result<ClientPtr> c = co_await Dial(&cfg);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            auto [hctx, hcancel] =
                runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(60));
            Result<PushReply> push = co_await (*c)->Handshake(hctx);
            hcancel();
            EXPECT_TRUE(push) << push.Err().Message() << "\n" << ServerLog();
            if (!push) {
                (*c)->Close();
                co_return;
            }
            EXPECT_FALSE(push->Prefixes.empty()) << push->Raw;
            if (push->Prefixes.empty()) co_return;
            if (r.server.topology == "net30") {
                EXPECT_EQ(push->Prefixes[0].Bits(), 32);
            } else {
                EXPECT_EQ(push->Prefixes[0].Bits(), 24);
            }
            if (r.server.password) {
                EXPECT_TRUE(std::get<2>(push->AuthToken()));
            }
            Result<platform::netstack::TunnelPtr> stack =
                platform::netstack::NewTunnel({.prefixes = push->Prefixes, .mtu = 1400});
            EXPECT_TRUE(stack);
            if (!stack) co_return;
            Tunnel t{*c, *stack};
            t.Start();
            Result<net::ConnPtr> conn = co_await t.stack->DialTCP(
                runtime::Context::Background(), {}, netip::AddrPort(*netip::ParseAddr("10.8.0.1"), 8080));
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (conn) {
                EXPECT_EQ(co_await HttpGet(*conn), tests::openvpn::Server::Page());
                (*conn)->Close();
            }
            const netip::AddrPort echo(*netip::ParseAddr("10.8.0.1"), 7);
            Result<net::PacketConnPtr> pc =
                co_await t.stack->DialUDP(runtime::Context::Background(), {}, echo);
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (pc) {
                const std::string hello = "hello through the tunnel";
                (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
                co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()},
                                        net::UDPAddr(echo));
                std::vector<uint8_t> buf(2048);
                net::ReadFromResult rr = co_await (*pc)->ReadFrom(buf);
                EXPECT_FALSE(rr.err) << rr.err.Message();
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), rr.n), hello);
                (*pc)->Close();
            }
            co_await t.Stop();
        });
    }
}

}  // namespace
}  // namespace core::openvpn

namespace core::openvpn {
namespace {

// A server whose compression framing is not LZO's (it moves a packet's first byte behind a 0xFB
// marker): its first answer ends the reading, rather than every packet vanishing.
TEST_F(OpenVPNPeer, APacketThatIsNotLZOFramedEndsTheReading) {
    const Row r{"udp, stub compression", {.extra = "compress\nallow-compression yes\n"}, "AES-256-GCM"};
    server_->Start(r.server);
    ClientConfig cfg = ConfigFor(r);
    cfg.CompLZO = "yes";
    ASSERT_FALSE(Prepare(&cfg));
    RunSync([&]() -> Task<void> {
        Result<ClientPtr> c = co_await Dial(&cfg);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        auto [hctx, hcancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(60));
        Result<PushReply> push = co_await (*c)->Handshake(hctx);
        hcancel();
        EXPECT_TRUE(push) << push.Err().Message() << "\n" << ServerLog();
        if (!push || push->Prefixes.empty()) {
            (*c)->Close();
            co_return;
        }
        Result<platform::netstack::TunnelPtr> stack =
            platform::netstack::NewTunnel({.prefixes = push->Prefixes, .mtu = 1400});
        EXPECT_TRUE(stack);
        if (!stack) co_return;
        Tunnel t{*c, *stack};
        t.Start();
        // The server takes the 0xFA-framed SYN and answers in its own framing.
        auto [dctx, dcancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(20));
        Result<net::ConnPtr> conn =
            co_await t.stack->DialTCP(dctx, {}, netip::AddrPort(*netip::ParseAddr("10.8.0.1"), 8080));
        dcancel();
        EXPECT_FALSE(conn);
        if (conn) (*conn)->Close();
        auto [wctx, wcancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(20));
        Error waited = co_await t.down->Wait(wctx);
        wcancel();
        EXPECT_FALSE(waited) << "the reading went on";
        EXPECT_EQ(t.readErr->Message(), "lzo decompression failed") << ServerLog();
        co_await t.Stop();
    });
}

TEST_F(OpenVPNPeer, DownloadsCarryOnAcrossTheServersRekey) {
    const Row rows[] = {
        {"udp", {.wrapping = "tls-crypt", .extra = "reneg-sec 3\n"}, "AES-256-GCM"},
        {"tcp", {.proto = "tcp", .extra = "reneg-sec 3\n"}, "AES-128-GCM"},
        // The rekey's key exchange carries the pushed token in place of the password. The token
        // stays valid for the whole row (renewal 30 s, which the server wants at least twice its
        // hand-window).
        {"tcp with a password and token",
         {.proto = "tcp", .password = true, .extra = "reneg-sec 3\nhand-window 10\nauth-gen-token 0 30\n"},
         "AES-256-GCM"},
    };
    for (const Row& r : rows) DownloadRekeys(r, 2);
}

// The server pushes a renewed token every 10 s between its rekeys, and one not renewed for 20 s
// has expired: the rekey after about 20 s signs in only with a token pushed between the two.
TEST_F(OpenVPNPeer, ARekeySignsInWithTheTokenRenewedBetweenRekeys) {
    DownloadRekeys(
        {"tcp with a token renewed between rekeys",
         {.proto = "tcp", .password = true, .extra = "reneg-sec 22\nhand-window 5\nauth-gen-token 0 10\n"},
         "AES-256-GCM"},
        1);
}

void OpenVPNPeer::DownloadRekeys(const Row& r, uint8_t rekeys, uint16_t via) {
    SCOPED_TRACE(r.name);
    server_->Start(r.server);
    ClientConfig cfg = ConfigFor(r);
    if (via) {
        cfg.RemoteHost = "127.0.0.1";
        cfg.RemotePort = via;
    }
    ASSERT_FALSE(Prepare(&cfg));
    RunSync([&]() -> Task<void> {
        Result<ClientPtr> c = co_await Dial(&cfg);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        Result<PushReply> push = co_await (*c)->Handshake(runtime::Context::Background());
        EXPECT_TRUE(push) << r.name << ": " << push.Err().Message() << "\n" << server_->Log();
        if (!push) {
            (*c)->Close();
            co_return;
        }
        EXPECT_EQ((*c)->DataKeyID(), 0);
        // From now on the server takes only its token.
        if (r.server.password) std::ofstream(server_->Dir() / "refuse-passwords") << "";
        Result<platform::netstack::TunnelPtr> stack =
            platform::netstack::NewTunnel({.prefixes = push->Prefixes, .mtu = 1400});
        Tunnel t{*c, *stack};
        t.Start();
        // Pages back to back across the rekeys, and two more.
        int after = 0;
        for (int i = 0; i < 5000 && after < 2; ++i) {
            Result<net::ConnPtr> conn = co_await t.stack->DialTCP(
                runtime::Context::Background(), {}, netip::AddrPort(*netip::ParseAddr("10.8.0.1"), 8080));
            EXPECT_TRUE(conn) << r.name << ": " << conn.Err().Message() << "\n" << server_->Log();
            if (!conn) break;
            const uint8_t before = (*c)->NewestKeyID();
            EXPECT_EQ(co_await HttpGet(*conn), tests::openvpn::Server::Page());
            (*conn)->Close();
            if (before >= rekeys) ++after;
        }
        EXPECT_GE((*c)->NewestKeyID(), rekeys);
        // Past a second rekey sending has moved on from key id 0 (it does once the server sends
        // under the new key, or at the next rekey).
        if (rekeys > 1) EXPECT_NE((*c)->DataKeyID(), 0) << server_->Log();
        EXPECT_FALSE((*c)->LastRekeyError()) << (*c)->LastRekeyError().Message() << "\n" << server_->Log();
        co_await t.Stop();
    });
    std::filesystem::remove(server_->Dir() / "refuse-passwords");
}

}  // namespace
}  // namespace core::openvpn

namespace core::openvpn {
namespace {

// A relay of one OpenVPN TCP link to the server. Holding, it keeps back what the server sends
// under key id 0 once the tunnel carries data, until the client has answered the server's soft
// reset for key id 1: as a server whose link was full sends a message queued before its soft
// reset. Forging, it puts bad packets in front of the server's first data packets: that packet
// again (a replay), one that fails authentication, one under an unknown key id, an unknown opcode,
// a control packet of another session and a truncated one.
class Relay {
  public:
    enum class Mode { kHold, kForge };
    explicit Relay(Mode mode) : mode_(mode) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        ::shutdown(listen_, SHUT_RDWR);
        for (int fd : {client_.load(), server_.load()})
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        accept_.join();
        for (std::thread& t : pumps_) t.join();
        for (int fd : {listen_, client_.load(), server_.load()})
            if (fd >= 0) ::close(fd);
    }
    uint16_t Port() const { return port_; }
    // How many of the server's packets were held back and then let through.
    size_t Released() const { return released_; }
    // How many forged packets went to the client.
    size_t Forged() const { return forged_; }

  private:
    static bool ReadFull(int fd, uint8_t* p, size_t n) {
        for (size_t got = 0; got < n;) {
            ssize_t r = ::recv(fd, p + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    static bool WriteAll(int fd, const std::vector<uint8_t>& b) {
        for (size_t sent = 0; sent < b.size();) {
            ssize_t w = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += size_t(w);
        }
        return true;
    }
    // One framed packet, its 2-byte length in front.
    static bool ReadFrame(int fd, std::vector<uint8_t>& frame) {
        uint8_t h[2];
        if (!ReadFull(fd, h, 2)) return false;
        frame.assign(h, h + 2);
        frame.resize(2 + (size_t(h[0]) << 8 | h[1]));
        return frame.size() > 2 && ReadFull(fd, frame.data() + 2, frame.size() - 2);
    }
    void Run() {
        const int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        client_ = c;
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1194);
        ::inet_pton(AF_INET, tests::openvpn::kServerAddr, &a.sin_addr);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return;
        }
        server_ = s;
        pumps_.emplace_back([this] { FromClient(); });
        pumps_.emplace_back([this] { FromServer(); });
    }
    void FromClient() {
        std::vector<uint8_t> f;
        while (ReadFrame(client_, f)) {
            const uint8_t op = f[2] >> 3, key = f[2] & 7;
            if (op == 6 || op == 9) dataSeen_ = true;
            if (!WriteAll(server_, f)) break;
            if (op == 3 && key == 1) {  // the client's soft reset: it has moved to key id 1
                std::lock_guard lock(mu_);
                releasedYet_ = true;
                for (const auto& h : held_) WriteAll(client_, h);
                released_ = held_.size();
                held_.clear();
            }
        }
        ::shutdown(server_, SHUT_RDWR);
    }
    void FromServer() {
        std::vector<uint8_t> f;
        while (ReadFrame(server_, f)) {
            const uint8_t op = f[2] >> 3, key = f[2] & 7;
            std::lock_guard lock(mu_);
            if (mode_ == Mode::kHold && op == 4 && key == 0 && dataSeen_ && !releasedYet_) {
                held_.push_back(f);
                continue;
            }
            if (!WriteAll(client_, f)) break;
            if (mode_ == Mode::kForge && op == 9 && forged_ == 0) {
                for (const auto& bad : Forgeries(f))
                    if (WriteAll(client_, bad)) ++forged_;
            }
        }
        ::shutdown(client_, SHUT_RDWR);
    }
    static std::vector<std::vector<uint8_t>> Forgeries(const std::vector<uint8_t>& data) {
        auto frame = [](std::vector<uint8_t> p) {
            p.insert(p.begin(), {uint8_t(p.size() >> 8), uint8_t(p.size())});
            return p;
        };
        std::vector<uint8_t> tampered(data.begin() + 2, data.end());
        tampered.back() ^= 1;
        std::vector<uint8_t> otherKey(data.begin() + 2, data.end());
        otherKey[0] = uint8_t(9 << 3 | 5);
        const std::vector<uint8_t> unknown(40, uint8_t(12 << 3)),
            foreign = {0x20, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 7, 'x'};
        return {data, frame(tampered), frame(otherKey), frame(unknown), frame(foreign), frame({0x20, 1, 2})};
    }

    const Mode mode_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> client_{-1}, server_{-1};
    std::atomic<bool> dataSeen_{false};
    std::thread accept_;
    std::vector<std::thread> pumps_;
    std::mutex mu_;  // guards the fields below and writes to the client
    std::vector<std::vector<uint8_t>> held_;
    bool releasedYet_ = false;
    std::atomic<size_t> released_{0}, forged_{0};
};

// The server renews the token every 8 s (one not renewed for 16 s has expired) and rekeys after
// about 20 s; its renewals reach the client only after the client has moved to the new key id, as
// messages of the previous key. The rekey signs in with the renewed token all the same.
TEST_F(OpenVPNPeer, ATokenRenewedUnderThePreviousKeySignsTheRekeyIn) {
    Relay relay(Relay::Mode::kHold);
    DownloadRekeys(
        {"tcp with the renewals held back past the soft reset",
         {.proto = "tcp", .password = true, .extra = "reneg-sec 22\nhand-window 4\nauth-gen-token 0 8\n"},
         "AES-256-GCM"},
        1, relay.Port());
    EXPECT_GE(relay.Released(), 2u) << "the renewals were held back";
}

// Bad packets on the link are dropped and the tunnel goes on: the pages around them arrive whole.
TEST_F(OpenVPNPeer, DropsBadPacketsAndCarriesOn) {
    Relay relay(Relay::Mode::kForge);
    DownloadRekeys({"tcp with forged packets", {.proto = "tcp"}, "AES-256-GCM"}, 0, relay.Port());
    EXPECT_EQ(relay.Forged(), 6u);
}

}  // namespace
}  // namespace core::openvpn

namespace core::openvpn {
namespace {

// A server that defers its verdict says AUTH_PENDING first; the handshake waits for the verdict
// under the notice's deadline rather than failing.
TEST_F(OpenVPNPeer, WaitsOutAnAuthPendingServer) {
    // The verdict once the server has told the client that it is pending.
    std::thread verdict([this] {
        for (int i = 0; i < 1200 && ServerLog().find("'AUTH_PENDING") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ofstream(server_->Dir() / "verdict") << "";
    });
    Result<PushReply> push = DeferredHandshake("");
    verdict.join();
    EXPECT_TRUE(push) << push.Err().Message() << "\n" << ServerLog();
    if (push) EXPECT_FALSE(push->Prefixes.empty());
    EXPECT_NE(ServerLog().find("'AUTH_PENDING"), std::string::npos) << ServerLog();
}

// Without a verdict the notice's deadline ends the wait: the handshake fails reading the push
// reply, not at the caller's (absent) deadline. The server's own pending time is as long as the
// notice's and began first, so once the client has the notice the server is frozen: its AUTH_FAILED
// could otherwise come before a loaded client's deadline fires.
TEST_F(OpenVPNPeer, AnAuthPendingServerThatNeverAnswersFailsAtTheNoticesDeadline) {
    std::atomic<bool> finished{false};
    std::thread freezer;
    Result<PushReply> push = DeferredHandshake("2", [&](ClientPtr c) {
        freezer = std::thread([this, c, &finished] {
            while (!finished && !c->AuthPendingDeadline())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!finished) server_->Pause();
        });
    });
    finished = true;
    if (freezer.joinable()) freezer.join();
    server_->Resume();
    EXPECT_FALSE(push);
    if (!push) {
        EXPECT_EQ(push.Err().Message().rfind("read push reply: ", 0), 0u) << push.Err().Message();
        EXPECT_TRUE(errors::IsTimeout(push.Err())) << push.Err().Message();
    }
    EXPECT_NE(ServerLog().find("'AUTH_PENDING,timeout 2'"), std::string::npos) << ServerLog();
}

TEST_F(OpenVPNPeer, RefusesAServerItsCADidNotSign) {
    const Row r{"udp", {}, "AES-256-GCM"};
    server_->Start(r.server);
    ClientConfig cfg = ConfigFor(r);
    // Any certificate but the one that signed the server's.
    cfg.CA = FileBytes(server_->Dir() / "client.crt");
    ASSERT_FALSE(Prepare(&cfg));
    RunSync([&]() -> Task<void> {
        Result<ClientPtr> c = co_await Dial(&cfg);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(60));
        Result<PushReply> push = co_await (*c)->Handshake(ctx);
        cancel();
        EXPECT_FALSE(push);
        if (!push)
            EXPECT_EQ(push.Err().Message().rfind("openvpn tls handshake: ", 0), 0u) << push.Err().Message();
        (*c)->Close();
    });
}

}  // namespace
}  // namespace core::openvpn
