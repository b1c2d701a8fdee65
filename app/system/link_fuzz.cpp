// Feeds the app-link parser arbitrary link texts.

#include <QString>

#include <cstddef>
#include <cstdint>

#include "app/system/app_links.h"

// Bytes that are not valid UTF-8 become replacement characters in fromUtf8, so the parser is
// handed a QString for any input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (auto url = app::system::installConfigUrl(link)) (void)url->size();
    return 0;
}
