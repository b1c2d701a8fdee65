// Arbitrary bytes as a fetched icon: refused or taken by the preview's caps, never a crash; what
// is taken decodes at the page's size within the pixel cap.

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/views/profiles/icon_preview.h"

namespace {
constexpr qint64 kBytes = 2 << 20, kPixels = 4096 * 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (!app::views::profiles::IconPreviewable(bytes, false, kBytes, kPixels)) return 0;
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(int(kPixels * 4 >> 20));
    reader.setScaledSize(QSize(128, 128));
    const QImage image = reader.read();
    if (!image.isNull() && qint64(image.width()) * image.height() > kPixels) std::abort();
    return 0;
}
