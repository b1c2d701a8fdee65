#pragma once

// Bridges a Context to Asio's per-operation cancellation: an operation bound to the slot ends
// (terminal cancellation) when the context ends. For operations with no object of ours to close:
// timers, channels, resolvers. Include in .cpp files.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

class ContextCancellation {
  public:
    // ex runs the operation; the cancellation is emitted there, as Asio's signals require. The
    // context may end on any thread.
    ContextCancellation(const ContextPtr& ctx, Executor ex) {
        if (!ctx || !ctx->CanEnd()) return;
        state_ = std::make_shared<State>(std::move(ex));
        reg_ = ctx->OnCancel([s = state_] {
            asio::post(s->ex, [s] { s->signal.emit(asio::cancellation_type::terminal); });
        });
    }
    ContextCancellation(const ContextCancellation&) = delete;
    ContextCancellation& operator=(const ContextCancellation&) = delete;
    ~ContextCancellation() {
        reg_.Stop();
        // A cancellation still queued finds the slot cleared and does nothing.
        if (state_) state_->signal.slot().clear();
    }

    // The token with the slot bound: co_await op(..., cancel.Bind(asio::use_awaitable)).
    template <class Token>
    auto Bind(Token&& token) {
        return asio::bind_cancellation_slot(state_ ? state_->signal.slot() : asio::cancellation_slot(),
                                            std::forward<Token>(token));
    }

  private:
    struct State {
        explicit State(Executor e) : ex(std::move(e)) {}
        Executor ex;
        asio::cancellation_signal signal;
    };
    std::shared_ptr<State> state_;
    CancelRegistration reg_;
};

}  // namespace core::runtime
