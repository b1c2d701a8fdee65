#pragma once

// The AnyTLS session pool: each stream gets the newest idle session or a new one, and goes back
// to the pool when its stream closes; a sweep closes sessions idle too long, keeping the newest
// few.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/anytls/session/session.h"

namespace core::anytls::session {

// An authenticated connection to the server.
using DialOutFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr)>;

class Client : public std::enable_shared_from_this<Client> {
  public:
    // Timeouts and intervals of 5 s or less become 30 s. With reuse disabled there is no pool and
    // no sweep.
    static std::shared_ptr<Client> New(runtime::ContextPtr ctx, DialOutFunc dialOut,
                                       padding::SchemeRefPtr padding, std::string clientMetadata,
                                       Clock::duration idleSessionCheckInterval,
                                       Clock::duration idleSessionTimeout, int minIdleSession,
                                       bool disableReuse);
    ~Client();

    // "failed to create session: ..." or "failed to create stream: ..." on failure; ErrClosedPipe
    // after Close.
    Task<Result<StreamPtr>> CreateStream(runtime::ContextPtr ctx);
    // Ends the pool and every live session.
    Error Close();

    // The sweep against a limit: sessions idle since before it go, except the newest
    // minIdleSession, whose idle time restarts. The periodic sweep passes now minus the timeout.
    void idleCleanupExpTime(Clock::time_point limit);

    Clock::duration IdleSessionTimeout() const { return idleSessionTimeout_; }
    size_t IdleSessions() const;
    size_t LiveSessions() const;

  private:
    Client() = default;
    void idleCleanup() { idleCleanupExpTime(Clock::now() - idleSessionTimeout_); }
    SessionPtr getIdleSession();
    Task<Result<SessionPtr>> createSession(runtime::ContextPtr ctx);
    void streamClosed(const SessionPtr& s);

    runtime::ContextPtr die_;
    runtime::CancelFunc dieCancel_;
    DialOutFunc dialOut_;
    std::atomic<uint64_t> sessionCounter_{0};
    mutable std::mutex idleSessionLock_;
    std::map<uint64_t, SessionPtr> idleSession_;  // keyed by ~seq: the newest first
    mutable std::mutex sessionsLock_;
    std::unordered_map<uint64_t, SessionPtr> sessions_;
    padding::SchemeRefPtr padding_;
    std::string clientMetadata_;
    Clock::duration idleSessionTimeout_{};
    int minIdleSession_ = 0;
    bool disableReuse_ = false;
};

}  // namespace core::anytls::session
