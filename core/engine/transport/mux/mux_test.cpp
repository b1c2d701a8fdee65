#include "core/engine/transport/mux/mux.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"

namespace core::mux {
namespace {

using runtime::RunSync;
using Bytes = std::vector<uint8_t>;

// Open sockets (the loops make their poll sets lazily, so all descriptors would not compare). A test
// expects at most those open when it began: an earlier test's may still be closing then.
size_t OpenFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char link[64] = {};
            std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                std::string_view(link).starts_with("socket:"))
                n++;
        }
        closedir(d);
    }
    return n;
}

Bytes Pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = uint8_t(i * 31 + seed + i / 251);
    return b;
}

Task<Result<Bytes>> ReadAll(net::Conn& c) {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        net::IoResult r = co_await c.Read(buf);
        out.insert(out.end(), buf, buf + r.n);
        if (errors::Is(r.err, errors::ErrEOF)) co_return out;
        if (r.err) co_return r.err;
    }
}

// A "hold" stream waits for this before it reads, then keeps what it got and how it ended.
runtime::Signal* gRelease = nullptr;
std::atomic<size_t> gHeld{0};
Bytes gHeldBytes;
std::string gHeldEnd;
std::atomic<bool> gHeldDone{false};

// The server's streams: "echo" copies back until the end, "reset" reads a little and abandons the
// stream, "hold" reads only once released; datagram streams echo.
Task<void> Handle(ServerStream s) {
    if (s.packets) {
        uint8_t buf[2048];
        for (;;) {
            net::ReadFromResult r = co_await s.packets->ReadFrom(buf);
            if (r.err) break;
            net::IoResult w = co_await s.packets->WriteTo(std::span(buf, r.n), r.addr);
            if (w.err) break;
        }
        s.packets->Close();
        co_return;
    }
    net::Conn& c = *s.stream;
    uint8_t buf[8192];
    size_t total = 0;
    if (s.destination.starts_with("hold")) {
        co_await gRelease->Wait();
        for (;;) {
            net::IoResult r = co_await c.Read(buf);
            gHeldBytes.insert(gHeldBytes.end(), buf, buf + r.n);
            gHeld += r.n;
            if (r.err) {
                gHeldEnd = r.err.Message();
                break;
            }
        }
        c.Close();
        gHeldDone = true;
        co_return;
    }
    for (;;) {
        net::IoResult r = co_await c.Read(buf);
        total += r.n;
        if (r.n > 0 && s.destination.starts_with("reset") && total >= 1000) break;
        if (r.n > 0 && (co_await c.Write(std::span(buf, r.n))).err) break;
        if (r.err) {
            c.CloseWrite();
            break;
        }
    }
    c.Close();
}

class MuxServer {
  public:
    explicit MuxServer(ServeOptions options = {})
        : options_(options), server_([this](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
              last_ = conn;
              Error err = co_await ServeConn(std::move(conn), Handle, options_);
              if (err) errors_++;
          }) {}
    uint16_t Port() const { return server_.Port(); }
    int Accepted() const { return server_.Accepted(); }
    int Errors() const { return errors_; }
    // The last session connection it took.
    net::ConnPtr Last() const { return last_; }

  private:
    ServeOptions options_;
    std::atomic<int> errors_{0};
    net::ConnPtr last_;
    tests::LoopbackServer server_;
};

ClientPtr MakeClient(uint16_t port, std::string protocol, bool padding, int maxConnections = 1) {
    ClientOptions o;
    o.dialer = [port](runtime::ContextPtr ctx) {
        return net::DialTCP(std::move(ctx), tests::Loopback(port));
    };
    o.protocol = std::move(protocol);
    o.padding = padding;
    o.maxConnections = maxConnections;
    Result<ClientPtr> c = NewClient(std::move(o));
    EXPECT_TRUE(c.Ok());
    return *c;
}

struct Exchange {
    Bytes sent;
    Result<Bytes> got;
};

Task<void> WriteAndFinish(net::ConnPtr c, std::shared_ptr<Exchange> x, runtime::Signal done) {
    net::IoResult r = co_await c->Write(x->sent);
    (void)r;
    c->CloseWrite();
    done.Fire();
}

