#include "app/providers/qml/registry.h"

#include <QVariantList>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include "app/providers/catalogue.h"

namespace app::providers::qml {

QVariant ToVariant(const common::Json& j) {
    if (j.is_null()) return {};
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number_integer() || j.is_number_unsigned()) return QString::fromStdString(j.dump());
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return QString::fromStdString(j.get<std::string>());
    if (j.is_array()) {
        QVariantList l;
        for (const auto& x : j) l.push_back(ToVariant(x));
        return l;
    }
    QVariantMap m;
    for (auto it = j.begin(); it != j.end(); ++it)
        m.insert(QString::fromStdString(it.key()), ToVariant(it.value()));
    return m;
}

ProviderState::ProviderState(Container& container, Key key, QObject* parent)
    : QObject(parent), container_(container), key_(std::move(key)) {
    refresh();
    sub_ = container_.listenAny(key_, [this] {
        refresh();
        emit valueChanged();
    });
}

void ProviderState::refresh() {
    try {
        value_ = ToVariant(container_.readJson(key_));
    } catch (const std::exception& e) {
        QVariantMap error;
        error.insert("error", QString::fromUtf8(e.what()));
        value_ = error;
    }
}

Registry::Registry(Container& container, QObject* parent) : QObject(parent), container_(container) {}

namespace {

// A family's argument from a view's value, by the parameter the catalogue names.
Argument ArgumentOf(std::string_view parameter, const QVariant& v) {
    const bool optional = parameter.find('?') != std::string_view::npos;
    if (parameter.find("int") != std::string_view::npos) {
        if (!v.isValid() || v.isNull()) return Argument::of(std::optional<std::int64_t>());
        bool ok = false;
        const qlonglong n = v.toString().toLongLong(&ok);
        if (!ok) throw std::invalid_argument("not an integer: " + v.toString().toStdString());
        return optional ? Argument::of(std::optional<std::int64_t>(n)) : Argument::of<std::int64_t>(n);
    }
    if (optional) {
        if (!v.isValid() || v.isNull()) return Argument::of(std::optional<std::string>());
        return Argument::of(std::optional<std::string>(v.toString().toStdString()));
    }
    return Argument::of(v.toString().toStdString());
}

}  // namespace

ProviderState* Registry::state(const QString& name, const QVariant& argument) {
    const auto* entry = catalogue::find(name.toStdString());
    if (!entry) return nullptr;
    Key key{&entry->def(), {}};
    if (!entry->parameters.empty()) {
        // One parameter: its value. Integers (ids) come as text.
        const std::string_view p = entry->parameters;
        if (p.find(',') != std::string_view::npos || p.find(';') != std::string_view::npos) return nullptr;
        try {
            key.argument = ArgumentOf(p, argument);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    const std::string id = key.toString();
    auto it = states_.find(id);
    if (it != states_.end()) return it->second;
    auto* s = new ProviderState(container_, key, this);
    states_.emplace(id, s);
    return s;
}

}  // namespace app::providers::qml
