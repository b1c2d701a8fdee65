// Server bytes on a DoQ query's stream: the answer reader (2-byte length, then the message) and the
// message decoder on what it returns. The stream may end anywhere or carry more than one answer;
// nothing may crash or keep more than the 65,535 bytes a length allows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/doq.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    std::vector<uint8_t> wire(data, data + size);
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.server->Write(wire);
        (void)p.server->CloseWrite();
        for (int i = 0; i < 8; ++i) {
            Result<std::vector<uint8_t>> body = co_await dns::readDoQAnswer(*p.client, "doq.example:853");
            if (!body) break;
            if (body->empty() || body->size() > 65535) __builtin_trap();
            dns::Msg reply;
            if (!reply.Unpack(*body)) {
                std::vector<uint8_t> again;
                (void)reply.Pack(again);
            }
        }
    });
    return 0;
}
