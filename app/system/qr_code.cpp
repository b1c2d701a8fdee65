/*
 * Has Qt decode a picture to grayscale and ZXing look for a QR code in it. readQrCode checks the
 * file size before loading and leaves the rest to qrCodeText, which goes from byte count to header
 * size to decoding.
 */
#include "app/system/qr_code.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

// Results as UTF-8 text.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "app/common/log.h"

namespace app::system {
namespace {

const char* const kTooLarge = "The picture is too large to read a QR code from";

}  // namespace

std::optional<std::string> qrCodeText(const QByteArray& bytes) {
    if (bytes.size() > kMaxQrImageBytes) throw common::MessageException(kTooLarge);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // Widened before multiplying, since 65536 by 65536 does not fit in an int.
    if (size.isValid() && std::int64_t(size.width()) * size.height() > kMaxQrImagePixels) {
        throw common::MessageException(kTooLarge);
    }
    // A format without the size in its header, or a header that understates it, is still held to
    // the cap (in MiB; 4 bytes a pixel).
    reader.setAllocationLimit(int(kMaxQrImagePixels * 4 >> 20));
    // A failed read gives a null image, which stays null through the conversion.
    const QImage gray = reader.read().convertToFormat(QImage::Format_Grayscale8);
    if (gray.isNull()) return std::nullopt;
    // The view only points at gray's pixels. QImage pads rows to 4 bytes, so 10 pixels take 12 and
    // the stride must be passed.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    const auto result =
        ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    if (!result.isValid()) return std::nullopt;
    return result.text();
}

std::optional<std::string> readQrCode(const std::filesystem::path& image) {
    QFile file(QString::fromStdString(image.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    if (file.size() > kMaxQrImageBytes) throw common::MessageException(kTooLarge);
    // The extra byte lets qrCodeText refuse a file that grew after the size check.
    return qrCodeText(file.read(kMaxQrImageBytes + 1));
}

}  // namespace app::system
