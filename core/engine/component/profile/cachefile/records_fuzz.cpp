// Decodes hostile etag and storage records, as a damaged or foreign cache file holds them. What
// decodes must encode and decode again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/engine/component/profile/cachefile/cachefile.h"

using namespace core::cachefile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::span<const uint8_t> in(data, size);
    if (auto etag = DecodeEtagWithHash(in)) {
        auto again = DecodeEtagWithHash(EncodeEtagWithHash(*etag));
        if (!again || !(*again == *etag)) std::abort();
    }
    if (auto storage = DecodeStorageData(in)) {
        auto again = DecodeStorageData(EncodeStorageData(*storage));
        if (!again || !(*again == *storage)) std::abort();
    }
    return 0;
}
