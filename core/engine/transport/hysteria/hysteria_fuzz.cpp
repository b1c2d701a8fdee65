// Peer bytes through Hysteria v1's readers. The first byte picks the form: datagrams (length-prefixed)
// through the UDP message reader and one reassembler, or one packet through XPlus unwrapping.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/transport/hysteria/obfs.h"
#include "core/engine/transport/hysteria/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size == 0) return 0;
    const uint8_t form = data[0] % 2;
    ++data, --size;
    if (form == 0) {
        hysteria::Defragger defrag;
        size_t at = 0;
        while (at + 2 <= size) {
            size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
            auto m = hysteria::UnpackUDPMessage({data + at + 2, n});
            if (m) (void)defrag.Feed(std::move(*m));
            at += 2 + n;
        }
        return 0;
    }
    static const hysteria::ObfuscatorPtr xplus = hysteria::NewXPlusObfuscator("fuzz key");
    std::vector<uint8_t> out(65535);
    (void)xplus->Deobfuscate({data, size}, out);
    return 0;
}
