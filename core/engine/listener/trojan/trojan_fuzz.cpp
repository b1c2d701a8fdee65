// Peer bytes through the server's request reader (key, command, address, UDP frames); the tunnel
// only closes what it is given.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/trojan/trojan.h"
#include "tests/support/closing_tunnel.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    static std::shared_ptr<trojanlistener::Listener> server = [] {
        trojanlistener::TrojanServer config;
        config.Listen = "127.0.0.1:0";
        config.AllowInsecure = true;
        config.Users = {{"u", "secret"}};
        return *trojanlistener::New(config, sslistener::NewPlainListenConfig(),
                                    std::make_shared<tests::support::ClosingTunnel>());
    }();
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        co_await server->HandleConn(p.server, {});
    });
    (void)p.client->Close();
    return 0;
}
