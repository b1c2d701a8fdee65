// Feeds outside packets to the ARQ's segment reader and the FEC decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/transport/kcp/fec.h"
#include "core/engine/transport/kcp/kcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::kcp;
    std::span<const uint8_t> in(data, size);
    uint32_t conv = size >= 4 ? uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) : 0;
    KCP k(conv, [](std::span<uint8_t>) {});
    k.SetStreamMode(true);
    k.Input(in, true, true, 1000);
    k.Flush(false, 1200);
    uint8_t out[2048];
    (void)k.Recv(out);

    static auto dec = FecDecoder::New(3, 2);
    // Split into packets at a marker byte so that one input exercises grouping and recovery.
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0xA5) {
            dec->Decode(in.subspan(start, i - start), uint32_t(i), [&](std::span<const uint8_t> r) {
                if (r.size() >= 2) k.Input(r.subspan(2), false, false, 1300);
            });
            start = i + 1;
        }
    }
    return 0;
}
