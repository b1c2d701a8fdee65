// Decodes hostile GeoIP.dat and GeoSite.dat bytes with both list decoders and the entry decoders,
// then builds matchers from whatever decodes.

#include <cstddef>
#include <cstdint>

#include "core/engine/component/geodata/router/condition.h"
#include "core/engine/component/geodata/router/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::geodata::router;
    std::span<const uint8_t> b(data, size);
    if (auto sites = UnmarshalGeoSiteList(b)) {
        for (const auto& e : sites->Entry) {
            if (auto m = NewSuccinctMatcherGroup(e.Domain)) (void)(*m)->ApplyDomain("a.example.com");
            if (auto m = NewMphMatcherGroup(e.Domain)) (void)(*m)->ApplyDomain("a.example.com");
        }
    }
    if (auto ips = UnmarshalGeoIPList(b)) {
        for (const auto& e : ips->Entry) (void)NewGeoIPMatcher(e.Cidr);
    }
    (void)UnmarshalGeoIP(b);
    (void)UnmarshalGeoSite(b);
    return 0;
}
