// Peer bytes through the relay's answer reader and its datagram reader.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/gost/gost.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        if (co_await gost::ReadRelayConnectResponse(*p.server)) co_return;
        gost::RelayPacketConn pc(p.server, net::UDPAddr(*netip::ParseAddrPort("1.2.3.4:53")));
        std::vector<uint8_t> b(512);
        for (int i = 0; i < 64; ++i) {
            net::ReadFromResult r = co_await pc.ReadFrom(b);
            if (r.err) break;
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
