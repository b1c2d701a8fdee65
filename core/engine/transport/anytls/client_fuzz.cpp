// A hostile server's frames through a client session: settings, padding schemes, SYN-ACKs,
// heartbeats and data for the streams it opens (up to three, one after another).

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/anytls/padding/padding.h"
#include "core/engine/transport/anytls/session/session.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/support/memory_pair.h"

// Each run queues the whole input on the server end and closes its write side before the client
// session exists, so the client reads those bytes and then the end of the stream. Everything is
// local to one call, so one input cannot affect the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    // A new holder per run starts from the default scheme, even if an earlier input replaced its
    // own.
    auto ref = std::make_shared<anytls::padding::SchemeRef>();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.server->Write({data, size});
        (void)p.server->CloseWrite();
        anytls::session::SessionPtr s = anytls::session::NewClientSession(p.client, ref, "meta");
        const socks5::Addr target = socks5::ParseAddr("127.0.0.1:80");
        for (int i = 0; i < 3 && !s->IsClosed(); ++i) {
            auto st = co_await s->OpenStream(nullptr);
            if (!st) break;
            if ((co_await (*st)->Write(target.Bytes())).err) break;
            uint8_t b[1024];
            // At most 64 reads of up to 1024 bytes, or 65536 bytes, per stream.
            for (int j = 0; j < 64; ++j) {
                if ((co_await (*st)->Read(b)).err) break;
            }
            (void)(*st)->Close();
        }
        (void)s->Close();
        (void)p.server->Close();
    });
    return 0;
}
