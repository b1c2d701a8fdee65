// Runs the find engine with an arbitrary pattern (plain and regular expression, either case) over
// an arbitrary text, on a small step budget. Invariants: matches lie inside the text, are
// non-empty, in order and without overlap; a plain match equals the pattern up to case.
#include <cstdlib>

#include "app/views/editor/find_engine.h"

using namespace app::views::editor;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t split = 1 + data[0] % (size - 1);
    const QString pattern =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(split - 1));
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + split), static_cast<qsizetype>(size - split));
    const FindLimits limits{.matchSteps = 20000, .totalSteps = 200000, .maxMatches = 1000};
    for (int mode = 0; mode < 4; ++mode) {
        const FindOptions options{.caseSensitive = (mode & 1) != 0, .regex = (mode & 2) != 0};
        const FindResult r = findAll(text, pattern, options, limits);
        qsizetype end = 0;
        for (const FindMatch& m : r.matches) {
            if (m.start < end || m.length <= 0 || m.start + m.length > text.size()) std::abort();
            end = m.start + m.length;
            if (!options.regex && QStringView(text)
                                          .mid(m.start, m.length)
                                          .compare(pattern, options.caseSensitive ? Qt::CaseSensitive
                                                                                  : Qt::CaseInsensitive) != 0)
                std::abort();
        }
        if (r.matches.size() > limits.maxMatches) std::abort();
        const int step = stepMatch(0, static_cast<int>(r.matches.size()), true);
        if (step >= static_cast<int>(r.matches.size()) && !r.matches.empty()) std::abort();
    }
    return 0;
}
