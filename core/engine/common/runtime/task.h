#pragma once

// Starting and awaiting tasks on the runtime. Heavier than runtime.h; include it in .cpp files.

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

// Starts a detached task on the given executor. An exception that escapes it is reported through
// the panic handler, not rethrown.
template <class Aw>
void Spawn(Executor ex, Aw&& task) {
    asio::co_spawn(std::move(ex), std::forward<Aw>(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ReportPanic(ex.what());
        } catch (...) {
            ReportPanic("unknown exception");
        }
    });
}
// On a loop.
template <class Aw>
void SpawnOn(Loop& loop, Aw&& task) {
    Spawn(LoopExecutor(loop), std::forward<Aw>(task));
}
// On the current loop (the next loop in turn off the loops).
template <class Aw>
void Spawn(Aw&& task) {
    Spawn(GetExecutor(), std::forward<Aw>(task));
}

// Runs a task on the first loop and blocks the calling thread until it ends; rethrows its
// exception. For entry points and tests only: never call it from a loop.
template <class T>
T RunSync(Task<T> task) {
    auto fut = asio::co_spawn(LoopExecutor(LoopAt(0)), std::move(task), asio::use_future);
    return fut.get();
}
template <class F, class = std::enable_if_t<std::is_invocable_v<F>>>
auto RunSync(F&& makeTask) {
    return RunSync(std::forward<F>(makeTask)());
}

// Runs fn on the blocking pool and resumes the awaiting task on its own executor with the result;
// an exception thrown by fn is rethrown in the awaiting task.
template <class F>
auto Blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary inside co_await: GCC 12 destroys such closure temporaries twice.
    auto start = [&fn, ex](auto handler) {
        asio::post(BlockingPool(), [fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
            std::exception_ptr err;
            std::optional<Stored> result;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    result.emplace();
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                err = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), err, result = std::move(result)]() mutable {
                std::move(handler)(err, std::move(result));
            });
        });
    };
    std::optional<Stored> out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                      void(std::exception_ptr, std::optional<Stored>)>(start,
                                                                                       asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Lets the other tasks of this loop run before the caller goes on.
inline Task<void> Yield() { co_await asio::post(asio::use_awaitable); }

}  // namespace core::runtime
