// Peer bytes through the server's request reader and the datagram reader behind it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vless/vless.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        Result<vless::Request> req = co_await vless::ReadRequest(*p.server);
        if (!req) co_return;
        net::PacketConnPtr pc = vless::NewServerPacketConn(vless::NewServerConn(p.server), req->destination);
        std::vector<uint8_t> b(512);
        for (int i = 0; i < 64; ++i) {
            net::ReadFromResult r = co_await pc->ReadFrom(b);
            if (r.err && r.err.Message() != "short buffer") break;
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
