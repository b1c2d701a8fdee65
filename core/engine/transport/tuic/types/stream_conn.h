#pragma once

// quicStreamConn: a relayed TCP connection over one bidirectional QUIC stream. Closing sets the
// write deadline to now (a blocked write returns), waits for the write, stops the receive side with
// code 0, ends the send side and runs the close hook, once.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"

namespace core::tuic_types {

class quicStreamConn final : public net::Conn {
  public:
    quicStreamConn(quic::StreamPtr stream, net::AddrPtr lAddr, net::AddrPtr rAddr,
                   std::function<void()> closeDeferFn = nullptr)
        : stream_(std::move(stream)),
          lAddr_(std::move(lAddr)),
          rAddr_(std::move(rAddr)),
          closeDeferFn_(std::move(closeDeferFn)) {}
    ~quicStreamConn() override { (void)Close(); }

    // Bytes read past a command, given back to the first reads.
    void Unread(std::span<const uint8_t> p) { prefix_.insert(prefix_.end(), p.begin(), p.end()); }

    runtime::Task<net::IoResult> Read(std::span<uint8_t> p) override;
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    Error CloseWrite() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return lAddr_; }
    net::AddrPtr RemoteAddr() const override { return rAddr_; }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return stream_->Home(); }
    const quic::StreamPtr& Stream() const { return stream_; }

  private:
    quic::StreamPtr stream_;
    net::AddrPtr lAddr_, rAddr_;
    std::function<void()> closeDeferFn_;
    std::vector<uint8_t> prefix_;
    size_t prefixOff_ = 0;
    std::mutex lock_;  // guards writing_ and closed_; never held across a write
    bool writing_ = false;
    bool closed_ = false;
    std::once_flag closeOnce_;
    Error closeErr_;
};

}  // namespace core::tuic_types
