#pragma once

// An in-memory pair of connected streams for fuzz targets. What one end writes is kept for the
// other (a write never waits); CloseWrite or Close of one end is the end of stream for the other,
// and Close also wakes its own reader with "use of closed network connection". Unlike a loopback
// pair it takes no descriptor and no port, so a target can open one per input. Either end may be
// closed from any thread (targets close both after the input's run).

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"

namespace tests::support {

namespace memory_pair_detail {

namespace net = core::net;
using core::Error;
using core::runtime::Task;

// One direction: the bytes written and not yet read, and whether the writer is done.
struct Direction {
    std::shared_ptr<std::mutex> mu;  // the pair's, guards both directions
    std::string data;
    size_t pos = 0;
    bool ended = false;
    std::optional<core::runtime::Signal> wake;  // the reader waiting for more

    void Wake() {
        if (wake) {
            wake->Fire();
            wake.reset();
        }
    }
};

class MemoryConn final : public net::Conn {
  public:
    MemoryConn(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out, uint16_t localPort,
               uint16_t remotePort)
        : in_(std::move(in)), out_(std::move(out)), local_(localPort), remote_(remotePort) {}
    ~MemoryConn() override { (void)Close(); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        for (;;) {
            std::unique_lock lock(*in_->mu);
            if (closed_) co_return net::IoResult{0, core::errors::New("use of closed network connection")};
            if (in_->pos < in_->data.size()) {
                const size_t n = std::min(p.size(), in_->data.size() - in_->pos);
                std::memcpy(p.data(), in_->data.data() + in_->pos, n);
                in_->pos += n;
                if (in_->pos == in_->data.size()) {
                    in_->data.clear();
                    in_->pos = 0;
                }
                co_return net::IoResult{n, Error()};
            }
            if (in_->ended) co_return net::IoResult{0, core::errors::ErrEOF};
            if (p.empty()) co_return net::IoResult{0, Error()};
            core::runtime::Signal s;
            in_->wake = s;
            lock.unlock();
            co_await s.Wait();
        }
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        std::lock_guard lock(*out_->mu);
        if (closed_ || out_->ended) co_return net::IoResult{0, core::errors::ErrClosedPipe};
        out_->data.append(reinterpret_cast<const char*>(p.data()), p.size());
        out_->Wake();
        co_return net::IoResult{p.size(), Error()};
    }
    Error CloseWrite() override {
        std::lock_guard lock(*out_->mu);
        out_->ended = true;
        out_->Wake();
        return Error();
    }
    Error Close() override {
        std::lock_guard lock(*in_->mu);
        if (closed_) return Error();
        closed_ = true;
        out_->ended = true;
        out_->Wake();
        // What the peer would still send goes nowhere, as after a reset.
        in_->ended = true;
        in_->Wake();
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return Addr(local_); }
    net::AddrPtr RemoteAddr() const override { return Addr(remote_); }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }

  private:
    static net::AddrPtr Addr(uint16_t port) {
        return net::TCPAddr(core::netip::AddrPort(core::netip::Addr::From4({127, 0, 0, 1}), port));
    }
    std::shared_ptr<Direction> in_, out_;
    uint16_t local_, remote_;
    bool closed_ = false;
};

}  // namespace memory_pair_detail

struct MemoryConnPair {
    core::net::ConnPtr client, server;
};

inline MemoryConnPair MemoryPair() {
    using memory_pair_detail::Direction;
    using memory_pair_detail::MemoryConn;
    auto mu = std::make_shared<std::mutex>();
    auto up = std::make_shared<Direction>(Direction{mu});    // client to server
    auto down = std::make_shared<Direction>(Direction{mu});  // server to client
    return {std::make_shared<MemoryConn>(down, up, 40000, 443),
            std::make_shared<MemoryConn>(up, down, 443, 40000)};
}

}  // namespace tests::support
