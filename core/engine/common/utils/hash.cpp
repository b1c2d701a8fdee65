#include "core/engine/common/utils/hash.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/engine/common/utils/hex.h"

namespace core::utils {

namespace {

Error InvalidHashLength() { return errors::New("invalid hash length"); }

}  // namespace

std::string HashType::String() const { return EncodeHex(md5_); }

Error HashType::UnmarshalBinary(std::span<const uint8_t> data) {
    if (data.size() != md5_.size()) return InvalidHashLength();
    std::copy(data.begin(), data.end(), md5_.begin());
    return {};
}

bool HashType::IsValid() const {
    return std::any_of(md5_.begin(), md5_.end(), [](uint8_t b) { return b != 0; });
}

HashType MakeHash(std::span<const uint8_t> data) {
    HashType h;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), h.md5_.data(), &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    return h;
}

HashType MakeHash(std::string_view data) {
    return MakeHash(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string MarshalText(const HashType& hash) { return hash.String(); }

Error UnmarshalText(HashType& hash, std::string_view text) {
    if (text.size() / 2 != hash.md5_.size()) return InvalidHashLength();
    std::array<uint8_t, 16> decoded{};
    if (Error err = DecodeHex(decoded, text)) return err;
    hash.md5_ = decoded;
    return {};
}

}  // namespace core::utils
