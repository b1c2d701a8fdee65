#pragma once

// Helpers of the actions' own files: a background result brought back to the app's loop, the
// value of an asynchronous provider awaited, and the shortcuts to the global state.

#include <QCoreApplication>
#include <QFuture>

#include <memory>

#include "app/common/deferred.h"
#include "app/common/log.h"
#include "app/providers/config.h"
#include "app/providers/container.h"
#include "app/providers/database.h"
#include "app/state/global_state.h"

namespace app::providers::actions {

using common::Deferred;

// The future's outcome, delivered on the app's loop.
template <class T>
Deferred<T> FromFuture(QFuture<T> future) {
    Deferred<T> out;
    QObject* loop = QCoreApplication::instance();
    future.then(loop, [out](T value) mutable { out.complete(std::move(value)); })
        .onFailed(loop, [out]() mutable { out.fail(std::current_exception()); });
    return out;
}

// The first settled value of an asynchronous provider: data, or its error.
template <class T>
Deferred<T> AwaitValue(Container& c, const Provider<AsyncValue<T>>& p) {
    const AsyncValue<T> now = c.read(p);
    if (now.status == AsyncValue<T>::Status::data) return Deferred<T>::ready(*now.value);
    if (now.status == AsyncValue<T>::Status::error) return Deferred<T>::failed(now.error);
    Deferred<T> out;
    auto sub = std::make_shared<Subscription>();
    common::Clock* clock = &c.clock();
    *sub = c.listen<AsyncValue<T>>(p, [out, sub, clock](const std::optional<AsyncValue<T>>&,
                                                        const AsyncValue<T>& next) mutable {
        if (next.isLoading() || out.done()) return;
        if (next.hasError()) {
            out.fail(next.error);
        } else {
            out.complete(*next.value);
        }
        // Not from inside its own call.
        clock->schedule(common::Duration::zero(), [sub] { sub->close(); });
    });
    return out;
}

// A task's failure as a value, for steps that go on after one.
template <class T>
Deferred<std::exception_ptr> Settled(Deferred<T> d) {
    Deferred<std::exception_ptr> out;
    d.onSettled([out](std::exception_ptr e) mutable { out.complete(e); });
    return out;
}

// The current profile as the notifiers hold it now: the derived providers follow only on the
// container's next turn, and an action that just stored a record must not read the one before.
inline std::optional<models::Profile> CurrentProfile(Container& c) {
    return models::ProfilesExt::getProfile(c.read(profilesProvider), c.read(currentProfileIdProvider));
}

inline state::GlobalState& G() { return state::globalState(); }

inline void Notice(const std::string& text, enums::MessageLevel level = enums::MessageLevel::error) {
    state::dialogs().showNotifier(text, level);
}

}  // namespace app::providers::actions
