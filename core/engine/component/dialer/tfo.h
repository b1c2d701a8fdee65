#pragma once

// A TCP Fast Open connection: handed out before it connects; the first write connects and carries
// its data in the opening segment.

#include <mutex>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"

namespace core::dialer {

using runtime::Task;

class tfoConn final : public net::Conn, public net::EarlyDataConn {
  public:
    tfoConn(net::Dialer settings, std::string network, std::string address);
    ~tfoConn() override;

    // After Close: the closed-pipe error. Without a connection: waits until a write has connected,
    // at most until the private 5-second limit, which gives the unexpected-end-of-stream error.
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    // The first write connects; a failed connect leaves the connection unconnected for a retry.
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    net::AddrPtr LocalAddr() const override;
    net::AddrPtr RemoteAddr() const override;
    Error SetDeadline(net::Deadline t) override;
    Error SetReadDeadline(net::Deadline t) override;
    Error SetWriteDeadline(net::Deadline t) override;
    Error CloseWrite() override;
    net::ConnPtr Upstream() const override;

    // The caller writes its first bytes without waiting to read while no connection exists.
    bool NeedHandshake() const override { return !connected(); }
    bool NeedAdditionalReadDeadline() const { return !connected(); }
    bool ReaderReplaceable() const override { return connected(); }
    bool WriterReplaceable() const override { return connected(); }

  private:
    bool connected() const;
    net::ConnPtr current() const;

    const net::Dialer settings_;
    const std::string network_, address_;
    runtime::ContextPtr ctx_;  // 5 s from creation, derived from no caller context
    runtime::CancelFunc cancel_;
    runtime::Event dialed_;
    mutable std::mutex mu_;  // guards conn_ and closed_
    net::ConnPtr conn_;
    bool closed_ = false;
};

// Whether Fast Open is off for a Windows version: releases before Windows 10 build 14393 lack it.
bool tfoUnavailableOn(uint32_t major, uint32_t build);

// A tfoConn for one address, not connected yet.
net::ConnPtr dialTFO(net::Dialer settings, std::string network, std::string address);

}  // namespace core::dialer
