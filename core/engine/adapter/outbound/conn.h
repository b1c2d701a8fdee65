#pragma once

// The proxied connections that adapters hand out: the wrapped connection plus the chains of adapter
// and provider names it went through and the destination shown to the user. Neither wrapper adds
// framing, so a relay reads and writes the wrapped connection directly.

#include <memory>

#include "core/engine/adapter/outbound/base.h"

namespace core::adapter::outbound {

// Offered by both connection wrappers: keeps ref alive for as long as the connection exists. Called
// by the dialing task before the connection is handed on.
class AddRefTarget {
  public:
    virtual ~AddRefTarget() = default;
    virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// The stream wrapper of conn with adapter as the first entry of its chains. A connection that is not
// an operating-system socket first gets read deadlines of its own.
constant::ConnPtr NewConn(net::ConnPtr conn, const constant::ProxyAdapter& adapter);

// The datagram wrapper of pc with adapter as the first entry of its chains. Its local address is
// one of its own (the adapter's name and a fresh UUID over the real address), so layers that key
// state by local address see every proxied packet connection apart. ResolveUDP goes to adapter.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, ProxyAdapterPtr adapter);

}  // namespace core::adapter::outbound
