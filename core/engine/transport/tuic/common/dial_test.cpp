/*
 * Runs DialQuic against real QUIC peers on the loopback: a V2Ray process for every controller
 * name, gtlsserver for 0-RTT resumption, and two in-process listeners for dual-stack racing. The
 * tests do their network work in coroutines under RunSync, so a fatal check there goes through
 * CO_ASSERT. Tests that need an external program skip themselves when it is not installed. Ports
 * are picked at run time and written into the peers' configuration or the dialled address.
 */
#include "core/engine/transport/tuic/common/dial.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/dialer/test_resolver.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/quic/h3_peer.h"
#include "tests/support/tls_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"

// The fatal assertions of gtest use a plain return, which a coroutine does not allow, so this one
// records the failure and uses co_return. It leaves just the coroutine it stands in, and msg is
// evaluated on failure alone, which lets callers pass Err() of a result.
#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::tuic_common {
namespace {

using runtime::RunSync;
using runtime::Task;

// A TCP echo server on 127.0.0.1 for as long as it lives.
struct TcpEcho {
    TcpEcho() {
        // Port 0 lets the system choose a free port, which is read back below for the V2Ray
        // configuration.
        auto l = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        if (!l) throw std::runtime_error(l.Err().Message());
        listener = *l;
        port = listener->Addr()->AddrPort()->Port();
        runtime::SpawnOn(runtime::LoopAt(1), [l = listener]() -> Task<void> {
            (void)co_await net::Serve(l, [](net::ConnPtr c) -> Task<void> {
                std::vector<uint8_t> b(65536);
                for (;;) {
                    auto r = co_await c->Read(b);
                    // Bytes are echoed before r.err is looked at, since a read may bring the last
                    // data together with its error.
                    if (r.n > 0 && (co_await c->Write(std::span<const uint8_t>(b.data(), r.n))).err) break;
                    if (r.err) break;
                }
                (void)c->Close();
            });
        });
    }
    ~TcpEcho() { (void)listener->Close(); }
    net::ListenerPtr listener;
    uint16_t port = 0;
};

// Gives the byte expected at an absolute stream offset: 0, 187 and 119 for offsets 0, 1 and 2. As
// the value depends on the offset and not on the chunk, writer and reader may cut the stream
// differently, and shifted data shows up as a mismatch. The sequence repeats every 2 MiB.
uint8_t PatternAt(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// One test for each controller: all six in one carried 384 MiB and outlasted its five minutes on
// three loaded cores.
class DialQuicController : public ::testing::TestWithParam<const char*> {};

TEST_P(DialQuicController, EchoesThroughV2rayQuicTransport) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    TcpEcho echo;
    uint16_t quicPort = tests::support::FreeUDPPort();
    // The second inbound ends the QUIC transport and passes its stream to the echo server. ECHO
    // and QPORT are filled in below, while {port} goes to V2rayPeer::Start as it stands.
    const std::string config = R"({"log": {"loglevel": "warning"},
  "inbounds": [
    {"port": {port}, "listen": "127.0.0.1", "protocol": "dokodemo-door",
     "settings": {"address": "127.0.0.1", "port": ECHO, "network": "tcp"}},
    {"port": QPORT, "listen": "127.0.0.1", "protocol": "dokodemo-door",
     "settings": {"address": "127.0.0.1", "port": ECHO, "network": "tcp"},
     "streamSettings": {"network": "quic",
                        "quicSettings": {"security": "none", "key": "", "header": {"type": "none"}}}}],
  "outbounds": [{"protocol": "freedom"}]})";
    std::string text = config;
    for (auto [from, to] : {std::pair<std::string, std::string>{"ECHO", std::to_string(echo.port)},
                            {"QPORT", std::to_string(quicPort)}}) {
        // Replaces every occurrence, as ECHO stands in both inbounds; it ends because the digits
        // put in never contain the placeholder.
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    auto peer = tests::support::V2rayPeer::Start(text);
    ASSERT_TRUE(peer) << peer.Err().Message();

    const char* name = GetParam();
    RunSync([&]() -> Task<void> {
        quic::TlsConfig tls;
        tls.serverName = "quic.internal.v2ray.com";
        tls.insecureSkipVerify = true;
        tls.alpn = {"h2", "http/1.1"};
        quic::Config qc;
        // The returned sender is dropped: what this test exercises is the library controller now
        // set in qc.
        SetCongestionController(qc, name, 0, "");
        dialer::Dialer direct;
        auto d =
            co_await DialQuic(nullptr, "127.0.0.1:" + std::to_string(quicPort), {}, direct, tls, qc, {});
        CO_ASSERT(d, d.Err().Message());
        auto s = co_await d->conn->OpenStream();
        CO_ASSERT(s, s.Err().Message());
        quic::StreamPtr st = *s;
        constexpr uint64_t kTotal = 64ull << 20;
        // Writes while the loop below reads. Sending all 64 MiB before the first read could stall,
        // because the echoed data would fill the flow-control windows and the echo server would
        // stop reading.
        runtime::Spawn([st]() -> Task<void> {
            std::vector<uint8_t> b(60000);
            for (uint64_t off = 0; off < kTotal;) {
                // The last chunk is shorter: 1118 chunks of 60000 bytes leave 28864 of the
                // 67108864.
                size_t n = static_cast<size_t>(std::min<uint64_t>(b.size(), kTotal - off));
                for (size_t i = 0; i < n; ++i) b[i] = PatternAt(off + i);
                if ((co_await st->Write(std::span<const uint8_t>(b.data(), n))).err) co_return;
                off += n;
            }
        });
        std::vector<uint8_t> b(65536);
        uint64_t got = 0;
        bool same = true;
        while (got < kTotal) {
            auto r = co_await st->Read(b);
            // Compares against the offset before got is advanced, and before r.err ends the loop,
            // so data arriving with an error is still checked.
            for (size_t i = 0; i < r.n; ++i) same = same && b[i] == PatternAt(got + i);
            got += r.n;
            if (r.err) break;
        }
        EXPECT_EQ(got, kTotal);
        EXPECT_TRUE(same);
        (void)d->conn->CloseWithError(0, "");
        (void)co_await d->conn->Done();
    }());
}

