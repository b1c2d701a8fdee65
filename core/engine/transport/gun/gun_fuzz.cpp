// Peer bytes into the gun message reader: prefixes, varints and payload lengths that may be
// anything.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/gun/gun.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::runtime::RunSync([&]() -> core::runtime::Task<void> {
        tests::support::ReplayConn body({data, size});
        core::gun::MessageReader reader;
        uint8_t buf[512];
        for (;;) {
            core::net::IoResult r = co_await reader.Read(body, buf);
            if (r.err) break;
        }
    });
    return 0;
}
