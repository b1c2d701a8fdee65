#include "core/engine/common/utils/hex.h"

#include <stdexcept>

#include "core/engine/common/gofmt/gofmt.h"

namespace core::utils {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int FromHex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Error InvalidByte(unsigned char c) {
    return gofmt::Errorf("encoding/hex: invalid byte: %#U", static_cast<char32_t>(c));
}

}  // namespace

std::string EncodeHex(std::span<const uint8_t> data) {
    std::string out(data.size() * 2, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

Error DecodeHex(std::span<uint8_t> dst, std::string_view src) {
    if (dst.size() < src.size() / 2) throw std::length_error("DecodeHex: destination too small");
    size_t i = 0;
    for (; i + 1 < src.size(); i += 2) {
        int hi = FromHex(src[i]);
        if (hi < 0) return InvalidByte(src[i]);
        int lo = FromHex(src[i + 1]);
        if (lo < 0) return InvalidByte(src[i + 1]);
        dst[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (src.size() % 2 == 1) {
        // A bad last character is the earlier fault, so it is named before the odd length.
        if (FromHex(src.back()) < 0) return InvalidByte(src.back());
        return errors::New("encoding/hex: odd length hex string");
    }
    return {};
}

}  // namespace core::utils
