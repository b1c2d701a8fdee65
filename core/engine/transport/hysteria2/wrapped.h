#pragma once

// The part every socket wrapper under QUIC shares: all but reading and writing go to the socket
// below.

#include "core/engine/common/net/conn.h"

namespace core::hysteria2 {

class wrappedPacketConn : public net::PacketConn {
  public:
    explicit wrappedPacketConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
    Error Close() override { return pc_->Close(); }
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return pc_; }

  protected:
    net::PacketConnPtr pc_;
};

}  // namespace core::hysteria2
