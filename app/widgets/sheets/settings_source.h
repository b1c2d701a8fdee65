#pragma once

// A small settings source over the app's preferences file, standing in for the app state until it
// lands: rows read a key, write it, and follow changes made by anyone through the same source.

#include <QObject>
#include <QVariant>
#include <memory>

namespace app::common {
class PreferencesStore;
}

namespace app::widgets::sheets {

class SettingsSource : public QObject {
    Q_OBJECT

  public:
    explicit SettingsSource(QObject* parent = nullptr);
    ~SettingsSource() override;

    // Opens the preferences file (created on the first write); false with a reason on failure.
    Q_INVOKABLE bool open(const QString& file);
    Q_INVOKABLE QString lastError() const { return error_; }
    // Bools, numbers, texts and lists of texts; undefined when absent.
    Q_INVOKABLE QVariant value(const QString& key) const;
    // False when the value's kind is not stored or the file could not be written.
    Q_INVOKABLE bool setValue(const QString& key, const QVariant& value);

  signals:
    void valueChanged(const QString& key);

  private:
    std::unique_ptr<app::common::PreferencesStore> store_;
    QString error_;
};

}  // namespace app::widgets::sheets
