// Peer bytes through the server's request reader (version, command, client id, host and port,
// the datagrams of a UDP session, the next request on a reused connection), on a stream that is
// already decrypted, so every field is reached. The tunnel only closes what it is given.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/snell/snell.h"
#include "core/engine/transport/snell/snell.h"
#include "tests/support/closing_tunnel.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    static std::shared_ptr<snelllistener::Listener> server = [] {
        snelllistener::SnellServer config;
        config.Listen = "127.0.0.1:0";
        config.Psk = "fuzz";
        config.UDP = true;
        return *snelllistener::New(config, sslistener::NewPlainListenConfig(),
                                   std::make_shared<tests::support::ClosingTunnel>(), {});
    }();
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        auto stream = std::make_shared<snell::Conn>(net::NewExtendedConn(p.server), true);
        const std::vector<sslistener::Addition> none;
        co_await server->ServeStream(std::move(stream), none);
    });
    (void)p.client->Close();
    return 0;
}
