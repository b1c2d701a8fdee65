#pragma once

// UDP over Hysteria 2 datagrams: sending a message (in fragments past the UDP MTU or past what the
// connection takes), and the client's session as a packet connection.

#include <functional>

#include "core/engine/common/quic/quic.h"
#include "core/engine/transport/hysteria2/protocol.h"
#include "core/engine/transport/tuic/types/client.h"

namespace core::hysteria2 {

// Sends m; a message larger than mtu, or than the connection's datagrams take now, goes in
// fragments under a fresh non-zero packet id.
Task<Error> SendUDPMessage(quic::Connection& conn, UDPMessage m, size_t mtu);

class UDPSessionConn final : public tuic_types::assocBase {
  public:
    UDPSessionConn(quic::ConnectionPtr conn, uint32_t id, size_t mtu, std::function<void()> onClose)
        : conn_(std::move(conn)), id_(id), mtu_(mtu), onClose_(std::move(onClose)) {}
    ~UDPSessionConn() override { (void)UDPSessionConn::Close(); }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    // A message of this session from the connection's receiving task.
    void Feed(UDPMessage m);
    uint32_t ID() const { return id_; }

  private:
    quic::ConnectionPtr conn_;
    uint32_t id_;
    size_t mtu_;
    std::function<void()> onClose_;
    Defragger defrag_;  // the receiving task's only
};

}  // namespace core::hysteria2
