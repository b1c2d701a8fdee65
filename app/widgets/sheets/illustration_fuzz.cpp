// The recolourer over arbitrary SVG text: it never grows a colour into something else, leaves every
// byte outside the four colours as it was, and replaces all four.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>

#include "app/widgets/sheets/illustration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using app::widgets::sheets::recolourSvg;
    const QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
    const app::widgets::sheets::IllustrationColors same{QColor("#6750a4"), QColor("#c4c7c5"), QColor("#e8def8"),
                                                        QColor("#fdf7ff")};
    // Mapping each colour to itself changes at most the letter case and drops an "FF" alpha.
    const QByteArray self = recolourSvg(in, same);
    if (self.size() > in.size()) std::abort();
    if (self.toLower() != in.toLower() && self.size() == in.size()) std::abort();
    // Mapped to other colours, none of the four is left.
    const app::widgets::sheets::IllustrationColors other{QColor("#010203"), QColor("#040506"), QColor("#070809"),
                                                         QColor("#0a0b0c")};
    const QByteArray out = recolourSvg(in, other);
    for (const char* c : {"#6750a4", "#c4c7c5", "#e8def8", "#fdf7ff"}) {
        const QByteArray o = out.toLower();
        qsizetype at = o.indexOf(c);
        while (at >= 0) {
            // Only a longer hex run (not a colour of the four) may still hold it.
            const qsizetype end = at + 7;
            const bool longer = end < o.size() && std::isxdigit(static_cast<unsigned char>(o[end]));
            if (!longer) std::abort();
            at = o.indexOf(c, at + 1);
        }
    }
    return 0;
}
