// The multiplex session against itself over loopback: frames on the wire, payload both ways with
// half-close, resets, and the open payload reaching the accepting side.

#include "core/engine/transport/sudoku/multiplex/multiplex.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::sudoku::multiplex {
namespace {

using runtime::RunSync;
using runtime::Task;

TEST(SudokuMultiplex, StreamsCarryDataBothWaysAndEnd) {
    tests::ConnPair pair = tests::ConnectPair();
    SessionPtr client = *NewClientSession(pair.client);
    SessionPtr server = *NewServerSession(pair.server);
    const std::string down = tests::PatternBody(300000), up = tests::PatternBody(70000);
    std::string serverGot, openPayload;
    std::thread serverThread([&] {
        RunSync([&]() -> Task<void> {
            Result<Accepted> a = co_await server->AcceptStream();
            if (!a) co_return;
            openPayload.assign(a->payload.begin(), a->payload.end());
            std::vector<uint8_t> buf(4096);
            for (;;) {
                net::IoResult r = co_await a->stream->Read(buf);
                serverGot.append(buf.begin(), buf.begin() + long(r.n));
                if (r.err) break;
            }
            (void)co_await a->stream->Write({reinterpret_cast<const uint8_t*>(down.data()), down.size()});
            (void)a->stream->Close();
        }());
    });
    std::string clientGot;
    RunSync([&]() -> Task<void> {
        const uint8_t open[] = {1, 127, 0, 0, 1, 0, 80};
        Result<net::ConnPtr> s = co_await client->OpenStream(open);
        EXPECT_TRUE(s.Ok());
        if (!s) co_return;
        (void)co_await (*s)->Write({reinterpret_cast<const uint8_t*>(up.data()), up.size()});
        EXPECT_FALSE((*s)->CloseWrite());
        std::vector<uint8_t> buf(10000);
        for (;;) {
            net::IoResult r = co_await (*s)->Read(buf);
            clientGot.append(buf.begin(), buf.begin() + long(r.n));
            if (r.err) break;
        }
        (void)(*s)->Close();
    }());
    serverThread.join();
    EXPECT_EQ(openPayload, std::string("\x01\x7f\x00\x00\x01\x00\x50", 7));
    EXPECT_TRUE(serverGot == up) << serverGot.size();
    EXPECT_TRUE(clientGot == down) << clientGot.size();
    (void)client->Close();
    (void)server->Close();
}

// The carrier's bytes as frames, read from the far end of the loopback pair.
struct Frame {
    uint8_t type;
    uint32_t id;
    std::vector<uint8_t> payload;
};
Task<Frame> nextFrame(net::Conn& c) {
    uint8_t h[kHeaderSize];
    Frame f{0, 0, {}};
    if ((co_await net::ReadFull(c, h)).err) co_return f;
    f.type = h[0];
    f.id = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
    f.payload.resize(size_t(h[5]) << 24 | size_t(h[6]) << 16 | size_t(h[7]) << 8 | h[8]);
    if (!f.payload.empty()) (void)co_await net::ReadFull(c, f.payload);
    co_return f;
}

TEST(SudokuMultiplex, WritesSplitIntoFramesAndSilenceSendsAKeepalive) {
    tests::ConnPair pair = tests::ConnectPair();
    SessionPtr client = *NewClientSession(pair.client);
    const std::string big = tests::PatternBody(300000);
    RunSync([&]() -> Task<void> {
        const uint8_t open[] = {3, 1, 'a', 0, 80};
        Result<net::ConnPtr> s = co_await client->OpenStream(open);
        EXPECT_TRUE(s.Ok());
        if (!s) co_return;
        (void)co_await (*s)->Write({reinterpret_cast<const uint8_t*>(big.data()), big.size()});
        Frame f = co_await nextFrame(*pair.server);
        EXPECT_EQ(f.type, frameOpen);
        EXPECT_EQ(f.id, 1u);
        EXPECT_EQ(f.payload, std::vector<uint8_t>(open, open + 5));
        std::vector<size_t> sizes;
        for (int i = 0; i < 3; ++i) {
            f = co_await nextFrame(*pair.server);
            EXPECT_EQ(f.type, frameData);
            sizes.push_back(f.payload.size());
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{131072, 131072, 37856}));
        // Nothing else is written now: the next frame is the keepalive of an idle carrier.
        f = co_await nextFrame(*pair.server);
        EXPECT_EQ(f.type, frameData);
        EXPECT_EQ(f.id, 0u);
        EXPECT_TRUE(f.payload.empty());
        (void)(*s)->Close();
    }());
    (void)client->Close();
    // The session's own tasks end before the test does: nothing of it outlives the process's checks.
    RunSync(client->Wait());
}

Task<std::string> readAll(net::Conn& c, std::string& got) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        net::IoResult r = co_await c.Read(buf);
        got.append(buf.begin(), buf.begin() + long(r.n));
        if (r.err) co_return r.err.Message();
    }
}

Task<void> echoStream(net::ConnPtr c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
        if (r.err) break;
    }
    (void)c->Close();
}

