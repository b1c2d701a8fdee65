#pragma once

// The QUIC dial of every QUIC-based proxy: a client connection over a UDP socket that the outbound's
// own dialer gives, so that its interface, routing mark, name resolution, dual-stack racing and
// chaining through another proxy apply to QUIC as to TCP.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/constant/conn.h"
#include "core/engine/transport/tuic/common/congestion.h"

namespace core::tuic_common {

// The one operation through which QUIC transports get their socket: the outbound dialer's.
using PacketDialer = constant::Dialer;

struct DialQuicOption {
    bool Early = false;             // 0-RTT with a cached ticket
    size_t ConnectionIDLength = 0;  // 0: the QUIC library's usual
    // Wraps the dialer's socket before QUIC takes it (obfuscation, port hopping); given the server.
    std::function<net::PacketConnPtr(net::PacketConnPtr, netip::AddrPort)> WrapPacketConn;
};

struct QuicDialResult {
    net::PacketConnPtr pc;
    quic::ConnectionPtr conn;
};

// address: "host:port". The connection owns the socket: closing it closes the socket.
runtime::Task<Result<QuicDialResult>> DialQuic(runtime::ContextPtr ctx, std::string address,
                                               std::vector<dialer::Option> dialerOptions, PacketDialer& pd,
                                               const quic::TlsConfig& tls, const quic::Config& config,
                                               DialQuicOption option);

// Fixes the connection's congestion controller by name on config (the QUIC library takes it when the
// connection is made) and gives the program's own sender of that name.
CongestionChoice SetCongestionController(quic::Config& config, std::string_view name, int cwnd,
                                         std::string_view bbrProfile);

}  // namespace core::tuic_common