INSTANTIATE_TEST_SUITE_P(DialQuic, DialQuicController,
                         ::testing::Values("bbr", "bbr_halvect_v2", "bbr_halvect_v1", "cubic", "new_reno", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // A gtest parameter name may not be empty, so the empty controller
                             // name needs a word of its own.
                             const std::string name = info.param;
                             return name.empty() ? std::string("Default") : name;
                         });

// Through the dialer with Early set, a second connection to Debian's ngtcp2 HTTP/3 server resumes
// with the first one's ticket and sends its request as 0-RTT data.
TEST(DialQuic, ResumesWith0RTTAgainstGtlsserver) {
    if (tests::support::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "gtlsserver is not installed";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:quic.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    tests::support::TempDir root;
    // Long enough to span many packets. The block below closes the stream, so the page is fully on
    // disk before the server starts.
    const std::string page(300000, 'q');
    { std::ofstream(root.Path() / "page.txt") << page; }
    const uint16_t port = tests::support::FreeUDPPort();
    auto server = tests::support::StartGtlsserver(root.Path(), *pki, port);
    ASSERT_TRUE(server) << server.Err().Message();
    quic::TlsConfig tls;
    tls.serverName = "quic.test";
    tls.caPem = pki->caPem;
    tls.alpn = {"h3"};
    // Both dials use this one cache through the shared pointer, even though DialQuic copies tls;
    // that is how the first connection's ticket reaches the second.
    tls.sessionCache = std::make_shared<quic::SessionCache>();
    RunSync([&]() -> Task<void> {
        dialer::Dialer direct;
        const quic::Config qc;
        // The order matters: the full handshake comes first and leaves the ticket that the early
        // round uses.
        for (bool early : {false, true}) {
            DialQuicOption option;
            option.Early = early;
            auto d =
                co_await DialQuic(nullptr, "127.0.0.1:" + std::to_string(port), {}, direct, tls, qc, option);
            CO_ASSERT(d, d.Err().Message());
            auto body = co_await tests::support::H3Fetch(d->conn, "/page.txt");
            CO_ASSERT(body, body.Err().Message());
            EXPECT_TRUE(*body == page) << body->size();
            EXPECT_EQ(d->conn->Used0RTT(), early);
            (void)d->conn->CloseWithError(0, "");
            (void)co_await d->conn->Done();
            // Looked up by server name once the connection is done, so a missing ticket is
            // reported here and not as a 0-RTT failure in the next round.
            quic::SessionCache::Entry ticket;
            CO_ASSERT(tls.sessionCache->Get("quic.test", ticket), "no ticket came");
        }
    }());
}

// A name of both families, served on both loopbacks: the two attempts race, the winner is handed out
// and the other connection is closed with code 0.
TEST(DialQuic, DualStackNameClosesTheLosingConnectionWithCodeZero) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:quic.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    quic::TlsConfig serverTls;
    serverTls.certificatePem = pki->certPem;
    serverTls.privateKeyPem = pki->keyPem;
    serverTls.alpn = {"zv-test"};
    const quic::Config qc;
    // One port free on both loopbacks: the IPv4 one's, unless another socket holds it on ::1.
    std::vector<quic::ListenerPtr> listeners;  // IPv4, IPv6
    uint16_t port = 0;
    // Each try starts from an empty list, and a port taken on ::1 frees the IPv4 socket and draws
    // another. After 20 failures the test is skipped.
    for (int attempt = 0; attempt < 20 && listeners.size() < 2; ++attempt) {
        listeners.clear();
        auto v4 = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        ASSERT_TRUE(v4) << v4.Err().Message();
        port = (*v4)->LocalAddr()->AddrPort()->Port();
        auto v6 = net::ListenConfig{}.ListenPacket("udp", "[::1]:" + std::to_string(port));
        if (!v6) {
            (void)(*v4)->Close();
            continue;
        }
        for (net::PacketConnPtr pc : {*v4, *v6}) {
            auto l = RunSync(
                [&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(pc, serverTls, qc); });
            ASSERT_TRUE(l) << l.Err().Message();
            listeners.push_back(*l);
        }
    }
    if (listeners.size() < 2) GTEST_SKIP() << "no UDP port free on both 127.0.0.1 and ::1";
    // Each side's server connection, and how it ended.
    struct Served {
        runtime::Signal ended;
        quic::ConnectionPtr conn;
        Error end;
    };
    std::array<std::shared_ptr<Served>, 2> served;
    for (size_t i = 0; i < 2; ++i) {
        served[i] = std::make_shared<Served>();
        // The lambda captures nothing and gets its values as parameters, because those are copied
        // into the coroutine's frame, while captures would go away with the closure.
        runtime::SpawnOn(runtime::LoopAt(0),
                         [](quic::ListenerPtr l, std::shared_ptr<Served> s) -> Task<void> {
                             auto c = co_await l->Accept(nullptr);
                             if (c) {
                                 s->conn = *c;
                                 s->end = co_await (*c)->Done();
                             }
                             // Fires also when Accept fails, so a waiter cannot hang on a
                             // connection that never came.
                             s->ended.Fire();
                         }(listeners[i], served[i]));
    }
    // The switch is global to the process, so its value is put back after the run. CO_ASSERT
    // leaves the coroutine and not the test body, so the restore is reached on failure too.
    const bool noIPv6 = resolver::DisableIPv6();
    resolver::SetDisableIPv6(false);
    RunSync([&]() -> Task<void> {
        quic::TlsConfig tls;
        tls.serverName = "quic.test";
        tls.caPem = pki->caPem;
        tls.alpn = {"zv-test"};
        const std::vector<std::string> ips = {"127.0.0.1", "::1"};
        std::vector<dialer::Option> options = {
            dialer::WithResolver(std::make_shared<dialer::FixedResolver>(ips))};
        dialer::Dialer direct;
        auto d =
            co_await DialQuic(nullptr, "dual.test:" + std::to_string(port), options, direct, tls, qc, {});
        CO_ASSERT(d, d.Err().Message());
        const bool won6 = d->conn->RemoteAddr()->AddrPort()->Address().Unmap().Is6();
        const Served& lost = *served[won6 ? 0 : 1];
        // The server task writes lost.end before it fires, so the error may be read after this
        // wait.
        co_await lost.ended.Wait();
        // The close came from the client, code 0: as an application close, or, where it reached the
        // server before the server's handshake ended, as the APPLICATION_ERROR that QUIC puts in its
        // place in handshake packets.
        if (auto* app = errors::As<quic::ApplicationError>(lost.end)) {
            EXPECT_EQ(app->ErrorCode, 0u);
            EXPECT_TRUE(app->Remote);
        } else {
            auto* transport = errors::As<quic::TransportError>(lost.end);
            CO_ASSERT(transport != nullptr, lost.end.Message());
            EXPECT_EQ(transport->ErrorCode, 0x0cu);
            EXPECT_TRUE(transport->Remote);
        }
        // Checked before the client closes the winner: up to here its server side must not have
        // seen an end.
        EXPECT_FALSE(served[won6 ? 1 : 0]->ended.Fired());
        (void)d->conn->CloseWithError(0, "");
        (void)co_await d->conn->Done();
        for (auto& l : listeners) co_await l->Shutdown();
    }());
    resolver::SetDisableIPv6(noIPv6);
}

}  // namespace
}  // namespace core::tuic_common
