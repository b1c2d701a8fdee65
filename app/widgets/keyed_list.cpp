#include "app/widgets/keyed_list.h"

#include <QJSValue>

#include <algorithm>
#include <unordered_set>

#include "app/widgets/quick_items.h"

namespace app::widgets {

namespace {
struct QStringHash {
    std::size_t operator()(const QString& s) const { return qHash(s); }
};
}  // namespace

KeyedDiffResult diffKeyed(const std::vector<KeyedEntry>& old, const std::vector<std::pair<QString, QVariant>>& items) {
    KeyedDiffResult out;
    std::unordered_map<QString, std::size_t, QStringHash> oldIndex;
    for (std::size_t i = 0; i < old.size(); ++i) oldIndex.emplace(old[i].key, i);
    std::unordered_set<QString, QStringHash> newKeys;
    for (const auto& [key, item] : items) newKeys.insert(key);

    // Runs of leaving rows, filed under the survivor that followed them.
    std::unordered_map<QString, std::vector<KeyedEntry>, QStringHash> runs;
    std::vector<KeyedEntry> run;
    for (const KeyedEntry& e : old) {
        if (!newKeys.contains(e.key)) {
            KeyedEntry leaving = e;
            if (!leaving.leaving) {
                leaving.leaving = true;
                leaving.animating = true;
                out.reverses.push_back(e.key);
            }
            run.push_back(std::move(leaving));
        } else if (!run.empty()) {
            runs.emplace(e.key, std::move(run));
            run.clear();
        }
    }
    std::unordered_set<QString, QStringHash> placed;
    for (const auto& [key, item] : items) {
        if (!placed.insert(key).second) continue;  // a repeated key keeps its first place
        if (auto r = runs.find(key); r != runs.end()) {
            for (auto& e : r->second) out.entries.push_back(std::move(e));
            runs.erase(r);
        }
        if (auto o = oldIndex.find(key); o != oldIndex.end()) {
            KeyedEntry e = old[o->second];
            e.item = item;
            if (e.leaving) {
                e.leaving = false;
                e.animating = true;
                out.forwards.push_back(key);
            }
            out.entries.push_back(std::move(e));
        } else {
            out.entries.push_back(KeyedEntry{key, item, true, false});
            out.forwards.push_back(key);
        }
    }
    for (auto& e : run) out.entries.push_back(std::move(e));
    return out;
}

int KeyedAnimatedListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant KeyedAnimatedListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(entries_.size())) return {};
    const KeyedEntry& e = entries_[index.row()];
    switch (role) {
        case KeyRole:
            return e.key;
        case ItemRole:
            return e.item;
        case AnimatingRole:
            return e.animating;
        case LeavingRole:
            return e.leaving;
        case LastRole:
            return index.row() + 1 == static_cast<int>(entries_.size());
    }
    return {};
}

QHash<int, QByteArray> KeyedAnimatedListModel::roleNames() const {
    return {{KeyRole, "rowKey"}, {ItemRole, "item"}, {AnimatingRole, "animating"}, {LeavingRole, "leaving"},
            {LastRole, "isLast"}};
}

void KeyedAnimatedListModel::setKeyField(const QString& f) {
    if (f == keyField_) return;
    keyField_ = f;
    emit keyFieldChanged();
}

QString KeyedAnimatedListModel::keyOf(const QVariant& item) const {
    if (item.typeId() == QMetaType::QVariantMap) return item.toMap().value(keyField_).toString();
    QVariant v = item;
    if (v.canConvert<QJSValue>()) v = v.value<QJSValue>().toVariant();
    if (v.typeId() == QMetaType::QVariantMap) return v.toMap().value(keyField_).toString();
    if (auto* o = v.value<QObject*>()) return o->property(keyField_.toUtf8().constData()).toString();
    return v.toString();
}

void KeyedAnimatedListModel::setItems(const QVariantList& items) {
    std::vector<std::pair<QString, QVariant>> snapshot;
    snapshot.reserve(items.size());
    for (const QVariant& item : items) snapshot.emplace_back(keyOf(item), item);
    applySnapshot(snapshot);
}

