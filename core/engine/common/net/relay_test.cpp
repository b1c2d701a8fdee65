#include "core/engine/common/net/relay.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/idle_memory.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/xsync/map.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using tests::support::LoopbackPairSync;

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Reads until the end of the stream (or an error) and returns what came.
Task<std::vector<uint8_t>> ReadAll(ConnPtr c) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(16384);
    for (;;) {
        IoResult r = co_await c->Read(chunk);
        out.insert(out.end(), chunk.begin(), chunk.begin() + r.n);
        if (r.err) break;
    }
    co_return out;
}

// Runs a relay of left and right in the background; Done fires when it returns.
struct RelayRun {
    std::shared_ptr<runtime::Event> done = std::make_shared<runtime::Event>();
    std::shared_ptr<Error> result = std::make_shared<Error>();

    static Task<void> Body(ConnPtr l, ConnPtr r, runtime::ContextPtr ctx,
                           std::shared_ptr<runtime::Event> done, std::shared_ptr<Error> result) {
        if (ctx) {
            *result = co_await RelayContext(ctx, l, r);
        } else {
            co_await Relay(l, r);
        }
        done->Fire();
    }
    void Start(ConnPtr l, ConnPtr r, runtime::ContextPtr ctx = nullptr) {
        runtime::Spawn(Body(std::move(l), std::move(r), std::move(ctx), done, result));
    }
    void StartOn(runtime::Loop& loop, ConnPtr l, ConnPtr r) {
        runtime::SpawnOn(loop, Body(std::move(l), std::move(r), nullptr, done, result));
    }
    bool Wait(std::chrono::milliseconds d = 10s) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!done->Fired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return done->Fired();
    }
};

// client <-> [left relay right] <-> server
struct Topology {
    ConnPtr client, left, right, server;
};
Topology MakeTopology() {
    auto a = LoopbackPairSync();
    auto b = LoopbackPairSync();
    return Topology{a.client, a.server, b.client, b.server};
}

TEST(Relay, CopiesBothWaysByteForByte) {
    auto t = MakeTopology();
    RelayRun run;
    run.Start(t.left, t.right);
    auto up = RandomBytes(4 << 20, 1);
    auto down = RandomBytes(3 << 20, 2);
    auto [gotUp, gotDown] = RunSync([&]() -> Task<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> {
        // Both ends write while they read, so neither direction waits for the other.
        auto ex = co_await boost::asio::this_coro::executor;
        auto writeThenHalfClose = [](ConnPtr c, std::span<const uint8_t> data) -> Task<void> {
            IoResult w = co_await c->Write(data);
            EXPECT_FALSE(w.err);
            EXPECT_FALSE(c->CloseWrite());
        };
        auto w1 = writeThenHalfClose(t.client, up);
        auto w2 = writeThenHalfClose(t.server, down);
        runtime::Spawn(ex, std::move(w1));
        runtime::Spawn(ex, std::move(w2));
        auto atServer = co_await ReadAll(t.server);
        auto atClient = co_await ReadAll(t.client);
        co_return std::make_pair(std::move(atServer), std::move(atClient));
    });
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_TRUE(gotDown == down) << gotDown.size();
    ASSERT_TRUE(run.Wait());
}

