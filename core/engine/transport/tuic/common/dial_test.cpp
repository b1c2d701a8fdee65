#include "core/engine/transport/tuic/common/dial.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/ports.h"
#include "tests/support/v2ray/v2ray_peers.h"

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
        auto l = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        if (!l) throw std::runtime_error(l.Err().Message());
        listener = *l;
        port = listener->Addr()->AddrPort()->Port();
        runtime::SpawnOn(runtime::LoopAt(1), [l = listener]() -> Task<void> {
            (void)co_await net::Serve(l, [](net::ConnPtr c) -> Task<void> {
                std::vector<uint8_t> b(65536);
                for (;;) {
                    auto r = co_await c->Read(b);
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

uint8_t PatternAt(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

TEST(DialQuic, EchoesThroughV2rayQuicTransportUnderEachController) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    TcpEcho echo;
    uint16_t quicPort = tests::support::FreeUDPPort();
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
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    auto peer = tests::support::V2rayPeer::Start(text);
    ASSERT_TRUE(peer) << peer.Err().Message();

    for (const char* name : {"bbr", "bbr_halvect_v1", "cubic", "new_reno", ""}) {
        SCOPED_TRACE(name);
        RunSync([&]() -> Task<void> {
            quic::TlsConfig tls;
            tls.serverName = "quic.internal.v2ray.com";
            tls.insecureSkipVerify = true;
            tls.alpn = {"h2", "http/1.1"};
            quic::Config qc;
            SetCongestionController(qc, name, 0, "");
            dialer::Dialer direct;
            auto d =
                co_await DialQuic(nullptr, "127.0.0.1:" + std::to_string(quicPort), {}, direct, tls, qc, {});
            CO_ASSERT(d, d.Err().Message());
            auto s = co_await d->conn->OpenStream();
            CO_ASSERT(s, s.Err().Message());
            quic::StreamPtr st = *s;
            constexpr uint64_t kTotal = 64ull << 20;
            runtime::Spawn([st]() -> Task<void> {
                std::vector<uint8_t> b(60000);
                for (uint64_t off = 0; off < kTotal;) {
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
}

}  // namespace
}  // namespace core::tuic_common
