// Hostile bytes through the Snappy-framed stream's reader, as the peer sends them over the
// session: stream identifiers, compressed and uncompressed chunks, checksums and padding. Reads
// come in sizes the first input byte picks, so chunks are taken across several reads.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/kcptun/kcptun.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size < 1) return 0;
    const size_t piece = size_t(data[0]) * 64 + 1;
    auto replay = std::make_shared<tests::support::ReplayConn>(std::span(data + 1, size - 1));
    net::ConnPtr c = kcptun::NewCompStream(replay);
    runtime::RunSync([&]() -> runtime::Task<void> {
        std::vector<uint8_t> b(piece);
        for (;;) {
            if ((co_await c->Read(b)).err) break;
        }
        (void)co_await c->Write(std::span(data, size));
    });
    (void)c->Close();
    return 0;
}
