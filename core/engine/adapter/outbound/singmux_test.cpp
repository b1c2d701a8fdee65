#include "core/engine/adapter/outbound/singmux.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/proxies/proxy_table.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;

// A protocol adapter in the shape of the real ones: its dialer comes from its basic options, and
// every stream it makes goes to its one server, whatever the destination (the server serves mux
// sessions).
class Relay final : public Base {
  public:
    Relay(uint16_t port, const BasicOption& o)
        : Base(NewBase(
              {.Name = "relay", .Addr = "127.0.0.1:" + std::to_string(port), .Type = AdapterType::Socks5})) {
        SetDialer(o.NewDialer(DialOptions()));
    }
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr) override {
        dials++;
        Result<net::ConnPtr> c = co_await BaseDialer()->DialContext(std::move(ctx), "tcp", Addr());
        if (!c) co_return c.Err();
        co_return NewConn(std::move(*c), *this);
    }
    std::atomic<int> dials{0};
};

// Echoes each stream and datagram; a stream to "reset.test" is abandoned after its first kilobyte.
Task<void> Serve(mux::ServerStream s) {
    if (s.packets) {
        uint8_t buf[2048];
        for (;;) {
            net::ReadFromResult r = co_await s.packets->ReadFrom(buf);
            if (r.err || (co_await s.packets->WriteTo(std::span(buf, r.n), r.addr)).err) break;
        }
        s.packets->Close();
        co_return;
    }
    net::Conn& c = *s.stream;
    uint8_t buf[8192];
    size_t total = 0;
    for (;;) {
        net::IoResult r = co_await c.Read(buf);
        total += r.n;
        if (r.n > 0 && s.destination.starts_with("reset.test") && total >= 1000) break;
        if (r.n > 0 && (co_await c.Write(std::span(buf, r.n))).err) break;
        if (r.err) {
            c.CloseWrite();
            break;
        }
    }
    c.Close();
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; i++) b[i] = uint8_t(i * 13 + seed + i / 509);
    return b;
}

struct Exchange {
    std::vector<uint8_t> sent, got;
    Error err;
    constant::Chain chain;
};

Task<void> Writer(constant::ConnPtr c, std::shared_ptr<Exchange> x, runtime::Signal done) {
    (void)co_await c->Write(x->sent);
    c->CloseWrite();
    done.Fire();
}

Task<void> RunStream(ProxyAdapterPtr mux, std::string host, std::shared_ptr<Exchange> x,
                     runtime::Signal done) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    m->DstPort = 443;
    Result<constant::ConnPtr> c = co_await mux->DialContext(runtime::Context::Background(), m);
    if (!c) {
        x->err = c.Err();
        done.Fire();
        co_return;
    }
    x->chain = (*c)->Chains();
    runtime::Signal written;
    runtime::Spawn(Writer(*c, x, written));
    uint8_t buf[4096];
    for (;;) {
        net::IoResult r = co_await (*c)->Read(buf);
        x->got.insert(x->got.end(), buf, buf + r.n);
        if (r.err) {
            if (!errors::Is(r.err, errors::ErrEOF)) x->err = r.err;
            break;
        }
    }
    co_await written.Wait();
    (*c)->Close();
    done.Fire();
}

class SingMuxStreams : public testing::TestWithParam<std::string> {};