// A stream may hold 4 MiB unread; one byte more resets that stream alone, with the reason on both
// ends, while a stream beside it goes on and the one at the limit is delivered whole.
TEST(SudokuMultiplex, AStreamLaggingPastFourMiBIsResetAlone) {
    tests::ConnPair pair = tests::ConnectPair();
    SessionPtr client = *NewClientSession(pair.client);
    SessionPtr server = *NewServerSession(pair.server);
    constexpr size_t kLimit = 4 << 20;
    const std::string atLimit = tests::PatternBody(kLimit), pastLimit = tests::PatternBody(kLimit + 1),
                      echoed = tests::PatternBody(300000);
    runtime::Signal release;
    std::string heldGot, heldEnd, resetGot, resetEnd, echoGot, clientResetEnd;
    runtime::Signal serverDone;
    RunSync([&]() -> Task<void> {
        // The server: "h" streams are read only once released, "e" streams echo. Named, so that
        // what it captures outlives its task.
        auto serve = [&]() -> Task<void> {
            net::ConnPtr held, reset;
            for (int i = 0; i < 3; ++i) {
                Result<Accepted> a = co_await server->AcceptStream();
                if (!a) break;
                if (a->payload == std::vector<uint8_t>{'e'}) {
                    runtime::Spawn(echoStream(a->stream));
                } else {
                    (held ? reset : held) = a->stream;
                }
            }
            co_await release.Wait();
            if (held) heldEnd = co_await readAll(*held, heldGot);
            if (reset) resetEnd = co_await readAll(*reset, resetGot);
            serverDone.Fire();
        };
        runtime::Spawn(serve());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto bytes = [](const std::string& s) {
            return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        };
        const uint8_t hold[] = {'h'}, echo[] = {'e'};
        Result<net::ConnPtr> a = co_await client->OpenStream(hold);
        Result<net::ConnPtr> b = co_await client->OpenStream(hold);
        EXPECT_TRUE(a.Ok() && b.Ok());
        if (!a || !b) co_return;
        EXPECT_FALSE((co_await (*a)->Write(bytes(atLimit))).err);
        EXPECT_FALSE((*a)->CloseWrite());
        EXPECT_FALSE((co_await (*b)->Write(bytes(pastLimit))).err);
        // The peer resets the stream past the limit: its reader learns why.
        (void)(*b)->SetReadDeadline(deadline);
        std::string none;
        clientResetEnd = co_await readAll(**b, none);
        // The session goes on beside the stream at the limit.
        Result<net::ConnPtr> e = co_await client->OpenStream(echo);
        EXPECT_TRUE(e.Ok());
        if (!e) co_return;
        EXPECT_FALSE((co_await (*e)->Write(bytes(echoed))).err);
        EXPECT_FALSE((*e)->CloseWrite());
        (void)(*e)->SetReadDeadline(deadline);
        const std::string echoEnd = co_await readAll(**e, echoGot);
        EXPECT_EQ(echoEnd, "EOF");
        release.Fire();
        co_await serverDone.Wait();
        (void)(*a)->Close();
        (void)(*b)->Close();
        (void)(*e)->Close();
    }());
    EXPECT_EQ(clientResetEnd, "mux receive queue full");
    EXPECT_TRUE(echoGot == echoed) << echoGot.size();
    EXPECT_TRUE(heldGot == atLimit) << heldGot.size();
    EXPECT_EQ(heldEnd, "EOF");
    EXPECT_EQ(resetEnd, "mux receive queue full");
    EXPECT_TRUE(resetGot.empty()) << "a reset stream keeps nothing: " << resetGot.size();
    (void)client->Close();
    (void)server->Close();
    RunSync(client->Wait());
    RunSync(server->Wait());
}

// An open the session cannot take is answered with a reset that says why, then a close; the
// session goes on.
TEST(SudokuMultiplex, RefusedOpensAreResetWithTheirReason) {
    struct Row {
        const char* name;
        bool client;
        std::vector<uint32_t> opens;  // sent by the peer in this order
        uint32_t refusedId;
        std::string reason;
    };
    const Row rows[] = {
        {"open towards a client", true, {5}, 5, "unexpected open"},
        {"stream id 0", false, {0}, 0, "invalid stream id"},
        {"id already open", false, {7, 7}, 7, "stream already exists"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tests::ConnPair pair = tests::ConnectPair();
        SessionPtr session = r.client ? *NewClientSession(pair.client) : *NewServerSession(pair.client);
        RunSync([&]() -> Task<void> {
            const uint8_t target[] = {1, 127, 0, 0, 1, 0, 80};
            for (uint32_t id : r.opens) {
                auto h = frameHeader(frameOpen, id, sizeof target);
                EXPECT_FALSE((co_await pair.server->Write(h)).err);
                EXPECT_FALSE((co_await pair.server->Write(target)).err);
            }
            Frame f = co_await nextFrame(*pair.server);
            EXPECT_EQ(f.type, frameReset);
            EXPECT_EQ(f.id, r.refusedId);
            EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), r.reason);
            f = co_await nextFrame(*pair.server);
            EXPECT_EQ(f.type, frameClose);
            EXPECT_EQ(f.id, r.refusedId);
            EXPECT_TRUE(f.payload.empty());
        }());
        EXPECT_FALSE(session->IsClosed());
        (void)session->Close();
        RunSync(session->Wait());
    }
}

TEST(SudokuMultiplex, OversizedOpenFails) {
    tests::ConnPair pair = tests::ConnectPair();
    SessionPtr client = *NewClientSession(pair.client);
    std::vector<uint8_t> big(kMaxFramePayload + 1);
    Result<net::ConnPtr> s = RunSync(client->OpenStream(big));
    EXPECT_EQ(s.Err().Message(), "mux open failed: mux payload too large: 262145");
    (void)client->Close();
}

TEST(SudokuMultiplex, FrameHeader) {
    auto h = frameHeader(frameData, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace core::sudoku::multiplex
