#pragma once

// Reading an observable's queues from a coroutine without blocking its thread.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::observable {

// The next item of q, suspending the calling task until one is queued; nullopt once q is closed and
// empty. Closing the queue (UnSubscribe) is how a waiting reader is ended; close it before the
// runtime shuts down.
template <class T>
runtime::Task<std::optional<T>> AsyncRecv(std::shared_ptr<Queue<T>> q) {
    namespace asio = boost::asio;
    for (;;) {
        if (std::optional<T> item = q->TryRecv()) co_return item;
        if (q->Closed()) co_return q->TryRecv();  // nothing arrives after the close
        auto start = [&q](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            q->OnReady([held, ex] { asio::post(ex, [held] { std::move (*held)(); }); });
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(start, asio::use_awaitable);
    }
}

}  // namespace core::observable
