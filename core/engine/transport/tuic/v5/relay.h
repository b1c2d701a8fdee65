#pragma once

// The sending half of a v5 UDP association, shared by the client's associations and the server's
// replies: one Packet per write, as a datagram (fragmented past the relay size, and again from the
// limit the connection reports when it refuses one) or on a unidirectional stream of its own.

#include "core/engine/common/quic/quic.h"
#include "core/engine/transport/tuic/types/types.h"
#include "core/engine/transport/tuic/v5/protocol.h"

namespace core::tuic_v5 {

runtime::Task<net::IoResult> WritePacket(const quic::ConnectionPtr& conn, uint16_t assocId,
                                         tuic_types::UdpRelayMode mode, size_t maxUdpRelayPacketSize,
                                         std::span<const uint8_t> data, const net::Addr& addr);

}  // namespace core::tuic_v5