// A wrapper in front of a connection: a tracker that counts (the copier may skip it) or a layer the
// copier must go through.
class Wrapper final : public ExtendedConn, public CountingConn {
  public:
    Wrapper(ConnPtr c, bool replaceable) : c_(NewExtendedConn(std::move(c))), replaceable_(replaceable) {}
    Task<IoResult> Read(std::span<uint8_t> p) override {
        IoResult r = co_await c_->Read(p);
        read_ += r.n;
        co_return r;
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override {
        IoResult w = co_await c_->Write(p);
        written_ += w.n;
        co_return w;
    }
    Task<Error> ReadBuffer(buf::Buffer& b) override {
        IoResult r = co_await Read(b.FreeBytes());
        b.Extend(r.n);
        co_return r.err;
    }
    Task<Error> WriteBuffer(buf::Buffer& b) override {
        IoResult w = co_await Write(b.Bytes());
        co_return w.err;
    }
    Error Close() override { return c_->Close(); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
    ConnPtr Upstream() const override { return c_; }
    bool ReaderReplaceable() const override { return replaceable_; }
    bool WriterReplaceable() const override { return replaceable_; }
    void CountRead(size_t n) override { read_ += n; }
    void CountWrite(size_t n) override { written_ += n; }
    size_t read_ = 0, written_ = 0;  // on the relay's loop, read after it ended

  private:
    ExtendedConnPtr c_;
    bool replaceable_;
};

// Pushes up and down through the topology at once and checks both arrive whole.
void PushBothWays(const Topology& t, size_t upSize, size_t downSize) {
    auto up = RandomBytes(upSize, 11);
    auto down = RandomBytes(downSize, 12);
    auto [gotUp, gotDown] = RunSync([&]() -> Task<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto send = [](ConnPtr c, std::span<const uint8_t> data) -> Task<void> {
            IoResult w = co_await c->Write(data);
            EXPECT_FALSE(w.err);
            EXPECT_FALSE(c->CloseWrite());
        };
        auto s1 = send(t.client, up);
        auto s2 = send(t.server, down);
        runtime::Spawn(ex, std::move(s1));
        runtime::Spawn(ex, std::move(s2));
        auto atServer = co_await ReadAll(t.server);
        auto atClient = co_await ReadAll(t.client);
        co_return std::make_pair(std::move(atServer), std::move(atClient));
    });
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_TRUE(gotDown == down) << gotDown.size();
}

TEST(Relay, SplicesPlainPairsOnOneLoopAndTellsTheTrackers) {
    // Everything on the first loop: the relay of two plain TCP sockets moves bytes in the kernel,
    // past a tracker that only counts.
    auto t = MakeTopology();
    auto tracker = std::make_shared<Wrapper>(t.left, true);
    uint64_t spliced = SplicedBytes();
    RelayRun run;
    run.StartOn(runtime::LoopAt(0), tracker, t.right);
    PushBothWays(t, 3 << 20, 1 << 20);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(tracker->read_, size_t{3 << 20});
    EXPECT_EQ(tracker->written_, size_t{1 << 20});
    EXPECT_EQ(SplicedBytes() - spliced, uint64_t{4 << 20});
}

TEST(Relay, ClosingOneSideOfAnIdleSplicedPairEndsBoth) {
    // Both directions wait in one task: the one that fails closes the other socket, which must end
    // the other direction rather than leave it waiting in a socket that no longer wakes anyone.
    auto t = MakeTopology();
    RelayRun run;
    run.StartOn(runtime::LoopAt(0), t.left, t.right);
    RunSync([&]() -> Task<void> {
        co_await t.client->Write(testing::Bytes("ping"));
        uint8_t b[4];
        auto r = co_await ReadFull(*t.server, b);
        EXPECT_EQ(r.n, 4u);
    });
    (void)t.right->Close();
    ASSERT_TRUE(run.Wait());
    RunSync([&]() -> Task<void> { EXPECT_TRUE((co_await ReadAll(t.client)).empty()); });
}

TEST(Relay, PeerGoneMidStreamEndsTheRelayNotTheProcess) {
    // The server closes while the spliced relay still writes to it: its socket is half-closed by the
    // server's FIN, the server's kernel answers the next bytes with a reset, and the write after
    // that fails with EPIPE, which must not become a SIGPIPE that ends the process. Where the close
    // races new bytes the reset comes at once (ECONNRESET); a few rounds meet the EPIPE case.
    for (int round = 0; round < 5; ++round) {
        auto t = MakeTopology();
        RelayRun run;
        run.StartOn(runtime::LoopAt(0), t.left, t.right);
        auto data = RandomBytes(16 << 20, 5);
        RunSync([&]() -> Task<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto send = [](ConnPtr c, std::span<const uint8_t> d) -> Task<void> { co_await c->Write(d); };
            auto s = send(t.client, data);
            runtime::Spawn(ex, std::move(s));
            std::vector<uint8_t> buf(65536);
            size_t got = 0;
            while (got < (1u << 20)) {
                IoResult r = co_await t.server->Read(buf);
                if (r.err) break;
                got += r.n;
            }
            // Drained, so that the close is a FIN rather than a reset.
            while (t.server->TryRead(buf).n > 0) {
            }
            (void)t.server->Close();
        });
        ASSERT_TRUE(run.Wait());
        (void)t.client->Close();
    }
}

