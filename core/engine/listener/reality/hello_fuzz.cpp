// libFuzzer target: the REALITY server's reading of a ClientHello (records, the hello, the sealed
// session id) with a fixed server key.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/reality.h"
#include "tests/support/replay_conn.h"

namespace {
using namespace core;
using tests::support::ReplayConn;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tls::RealityServerConfig cfg = [] {
        tls::RealityServerConfig c;
        c.PrivateKey.fill(7);
        c.ServerNames = {"fuzz.test"};
        c.ShortIds = {std::array<uint8_t, 8>{}};
        return c;
    }();
    runtime::RunSync([&]() -> runtime::Task<void> {
        ReplayConn conn({data, size});
        auto hello = co_await tls::ReadClientHello(conn);
        if (hello) (void)tls::RealityAuthenticate(hello->Hello, cfg);
    });
    return 0;
}
