// Reads hostile serialised IP range sets and queries whatever loads.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/io/io.h"
#include "core/engine/component/cidr/ipcidr_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::io::BytesReader r({data, size});
    auto set = core::cidr::ReadIpCidrSet(r);
    // Refused input is a normal outcome.
    if (!set) return 0;
    (void)(*set)->IsContainForString("10.1.2.3");
    (void)(*set)->IsContainForString("2001:db8::1");
    // Bounds the walk: the callback returns false on the 10000th prefix, because many ranges can
    // each split into many prefixes.
    size_t n = 0;
    (*set)->Foreach([&](const core::netip::Prefix&) { return ++n < 10000; });
    return 0;
}
