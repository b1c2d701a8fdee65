/*
 * Converts between QVariant and the JSON values of a preferences store for Qt callers. A
 * successful open() has to come first: without a store, reads give an invalid QVariant and writes
 * give false. A write of a supported kind ends in valueChanged, which is how other readers of the
 * same object learn of it.
 */
#include "app/widgets/sheets/settings_source.h"

#include <QStringList>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/common/preferences.h"

namespace app::widgets::sheets {

SettingsSource::SettingsSource(QObject* parent) : QObject(parent) {}

// Defined here because the header only forward-declares PreferencesStore, and unique_ptr needs the
// full type to delete it.
SettingsSource::~SettingsSource() = default;

bool SettingsSource::open(const QString& file) {
    try {
        store_ = app::common::PreferencesStore::open(file.toStdString());
        error_.clear();
        return true;
    } catch (const std::exception& e) {
        // A failed reopen also drops the earlier store, so reads and writes don't go on against
        // the old file.
        store_.reset();
        error_ = QString::fromUtf8(e.what());
        return false;
    }
}

QVariant SettingsSource::value(const QString& key) const {
    if (!store_) return {};
    const auto v = store_->get(key.toStdString());
    if (!v) return {};
    if (v->is_boolean()) return v->get<bool>();
    // Integers are tested before is_number(), which is true for them too; otherwise 3 would come
    // back as a double.
    if (v->is_number_integer()) return QVariant::fromValue<qlonglong>(v->get<std::int64_t>());
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return QString::fromStdString(v->get<std::string>());
    if (const auto list = store_->getStringList(key.toStdString())) {
        QStringList out;
        for (const auto& s : *list) out.append(QString::fromStdString(s));
        return out;
    }
    return {};
}

bool SettingsSource::setValue(const QString& key, const QVariant& value) {
    if (!store_) return false;
    const std::string k = key.toStdString();
    bool ok = false;
    switch (value.typeId()) {
        case QMetaType::Bool:
            ok = store_->setBool(k, value.toBool());
            break;
        case QMetaType::Int:
        case QMetaType::LongLong:
            ok = store_->setInt(k, value.toLongLong());
            break;
        case QMetaType::Double:
            ok = store_->setDouble(k, value.toDouble());
            break;
        case QMetaType::QString:
            ok = store_->setString(k, value.toString().toStdString());
            break;
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            std::vector<std::string> list;
            // Elements are turned into text, so a list of 1 and 2 is stored as "1" and "2".
            for (const QVariant& v : value.toList()) list.push_back(v.toString().toStdString());
            ok = store_->setStringList(k, list);
            break;
        }
        default:
            return false;
    }
    // Memory keeps a change the file refused, so readers follow it either way.
    emit valueChanged(key);
    return ok;
}

}  // namespace app::widgets::sheets
