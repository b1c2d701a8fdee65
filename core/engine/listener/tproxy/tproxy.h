#pragma once

// The TProxy inbound, which this platform cannot serve: both constructors check that the address
// can be bound and then refuse with "not supported on current platform".

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/constant/tunnel.h"

namespace core::tproxy {

using inbound::Addition;

extern const Error ErrNotSupported;  // "not supported on current platform"

class Listener {
  public:
    std::string RawAddress() const { return addr_; }
    std::string Address() const;
    Error Close();

  private:
    net::ListenerPtr listener_;
    std::string addr_;
    std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

class UDPListener {
  public:
    std::string RawAddress() const { return addr_; }
    std::string Address() const;
    Error Close();

  private:
    net::PacketConnPtr packetConn_;
    std::string addr_;
    std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel, std::vector<Addition> additions);
Result<UDPListenerPtr> NewUDP(const std::string& addr, constant::TunnelPtr tunnel,
                              std::vector<Addition> additions);

}  // namespace core::tproxy
