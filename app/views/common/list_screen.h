#pragma once

// The state both list screens (scripts, added rules) share: the selection by row id, exposed to
// QML as texts, with "Select all", back and the deletion of the selected rows.

#include <QObject>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "app/views/common/selection.h"

namespace app::views {

class ListScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList selection READ selection NOTIFY selectionChanged)
    Q_PROPERTY(bool selecting READ selecting NOTIFY selectionChanged)

  public:
    using QObject::QObject;
    QStringList selection() const;
    bool selecting() const { return selection_.active(); }

    Q_INVOKABLE void toggleSelected(const QString& id);
    Q_INVOKABLE void selectAll();
    // A back action: true when the page may go, else the selection empties and the page stays.
    Q_INVOKABLE bool back();
    // Deletes the selected rows (the caller has confirmed) and empties the selection.
    Q_INVOKABLE void deleteSelected();

  signals:
    void selectionChanged();
    void listChanged();

  protected:
    // The ids of the rows in their order, and the deletion of some.
    virtual std::vector<std::int64_t> rowIds() const = 0;
    virtual void deleteRows(const std::vector<std::int64_t>& ids) = 0;

  private:
    RowSelection selection_;
};

}  // namespace app::views
