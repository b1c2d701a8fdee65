// Peer bytes through both datagram readers of a Trojan stream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/trojan/trojan.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        auto pc = trojan::NewPacketConn(p.server);
        std::vector<uint8_t> b(512);
        for (int i = 0; i < 64; ++i) {
            net::ReadFromResult r = co_await pc->ReadFrom(b);
            if (r.err) break;
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
