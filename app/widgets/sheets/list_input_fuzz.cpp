// The add-text splitter and its checks over arbitrary text: no value is empty or repeated, and a
// text the add check accepts holds only values within the limit and none of the current ones.
#include <QSet>
#include <cstddef>
#include <cstdint>

#include "app/widgets/sheets/list_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace app::widgets::sheets;
    if (size < 1) return 0;
    const int maxLength = data[0] % 16;
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const QStringList values = splitValues(text);
    QSet<QString> seen;
    for (const QString& v : values) {
        if (v.isEmpty() || v.trimmed() != v || seen.contains(v)) __builtin_trap();
        seen.insert(v);
    }
    const QStringList current = values.mid(0, values.size() / 2);
    const ValueVerdict verdict = checkAddedText(text, current, maxLength);
    if (verdict == ValueVerdict::valid) {
        if (values.isEmpty()) __builtin_trap();
        for (const QString& v : values)
            if (codePointLength(v) > maxLength || current.contains(v)) __builtin_trap();
    }
    if (values.isEmpty() && verdict != ValueVerdict::empty) __builtin_trap();
    return 0;
}
