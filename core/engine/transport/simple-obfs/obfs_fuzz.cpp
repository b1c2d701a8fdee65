// The simple-obfs server parsers over a connection that replays the input: the HTTP request reader
// and the TLS ClientHello and record reader.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size == 0) return 0;
    std::vector<uint8_t> input(data + 1, data + size);
    bool tls = data[0] & 1;
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto raw = std::make_shared<tests::support::ReplayConn>(input);
        net::ConnPtr c = tls ? obfs::NewTLSObfsServer(raw) : obfs::NewHTTPObfsServer(raw);
        std::vector<uint8_t> buf(512);
        for (int i = 0; i < 64; ++i) {
            net::IoResult r = co_await c->Read(buf);
            if (r.err) break;
        }
    });
    return 0;
}