TEST_P(SingMuxStreams, ManyStreamsOverOneConnectionThroughADialerProxy) {
    std::atomic<int> sessions{0};
    tests::LoopbackServer server([&](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
        sessions++;
        (void)co_await mux::ServeConn(std::move(conn), Serve);
    });
    auto table = std::make_shared<tests::support::ProxyTable>();
    table->Put(NewDirect());
    BasicOption o;
    o.DialerProxy = "DIRECT";
    o.TunnelForAPI = table;
    auto relay = std::make_shared<Relay>(server.Port(), o);
    SingMuxOption mo;
    mo.Enabled = true;
    mo.Protocol = GetParam();
    mo.MaxConnections = 1;
    Result<ProxyAdapterPtr> wrapped = NewSingMux(mo, relay);
    ASSERT_TRUE(wrapped.Ok()) << wrapped.Err().Message();
    ProxyAdapterPtr mux = *wrapped;
    EXPECT_TRUE(mux->ProxyInfo().SMUX);
    EXPECT_EQ(mux->Name(), "relay");

    constexpr int kStreams = 10;
    std::vector<std::shared_ptr<Exchange>> xs;
    for (int i = 0; i < kStreams; i++) {
        auto x = std::make_shared<Exchange>();
        x->sent = Pattern(200000 + 4099 * i, uint8_t(i));
        xs.push_back(x);
    }
    RunSync([&]() -> Task<void> {
        std::vector<runtime::Signal> done(kStreams);
        for (int i = 0; i < kStreams; i++) {
            std::string host = i == 4 ? "reset.test" : "echo" + std::to_string(i) + ".test";
            runtime::SpawnOn(runtime::LoopAt(i % runtime::LoopCount()), RunStream(mux, host, xs[i], done[i]));
        }
        for (auto& d : done) co_await d.Wait();
    });
    for (int i = 0; i < kStreams; i++) {
        if (i == 4) {
            EXPECT_TRUE(xs[i]->err || xs[i]->got.size() < xs[i]->sent.size());
            continue;
        }
        EXPECT_FALSE(xs[i]->err) << i << ": " << xs[i]->err.Message();
        EXPECT_TRUE(xs[i]->got == xs[i]->sent) << "stream " << i << " got " << xs[i]->got.size();
        EXPECT_EQ(xs[i]->chain, constant::Chain{"relay"});
    }
    // UDP rides the same session, each datagram with its address.
    RunSync([&]() -> Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::UDP;
        m->DstIP = netip::Addr::From4({192, 0, 2, 1});
        m->DstPort = 53;
        Result<constant::PacketConnPtr> pc =
            co_await mux->ListenPacketContext(runtime::Context::Background(), m);
        EXPECT_TRUE(pc.Ok()) << pc.Err().Message();
        if (!pc) co_return;
        std::vector<uint8_t> out = Pattern(1200, 7);
        EXPECT_FALSE((co_await (*pc)->WriteTo(out, m->UDPAddr())).err);
        uint8_t in[2048];
        net::ReadFromResult r = co_await (*pc)->ReadFrom(in);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(std::vector<uint8_t>(in, in + r.n), out);
        EXPECT_EQ(r.addr ? r.addr->String() : "", "192.0.2.1:53");
        EXPECT_EQ((*pc)->Chains(), constant::Chain{"relay"});
        (*pc)->Close();
    });
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(relay->dials, 1);
    auto* sm = dynamic_cast<SingMux*>(mux.get());
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->Client()->NumSessions(), 1u);
    EXPECT_FALSE(mux->Close());
    EXPECT_TRUE(tests::Eventually([&] { return sm->Client()->NumSessions() == 0; }));
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

INSTANTIATE_TEST_SUITE_P(Protocols, SingMuxStreams, testing::Values("smux", "yamux", "h2mux"));

TEST(SingMux, OptionsReachTheLibrary) {
    auto relay = std::make_shared<Relay>(1, BasicOption{});
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = "bogus";
    EXPECT_EQ(NewSingMux(o, relay).Err().Message(), "unknown protocol: bogus");

    o.Protocol = "";
    o.BrutalOpts = {true, "100", "1 MBps"};
    mux::ClientOptions co = singMuxClientOptions(o);
    EXPECT_TRUE(co.brutal.enabled);
    EXPECT_EQ(co.brutal.sendBps, 12500000u);
    EXPECT_EQ(co.brutal.receiveBps, 1000000u);
    EXPECT_EQ(co.tcpTimeout, std::chrono::seconds(5));

    Result<ProxyAdapterPtr> all = NewSingMux(o, relay);
    ASSERT_TRUE(all.Ok());
    EXPECT_TRUE((*all)->SupportUDP());  // the sessions carry UDP even when the relay does not
    EXPECT_TRUE((*all)->SupportUOT());
    o.OnlyTcp = true;
    Result<ProxyAdapterPtr> tcp = NewSingMux(o, relay);
    ASSERT_TRUE(tcp.Ok());
    EXPECT_FALSE((*tcp)->SupportUDP());
    RunSync([&]() -> Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::UDP;
        m->DstIP = netip::Addr::From4({192, 0, 2, 1});
        m->DstPort = 53;
        Result<constant::PacketConnPtr> p =
            co_await (*tcp)->ListenPacketContext(runtime::Context::Background(), m);
        EXPECT_TRUE(errors::Is(p.Err(), ErrNoSupport));  // the relay's own answer
    });
}

}  // namespace
}  // namespace core::adapter::outbound