void KeyedAnimatedListModel::setItemsFrom(QObject* source, const QString& method) {
    if (!source) return;
    QVariantList items;
    const QByteArray name = method.toUtf8();
    if (!QMetaObject::invokeMethod(source, name.constData(), Qt::DirectConnection,
                                   Q_RETURN_ARG(QVariantList, items))) {
        qWarning("KeyedListModel: %s has no invokable %s() that returns a list",
                 source->metaObject()->className(), name.constData());
        return;
    }
    setItems(items);
}

int KeyedAnimatedListModel::indexOf(const QString& key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == key) return static_cast<int>(i);
    return -1;
}

void KeyedAnimatedListModel::applySnapshot(const std::vector<std::pair<QString, QVariant>>& items) {
    if (first_) {
        first_ = false;
        KeyedDiffResult r = diffKeyed({}, items);
        beginResetModel();
        entries_ = std::move(r.entries);
        for (auto& e : entries_) e.animating = false;  // the first snapshot shows at once
        endResetModel();
        ++generation_;
        emit generationChanged();
        return;
    }
    settleStale();
    KeyedDiffResult r = diffKeyed(entries_, items);
    const common::TimePoint now = widgetsClock().now();
    std::unordered_set<QString, QStringHash> started(r.forwards.begin(), r.forwards.end());
    started.insert(r.reverses.begin(), r.reverses.end());
    for (KeyedEntry& e : r.entries)
        if (started.contains(e.key)) e.since = now;
    reorder(r.entries);
    // Only the rows whose item or state changed tell their delegates, in runs.
    const int n = static_cast<int>(r.entries.size());
    auto changed = [&](int i) {
        const KeyedEntry &was = entries_[i], &is = r.entries[i];
        return was.animating != is.animating || was.leaving != is.leaving || !(was.item == is.item);
    };
    std::vector<bool> differs(n);
    for (int i = 0; i < n; ++i) differs[i] = changed(i);
    entries_ = std::move(r.entries);
    for (int i = 0; i < n;) {
        if (!differs[i]) {
            ++i;
            continue;
        }
        int j = i;
        while (j + 1 < n && differs[j + 1]) ++j;
        emit dataChanged(index(i), index(j));
        i = j + 1;
    }
    // The last row's flag: a row added at the end or the old last one moved away.
    if (n > 0) emit dataChanged(index(n - 1), index(n - 1), {LastRole});
    if (n > 1) emit dataChanged(index(n - 2), index(n - 2), {LastRole});
    ++generation_;
    emit generationChanged();
}