// Opens a stream to a destination: through a client, or straight on a session.
using Dial = std::function<Task<Result<net::ConnPtr>>(std::string destination)>;

Dial Through(ClientPtr client) {
    return [client](std::string dest) { return client->DialContext(nullptr, std::move(dest)); };
}

Task<void> RunExchange(Dial dial, std::string dest, std::shared_ptr<Exchange> x, runtime::Signal done) {
    Result<net::ConnPtr> c = co_await dial(dest);
    if (!c) {
        x->got = c.Err();
        done.Fire();
        co_return;
    }
    runtime::Signal written;
    runtime::Spawn(WriteAndFinish(*c, x, written));
    x->got = co_await ReadAll(**c);
    co_await written.Wait();
    (*c)->Close();
    done.Fire();
}

class MuxStreams : public testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(MuxStreams, ManyStreamsOneConnectionByteExactAndAResetLeavesTheOthers) {
    auto [protocol, padding] = GetParam();
    size_t fds = OpenFds();
    {
        MuxServer server;
        ClientPtr client = MakeClient(server.Port(), protocol, padding);
        constexpr int kStreams = 12;
        std::vector<std::shared_ptr<Exchange>> xs;
        for (int i = 0; i < kStreams; i++) {
            auto x = std::make_shared<Exchange>();
            // Larger than every window, so that flow control has to work; stream 3 is abandoned.
            x->sent = Pattern(300000 + 7919 * i, uint8_t(i));
            xs.push_back(x);
        }
        RunSync([&]() -> Task<void> {
            std::vector<runtime::Signal> done(kStreams);
            for (int i = 0; i < kStreams; i++) {
                std::string dest = (i == 3 ? "reset.test:" : "echo.test:") + std::to_string(1000 + i);
                // Spread over the loops: a stream used from another loop than its session's.
                runtime::SpawnOn(runtime::LoopAt(i % runtime::LoopCount()),
                                 RunExchange(Through(client), dest, xs[i], done[i]));
            }
            for (auto& d : done) co_await d.Wait();
        });
        for (int i = 0; i < kStreams; i++) {
            if (i == 3) {
                // The abandoned stream ends early, with an error or a short read.
                EXPECT_TRUE(!xs[i]->got.Ok() || xs[i]->got->size() < xs[i]->sent.size());
                continue;
            }
            ASSERT_TRUE(xs[i]->got.Ok()) << i << ": " << xs[i]->got.Err().Message();
            EXPECT_TRUE(*xs[i]->got == xs[i]->sent) << "stream " << i << " got " << xs[i]->got->size();
        }
        EXPECT_EQ(server.Accepted(), 1);
        EXPECT_EQ(client->NumSessions(), 1u);
        client->Reset();
        EXPECT_TRUE(tests::Eventually([&] { return client->NumSessions() == 0; }));
        EXPECT_TRUE(tests::support::MuxSessionsGone());
    }
    EXPECT_TRUE(tests::Eventually([&] { return OpenFds() <= fds; })) << OpenFds() << " vs " << fds;
}

