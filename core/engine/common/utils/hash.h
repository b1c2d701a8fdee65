#pragma once

// The content hash of fetched payloads: their MD5 digest, all zero when no hash is known.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::utils {

class HashType {
  public:
    HashType() = default;

    bool Equal(const HashType& other) const { return md5_ == other.md5_; }
    // A fresh copy of the 16 bytes.
    std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
    // 32 lower-case hexadecimal digits.
    std::string String() const;
    std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
    // Takes exactly 16 bytes; any other length is "invalid hash length" and changes nothing.
    Error UnmarshalBinary(std::span<const uint8_t> data);
    size_t Len() const { return md5_.size(); }
    bool IsValid() const;

    friend bool operator==(const HashType&, const HashType&) = default;

  private:
    friend HashType MakeHash(std::span<const uint8_t> data);
    friend Error UnmarshalText(HashType& hash, std::string_view text);

    std::array<uint8_t, 16> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

// The text protocol of text.h: the String form; reading takes digits in either case. A text
// whose length halved is not 16 is "invalid hash length"; other bad texts fail with the
// hexadecimal decoder's error. The hash is left as it was on every failure.
std::string MarshalText(const HashType& hash);
Error UnmarshalText(HashType& hash, std::string_view text);

}  // namespace core::utils
