// A hostile HTTP proxy's answers to CONNECT: the input is everything the proxy sends, read by the
// handshake and then, past a 200 head, as the tunnel's first bytes.

#include <cstddef>
#include <cstdint>

#include "core/engine/adapter/outbound/http.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    static const auto proxy = [] {
        adapter::outbound::HttpOption o;
        o.Name = "http";
        o.Server = "127.0.0.1";
        o.Port = 8080;
        o.UserName = "u";
        o.Password = "p";
        return adapter::outbound::NewHttp(o).Value();
    }();
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->NetWork = constant::NetWork::TCP;
    (void)metadata->SetRemoteAddress("example.test:443");
    auto conn = std::make_shared<tests::support::ReplayConn>(std::span(data, size));
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto c = co_await proxy->StreamConnContext(runtime::Context::Background(), conn, metadata);
        if (!c) co_return;
        uint8_t b[512];
        for (;;) {
            if ((co_await (*c)->Read(b)).err) break;
        }
    });
    return 0;
}