// Brings the rows into the new order with removes, moves and inserts, so delegates keep their state.
// The longest run of rows whose old order the new one keeps stays where it is and only the others
// move, each next to the row before it in the new order: a table sorted by a live count sees a few
// rows change places at a poll, and pulling every row up in turn moved all those between them.
// New rows that come together go in as one insert: a ring of requests grows by a poll's worth of
// rows at a time.
void KeyedAnimatedListModel::reorder(const std::vector<KeyedEntry>& target) {
    const int n = static_cast<int>(target.size());
    std::unordered_map<QString, int, QStringHash> place;
    place.reserve(target.size());
    for (int i = 0; i < n; ++i) place.emplace(target[i].key, i);
    // Every old row is in the new list (leaving rows stay until they are dismissed); one that is not
    // goes first, so the view never keeps a row the model lost.
    for (int k = static_cast<int>(entries_.size()) - 1; k >= 0; --k) {
        if (place.contains(entries_[k].key)) continue;
        int first = k;
        while (first > 0 && !place.contains(entries_[first - 1].key)) --first;
        beginRemoveRows({}, first, k);
        entries_.erase(entries_.begin() + first, entries_.begin() + k + 1);
        endRemoveRows();
        k = first;
    }
    // The rows as places in the new order.
    std::vector<int> cur;
    cur.reserve(target.size());
    for (const KeyedEntry& e : entries_) cur.push_back(place.at(e.key));
    bool inOrder = static_cast<int>(cur.size()) == n;
    for (int i = 0; inOrder && i < n; ++i) inOrder = cur[i] == i;
    if (inOrder) return;

    // The longest increasing run of `cur` (patience sorting), marked by new place.
    std::vector<char> stays(n, 0), present(n, 0);
    for (int p : cur) present[p] = 1;
    {
        std::vector<int> tails;  // index into cur of the smallest tail of each length
        std::vector<int> before(cur.size(), -1);
        for (int i = 0; i < static_cast<int>(cur.size()); ++i) {
            auto it = std::lower_bound(tails.begin(), tails.end(), cur[i],
                                       [&cur](int idx, int value) { return cur[idx] < value; });
            if (it != tails.begin()) before[i] = *(it - 1);
            if (it == tails.end()) {
                tails.push_back(i);
            } else {
                *it = i;
            }
        }
        for (int i = tails.empty() ? -1 : tails.back(); i >= 0; i = before[i]) stays[cur[i]] = 1;
    }
    auto rowOf = [&cur](int p) { return static_cast<int>(std::find(cur.begin(), cur.end(), p) - cur.begin()); };
    for (int i = 0; i < n; ++i) {
        if (stays[i]) continue;
        const int dest = i == 0 ? 0 : rowOf(i - 1) + 1;
        if (!present[i]) {
            int end = i + 1;
            while (end < n && !present[end]) ++end;
            beginInsertRows({}, dest, dest + (end - i) - 1);
            entries_.insert(entries_.begin() + dest, target.begin() + i, target.begin() + end);
            for (int p = i; p < end; ++p) cur.insert(cur.begin() + dest + (p - i), p);
            endInsertRows();
            i = end - 1;
            continue;
        }
        const int from = rowOf(i);
        if (from == dest) continue;  // already after the row before it
        beginMoveRows({}, from, from, {}, dest);
        const int to = dest > from ? dest - 1 : dest;
        KeyedEntry e = std::move(entries_[from]);
        entries_.erase(entries_.begin() + from);
        entries_.insert(entries_.begin() + to, std::move(e));
        cur.erase(cur.begin() + from);
        cur.insert(cur.begin() + to, i);
        endMoveRows();
    }
}

void KeyedAnimatedListModel::settleStale() {
    // A delegate runs its grow or shrink for `duration`; a row still marked long after had none
    // (it was off screen), and a leaving one would otherwise stay in the model for good.
    const common::TimePoint cutoff = widgetsClock().now() - 2 * std::chrono::milliseconds(std::max(0, duration_));
    for (int i = static_cast<int>(entries_.size()) - 1; i >= 0; --i) {
        KeyedEntry& e = entries_[i];
        if (!e.animating || e.since > cutoff) continue;
        if (e.leaving) {
            beginRemoveRows({}, i, i);
            entries_.erase(entries_.begin() + i);
            endRemoveRows();
        } else {
            e.animating = false;
            emit dataChanged(index(i), index(i), {AnimatingRole});
        }
    }
}

void KeyedAnimatedListModel::settle(const QString& key, bool dismissed) {
    const int i = indexOf(key);
    if (i < 0) return;
    KeyedEntry& e = entries_[i];
    if (dismissed) {
        if (!e.leaving) return;  // it grew back meanwhile
        beginRemoveRows({}, i, i);
        entries_.erase(entries_.begin() + i);
        endRemoveRows();
        if (i > 0 && i == static_cast<int>(entries_.size())) emit dataChanged(index(i - 1), index(i - 1), {LastRole});
        return;
    }
    if (e.leaving || !e.animating) return;
    e.animating = false;
    emit dataChanged(index(i), index(i), {AnimatingRole});
}

QStringList KeyedAnimatedListModel::keys() const {
    QStringList out;
    for (const auto& e : entries_) out << e.key;
    return out;
}

}  // namespace app::widgets
