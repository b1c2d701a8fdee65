/*
 * Hands out streams, reusing an idle session where possible and dialing a new one otherwise. When
 * a stream closes, its callback puts the session back in the idle pool or closes it, and a
 * periodic routine expires sessions that stay there too long. One map holds the registered
 * sessions and another the idle ones, each under its own lock. A session's die hook takes both
 * locks in turn, so sessions are closed with neither held.
 */
#include "core/engine/transport/anytls/session/client.h"

#include <vector>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/anytls/util/util.h"

namespace core::anytls::session {

namespace {
// Five seconds or less, zero and negatives included, becomes 30 seconds; six seconds stays six.
Clock::duration orDefault(Clock::duration d) {
    return d <= std::chrono::seconds(5) ? std::chrono::seconds(30) : d;
}
}  // namespace

std::shared_ptr<Client> Client::New(runtime::ContextPtr ctx, DialOutFunc dialOut, padding::SchemeRefPtr padding,
                                    std::string clientMetadata, Clock::duration idleSessionCheckInterval,
                                    Clock::duration idleSessionTimeout, int minIdleSession, bool disableReuse) {
    std::shared_ptr<Client> c(new Client());
    c->dialOut_ = std::move(dialOut);
    c->padding_ = std::move(padding);
    c->clientMetadata_ = std::move(clientMetadata);
    c->idleSessionTimeout_ = orDefault(idleSessionTimeout);
    c->minIdleSession_ = minIdleSession;
    c->disableReuse_ = disableReuse;
    std::tie(c->die_, c->dieCancel_) = runtime::WithCancel(ctx ? ctx : runtime::Context::Background());
    if (!disableReuse) {
        // The routine holds the client weakly, so it does not keep it alive, and the destructor
        // can run and cancel it.
        util::StartRoutine(c->die_, orDefault(idleSessionCheckInterval), [w = std::weak_ptr<Client>(c)] {
            if (auto c = w.lock()) c->idleCleanup();
        });
    }
    return c;
}

Client::~Client() {
    if (dieCancel_) dieCancel_();
}

SessionPtr Client::getIdleSession() {
    std::lock_guard lock(idleSessionLock_);
    while (!idleSession_.empty()) {
        // Keys are the complement of seq, so a newer session has a smaller key and comes first in
        // key order. Removing it under the lock keeps two callers from getting the same session.
        auto it = idleSession_.begin();
        SessionPtr s = std::move(it->second);
        idleSession_.erase(it);
        if (!s->IsClosed()) return s;  // one that died on its way into the pool is dropped
    }
    return nullptr;
}

Task<Result<SessionPtr>> Client::createSession(runtime::ContextPtr ctx) {
    Result<net::ConnPtr> conn = co_await dialOut_(std::move(ctx));
    if (!conn) co_return conn.Err();
    SessionPtr s = NewClientSession(std::move(*conn), padding_, clientMetadata_);
    s->seq = ++sessionCounter_;
    // Captures the number and a weak client, not the session itself, which would otherwise hold a
    // reference to itself through its own hook.
    s->SetDieHook([w = weak_from_this(), seq = s->seq] {
        auto c = w.lock();
        if (!c) return;
        if (!c->disableReuse_) {
            // This lock is released before the next one is taken, so the hook never holds both.
            std::lock_guard lock(c->idleSessionLock_);
            c->idleSession_.erase(~seq);
        }
        std::lock_guard lock(c->sessionsLock_);
        c->sessions_.erase(seq);
    });
    {
        std::lock_guard lock(sessionsLock_);
        sessions_[s->seq] = s;
    }
    co_return s;
}

void Client::streamClosed(const SessionPtr& s) {
    if (s->IsClosed()) return;
    if (!disableReuse_ && !die_->Done()) {
        std::lock_guard lock(idleSessionLock_);
        // Set under the lock because the cleanup reads and renews it there.
        s->idleSince = Clock::now();
        idleSession_[~s->seq] = s;
        return;
    }
    (void)s->Close();
}

Task<Result<StreamPtr>> Client::CreateStream(runtime::ContextPtr ctx) {
    if (die_->Done()) co_return ErrClosedPipe;
    if (!ctx) ctx = runtime::Context::Background();
    SessionPtr s;
    if (!disableReuse_) s = getIdleSession();
    if (!s) {
        Result<SessionPtr> created = co_await createSession(std::move(ctx));
        if (!created) co_return gofmt::Errorf("failed to create session: %w", created.Err());
        s = std::move(*created);
    }
    // Named: a temporary function object in a coroutine call is destroyed twice by this compiler.
    std::function<void()> onClose = [w = weak_from_this(), ws = std::weak_ptr<Session>(s)] {
            // Both pointers are weak, so an open stream keeps neither client nor session alive
            // through this callback. With the client gone there is no pool to return to, and the
            // session is closed.
            auto c = w.lock();
            auto s = ws.lock();
            if (!s) return;
            if (c) {
                c->streamClosed(s);
            } else {
                (void)s->Close();
            }
        };
    Result<StreamPtr> stream = co_await s->OpenStream(std::move(onClose));
    if (!stream) {
        (void)s->Close();
        co_return gofmt::Errorf("failed to create stream: %w", stream.Err());
    }
    co_return stream;
}

void Client::idleCleanupExpTime(Clock::time_point limit) {
    std::vector<SessionPtr> expired;
    {
        std::lock_guard lock(idleSessionLock_);
        int kept = 0;
        for (auto it = idleSession_.begin(); it != idleSession_.end();) {
            SessionPtr& s = it->second;
            if (s->idleSince >= limit) {
                ++kept;
            } else if (kept < minIdleSession_) {
                s->idleSince = Clock::now();
                ++kept;
            } else {
                expired.push_back(std::move(s));
                it = idleSession_.erase(it);
                continue;
            }
            ++it;
        }
    }
    // Closed after the lock is released, because the die hook takes the same lock.
    for (const SessionPtr& s : expired) (void)s->Close();
}

Error Client::Close() {
    // Cancelled first, so that CreateStream refuses new work and closing streams no longer return
    // sessions to the pool.
    dieCancel_();
    std::unordered_map<uint64_t, SessionPtr> all;
    {
        std::lock_guard lock(sessionsLock_);
        // Swapped out so that hooks erasing from sessions_ cannot disturb the loop below; a second
        // call finds the map empty.
        all.swap(sessions_);
    }
    for (auto& [seq, s] : all) (void)s->Close();
    return Error();
}

size_t Client::IdleSessions() const {
    std::lock_guard lock(idleSessionLock_);
    return idleSession_.size();
}

// Idle sessions count here too, since entering the pool does not remove them from this map.
size_t Client::LiveSessions() const {
    std::lock_guard lock(sessionsLock_);
    return sessions_.size();
}

}  // namespace core::anytls::session
