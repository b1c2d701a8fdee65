#pragma once

// The one object through which views read providers: by global name and, for a family, its
// argument. Each state is a QObject with one `value` property and its change signal; 64-bit
// integers (ids among them) arrive as text, never as numbers that would lose digits.

#include <QObject>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>

#include "app/providers/container.h"

namespace app::providers::qml {

class ProviderState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)

  public:
    ProviderState(Container& container, Key key, QObject* parent);
    QVariant value() const { return value_; }

  signals:
    void valueChanged();

  private:
    void refresh();
    Container& container_;
    Key key_;
    QVariant value_;
    Subscription sub_;
};

class Registry : public QObject {
    Q_OBJECT

  public:
    explicit Registry(Container& container, QObject* parent = nullptr);
    // The state of a provider; `argument` is a family member's argument: a value for a family of
    // one parameter (text for an id or a colour, an enumeration's value by name), or a list of
    // values in the family's order, where trailing values with a default may be left out. None
    // for an unknown name or an argument the family does not take.
    Q_INVOKABLE app::providers::qml::ProviderState* state(const QString& name, const QVariant& argument = {});

  private:
    Container& container_;
    std::map<std::string, ProviderState*> states_;
};

// A state's JSON as the value a view reads.
QVariant ToVariant(const common::Json& json);

}  // namespace app::providers::qml
