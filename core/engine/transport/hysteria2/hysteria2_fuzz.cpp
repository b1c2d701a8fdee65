// Peer bytes through the frame readers. The first byte picks the form: a stream for the TCP request
// or response reader, datagrams (length-prefixed) through the UDP message parser and one
// reassembler, a packet through Salamander's and Gecko's unwrapping, or a STUN answer (to the
// transaction id it carries) through the realm client's reader.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria2/gecko.h"
#include "core/engine/transport/hysteria2/obfs.h"
#include "core/engine/transport/hysteria2/protocol.h"
#include "core/engine/transport/hysteria2/realm.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size == 0) return 0;
    const uint8_t form = data[0] % 5;
    ++data, --size;
    if (form == 2) {
        hysteria2::Defragger defrag;
        size_t at = 0;
        while (at + 2 <= size) {
            size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
            auto m = hysteria2::ParseUDPMessage({data + at + 2, n});
            if (m) (void)defrag.Feed(std::move(*m));
            at += 2 + n;
        }
        return 0;
    }
    if (form == 4) {
        hysteria2::StunTxID tx{};
        if (size >= 20) std::copy(data + 8, data + 20, tx.begin());
        (void)hysteria2::ParseStunBindingResponse({data, size}, tx);
        return 0;
    }
    if (form == 3) {
        static const auto obfs = *hysteria2::Salamander::New("fuzz-password");
        std::vector<uint8_t> out(size);
        (void)obfs.Deobfuscate({data, size}, out);
        static const auto gecko = *hysteria2::Gecko::New("fuzz-password", 0, 0);
        (void)gecko.Deobfuscate({data, size}, out);
        // Forged datagrams never authenticate; the same bytes sealed must come back whole.
        if (size > 65535) return 0;
        std::vector<uint8_t> sealed(gecko.ObfuscatedRoom(size));
        sealed.resize(gecko.Obfuscate({data, size}, sealed));
        std::vector<uint8_t> opened(sealed.size());
        size_t n = gecko.Deobfuscate(sealed, opened);
        if (n != size || !std::equal(data, data + size, opened.begin())) __builtin_trap();
        return 0;
    }
    std::vector<uint8_t> wire(data, data + size);
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(wire);
        (void)p.client->CloseWrite();
        for (int i = 0; i < 16; ++i) {
            if (form == 0) {
                auto r = co_await hysteria2::ReadTCPRequest(*p.server);
                if (!r) break;
            } else {
                auto r = co_await hysteria2::ReadTCPResponse(*p.server);
                if (!r) break;
            }
        }
    });
    return 0;
}
