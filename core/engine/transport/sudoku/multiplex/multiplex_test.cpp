// The multiplex session against itself over loopback: frames on the wire, payload both ways with
// half-close, resets, and the open payload reaching the accepting side.

#include "core/engine/transport/sudoku/multiplex/multiplex.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::sudoku::multiplex {
namespace {

using runtime::RunSync;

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
