/*
 * Hands out Snell connections for one request at a time and decides, when a request ends, whether
 * its connection is closed or waits in the idle queue. GetContext wraps an idle or newly made
 * stream in a PoolConn; MarkReusable, CloseWrite and Close then drive its state, and decide ends
 * in PutIdle or a close. Callers and the marker task share the end flags under PoolConn's mu_,
 * which is taken before the pool's own mutex.
 */
#include "core/engine/transport/snell/pool.h"

#include "core/engine/common/runtime/task.h"

namespace core::snell {

Task<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(runtime::ContextPtr ctx) {
    ConnPtr conn;
    {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        while (!idle_.empty() && !conn) {
            auto [c, at] = std::move(idle_.front());
            idle_.pop_front();
            if (now - at > kMaxIdle) {
                (void)c->Close();
            } else {
                conn = std::move(c);
            }
        }
    }
    // The factory is awaited after the lock's scope ends, so no std::mutex is held across a
    // suspension.
    if (!conn) {
        Result<ConnPtr> made = co_await factory_(std::move(ctx));
        if (!made) co_return made.Err();
        conn = std::move(*made);
    }
    co_return std::make_shared<PoolConn>(std::move(conn), shared_from_this());
}

void Pool::PutIdle(ConnPtr conn) {
    std::lock_guard lock(mu_);
    if (idle_.size() >= kCapacity) {
        (void)conn->Close();
        return;
    }
    idle_.emplace_back(std::move(conn), Clock::now());
}

size_t Pool::Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

void Pool::AgeIdleForTest(Clock::duration d) {
    std::lock_guard lock(mu_);
    for (auto& e : idle_) e.second -= d;
}

Task<net::IoResult> PoolConn::Read(std::span<uint8_t> p) {
    net::IoResult r = co_await stream_->Read(p);
    if (errors::Is(r.err, ErrZeroChunk)) {
        peerClosed_ = true;
        r.err = errors::ErrEOF;
    }
    co_return r;
}

Task<net::IoResult> PoolConn::Write(std::span<const uint8_t> p) {
    net::IoResult w = co_await stream_->Inner()->Write(p);
    co_return w;
}

void PoolConn::MarkReusable() {
    int fresh = 0;
    // Moves only 0 to 1, so a late call cannot undo the 2 that endRequest stored.
    state_.compare_exchange_strong(fresh, 1);
}

bool PoolConn::endRequest() {
    if (ended_) return false;
    ended_ = true;
    if (state_.exchange(2) != 1) {
        (void)stream_->Close();
        innerClosed_ = true;
        return false;
    }
    markerPending_ = true;
    return true;
}

// The end marker is a write: it runs on the connection's loop, and the decision of Close waits
// for it. Started outside mu_, which the task takes.
void PoolConn::sendMarker() {
    auto task = [](std::shared_ptr<PoolConn> self) -> Task<void> {
        net::IoResult w = co_await self->stream_->Inner()->Write({});
        std::lock_guard lock(self->mu_);
        self->markerPending_ = false;
        if (w.err) {
            (void)self->stream_->Close();
            self->innerClosed_ = true;
        }
        // Close found the marker pending and left the decision to this task.
        if (self->closeRequested_) self->decide();
    };
    runtime::Loop* home = stream_->Home();
    if (home) {
        runtime::Spawn(runtime::LoopExecutor(*home), task(shared_from_this()));
    } else {
        runtime::Spawn(task(shared_from_this()));
    }
}

void PoolConn::decide() {
    if (decided_) return;
    decided_ = true;
    if (innerClosed_) return;
    // Until the peer's marker was read, bytes of this reply could still arrive and be taken for
    // the next request's.
    if (!peerClosed_) {
        (void)stream_->Close();
        return;
    }
    (void)stream_->SetReadDeadline({});
    // The next request on this stream must read a reply of its own.
    stream_->ClearReply();
    pool_->PutIdle(stream_);
}

Error PoolConn::CloseWrite() {
    bool marker = false;
    {
        std::lock_guard lock(mu_);
        marker = endRequest();
    }
    if (marker) sendMarker();
    return Error();
}

Error PoolConn::Close() {
    bool marker = false;
    {
        std::lock_guard lock(mu_);
        marker = endRequest();
        closeRequested_ = true;
        // Once CloseWrite's marker is written, the decision falls here; if endRequest has just set
        // markerPending_, it waits for sendMarker's task.
        if (!markerPending_) decide();
    }
    if (marker) sendMarker();
    return Error();
}

}  // namespace core::snell
