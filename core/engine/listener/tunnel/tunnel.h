#pragma once

// Fixed-target forwards: a TCP listener and a UDP socket whose every connection or datagram goes
// to one configured target, optionally through one named proxy or group. No client handshake.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::tunnellistener {

using inbound::Addition;

class Listener {
  public:
    std::string RawAddress() const { return addr_; }
    std::string Address() const;
    Error Close();

  private:
    friend Result<std::shared_ptr<Listener>> New(const std::string&, const std::string&, const std::string&,
                                                 std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>);
    net::ListenerPtr listener_;
    std::string addr_;
    socks5::Addr target_;
    std::string proxy_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using ListenerPtr = std::shared_ptr<Listener>;

class PacketConn {
  public:
    std::string RawAddress() const { return addr_; }
    std::string Address() const;
    Error Close();

  private:
    friend Result<std::shared_ptr<PacketConn>> NewUDP(const std::string&, const std::string&,
                                                      const std::string&,
                                                      std::shared_ptr<constant::InboundListenConfig>,
                                                      constant::TunnelPtr, std::vector<Addition>);
    net::PacketConnPtr conn_;
    std::vector<net::PacketConnPtr> more_;  // more readers' sockets on conn_'s address
    std::string addr_;
    socks5::Addr target_;
    std::string proxy_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// "invalid target address %s" when target is not host and port; no socket stays open then.
Result<ListenerPtr> New(const std::string& addr, const std::string& target, const std::string& proxy,
                        std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                        std::vector<Addition> additions);
Result<PacketConnPtr> NewUDP(const std::string& addr, const std::string& target, const std::string& proxy,
                             std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                             std::vector<Addition> additions);

}  // namespace core::tunnellistener
