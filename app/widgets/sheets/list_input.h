#pragma once

// The text rules of the list editor: splitting an added text into values at commas (ASCII or
// full-width) and the checks of added and edited values. Lengths count code points.

#include <QObject>
#include <QString>
#include <QStringList>

namespace app::widgets::sheets {

enum class ValueVerdict { valid, empty, tooLong, exists };

// Split at "," and "，", trim each part, drop empty parts and repeats (the first stays), in order.
QStringList splitValues(const QString& text);

// The add check: no values, any value beyond `maxLength` characters (negative: no limit), or any
// value already in `current`.
ValueVerdict checkAddedText(const QString& text, const QStringList& current, int maxLength);

// The edit check: the typed text names another row.
ValueVerdict checkEditedText(const QString& text, const QString& edited, const QStringList& current);

qsizetype codePointLength(const QString& text);

// The rules for QML, as the singleton `ListInputRules` of "ZelkVarnel.Sheets"; verdicts are the
// texts "", "empty", "tooLong" and "exists".
class ListInputRules : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    Q_INVOKABLE QStringList splitValues(const QString& text) const;
    Q_INVOKABLE QString checkAdded(const QString& text, const QStringList& current, int maxLength) const;
    Q_INVOKABLE QString checkEdited(const QString& text, const QString& edited,
                                    const QStringList& current) const;
};

}  // namespace app::widgets::sheets
