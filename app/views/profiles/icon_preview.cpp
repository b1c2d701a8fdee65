#include "app/views/profiles/icon_preview.h"

#include <QBuffer>
#include <QImageReader>

namespace app::views::profiles {

bool IconPreviewable(const QByteArray& bytes, bool svg, qint64 maxBytes, qint64 maxPixels) {
    if (bytes.isEmpty() || bytes.size() > maxBytes) return false;
    // A vector picture is drawn at the page's own size.
    if (svg) return true;
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    return reader.canRead() && size.isValid() && qint64(size.width()) * size.height() <= maxPixels;
}

}  // namespace app::views::profiles
