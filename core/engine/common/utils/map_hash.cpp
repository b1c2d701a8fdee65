#include "core/engine/common/utils/map_hash.h"

#include "core/engine/common/maphash/maphash.h"

namespace core::utils {

uint64_t MapHash(std::string_view text) { return maphash::Comparable(maphash::ProcessSeed(), text); }

std::array<uint8_t, 8> GlobalID(std::string_view material) {
    uint64_t h = MapHash(material);
    std::array<uint8_t, 8> id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
    return id;
}

}  // namespace core::utils
