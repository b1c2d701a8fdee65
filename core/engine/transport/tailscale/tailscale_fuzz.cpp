// Feeds arbitrary bytes to the network-map parser (what a coordination server answers).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/transport/tailscale/control.h"

using namespace core::tailscale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    core::Result<NetworkMap> m = ParseNetworkMap(text);
    if (m) (void)(*m == *m);
    return 0;
}
