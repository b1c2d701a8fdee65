#pragma once

// A tailnet peer for the node's tests without root: our WireGuard device on a loopback UDP port
// whose inner side is a general stack that echoes every TCP stream and UDP datagram, and answers
// DNS questions on port 53 with one A record (for the names a test gives). Made and closed on the
// current loop.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/transport/tailscale/node.h"
#include "core/engine/transport/tailscale/paths.h"
#include "core/engine/transport/wireguard/device.h"
#include "core/engine/transport/wireguard/noise.h"

namespace tests::tailscale {

// A home relay the peer shares with the client, which it reaches only there until a direct path
// works; wrap changes the peer's UDP socket (a filter).
struct PeerRelay {
    core::tailscale::RelayNode relay;
    std::function<core::net::PacketConnPtr(core::net::PacketConnPtr)> wrap;
    std::chrono::milliseconds probeInterval{std::chrono::seconds(2)};
    std::function<void(const std::string&)> log;
};

class EchoPeer {
  public:
    // Accepts the client key from the addresses given.
    static core::runtime::Task<std::unique_ptr<EchoPeer>> Start(
        core::wireguard::Key clientPub, std::string clientAllowed,
        std::map<std::string, std::string> dnsNames, std::optional<PeerRelay> relay = std::nullopt);
    ~EchoPeer();
    uint16_t Port() const { return port_; }
    const core::wireguard::Key& PublicKey() const { return pub_; }
    std::string PublicKeyBase64() const;
    void Close();

  private:
    EchoPeer() = default;
    core::wireguard::Key priv_{}, pub_{};
    uint16_t port_ = 0;
    std::shared_ptr<core::wireguard::Device> device_;
    core::tailscale::PathsPtr paths_;
};

// Runs close on a loop (closing the node, or what owns it, and the peers), then waits until the
// node's userspace stack is gone with the connections it held; false if it outlives the wait. The
// stack closes on its own loop once the device's close reaches it, so no count of turns on the
// caller's loop shows that it has.
bool CloseAndAwaitStack(core::tailscale::Node& node, const std::function<void()>& close);

}  // namespace tests::tailscale
