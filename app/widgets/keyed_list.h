#pragma once

// The keyed list behind `KeyedAnimatedList`: from wholesale snapshots to rows that grow in, shrink
// out where they stood and keep their identity when they move.

#include <QAbstractListModel>
#include <QVariant>

#include "app/common/clock.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace app::widgets {

// One displayed row. `animating` is true while it grows (forward) or shrinks (leaving).
struct KeyedEntry {
    QString key;
    QVariant item;
    bool animating = false;
    bool leaving = false;
    common::TimePoint since{};  // when its grow or shrink began
};

// What a snapshot starts: reverses first, then forwards, in queue order.
struct KeyedDiffResult {
    std::vector<KeyedEntry> entries;
    std::vector<QString> reverses;
    std::vector<QString> forwards;
};

// The diff of one snapshot against the displayed rows. Leaving rows stay just above the survivor
// that followed them. A key repeated within the snapshot is shown once, at its first place.
KeyedDiffResult diffKeyed(const std::vector<KeyedEntry>& old, const std::vector<std::pair<QString, QVariant>>& items);

// The rows as a list model for QML. Snapshots come in through `setItems` (a list of objects or
// maps and the name of their key field); the delegate reports the end of its grow or shrink
// through `settle`.
class KeyedAnimatedListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString keyField READ keyField WRITE setKeyField NOTIFY keyFieldChanged)
    Q_PROPERTY(int generation READ generation NOTIFY generationChanged)
    // How long a row's grow or shrink runs (ms). A row whose delegate never ran it (it was off
    // screen) settles at the first snapshot after twice that.
    Q_PROPERTY(int duration MEMBER duration_ NOTIFY durationChanged)
  public:
    enum Role { KeyRole = Qt::UserRole + 1, ItemRole, AnimatingRole, LeavingRole, LastRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString keyField() const { return keyField_; }
    void setKeyField(const QString& f);
    int generation() const { return generation_; }

    // The first call shows every row settled; later ones diff.
    Q_INVOKABLE void setItems(const QVariantList& items);
    // The same with the list that source's invokable `method` returns, read here: a snapshot
    // handed through QML would become script values and back, the whole list at every update.
    Q_INVOKABLE void setItemsFrom(QObject* source, const QString& method);
    void applySnapshot(const std::vector<std::pair<QString, QVariant>>& items);
    // The row of `key` finished growing (`dismissed` false) or shrinking (true).
    Q_INVOKABLE void settle(const QString& key, bool dismissed);
    Q_INVOKABLE QStringList keys() const;

    const std::vector<KeyedEntry>& entries() const { return entries_; }

  signals:
    void keyFieldChanged();
    void generationChanged();
    void durationChanged();

  private:
    QString keyOf(const QVariant& item) const;
    int indexOf(const QString& key) const;
    void settleStale();
    void reorder(const std::vector<KeyedEntry>& target);

    QString keyField_ = QStringLiteral("id");
    std::vector<KeyedEntry> entries_;
    int generation_ = 0;
    int duration_ = 300;
    bool first_ = true;
};

}  // namespace app::widgets
