#pragma once

// Reading the first QR code of a picture, within a cap on bytes and pixels: a picture too large is
// refused from its file size or its header before any decoding.

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace app::system {

inline constexpr std::int64_t kMaxQrImageBytes = 20 << 20;
// An 8K screenshot (7680 by 4320) still fits.
inline constexpr std::int64_t kMaxQrImagePixels = 1 << 25;

// The raw text of the first QR code, or none when the bytes hold no picture or no code; a
// MessageException when the picture is over the caps.
std::optional<std::string> qrCodeText(const QByteArray& image);
// The same for a file.
std::optional<std::string> readQrCode(const std::filesystem::path& image);

}  // namespace app::system
