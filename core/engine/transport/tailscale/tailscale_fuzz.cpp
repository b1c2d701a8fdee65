// Feeds arbitrary bytes to the network-map parser (what a coordination server answers) and to the
// parsers of what relays and peers send (frames, addresses, probes).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/transport/tailscale/control.h"
#include "core/engine/transport/tailscale/relay.h"

using namespace core::tailscale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    core::Result<NetworkMap> m = ParseNetworkMap(text);
    if (m) (void)(*m == *m);
    const relay::ByteView bytes(data, size);
    (void)relay::ParseFrameHeader(bytes);
    (void)relay::ParseAddr(bytes);
    (void)relay::ParseAddrQuery(bytes);
    (void)relay::ParseAddrAnswer(bytes);
    (void)relay::ProbeSender(bytes);
    (void)relay::OpenProbe(bytes, relay::Key{});
    return 0;
}
