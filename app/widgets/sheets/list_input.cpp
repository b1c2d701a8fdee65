/*
 * Splits typed text into values and judges them against a length limit and the current list. The
 * free functions hold the rules, and ListInputRules forwards to them, turning verdicts into the
 * texts QML reads.
 */
#include "app/widgets/sheets/list_input.h"

#include <QSet>

namespace app::widgets::sheets {

namespace {

QString verdictText(ValueVerdict v) {
    switch (v) {
        case ValueVerdict::valid:
            return {};
        case ValueVerdict::empty:
            return QStringLiteral("empty");
        case ValueVerdict::tooLong:
            return QStringLiteral("tooLong");
        case ValueVerdict::exists:
            return QStringLiteral("exists");
    }
    return {};
}

}  // namespace

qsizetype codePointLength(const QString& text) {
    qsizetype n = 0;
    // A surrogate pair advances i twice but n once, so an emoji counts as one; a lone surrogate
    // also counts as one.
    for (qsizetype i = 0; i < text.size(); ++i, ++n)
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    return n;
}

QStringList splitValues(const QString& text) {
    QStringList values;
    QSet<QString> seen;
    qsizetype start = 0;
    // Runs one step past the end, so the end of the text closes the last part as a comma would.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u',' && text[i] != u'\uFF0C') continue;
        const QString part = text.mid(start, i - start).trimmed();
        start = i + 1;
        // Tested after trimming, so "a, a" gives one value.
        if (part.isEmpty() || seen.contains(part)) continue;
        seen.insert(part);
        values.append(part);
    }
    return values;
}

// The first failing rule decides: a text with both an overlong and an existing value reports
// tooLong.
ValueVerdict checkAddedText(const QString& text, const QStringList& current, int maxLength) {
    const QStringList values = splitValues(text);
    if (values.isEmpty()) return ValueVerdict::empty;
    if (maxLength >= 0)
        for (const QString& v : values)
            if (codePointLength(v) > maxLength) return ValueVerdict::tooLong;
    // Built once, so each value costs a hash lookup instead of a walk through the list.
    const QSet<QString> have(current.begin(), current.end());
    for (const QString& v : values)
        if (have.contains(v)) return ValueVerdict::exists;
    return ValueVerdict::valid;
}

// The text is compared as typed, without splitting or trimming. Leaving the row unchanged is valid
// although the list contains it.
ValueVerdict checkEditedText(const QString& text, const QString& edited, const QStringList& current) {
    return text != edited && current.contains(text) ? ValueVerdict::exists : ValueVerdict::valid;
}

// The qualifier is needed: a bare splitValues would find this member and call itself.
QStringList ListInputRules::splitValues(const QString& text) const { return sheets::splitValues(text); }

QString ListInputRules::checkAdded(const QString& text, const QStringList& current, int maxLength) const {
    return verdictText(checkAddedText(text, current, maxLength));
}

QString ListInputRules::checkEdited(const QString& text, const QString& edited,
                                    const QStringList& current) const {
    return verdictText(checkEditedText(text, edited, current));
}

}  // namespace app::widgets::sheets
