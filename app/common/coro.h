#pragma once

// Coroutine bodies are QCoro tasks; `Start` runs one and hands its outcome over as a Deferred, which
// every caller of a memoised operation can share. Users link QCoro6::Coro.

#include <QCoro/QCoroTask>

#include <exception>
#include <utility>

#include "app/common/deferred.h"

namespace app::common {

namespace detail {
template <class T>
QCoro::Task<void> Drive(QCoro::Task<T> task, Deferred<T> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out.complete();
        } else {
            out.complete(co_await task);
        }
    } catch (...) {
        out.fail(std::current_exception());
    }
}
}  // namespace detail

// The task runs on (it starts at once and goes on after this returns).
template <class T>
Deferred<T> Start(QCoro::Task<T> task) {
    Deferred<T> out;
    detail::Drive(std::move(task), out);
    return out;
}

}  // namespace app::common
