// Parses arbitrary bytes as a DHCPv4 message and writes what parses back out.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/component/dhcp/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = core::dhcp::FromBytes(std::span<const uint8_t>(data, size));
    if (m) (void)m->ToBytes();
    return 0;
}
