#pragma once

// Hexadecimal text of byte strings, with the decoder's messages of the core's texts
// ("encoding/hex: odd length hex string", "encoding/hex: invalid byte: U+0067 'g'").

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::utils {

// Two lower-case digits per byte, high digit first.
std::string EncodeHex(std::span<const uint8_t> data);

// Decodes src (digits in either case) into dst, which must hold src.size() / 2 bytes. On failure
// dst may be partly written; callers that must not change their value decode into scratch space.
Error DecodeHex(std::span<uint8_t> dst, std::string_view src);

}  // namespace core::utils
