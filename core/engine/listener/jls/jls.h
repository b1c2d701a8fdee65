#pragma once

// The JLS listener builder: an inbound's `jls-config` as the server configuration, and a listener
// whose accepted connections have passed the JLS handshake. The fallback site is dialled through
// the tunnel as an inner connection, with the entry's proxy.

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/transport/jls/jls.h"

namespace core::jlslistener {

class Builder {
  public:
    net::ListenerPtr NewListener(net::ListenerPtr listener) const;
    const jls::ServerConfigPtr& Config() const { return config_; }

  private:
    friend Result<Builder> New(constant::TunnelPtr tunnel, const listenerconfig::JLSConfig& config);
    jls::ServerConfigPtr config_;
};

// Fails with the transport's configuration errors. `Enable` is not read here.
Result<Builder> New(constant::TunnelPtr tunnel, const listenerconfig::JLSConfig& config);

}  // namespace core::jlslistener
