#pragma once

// Packet connections with zero-copy reads (WaitReadFrom), and two decorators: one that keeps an owner
// alive while the connection is used, one that serialises writes.

#include <memory>

#include "core/engine/common/net/extended.h"

namespace core::packet {

using net::EnhancePacketConnPtr;
using net::PacketConnPtr;

// The connection itself when it already reads without copying; otherwise a wrapper that reads
// through the packet-buffer operations (and a read waiter) when the connection has them, or into a
// pooled buffer of the largest datagram's size.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);
// Keeps ref alive as long as the connection; offers the buffer operations when pc has them.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);
// Writes (address and buffer writes) are mutually exclusive; reads are never locked.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

}  // namespace core::packet
