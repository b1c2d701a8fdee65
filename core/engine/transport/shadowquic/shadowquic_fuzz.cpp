// Peer bytes through the readers. The first byte picks the form: a stream of requests (command and
// address), of UDP control records, of stream-mode packet records, or of Brutal negotiation frames;
// or datagrams (length-prefixed) through the datagram decoder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/shadowquic/extension.h"
#include "core/engine/transport/shadowquic/protocol.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size == 0) return 0;
    const uint8_t form = data[0] % 5;
    ++data, --size;
    if (form == 4) {
        size_t at = 0;
        while (at + 2 <= size) {
            size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
            (void)shadowquic::DecodeDatagram({data + at + 2, n});
            at += 2 + n;
        }
        return 0;
    }
    std::vector<uint8_t> wire(data, data + size);
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(wire);
        (void)p.client->CloseWrite();
        std::vector<uint8_t> payload;
        for (int i = 0; i < 16; ++i) {
            if (form == 0) {
                auto c = co_await shadowquic::ReadCommand(*p.server);
                if (!c) break;
                auto a = co_await shadowquic::ReadRequestAddr(*p.server);
                if (!a) break;
            } else if (form == 1) {
                auto r = co_await shadowquic::ReadUDPControl(*p.server);
                if (!r) break;
            } else if (form == 2) {
                auto n = co_await shadowquic::ReadUint16(*p.server);
                if (!n) break;
                payload.resize(*n);
                if ((co_await net::ReadFull(*p.server, payload)).err) break;
            } else {
                auto f = co_await shadowquic::ReadBrutalNegotiationFrame(*p.server);
                if (!f) break;
            }
        }
    });
    return 0;
}
