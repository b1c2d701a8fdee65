/*
 * Wraps a RowSelection for QML: ids cross as decimal texts, and each change to the set is followed
 * by selectionChanged(), while subclasses supply the rows and their deletion.
 */
#include "app/views/common/list_screen.h"

namespace app::views {

QStringList ListScreenModel::selection() const {
    QStringList out;
    for (std::int64_t id : selection_.ids()) out << QString::number(id);
    return out;
}

void ListScreenModel::toggleSelected(const QString& id) {
    selection_.toggle(id.toLongLong());
    emit selectionChanged();
}

void ListScreenModel::selectAll() {
    selection_.selectAll(rowIds());
    emit selectionChanged();
}

bool ListScreenModel::back() {
    if (selection_.back()) return true;
    emit selectionChanged();
    return false;
}

void ListScreenModel::deleteSelected() {
    if (!selection_.active()) return;
    // Copied first, because ids() refers to the set that clear() empties.
    const std::vector<std::int64_t> ids(selection_.ids().begin(), selection_.ids().end());
    selection_.clear();
    emit selectionChanged();
    deleteRows(ids);
}

}  // namespace app::views