TEST(Relay, CopiesThroughABufferPastLayersItCannotSkip) {
    auto t = MakeTopology();
    auto layer = std::make_shared<Wrapper>(t.left, false);
    uint64_t buffered = BufferedBytes();
    RelayRun run;
    run.StartOn(runtime::LoopAt(0), layer, t.right);
    PushBothWays(t, 2 << 20, 1 << 20);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(layer->read_, size_t{2 << 20});
    EXPECT_EQ(layer->written_, size_t{1 << 20});
    EXPECT_GE(BufferedBytes() - buffered, uint64_t{2 << 20});
}

TEST(Relay, HalfCloseKeepsTheOtherDirection) {
    auto t = MakeTopology();
    RelayRun run;
    run.Start(t.left, t.right);
    auto reply = RandomBytes(1 << 20, 3);
    RunSync([&]() -> Task<void> {
        co_await t.client->Write(testing::Bytes("request"));
        EXPECT_FALSE(t.client->CloseWrite());
        auto req = co_await ReadAll(t.server);
        EXPECT_EQ(std::string(req.begin(), req.end()), "request");
        // The server still sends after its reading side ended.
        IoResult w = co_await t.server->Write(reply);
        EXPECT_FALSE(w.err);
        EXPECT_FALSE(run.done->Fired());
        (void)t.server->Close();
        auto got = co_await ReadAll(t.client);
        EXPECT_TRUE(got == reply) << got.size();
    });
    ASSERT_TRUE(run.Wait());
    // Both relay ends are closed afterwards.
    EXPECT_TRUE(errors::Is(RunSync(t.left->Write(testing::Bytes("x"))).err, ErrClosed));
    EXPECT_TRUE(errors::Is(RunSync(t.right->Write(testing::Bytes("x"))).err, ErrClosed));
}

// A wrapper that hides the socket below it, so nothing in its chain can half-close.
class Opaque final : public Conn {
  public:
    explicit Opaque(ConnPtr c) : c_(std::move(c)) {}
    Task<IoResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
    Error Close() override { return c_->Close(); }
    AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }

  private:
    ConnPtr c_;
};

TEST(Relay, WithoutHalfCloseTheDestinationIsClosed) {
    auto t = MakeTopology();
    RelayRun run;
    run.Start(t.left, std::make_shared<Opaque>(t.right));
    RunSync([&]() -> Task<void> {
        co_await t.client->Write(testing::Bytes("bye"));
        EXPECT_FALSE(t.client->CloseWrite());
        auto req = co_await ReadAll(t.server);
        EXPECT_EQ(std::string(req.begin(), req.end()), "bye");
        // The server never closed, yet the client's side ends: the relay closed everything.
        auto rest = co_await ReadAll(t.client);
        EXPECT_TRUE(rest.empty());
    });
    ASSERT_TRUE(run.Wait());
}

TEST(Relay, CachedBytesGoFirst) {
    auto t = MakeTopology();
    RunSync([&]() -> Task<void> { co_await t.client->Write(testing::Bytes("GET /peeked")); });
    auto buffered = NewBufferedConn(t.left);
    auto pk = RunSync(buffered->Peek(3));
    EXPECT_EQ(std::string(pk.data.begin(), pk.data.end()), "GET");
    RelayRun run;
    run.Start(buffered, t.right);
    RunSync([&]() -> Task<void> {
        co_await t.client->Write(testing::Bytes(" and more"));
        EXPECT_FALSE(t.client->CloseWrite());
        auto got = co_await ReadAll(t.server);
        EXPECT_EQ(std::string(got.begin(), got.end()), "GET /peeked and more");
        (void)t.server->Close();
    });
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(buffered->Reader(), nullptr);
}

