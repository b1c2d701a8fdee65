// libFuzzer target: the bytes a server answers a ClientHello with (records carrying ServerHello
// through Finished), fed to the client handshake of the "chrome" preset.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/tls.h"
#include "tests/support/replay_conn.h"

namespace {
using namespace core;
using tests::support::ReplayConn;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runtime::RunSync([&]() -> runtime::Task<void> {
        tls::Config cfg;
        cfg.ServerName = "fuzz.test";
        cfg.InsecureSkipVerify = true;
        auto conn =
            tls::UClient(std::make_shared<ReplayConn>(std::span(data, size)), cfg, tls::HelloChrome_133);
        (void)co_await conn->Handshake();
        uint8_t buf[512];
        (void)co_await conn->Read(buf);
    });
    (void)tls::ParseClientHello({data, size});
    return 0;
}
