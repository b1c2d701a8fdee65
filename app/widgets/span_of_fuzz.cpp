// Splits arbitrary UTF-16 text into emoji and plain runs: the runs must give back the text.
#include <cstdlib>

#include "app/widgets/icons.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const QString text(reinterpret_cast<const QChar*>(data), static_cast<qsizetype>(size / 2));
    QString joined;
    for (const auto& s : app::widgets::spanOf(text)) {
        if (s.text.isEmpty()) std::abort();
        joined += s.text;
    }
    if (joined != text) std::abort();
    return 0;
}