TEST_P(MuxStreams, DatagramsKeepTheirBoundariesAndAddresses) {
    auto [protocol, padding] = GetParam();
    MuxServer server;
    ClientPtr client = MakeClient(server.Port(), protocol, padding);
    RunSync([&]() -> Task<void> {
        Result<net::PacketConnPtr> pc = co_await client->ListenPacket(nullptr, "192.0.2.1:53");
        EXPECT_TRUE(pc.Ok());
        if (!pc) co_return;
        auto to = net::UDPAddr(netip::AddrPort(netip::Addr::From4({192, 0, 2, 7}), 5353));
        for (size_t size : {size_t(1), size_t(0), size_t(1400), size_t(3)}) {
            Bytes out = Pattern(size, uint8_t(size));
            EXPECT_FALSE((co_await (*pc)->WriteTo(out, to)).err);
            uint8_t in[2048];
            net::ReadFromResult r = co_await (*pc)->ReadFrom(in);
            EXPECT_FALSE(r.err);
            EXPECT_EQ(Bytes(in, in + r.n), out);
            EXPECT_EQ(r.addr ? r.addr->String() : "", "192.0.2.7:5353");
        }
        (*pc)->Close();
    });
    client->Reset();
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// A stream whose reader stops never stops the others. With windows its writer is held at the
// window and goes on, byte for byte, once the reader reads; without (smux v1, Mux.Cool) the stream
// is reset alone once it lags 4 MiB behind. The far end serves the first stream as "hold" and the
// second as "echo".
void StalledReaderCase(const Dial& dial, bool windows) {
    runtime::Signal release(runtime::LoopAt(0));
    gRelease = &release;
    gHeld = 0;
    gHeldBytes.clear();
    gHeldEnd.clear();
    gHeldDone = false;
    constexpr size_t kHeld = 5 << 20;
    auto held = std::make_shared<Exchange>();
    held->sent = Pattern(kHeld, 1);
    auto echo = std::make_shared<Exchange>();
    echo->sent = Pattern(600000, 2);
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c = co_await dial("hold.test:1");
        EXPECT_TRUE(c.Ok());
        if (!c) co_return;
        runtime::Signal wrote;
        runtime::Spawn(WriteAndFinish(*c, held, wrote));
        if (!windows) {
            // The far end resets the stream once it holds 4 MiB unread: its end is the event.
            (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
            Result<Bytes> got = co_await ReadAll(**c);
            if (!got.Ok() && errors::Is(got.Err(), net::ErrDeadlineExceeded)) {
                ADD_FAILURE() << "the lagging stream was never reset";
                release.Fire();
                (*c)->Close();
                co_return;
            }
        }
        runtime::Signal echoed;
        runtime::Spawn(RunExchange(dial, "echo.test:2", echo, echoed));
        co_await echoed.Wait();
        EXPECT_TRUE(echo->got.Ok() && *echo->got == echo->sent);
        if (windows) EXPECT_FALSE(wrote.Fired()) << "the writer went past the stalled reader's window";
        release.Fire();
        co_await wrote.Wait();
        (*c)->Close();
    });
    EXPECT_TRUE(tests::Eventually([&] { return gHeldDone.load(); }));
    if (windows) {
        EXPECT_EQ(gHeld, kHeld);
        EXPECT_TRUE(gHeldBytes == held->sent);
        EXPECT_EQ(gHeldEnd, "EOF");
    } else {
        EXPECT_EQ(gHeldEnd, "mux receive queue full");
        EXPECT_EQ(gHeld, 0u) << "a reset stream keeps nothing";
    }
    gRelease = nullptr;
}

TEST_P(MuxStreams, AStalledReaderStopsItsWriterAtTheWindowNotTheSession) {
    auto [protocol, padding] = GetParam();
    MuxServer server;
    ClientPtr client = MakeClient(server.Port(), protocol, padding);
    StalledReaderCase(Through(client), protocol != "smux");
    client->Reset();
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxStreams,
                         testing::Combine(testing::Values("smux", "yamux", "h2mux"), testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "Padded" : "Plain");
                         });

// Every framing straight on a session, smux v2 and Mux.Cool too: the far end's first stream is
// held, the second echoes.
struct Framing {
    const char* name;
    SessionPtr (*make)(net::ConnPtr conn, bool client);
    bool windows;
};
const Framing kFramings[] = {
    {"smux1", [](net::ConnPtr c, bool client) { return NewSmuxSession(std::move(c), client, 1, {}); }, false},
    {"smux2", [](net::ConnPtr c, bool client) { return NewSmuxSession(std::move(c), client, 2, {}); }, true},
    {"yamux", [](net::ConnPtr c, bool client) { return NewSession(std::move(c), Protocol::kYamux, client); },
     true},
    {"h2mux", [](net::ConnPtr c, bool client) { return NewSession(std::move(c), Protocol::kH2Mux, client); },
     true},
    {"muxcool", [](net::ConnPtr c, bool client) { return NewMuxCoolSession(std::move(c), client); }, false},
};

