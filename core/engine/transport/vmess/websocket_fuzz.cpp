// Peer bytes through the server side: the upgrade request, then frames read to the end.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/support/memory_pair.h"

// Puts a fixed upgrade request ahead of the fuzz input on an in-memory pair, so the input is
// parsed as client frames, not as an HTTP head. Both writes finish before anything reads, so the
// pair has to buffer them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        // Carries no Sec-WebSocket-Protocol header, so no early data precedes the frames.
        static const std::string request =
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
            "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        (void)co_await p.client->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        net::BufferedConnPtr b = net::NewBufferedConn(p.server);
        Result<vmess::HTTPRequest> req = co_await vmess::ReadRequest(*b);
        if (!req) co_return;
        // Takes the same buffered connection as ReadRequest, whose buffer may already hold frame
        // bytes from past the head.
        Result<net::ConnPtr> ws = co_await vmess::StreamUpgradedWebsocketConn(b, *req);
        if (!ws) co_return;
        uint8_t buf[512];
        for (;;) {
            // The earlier CloseWrite bounds the input, so a read ends in an error instead of
            // waiting for more.
            if ((co_await (*ws)->Read(buf)).err) break;
        }
        (void)(*ws)->Close();
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
