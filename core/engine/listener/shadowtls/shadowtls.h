#pragma once

// The ShadowTLS listener builder: an inbound's `shadow-tls` settings as the server configuration,
// and a listener whose accepted connections have passed the ShadowTLS handshake. The handshake
// servers are dialled through the tunnel as inner connections, with the entry's proxy.

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/transport/shadowtls/shadowtls.h"

namespace core::shadowtlslistener {

class Builder {
  public:
    net::ListenerPtr NewListener(net::ListenerPtr listener) const;
    const shadowtls::ServerConfigPtr& Config() const { return config_; }

  private:
    friend Result<Builder> New(constant::TunnelPtr tunnel, const listenerconfig::ShadowTLS& config);
    shadowtls::ServerConfigPtr config_;
};

// Fails with the transport's configuration errors. `Enable` is not read here.
Result<Builder> New(constant::TunnelPtr tunnel, const listenerconfig::ShadowTLS& config);

}  // namespace core::shadowtlslistener