class MuxFramings : public testing::TestWithParam<Framing> {};

TEST_P(MuxFramings, AStalledReaderIsHeldAtItsWindowOrResetAlone) {
    const Framing& f = GetParam();
    tests::ConnPair pair = tests::ConnectPair();
    SessionPtr client = f.make(pair.client, true), server = f.make(pair.server, false);
    runtime::Spawn([](SessionPtr server) -> Task<void> {
        for (const char* dest : {"hold.test:1", "echo.test:2"}) {
            Result<net::ConnPtr> s = co_await server->Accept();
            if (!s) co_return;
            runtime::Spawn(Handle(ServerStream{*s, nullptr, dest}));
        }
    }(server));
    StalledReaderCase([client](std::string) { return client->Open(); }, f.windows);
    client->Close();
    server->Close();
    client.reset();
    server.reset();
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

INSTANTIATE_TEST_SUITE_P(Each, MuxFramings, testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MuxClient, ProtocolNames) {
    EXPECT_EQ(*ParseProtocol(""), Protocol::kH2Mux);
    EXPECT_EQ(*ParseProtocol("smux"), Protocol::kSmux);
    EXPECT_EQ(*ParseProtocol("yamux"), Protocol::kYamux);
    EXPECT_EQ(*ParseProtocol("h2mux"), Protocol::kH2Mux);
    ClientOptions o;
    o.protocol = "mplex";
    Result<ClientPtr> c = NewClient(o);
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Err().Message(), "unknown protocol: mplex");
}

TEST(MuxClient, WithoutLimitsASessionTakesEightStreams) {
    MuxServer server;
    ClientPtr client = MakeClient(server.Port(), "smux", false, 0);
    RunSync([&]() -> Task<void> {
        std::vector<net::ConnPtr> streams;
        for (int i = 0; i < 9; i++) {
            Result<net::ConnPtr> c = co_await client->DialContext(nullptr, "echo.test:80");
            EXPECT_TRUE(c.Ok());
            if (c) streams.push_back(*c);
            EXPECT_EQ(client->NumSessions(), i < 8 ? 1u : 2u) << i;
        }
        for (auto& s : streams) s->Close();
    });
    client->Reset();
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// What holds a socket's sender to a rate: the kernel's Brutal congestion control, or its pacing cap.
std::string SendLimit(net::Conn& conn) {
    std::string out;
    (void)dynamic_cast<net::RawConn&>(conn).Control([&](net::RawSocket fd) {
        char name[16] = {};
        socklen_t len = sizeof name;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) == 0 && std::string(name) == "brutal") {
            out = "brutal";
            return;
        }
        uint64_t rate = 0;
        len = sizeof rate;
        if (::getsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, &len) == 0) out = std::to_string(rate);
    });
    return out;
}

