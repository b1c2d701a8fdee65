// Peer bytes through both ends of the plugin's multiplex framing: our server side serving sessions
// that read to the end, and the client's reader.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/v2ray-plugin/v2rayobfs.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    tests::support::MemoryConnPair q = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        (void)co_await v2rayobfs::ServeMux(p.server, [](net::ConnPtr s) -> runtime::Task<void> {
            uint8_t buf[512];
            for (;;) {
                const net::IoResult r = co_await s->Read(buf);
                if (r.err) break;
            }
        });
        (void)co_await q.server->Write({data, size});
        (void)q.server->CloseWrite();
        net::ConnPtr c = v2rayobfs::NewMux(q.client, 0, 0, "127.0.0.1", "");
        uint8_t buf[512];
        for (;;) {
            const net::IoResult r = co_await c->Read(buf);
            if (r.err) break;
        }
    });
    (void)p.client->Close();
    (void)q.client->Close();
    (void)q.server->Close();
    return 0;
}
