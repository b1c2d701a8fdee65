// The obfuscation readers on arbitrary server bytes: the HTTP answer, the random head and the
// ticket handshake's answer and records.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/ssr/obfs/obfs.h"
#include "tests/support/loopback/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size < 1) return 0;
    static const char* kNames[] = {"http_simple", "http_post", "random_head", "tls1.2_ticket_auth"};
    auto picked =
        ssr::obfs::PickObfs(kNames[data[0] % 4], {.Host = "h", .Port = 80, .Key = std::vector<uint8_t>(16)});
    if (!picked) return 0;
    tests::ConnPair pair = tests::ConnectPair();
    net::ConnPtr c = picked->obfs->StreamConn(pair.client);
    std::vector<uint8_t> in(data + 1, data + size);
    runtime::RunSync([&]() -> runtime::Task<void> {
        const std::vector<uint8_t> first = {1, 2, 3};
        (void)co_await c->Write(first);
        (void)co_await pair.server->Write(in);
        (void)pair.server->CloseWrite();
        uint8_t buf[4096];
        for (int i = 0; i < 64; i++) {
            net::IoResult r = co_await c->Read(buf);
            if (r.err) break;
        }
        (void)c->Close();
    }());
    (void)pair.server->Close();
    return 0;
}
