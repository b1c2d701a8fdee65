#pragma once

// Port hopping: the socket under the QUIC connection sends to one port of the server's list and
// moves to another, drawn at random, every interval (drawn between the minimum and the maximum);
// what arrives from any of them reads as coming from the address QUIC dialled.

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/engine/common/net/conn.h"

namespace core::hysteria2 {

struct HopConfig {
    std::vector<uint16_t> Ports;
    std::chrono::nanoseconds MinInterval{0};
    std::chrono::nanoseconds MaxInterval{0};
};

// server: the address QUIC dials (its port is replaced by the list's).
net::PacketConnPtr NewHopPacketConn(net::PacketConnPtr pc, netip::AddrPort server, HopConfig config);

}  // namespace core::hysteria2
