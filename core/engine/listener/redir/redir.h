#pragma once

// The redirect inbound. This platform has no way to learn a redirected connection's original
// destination, so every accepted connection is closed at once.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/constant/tunnel.h"

namespace core::redir {

using inbound::Addition;

class Listener {
  public:
    Listener(net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}
    std::string RawAddress() const { return addr_; }
    std::string Address() const;
    Error Close();

  private:
    friend class ListenerAccess;
    net::ListenerPtr listener_;
    std::string addr_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel, std::vector<Addition> additions);

}  // namespace core::redir