// A loop's last retired map entries wait for its next retires, each holding what its value refers
// to (a tracker and its connection); handing idle memory back destroys them.
TEST(Relay, IdleReleaseDestroysWhatTheLoopsRetired) {
    struct counted {
        explicit counted(std::atomic<int>& d) : destroyed(d) {}
        ~counted() { destroyed.fetch_add(1); }
        std::atomic<int>& destroyed;
    };
    std::atomic<int> destroyed{0};
    xsync::Map<size_t, std::shared_ptr<counted>> m;
    const size_t loops = runtime::LoopCount();
    for (size_t i = 0; i < loops; ++i) {
        auto retire = [&]() -> Task<void> {
            m.Store(i, std::make_shared<counted>(destroyed));
            m.Delete(i);
            co_return;
        };
        boost::asio::co_spawn(runtime::LoopExecutor(runtime::LoopAt(i)), retire(), boost::asio::use_future)
            .get();
    }
    ReleaseIdleMemory();
    EXPECT_EQ(destroyed.load(), static_cast<int>(loops));
}

TEST(RelayContext, CancelClosesBothAndReportsIt) {
    auto t = MakeTopology();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    RelayRun run;
    run.Start(t.left, t.right, ctx);
    RunSync([&]() -> Task<void> {
        co_await t.client->Write(testing::Bytes("ping"));
        uint8_t b[4];
        auto r = co_await ReadFull(*t.server, b);
        EXPECT_EQ(r.n, 4u);
    });
    cancel();
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(*run.result, runtime::ErrCanceled);
    RunSync([&]() -> Task<void> {
        EXPECT_TRUE((co_await ReadAll(t.client)).empty());
        EXPECT_TRUE((co_await ReadAll(t.server)).empty());
    });
}

TEST(RelayContext, NeverEndingContextIsARelay) {
    auto t = MakeTopology();
    RelayRun run;
    run.Start(t.left, t.right, runtime::WithValue(runtime::Context::Background(), &run, 1));
    (void)t.client->Close();
    (void)t.server->Close();
    ASSERT_TRUE(run.Wait());
    EXPECT_FALSE(*run.result);
}

TEST(SetupContextForConn, DoneFunction) {
    struct Case {
        bool cancelFirst;
        bool slot;
        bool wantReplaced;
    };
    for (Case c : {Case{false, true, false}, Case{true, true, true}, Case{true, false, false}}) {
        auto t = MakeTopology();
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        auto done = SetupContextForConn(ctx, t.client);
        if (c.cancelFirst) cancel();
        Error err = errors::New("read failed");
        Error before = err;
        RunSync([&]() -> Task<void> { co_await done(c.slot ? &err : nullptr); });
        EXPECT_EQ(err == runtime::ErrCanceled, c.wantReplaced) << c.cancelFirst << c.slot;
        if (!c.wantReplaced) {
            EXPECT_EQ(err, before);
        }
        // The connection is closed exactly when the context ended before done.
        bool closed = errors::Is(RunSync(t.client->Write(testing::Bytes("x"))).err, ErrClosed);
        EXPECT_EQ(closed, c.cancelFirst);
        cancel();
    }
}

