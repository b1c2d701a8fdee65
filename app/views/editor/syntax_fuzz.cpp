// Runs the three grammars and the fold finder over arbitrary text. Invariants: tokens lie inside
// their line, in order and without overlap; fold regions lie inside the text, start before they
// end, and come one per start line in order.
#include <QList>

#include <cstdlib>

#include "app/views/editor/code_syntax.h"

using namespace app::views::editor;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const int lines = static_cast<int>(text.count(u'\n')) + 1;
    for (Language language : {Language::yaml, Language::javaScript, Language::json}) {
        int state = kInitialState;
        for (QStringView line : QStringView(text).split(u'\n')) {
            qsizetype end = 0;
            for (const Token& t : tokenizeLine(line, language, state)) {
                if (t.start < end || t.length <= 0 || t.start + t.length > line.size()) std::abort();
                end = t.start + t.length;
            }
        }
        int previous = -1;
        for (const FoldRegion& f : findFolds(text, language)) {
            if (f.startLine <= previous || f.endLine <= f.startLine || f.endLine >= lines) std::abort();
            previous = f.startLine;
        }
    }
    return 0;
}