// Brutal: each new session first exchanges the receive rates, and each end then sends at most the
// lower of its own send rate and the other's receive rate; a server without Brutal refuses.
TEST(MuxBrutal, RatesAreExchangedAndEachSenderLimited) {
    MuxServer server(ServeOptions{false, {true, 1000000, 2000000}});
    MuxServer without;
    for (MuxServer* s : {&server, &without}) {
        net::ConnPtr dialed;
        ClientOptions o;
        o.dialer = [&dialed, port = s->Port()](runtime::ContextPtr ctx) -> Task<Result<net::ConnPtr>> {
            Result<net::ConnPtr> c = co_await net::DialTCP(std::move(ctx), tests::Loopback(port));
            if (c) dialed = *c;
            co_return c;
        };
        o.protocol = "yamux";
        o.brutal = {true, 3000000, 500000};
        Result<ClientPtr> client = NewClient(std::move(o));
        ASSERT_TRUE(client);
        Result<net::ConnPtr> stream =
            RunSync([&] { return (*client)->DialContext(nullptr, "echo.test:80"); });
        if (s == &without) {
            ASSERT_FALSE(stream);
            EXPECT_EQ(stream.Err().Message(),
                      "brutal exchange: remote error: brutal is not enabled by the server");
            continue;
        }
        ASSERT_TRUE(stream) << stream.Err().Message();
        const std::string sending = SendLimit(*dialed), served = SendLimit(*server.Last());
        EXPECT_TRUE(sending == "brutal" || sending == "2000000") << sending;
        EXPECT_TRUE(served == "brutal" || served == "500000") << served;
        (void)(*stream)->Close();
        (*client)->Reset();
    }
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// The client speaks smux v1; a v2 client gets v2 frames back, with update frames once the server's
// reader has taken half a window.
TEST(MuxServerSide, SmuxVersion2EchoesWithUpdateFrames) {
    MuxServer server;
    const Bytes data = Pattern(200000, 9);
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c =
            co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
        EXPECT_TRUE(c.Ok());
        if (!c) co_return;
        auto frame = [](uint8_t cmd, size_t len) {
            return Bytes{2, cmd, uint8_t(len), uint8_t(len >> 8), 1, 0, 0, 0};
        };
        Bytes out = {0, 0};  // session request: version 0, smux
        Bytes syn = frame(0, 0);
        out.insert(out.end(), syn.begin(), syn.end());
        Bytes payload = {0, 0, 1, 192, 0, 2, 1, 0, 80};  // stream request to 192.0.2.1:80
        payload.insert(payload.end(), data.begin(), data.end());
        for (size_t at = 0; at < payload.size(); at += 30000) {
            size_t n = std::min<size_t>(30000, payload.size() - at);
            Bytes psh = frame(2, n);
            out.insert(out.end(), psh.begin(), psh.end());
            out.insert(out.end(), payload.begin() + at, payload.begin() + at + n);
        }
        Bytes fin = frame(1, 0);
        out.insert(out.end(), fin.begin(), fin.end());
        EXPECT_FALSE((co_await (*c)->Write(out)).err);
        Bytes echoed;
        int updates = 0;
        for (bool done = false; !done;) {
            uint8_t h[8];
            if ((co_await net::ReadFull(**c, h)).err) break;
            EXPECT_EQ(h[0], 2);
            Bytes body(h[2] | h[3] << 8);
            if ((co_await net::ReadFull(**c, body)).err) break;
            if (h[1] == 2) echoed.insert(echoed.end(), body.begin(), body.end());
            if (h[1] == 4) {
                updates++;
                EXPECT_EQ(body.size(), 8u);
                EXPECT_EQ(Bytes(body.begin() + 4, body.end()), Bytes({0, 0, 4, 0}));  // window 256 KiB
            }
            done = h[1] == 1;
        }
        Bytes want = {0};  // status: success
        want.insert(want.end(), data.begin(), data.end());
        EXPECT_TRUE(echoed == want) << echoed.size();
        EXPECT_GE(updates, 1);
        (*c)->Close();
    });
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// A Mux.Cool UDP session: each frame's data is one datagram to the session's destination, whether
// it came in the New frame or a Keep frame, and whatever the size; each reply is a frame of its own.
TEST(MuxCoolServer, UdpSessionsKeepEachDatagramWhole) {
    std::atomic<int> datagrams{0};
    tests::LoopbackServer server([&](net::ConnPtr c, tests::LoopbackServer&) -> Task<void> {
        (void)co_await ServeMuxCool(std::move(c), [&](ServerStream s) -> Task<void> {
            if (!s.packets) co_return;
            EXPECT_EQ(s.destination, "10.0.0.1:53");
            std::vector<uint8_t> b(65536);
            for (;;) {
                net::ReadFromResult r = co_await s.packets->ReadFrom(b);
                if (r.err) break;
                datagrams++;
                EXPECT_EQ(r.addr->String(), "10.0.0.1:53");
                (void)co_await s.packets->WriteTo(std::span(b).first(r.n), r.addr);
            }
        });
    });
    const Bytes big = Pattern(30000, 3), first = {'o', 'n', 'e'};
    std::vector<Bytes> back;
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c =
            co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
        EXPECT_TRUE(c.Ok());
        if (!c) co_return;
        Bytes out = {0x00, 0x0c, 0x00, 0x05, 1, 1, 2, 0x00, 53, 1, 10, 0, 0, 1, 0x00, 3, 'o', 'n', 'e'};
        const Bytes keep = {0x00, 0x04, 0x00, 0x05, 2, 1, uint8_t(big.size() >> 8), uint8_t(big.size())};
        out.insert(out.end(), keep.begin(), keep.end());
        out.insert(out.end(), big.begin(), big.end());
        (void)co_await (*c)->Write(out);
        while (back.size() < 2) {
            uint8_t h[8];  // length 4, session, Keep, data, then the data's length
            if ((co_await net::ReadFull(**c, h)).err) break;
            EXPECT_EQ(h[1], 4);
            EXPECT_EQ(h[4], 2);
            Bytes data(size_t(h[6]) << 8 | h[7]);
            if ((co_await net::ReadFull(**c, data)).err) break;
            back.push_back(std::move(data));
        }
        (*c)->Close();
    });
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0] == first);
    EXPECT_TRUE(back[1] == big) << back[1].size();
    EXPECT_EQ(datagrams.load(), 2);
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