TEST(Relay, ServesAFileFromNginxThroughTheRelay) {
    tests::support::TempDir root;
    auto file = RandomBytes(16 << 20, 4);
    {
        std::ofstream f(root.Path() / "big.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    std::string curl = tests::support::FindProgram("curl");
    auto ng = tests::support::Nginx::Start(root.Path());
    if (!ng || curl.empty())
        GTEST_SKIP() << "needs nginx and curl: " << (ng ? "curl missing" : ng.Err().Message());

    auto ln = ListenTCP(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
    ASSERT_TRUE(ln.Ok());
    uint16_t port = (*ln)->Addr()->AddrPort()->Port();
    auto target = netip::AddrPort(*netip::ParseAddr("127.0.0.1"), (*ng)->Port());
    auto serve = [](ListenerPtr l, netip::AddrPort to) -> Task<void> {
        for (;;) {
            auto left = co_await l->Accept();
            if (!left) co_return;
            auto right = co_await DialTCP(runtime::Context::Background(), to);
            if (!right) {
                (void)(*left)->Close();
                continue;
            }
            // As the tunnel does: the inbound side is buffered and peeked at before relaying.
            auto b = NewBufferedConn(*left);
            (void)co_await b->Peek(1);
            runtime::Spawn(Relay(b, *right));
        }
    };
    runtime::Spawn(serve(*ln, target));

    tests::support::TempDir out;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    // Two downloads over one kept-alive connection, then one of a missing file.
    int rc = tests::support::Run(
        {curl, "-sf", "-o", (out.Path() / "a").string(), url, "-o", (out.Path() / "b").string(), url});
    EXPECT_EQ(rc, 0);
    for (const char* name : {"a", "b"}) {
        std::ifstream f(out.Path() / name, std::ios::binary | std::ios::ate);
        std::vector<uint8_t> got(static_cast<size_t>(std::max<std::streamoff>(f.tellg(), 0)));
        f.seekg(0);
        f.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
        EXPECT_TRUE(got == file) << name << " " << got.size();
    }
    EXPECT_EQ(tests::support::Run({curl, "-sf", "-o", "/dev/null", url + ".missing"}), 22);
    (void)(*ln)->Close();
}

// Both directions through a real server: socat echoes through cat, so the upload's end reaches the
// server as a half-close and the echo's end comes back the same way.
TEST(Relay, EchoesThroughSocatAcrossHalfCloses) {
    std::string socat = tests::support::FindProgram("socat");
    if (socat.empty()) GTEST_SKIP() << "needs socat";
    uint16_t port = tests::support::FreePort();
    // -t: wait for the echo's end however long it takes once the upload has ended.
    auto peer = tests::support::Process::Start(
        {socat, "-t", "60", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
         "EXEC:cat"});
    ASSERT_TRUE(peer.Ok()) << peer.Err().Message();
    ASSERT_TRUE(tests::support::WaitForPort(port));

    auto front = LoopbackPairSync();
    auto back = RunSync(
        DialTCP(runtime::Context::Background(), netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port)));
    ASSERT_TRUE(back.Ok()) << back.Err().Message();
    RelayRun run;
    run.Start(front.server, *back);
    const auto sent = RandomBytes(4 << 20, 5);
    auto got = RunSync([&]() -> Task<std::vector<uint8_t>> {
        // Written by a task of its own: the echo comes back while the upload is still going.
        auto upload = [](ConnPtr c, const std::vector<uint8_t>* data) -> Task<void> {
            IoResult w = co_await c->Write(*data);
            EXPECT_FALSE(w.err);
            EXPECT_FALSE(c->CloseWrite());
        };
        runtime::Spawn(upload(front.client, &sent));
        co_return co_await ReadAll(front.client);
    });
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the echo differs";
    ASSERT_TRUE(run.Wait());
    (void)front.client->Close();
}

}  // namespace
}  // namespace core::net

