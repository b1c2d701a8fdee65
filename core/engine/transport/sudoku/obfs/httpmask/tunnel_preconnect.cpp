// Preconnected carriers of the tunnel client: a burst dialled when a session starts, handed to the
// requests that follow, each kept at most a few seconds, bounded process-wide.

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace core::sudoku::httpmask {

using Clock = std::chrono::steady_clock;

std::function<void()> preconnectLimiter::acquire() {
    int n = used_.load();
    do {
        if (n >= slots_) return {};
    } while (!used_.compare_exchange_weak(n, n + 1));
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [this, once] {
        if (!once->exchange(true)) used_.fetch_sub(1);
    };
}

preconnectLimiter& processPreconnectLimiter() {
    static preconnectLimiter l(64);
    return l;
}

int sessionPreconnectCount(std::string_view multiplex) {
    return lowerText(trimText(multiplex)) == "on" ? 4 : 3;
}

std::shared_ptr<runtime::Event> preparedConnPool::broadcastLocked() {
    std::shared_ptr<runtime::Event> old = std::move(changed_);
    changed_ = std::make_shared<runtime::Event>();
    return old;
}

size_t preparedConnPool::readyCount() {
    std::lock_guard lock(mu_);
    return ready_.size();
}

int preparedConnPool::pendingCount() {
    std::lock_guard lock(mu_);
    return pending_;
}

void preparedConnPool::fill(runtime::ContextPtr ctx, int target, dialFn dial, std::function<void()> done) {
    int n = 0;
    std::shared_ptr<runtime::Event> fire;
    if (target > 0 && dial) {
        std::lock_guard lock(mu_);
        if (!closed_) {
            n = target - int(ready_.size()) - pending_;
            if (n > 0) {
                pending_ += n;
                fire = broadcastLocked();
            }
        }
    }
    if (fire) fire->Fire();
    if (n <= 0) {
        if (done) done();
        return;
    }
    if (!ctx) ctx = runtime::Context::Background();
    auto all = std::make_shared<runtime::Event>();
    auto left = std::make_shared<std::atomic<int>>(n);
    for (int i = 0; i < n; ++i) {
        runtime::Spawn([](std::shared_ptr<preparedConnPool> self, runtime::ContextPtr ctx, dialFn dial,
                          std::shared_ptr<std::atomic<int>> left, std::shared_ptr<runtime::Event> all) -> Task<void> {
            co_await self->dialOne(std::move(ctx), std::move(dial));
            if (left->fetch_sub(1) == 1) all->Fire();
        }(shared_from_this(), ctx, dial, left, all));
    }
    if (done) {
        runtime::Spawn([](std::shared_ptr<runtime::Event> all, std::function<void()> done) -> Task<void> {
            (void)co_await all->Wait();
            done();
        }(all, std::move(done)));
    }
}

Task<void> preparedConnPool::dialOne(runtime::ContextPtr ctx, dialFn dial) {
    std::function<void()> release = limiter_ ? limiter_->acquire() : std::function<void()>([] {});
    if (!release) {
        std::shared_ptr<runtime::Event> fire;
        {
            std::lock_guard lock(mu_);
            --pending_;
            fire = broadcastLocked();
        }
        fire->Fire();
        co_return;
    }
    Result<net::ConnPtr> c = co_await dial(ctx);
    std::shared_ptr<runtime::Event> fire;
    bool keep = false;
    uint64_t id = 0;
    const Clock::time_point at = Clock::now() + life_;
    {
        std::lock_guard lock(mu_);
        --pending_;
        keep = c && *c && !closed_;
        if (keep) {
            id = nextId_++;
            ready_.push_back(entry{id, *c, at, release});
        }
        fire = broadcastLocked();
    }
    fire->Fire();
    if (!keep) {
        release();
        if (c && *c) (void)(*c)->Close();
        co_return;
    }
    runtime::Spawn(expire(id, at));
}

Task<void> preparedConnPool::expire(uint64_t id, Clock::time_point at) {
    std::shared_ptr<preparedConnPool> self = shared_from_this();
    const Clock::time_point now = Clock::now();
    if (at > now) co_await runtime::Sleep(at - now);
    entry e{};
    std::shared_ptr<runtime::Event> fire;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(ready_.begin(), ready_.end(), [id](const entry& x) { return x.id == id; });
        if (it == ready_.end()) co_return;  // taken meanwhile
        e = std::move(*it);
        ready_.erase(it);
        fire = broadcastLocked();
        refillLocked();
    }
    fire->Fire();
    e.release();
    (void)e.conn->Close();
}