// Raw peers: what a server that misbehaves does to the client, and what garbage does to the server.
struct Misbehaviour {
    const char* name;
    Bytes reply;  // what the fake server sends before it closes (or stalls)
    bool stall;
};

class MuxBadPeer : public testing::TestWithParam<std::string> {};

TEST_P(MuxBadPeer, ClientEndsWithAClearErrorAndLeaksNothing) {
    const std::string protocol = GetParam();
    size_t fds = OpenFds();
    const Misbehaviour cases[] = {
        {"closes", {}, false},
        {"garbage", Bytes(64, 0xee), false},
        {"stalls", {}, true},
    };
    for (const auto& m : cases) {
        {
            auto reply = std::make_shared<Bytes>(m.reply);
            bool stall = m.stall;
            tests::LoopbackServer server(
                [reply, stall](net::ConnPtr c, tests::LoopbackServer&) -> Task<void> {
                    if (!reply->empty()) co_await c->Write(*reply);
                    if (stall) {
                        uint8_t b[512];
                        for (;;) {
                            const net::IoResult r = co_await c->Read(b);
                            if (r.err) break;
                        }
                    }
                    c->Close();
                });
            ClientPtr client = MakeClient(server.Port(), protocol, false);
            RunSync([&]() -> Task<void> {
                Result<net::ConnPtr> c = co_await client->DialContext(nullptr, "echo.test:80");
                if (!c) co_return;  // failing at once is a clear end too
                (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
                uint8_t b[16];
                net::IoResult r = co_await (*c)->Read(b);
                EXPECT_TRUE(r.err) << m.name;
                if (m.stall) {
                    EXPECT_TRUE(errors::IsTimeout(r.err)) << r.err.Message();
                }
                (*c)->Close();
            });
            client->Reset();
        }
        EXPECT_TRUE(tests::Eventually([&] { return OpenFds() <= fds; }))
            << m.name << ": " << OpenFds() << " sockets, " << fds << " before";
    }
}

Bytes SessionRequest(const std::string& protocol) {
    return {0, uint8_t(protocol == "smux" ? 0 : protocol == "yamux" ? 1 : 2)};
}

Bytes Garbage(const std::string& protocol) {
    Bytes b = SessionRequest(protocol);
    b.resize(b.size() + 64, 0xee);
    return b;
}

Bytes OversizedFrame(const std::string& protocol) {
    Bytes b = SessionRequest(protocol);
    if (protocol == "smux") {
        // Version 3 does not exist.
        Bytes f = {3, 2, 0xff, 0xff, 1, 0, 0, 0};
        b.insert(b.end(), f.begin(), f.end());
    } else if (protocol == "yamux") {
        Bytes f = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0,    0, 0,   // open stream 1
                   0, 0, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0};  // 1 MiB of data at once
        b.insert(b.end(), f.begin(), f.end());
    } else {
        std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        b.insert(b.end(), preface.begin(), preface.end());
        Bytes f = {0x10, 0, 0, 4, 0, 0, 0, 0, 0};  // a 1 MiB settings frame
        b.insert(b.end(), f.begin(), f.end());
    }
    b.resize(b.size() + 64, 0);
    return b;
}

