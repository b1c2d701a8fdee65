// Peer bytes through the mieru readers. The first byte picks the target: segment metadata, the
// traffic pattern message, the packet-over-stream framing, the session request, a UDP datagram, or
// a TCP underlay's read loop (whose segments must open under the fuzzer's fixed key to go further).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mieru/mieru.h"
#include "core/engine/transport/mieru/udp_underlay.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 6;
    std::span<const uint8_t> rest(data + 1, size - 1);
    auto src = std::make_shared<net::testing::ScriptConn>(
        std::vector<std::string>{std::string(reinterpret_cast<const char*>(rest.data()), rest.size())});
    switch (which) {
        case 0:
            while (rest.size() >= mieru::kMetadataSize) {
                (void)mieru::DecodeMetadata(rest.first<mieru::kMetadataSize>());
                rest = rest.subspan(mieru::kMetadataSize);
            }
            break;
        case 1: {
            Result<mieru::TrafficPattern> p = mieru::UnmarshalTrafficPattern(rest);
            if (p && !mieru::ValidateTrafficPattern(*p)) (void)mieru::NewNonce(*p);
            break;
        }
        case 2: {
            mieru::PacketOverStream pc(src);
            uint8_t buf[512];
            for (int i = 0; i < 16; ++i) {
                if (runtime::RunSync(pc.ReadFrom(buf)).err) break;
            }
            break;
        }
        case 3:
            (void)runtime::RunSync(mieru::ReadRequest(*src));
            break;
        case 4: {
            // A datagram sealed under the fixed key opens; anything else must be dropped cleanly.
            const mieru::Key key{};
            (void)mieru::detail::OpenDatagram(key, rest);
            break;
        }
        default: {
            const mieru::Key key{};
            auto u = mieru::detail::Underlay::New(src, true, key, {});
            runtime::RunSync([](std::shared_ptr<mieru::detail::Underlay> u) -> runtime::Task<void> {
                co_await u->Wait();
            }(u));
            break;
        }
    }
    return 0;
}