Task<Result<net::ConnPtr>> preparedConnPool::take(runtime::ContextPtr ctx) {
    for (;;) {
        entry e{};
        std::shared_ptr<runtime::Event> wait, fire;
        {
            std::lock_guard lock(mu_);
            if (ready_.empty()) {
                if (pending_ == 0 || closed_) co_return net::ConnPtr();
                wait = changed_;
            } else {
                e = std::move(ready_.front());
                ready_.pop_front();
                fire = broadcastLocked();
                refillLocked();
            }
        }
        if (wait) {
            if (Error err = co_await wait->Wait(ctx); err) co_return err;
            continue;
        }
        fire->Fire();
        e.release();
        if (Clock::now() >= e.expiresAt) {
            (void)e.conn->Close();
            continue;
        }
        co_return e.conn;
    }
}

Task<Error> preparedConnPool::waitReady(runtime::ContextPtr ctx, int min) {
    if (min <= 0) co_return Error();
    for (;;) {
        std::shared_ptr<runtime::Event> wait;
        {
            std::lock_guard lock(mu_);
            if (int(ready_.size()) >= min) co_return Error();
            if (closed_) co_return net::ErrClosed;
            wait = changed_;
        }
        if (Error err = co_await wait->Wait(ctx); err) co_return err;
    }
}

Task<void> preparedConnPool::waitRefill(runtime::ContextPtr ctx) {
    std::shared_ptr<runtime::Event> r;
    {
        std::lock_guard lock(mu_);
        r = refill_;
    }
    (void)co_await r->Wait(ctx);
    std::lock_guard lock(mu_);
    if (refill_ == r && r->Fired()) refill_ = std::make_shared<runtime::Event>();
}

void preparedConnPool::close() {
    std::deque<entry> out;
    std::shared_ptr<runtime::Event> fire;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        out.swap(ready_);
        fire = broadcastLocked();
    }
    fire->Fire();
    for (auto& e : out) {
        e.release();
        (void)e.conn->Close();
    }
}

// Dial tasks may outlive the dial that started them: they keep the dialer.
preparedConnPool::dialFn preconnectDialer::freshDial() {
    return [self = shared_from_this()](runtime::ContextPtr c) { return self->dialFresh(std::move(c)); };
}

std::function<void()> preconnectDialer::preconnect(runtime::ContextPtr ctx, int count) {
    if (!pool_) return [] {};
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(4);
    if (ctx && ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
    // Not a child of ctx: the burst goes on after the dial that started it returns.
    auto [bctx, cancel] = runtime::WithDeadline(runtime::Context::Background(), deadline);
    pool_->fill(bctx, count, freshDial(), cancel);
    return cancel;
}

Task<void> preconnectDialer::maintainPreconnect(runtime::ContextPtr ctx, int target) {
    if (!pool_ || target <= 0) co_return;
    preparedConnPool::dialFn dialFn = freshDial();
    pool_->fill(ctx, target, dialFn, nullptr);
    while (!ctx->Err()) {
        auto [tick, cancel] = runtime::WithTimeout(ctx, std::chrono::milliseconds(500));
        co_await pool_->waitRefill(tick);
        cancel();
        if (ctx->Err()) break;
        pool_->fill(ctx, target, dialFn, nullptr);
    }
}

Task<Result<net::ConnPtr>> preconnectDialer::dial(runtime::ContextPtr ctx) {
    if (pool_) {
        Result<net::ConnPtr> c = co_await pool_->take(ctx);
        if (!c) co_return c.Err();
        if (*c) co_return c;
    }
    co_return co_await dialFresh(std::move(ctx));
}

Task<Result<net::ConnPtr>> preconnectDialer::dialFresh(runtime::ContextPtr ctx) {
    // Over TLS the server may pick HTTP/2; the client then carries every request on one connection.
    co_return co_await dialTunnelConn(std::move(ctx), dial_, target_, tls(), h2OrHTTP1());
}

}  // namespace core::sudoku::httpmask