TEST_P(MuxBadPeer, ServerRefusesGarbageAndOversizedFrames) {
    const std::string protocol = GetParam();
    size_t fds = OpenFds();
    const Bytes inputs[] = {
        {},                 // closes before the session request
        {0},                // closes mid-request
        {7, 0},             // unknown version
        {0, 9},             // unknown protocol
        Garbage(protocol),  // a good request, then no frame at all
        OversizedFrame(protocol),
    };
    for (const Bytes& in : inputs) {
        {
            MuxServer server;
            RunSync([&]() -> Task<void> {
                Result<net::ConnPtr> c =
                    co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
                EXPECT_TRUE(c.Ok());
                if (!c) co_return;
                if (!in.empty()) co_await (*c)->Write(in);
                (*c)->CloseWrite();
                // The server ends the connection; whatever it sent before is not our business.
                uint8_t b[512];
                for (;;) {
                    const net::IoResult r = co_await (*c)->Read(b);
                    if (r.err) break;
                }
                (*c)->Close();
            });
            EXPECT_TRUE(tests::Eventually([&] { return server.Errors() == 1; })) << in.size();
        }
        EXPECT_TRUE(tests::Eventually([&] { return OpenFds() <= fds; }));
    }
}

// The peer's side of a session connection: the first chunk at once, the second once the gate opens
// (reached fires when a read waits for it), then the end. Closing it drops nothing scripted, as a
// decrypting layer still hands out the plaintext it holds.
class GatedConn final : public net::Conn {
  public:
    GatedConn(Bytes first, Bytes second, runtime::Signal reached, runtime::Signal gate)
        : chunks_{std::move(first), std::move(second)}, reached_(reached), gate_(gate) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        while (next_ < 2 && at_ == chunks_[next_].size()) next_++, at_ = 0;
        if (next_ == 2) co_return net::IoResult{0, errors::ErrEOF};
        if (next_ == 1 && at_ == 0) {
            reached_.Fire();
            co_await gate_.Wait();
        }
        const Bytes& c = chunks_[next_];
        size_t n = std::min(p.size(), c.size() - at_);
        std::copy_n(c.begin() + at_, n, p.begin());
        at_ += n;
        co_return net::IoResult{n, Error()};
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        co_return closed_ ? net::IoResult{0, net::ErrClosed} : net::IoResult{p.size(), Error()};
    }
    Error Close() override {
        closed_ = true;
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }

  private:
    Bytes chunks_[2];
    size_t next_ = 0, at_ = 0;
    bool closed_ = false;
    runtime::Signal reached_, gate_;
};

// A server session closed while its connection still holds the peer's opening of a stream: the
// read loop takes that frame after the end, and the session must still go once the loop has ended.
TEST_P(MuxBadPeer, AStreamOpenedAfterTheSessionEndedLeavesNothingAlive) {
    const std::string protocol = GetParam();
    Bytes first, open;
    if (protocol == "h2mux") {
        const std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        first.assign(preface.begin(), preface.end());
        open = {0, 0, 1, 1, 4, 0, 0, 0, 1, 0x82};  // HEADERS on stream 1, end of headers
    } else if (protocol == "yamux") {
        open = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};  // window update with SYN, stream 1
    } else {
        open = {1, 0, 0, 0, 3, 0, 0, 0};  // smux v1 SYN, stream 3
    }
    RunSync([&]() -> Task<void> {
        runtime::Signal reached(*runtime::CurrentLoop()), gate(*runtime::CurrentLoop());
        SessionPtr session = NewSession(std::make_shared<GatedConn>(first, open, reached, gate),
                                        *ParseProtocol(protocol), false);
        co_await reached.Wait();
        session->Close();
        gate.Fire();
        co_await session->Wait();
    });
    EXPECT_TRUE(tests::support::MuxSessionsGone());
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxBadPeer, testing::Values("smux", "yamux", "h2mux"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace core::mux