namespace core::net {
namespace {

class CountingListener final : public Listener {
  public:
    Task<Result<ConnPtr>> Accept() override {
        ++accepts;
        co_return ErrClosed;
    }
    Error Close() override { return {}; }
    AddrPtr Addr() const override { return nullptr; }
    std::atomic<int> accepts{0};
};

TEST(HandleContextListener, ClosedBeforeAcceptNeverAccepts) {
    auto inner = std::make_shared<CountingListener>();
    auto l = NewHandleContextListener(nullptr, inner, nullptr, nullptr);
    EXPECT_FALSE(l->Close());
    auto r = RunSync(l->Accept());
    EXPECT_EQ(r.Err(), ErrClosed);
    EXPECT_EQ(inner->accepts.load(), 0);
}

TEST(HandleContextListener, SlowHandshakesHoldUpNobody) {
    auto ln = *ListenTCP(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
    auto port = ln->Addr()->AddrPort()->Port();
    auto panics = std::make_shared<std::atomic<int>>(0);
    // The first byte decides: 's' stalls until the listener closes, 'f' fails, 'p' throws.
    HandleFunc handle = [](runtime::ContextPtr ctx, ConnPtr c) -> Task<Result<ConnPtr>> {
        uint8_t b[1];
        auto r = co_await ReadFull(*c, b);
        if (r.err) co_return r.err;
        if (b[0] == 's') {
            Error err = co_await runtime::WaitDone(ctx);
            co_return err;
        }
        if (b[0] == 'f') co_return errors::New("refused");
        if (b[0] == 'p') throw std::runtime_error("handshake bug");
        co_return c;
    };
    auto l = NewHandleContextListener(nullptr, ln, handle, [panics](const std::string&) { ++*panics; });
    auto dialAndSend = [port](char first) -> Task<ConnPtr> {
        auto c = co_await DialTCP(runtime::Context::Background(),
                                  netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port));
        uint8_t b[1] = {static_cast<uint8_t>(first)};
        co_await (*c)->Write(b);
        co_return *c;
    };
    RunSync([&]() -> Task<void> {
        ConnPtr stalled = co_await dialAndSend('s');
        ConnPtr failed = co_await dialAndSend('f');
        ConnPtr panicking = co_await dialAndSend('p');
        ConnPtr good = co_await dialAndSend('g');
        auto accepted = co_await l->Accept();
        EXPECT_TRUE(accepted.Ok());
        // The refused client sees its connection closed.
        uint8_t b[1];
        auto r = co_await failed->Read(b);
        EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF));
        EXPECT_FALSE(l->Close());
        auto after = co_await l->Accept();
        EXPECT_FALSE(after.Ok());
        (void)stalled->Close();
        (void)panicking->Close();
        (void)good->Close();
    });
    (void)tests::Eventually([&] { return panics->load() > 0; });
    EXPECT_EQ(panics->load(), 1);
}


TEST(HandleContextListener, ConnectionsAreServedOnTheLoopTheirHandshakeUsed) {
    auto ln = *ListenTCP(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
    auto port = ln->Addr()->AddrPort()->Port();
    // The handshake reads a byte, which binds the socket to the loop it runs on.
    HandleFunc handle = [](runtime::ContextPtr, ConnPtr c) -> Task<Result<ConnPtr>> {
        uint8_t b[1];
        auto r = co_await ReadFull(*c, b);
        if (r.err) co_return r.err;
        co_return c;
    };
    auto l = NewHandleContextListener(nullptr, ln, handle, nullptr);
    // Each handler answers whether it runs on its socket's loop, where its I/O needs no hop.
    ConnHandler serve = [](ConnPtr c) -> Task<void> {
        runtime::Loop* home = c->Home();
        uint8_t b[1] = {static_cast<uint8_t>(home && runtime::OnLoop(*home) ? 'y' : 'n')};
        co_await c->Write(b);
        (void)c->Close();
    };
    runtime::Spawn([](ListenerPtr l, ConnHandler serve) -> Task<void> {
        (void)co_await Serve(std::move(l), std::move(serve));
    }(l, serve));
    RunSync([&]() -> Task<void> {
        for (int i = 0; i < 8; ++i) {
            auto c = co_await DialTCP(runtime::Context::Background(),
                                      netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port));
            EXPECT_TRUE(c.Ok());
            if (!c) co_return;
            uint8_t b[1] = {'x'};
            co_await (*c)->Write(b);
            auto r = co_await ReadFull(**c, b);
            EXPECT_FALSE(r.err);
            EXPECT_EQ(b[0], 'y') << "connection " << i;
            (void)(*c)->Close();
        }
    });
    EXPECT_FALSE(l->Close());
}

}  // namespace
}  // namespace core::net
