#pragma once

// Whether bytes fetched for the icon page's preview may be shown: within the byte cap and, for a
// raster picture, a header that reads and names no more than the pixel cap, so a huge picture is
// never decoded. Qt Gui only, so the fuzz target builds from this file alone.

#include <QByteArray>

namespace app::views::profiles {

bool IconPreviewable(const QByteArray& bytes, bool svg, qint64 maxBytes, qint64 maxPixels);

}  // namespace app::views::profiles
