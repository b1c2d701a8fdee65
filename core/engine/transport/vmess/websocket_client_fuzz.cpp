// A hostile server's answers through the WebSocket client: the upgrade answer and the frames after
// it. The first input byte picks the mode (WebSocket or the plain HTTP upgrade, with or without
// early data) and, with bit 0x80, whether the server side in front of the input answers the
// upgrade properly first, so that the input reaches the frame reader; otherwise the input is the
// whole answer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto server = [](tests::support::MemoryConnPair p, std::vector<uint8_t> in,
                         bool answer) -> runtime::Task<void> {
            if (answer) {
                net::BufferedConnPtr b = net::NewBufferedConn(p.server);
                Result<vmess::HTTPRequest> req = co_await vmess::ReadRequest(*b);
                if (req) (void)co_await vmess::StreamUpgradedWebsocketConn(b, *req);
            }
            (void)co_await p.server->Write(in);
            (void)p.server->CloseWrite();
        };
        // The task may outlive the input's run: it keeps its own copy.
        runtime::Spawn(server(p, std::vector<uint8_t>(data + 1, data + size), mode & 0x80));
        vmess::WebsocketConfig cfg;
        cfg.Host = "example.test";
        cfg.Port = "80";
        cfg.Path = "/ws";
        cfg.V2rayHttpUpgrade = mode & 1;
        if (mode & 2) {
            cfg.MaxEarlyData = 16;
            cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
        }
        auto ws = co_await vmess::StreamWebsocketConn(runtime::Context::Background(), p.client, cfg);
        if (ws) {
            (void)co_await (*ws)->Write(std::span(data, 1));
            uint8_t b[1024];
            for (int i = 0; i < 256; ++i) {
                if ((co_await (*ws)->Read(b)).err) break;
            }
            (void)(*ws)->Close();
        }
        (void)p.client->Close();
        (void)p.server->Close();
    });
    return 0;
}
