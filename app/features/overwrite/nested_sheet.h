#pragma once

// The nested override sheet's leaving: one record (a proxy group or a rule) is edited on a copy
// while the sheet is open; back on the root page or a tap outside it flushes the staged edits,
// then closes when the copy equals the record at opening, else asks whether to save and closes
// only once the save succeeded or the user declined.

#include <QObject>

#include <memory>

#include "app/common/deferred.h"

namespace app::features::overwrite {

class NestedSheetModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool changedSinceOpen READ changedSinceOpen NOTIFY recordChanged)

  public:
    using QObject::QObject;
    ~NestedSheetModel() override;

    // The edited copy differs from the record the sheet opened with.
    virtual bool changedSinceOpen() const = 0;
    // Stores the copy; false (the reason shown to the user) keeps the sheet open.
    virtual common::Deferred<bool> saveRecord() = 0;

    // Back on the root page, or the tail of a tap outside.
    Q_INVOKABLE void exit();
    // A tap outside the sheet: with a page open above the root, asks first.
    Q_INVOKABLE void tapOutside(bool pageAboveRoot);
    // The editor's own save action: saves, and closes the sheet on success.
    Q_INVOKABLE void save();

    // For tests: the last flow's end.
    common::Deferred<void> lastRun() const { return lastRun_; }

  signals:
    void recordChanged();
    // The whole sheet goes.
    void closeRequested();

  protected:
    std::weak_ptr<bool> alive() const { return alive_; }

  private:
    bool closing_ = false;
    common::Deferred<void> lastRun_ = common::Deferred<void>::ready();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::overwrite
