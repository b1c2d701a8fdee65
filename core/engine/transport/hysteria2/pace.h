#pragma once

// Brutal's granted rate on the wire: ngtcp2 runs only its own controllers, so a connection that
// authentication gave a rate is paced to it under QUIC, per destination, with BBR above. Packets
// to a destination without a rate pass at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/engine/common/net/conn.h"

namespace core::hysteria2 {

// The schedule of one destination: a packet leaves when the bytes before it have had their time at
// the rate, with up to burst's worth of sending time saved up while idle.
struct PaceState {
    uint64_t bytesPerSecond = 0;
    std::chrono::steady_clock::time_point next{};
    // How long the packet of size bytes waits from now; advances the schedule.
    std::chrono::nanoseconds Take(size_t size, std::chrono::steady_clock::time_point now,
                                  std::chrono::nanoseconds burst = std::chrono::milliseconds(5));
};

// Rates by destination, shared by the paced sockets of one client or one server socket.
class Pacer {
  public:
    // 0 removes the destination's rate.
    void SetRate(const net::AddrPtr& to, uint64_t bytesPerSecond);
    // The wait of a packet of size bytes to to, from now.
    std::chrono::nanoseconds Take(const net::AddrPtr& to, size_t size);
    uint64_t Rate(const net::AddrPtr& to) const;

  private:
    mutable std::mutex mu_;  // guards states_
    std::map<netip::AddrPort, PaceState> states_;
};
using PacerPtr = std::shared_ptr<Pacer>;

net::PacketConnPtr NewPacedPacketConn(net::PacketConnPtr pc, PacerPtr pacer);

}  // namespace core::hysteria2
