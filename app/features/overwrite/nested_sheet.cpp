/*
 * Runs the closing of the nested sheet as asynchronous steps: ask, perhaps save, then emit
 * closeRequested. Each flow puts a Deferred in lastRun_ for tests to wait on, and its callbacks
 * hold a weak copy of alive_, which they check before touching the model.
 */
#include "app/features/overwrite/nested_sheet.h"

#include "app/features/overwrite/stage_flow.h"
#include "app/state/global_state.h"
#include "app_localizations.h"

namespace app::features::overwrite {

using common::Deferred;

// Destroying alive_ expires the weak copies, which tells pending callbacks that the model is gone.
NestedSheetModel::~NestedSheetModel() = default;

void NestedSheetModel::exit() {
    // Staged name edits belong to the record that is compared and saved.
    FlushPendingStages();
    if (!changedSinceOpen()) {
        emit closeRequested();
        return;
    }
    const auto& l = l10n::currentAppLocalizations();
    Deferred<void> done;
    lastRun_ = done;
    std::weak_ptr<bool> alive = alive_;
    auto asked = state::dialogs().showMessage(l.dataChangedSave(), l.tip());
    asked.onDone([this, asked, alive, done]() mutable {
        // The model may be gone when the answer arrives, so only the captured done may be used
        // here.
        if (alive.expired()) return done.complete();
        // A dialog that failed counts as a refusal: the sheet closes without saving.
        if (asked.error() || !asked.get()) {
            emit closeRequested();
            return done.complete();
        }
        auto saving = saveRecord();
        saving.onDone([this, saving, alive, done]() mutable {
            // A failed or refused save leaves the sheet open, yet done completes either way.
            if (!alive.expired() && !saving.error() && saving.get()) emit closeRequested();
            done.complete();
        });
    });
}

void NestedSheetModel::tapOutside(bool pageAboveRoot) {
    if (closing_) return;
    if (!pageAboveRoot) {
        exit();
        return;
    }
    // Blocks further outside taps while the question is open, so that dialogs don't stack.
    closing_ = true;
    const auto& l = l10n::currentAppLocalizations();
    Deferred<void> done;
    lastRun_ = done;
    std::weak_ptr<bool> alive = alive_;
    auto asked = state::dialogs().showMessage(l.confirmExitWindow(), l.tip());
    asked.onDone([this, asked, alive, done]() mutable {
        if (alive.expired()) return done.complete();
        // Cleared whatever the answer, or a refusal would leave later taps ignored.
        closing_ = false;
        if (!asked.error() && asked.get()) {
            exit();
            lastRun_.onDone([done]() mutable { done.complete(); });
            return;
        }
        done.complete();
    });
}

// Saves without comparing or asking.
void NestedSheetModel::save() {
    Deferred<void> done;
    lastRun_ = done;
    std::weak_ptr<bool> alive = alive_;
    auto saving = saveRecord();
    saving.onDone([this, saving, alive, done]() mutable {
        if (!alive.expired() && !saving.error() && saving.get()) emit closeRequested();
        done.complete();
    });
}

}  // namespace app::features::overwrite
