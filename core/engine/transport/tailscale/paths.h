#pragma once

// The node's ways to its peers under the WireGuard device: the device sends each peer's packets
// to an endpoint of the peer's own in 100::/64 (a discard prefix, so never a real address), and
// the bind below it takes the peer's path: its direct endpoint once one works, else its home
// relay when it shares the node's, else the first endpoint the map lists. Packets from the relay
// and from a peer's known endpoints come up as from that endpoint, so the device's roaming never
// pins a peer to one path.
//
// Direct paths: every probe interval a peer in use (sent to in the last 30 s) without one is
// pinged (relay.h) at the endpoints the map lists and those its own pings came from (at most 8
// learnt a peer); the first endpoint a pong comes back from becomes its direct path. That path is
// pinged on, and dropped for the relay after three intervals without a pong. A ping is answered
// with a pong, and its source is pinged from the next interval on, so two ends behind address
// translation open the way from both sides. The node asks its home relay (when the map gives it
// by IP address) where its socket is seen from every probe interval until it answers, then every
// 30 s, for the endpoints it reports.
//
// The relay connection (relay.h) goes through the node's dialer, is made again after a failure at
// most once a second (backing off to 30 s), and holds at most 256 datagrams waiting to go out and
// 64 waiting to go in; more are dropped, as a congested path would.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/tailscale/control.h"
#include "core/engine/transport/wireguard/device.h"
#include "core/engine/transport/wireguard/noise.h"

namespace core::tailscale {

struct PathPeer {
    std::string name;  // for the log
    wireguard::Key key{};
    std::vector<netip::AddrPort> endpoints;
    std::string homeRelay;
};

struct PathsOptions {
    wireguard::Key privateKey{};
    // The relay's TCP connection.
    DialFunc dial;
    // The WireGuard socket, made again after a failure.
    std::function<Task<Result<net::PacketConnPtr>>()> listen;
    stdtls::CertPoolPtr roots;
    std::function<void(const std::string&)> log;
    std::chrono::milliseconds probeInterval{std::chrono::seconds(2)};
};

class Paths : public std::enable_shared_from_this<Paths> {
  public:
    // Made on the loop the device lives on; everything of it runs there.
    static std::shared_ptr<Paths> New(PathsOptions options);
    ~Paths();

    // The bind the device takes.
    std::shared_ptr<wireguard::Bind> Bind();
    // The relays, the node's home relay (empty: none) and the peers; the endpoint the device sends
    // each peer's packets to, in the order of peers (the same for a key across calls).
    std::vector<netip::AddrPort> Configure(std::vector<RelayNode> relays, std::string homeRelay,
                                           std::vector<PathPeer> peers);
    // The node's endpoints as others see them: the home relay's answer on UDP (relay.h).
    std::vector<netip::AddrPort> Endpoints() const;
    void Close();

  private:
    friend class PathConn;
    struct Impl;
    explicit Paths(PathsOptions options);
    std::shared_ptr<Impl> impl_;
};
using PathsPtr = std::shared_ptr<Paths>;

}  // namespace core::tailscale
