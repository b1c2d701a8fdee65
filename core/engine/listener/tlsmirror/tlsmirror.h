#pragma once

// The TLSMirror listener builder: an inbound's `tlsmirror-config` as the server settings, a
// listener whose accepted connections are mirrored to `dest` and come out as hidden streams, and
// the tunnel wrapper that serves enrolment control connections before routing. The site is dialled
// through the tunnel as an inner connection, with the entry's proxy.

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/transport/tlsmirror/tlsmirror.h"

namespace core::tlsmirrorlistener {

class Builder {
  public:
    Builder(listenerconfig::TLSMirrorConfig config, constant::TunnelPtr tunnel);
    net::ListenerPtr NewListener(net::ListenerPtr listener) const;
    // The tunnel the protocol handler delivers to: control connections to the enrolment host on
    // port 80 are served here, everything else goes on to tunnel.
    constant::TunnelPtr WrapTunnel(constant::TunnelPtr tunnel) const;

  private:
    listenerconfig::TLSMirrorConfig config_;
    tlsmirror::Config transport_;
    constant::TunnelPtr tunnel_;
};

}  // namespace core::tlsmirrorlistener
