// Feeds outside request bodies to the bundle reader and frames what it gives back again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/engine/transport/mekya/mekya.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::mekya;
    std::vector<uint8_t> again;
    core::Error err = ReadBundles({data, size}, [&](std::span<const uint8_t> p) {
        (void)AppendBundle(again, p);
        return true;
    });
    // What was whole frames back to the same bytes.
    if (!err && (again.size() != size || !std::equal(again.begin(), again.end(), data))) std::abort();
    if (err && again.size() >= size) std::abort();
    return 0;
}
