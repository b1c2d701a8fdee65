#pragma once

// Requests one after another over one Snell connection: both ends close a request with the end
// marker, and the connection waits in an idle pool (at most 10, for at most 15 s) for the next.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/snell/snell.h"

namespace core::snell {

class PoolConn;

class Pool final : public std::enable_shared_from_this<Pool> {
  public:
    using Factory = std::function<Task<Result<ConnPtr>>(runtime::ContextPtr)>;
    using Clock = std::chrono::steady_clock;
    static constexpr auto kMaxIdle = std::chrono::milliseconds(15000);
    static constexpr size_t kCapacity = 10;

    explicit Pool(Factory factory) : factory_(std::move(factory)) {}
    // An idle connection younger than 15 s, else a new one from the factory.
    Task<Result<std::shared_ptr<PoolConn>>> GetContext(runtime::ContextPtr ctx);
    // A connection whose request both ends closed; closed instead when 10 are idle.
    void PutIdle(ConnPtr conn);
    size_t Idle() const;
    // Makes the idle connections older, for tests.
    void AgeIdleForTest(Clock::duration d);

  private:
    Factory factory_;
    mutable std::mutex mu_;
    std::deque<std::pair<ConnPtr, Clock::time_point>> idle_;
};

// One request on a pooled connection. The server's end marker reads as the end of the stream;
// the client's goes out on CloseWrite (or Close) once the request was marked reusable; Close gives
// the connection back when both markers passed, and closes it otherwise.
class PoolConn final : public net::Conn, public std::enable_shared_from_this<PoolConn> {
  public:
    PoolConn(ConnPtr stream, std::shared_ptr<Pool> pool)
        : stream_(std::move(stream)), pool_(std::move(pool)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    // After the request header went out.
    void MarkReusable();
    Error CloseWrite() override;
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return stream_; }
    snell::Conn& Stream() const { return *stream_; }

  private:
    bool endRequest();  // under mu_; true when the end marker is to be sent
    void sendMarker();
    void decide();  // under mu_
    ConnPtr stream_;
    std::shared_ptr<Pool> pool_;
    std::atomic<int> state_{0};  // 0 fresh, 1 reusable, 2 closing
    std::atomic<bool> peerClosed_{false};
    std::mutex mu_;
    bool ended_ = false, markerPending_ = false, innerClosed_ = false, closeRequested_ = false,
         decided_ = false;
};

}  // namespace core::snell
