#pragma once

// The IP link over a node for one network: IP packets out become Ethernet frames to the next hop's
// MAC (found by ARP or NDP, packets waiting briefly while it is asked), frames in become the IP
// packets to deliver, and the link answers ARP and neighbour solicitations for its own addresses.
// Destinations are checked against the network's managed routes and addresses. Runs on the node's
// loop.

#include <chrono>
#include <deque>
#include <unordered_map>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/transport/zerotier/node.h"

namespace core::zerotier {

inline constexpr uint16_t kEtherIPv4 = 0x0800;
inline constexpr uint16_t kEtherARP = 0x0806;
inline constexpr uint16_t kEtherIPv6 = 0x86dd;

// Where the link's frames go: the node, or a test.
using FrameSender = std::function<Error(MAC source, MAC destination, uint16_t etherType, ByteView payload)>;

class IPLink {
  public:
    IPLink(NodePtr node, NetworkID id);
    // For the fuzzer and tests: frames go to send, the node's address is given.
    IPLink(Address self, NetworkID id, FrameSender send);

    // The configuration's MTU is the one to use.
    Error Apply(const NetworkConfig& config);
    Error ValidateDestination(const netip::Addr& ip) const;
    // Frames an IP packet to its next hop and sends it.
    Error WritePacket(ByteView packet);
    // A frame from the network; packet gets the IP packet to deliver, or stays empty.
    Error HandleFrame(const Frame& frame, Bytes& packet);
    // Ages neighbours, asks unanswered lookups again every second and gives up on them after 3 s,
    // until ctx ends.
    runtime::Task<void> Run(runtime::ContextPtr ctx);

    MAC OwnMAC() const { return mac_; }
    void Expire(std::chrono::steady_clock::time_point now);

  private:
    using Clock = std::chrono::steady_clock;
    struct Neighbour {
        MAC mac = 0;
        Clock::time_point seen{};
    };
    struct Pending {
        std::deque<Bytes> packets;
        Clock::time_point since{};
        Clock::time_point asked{};
    };

    bool own(const netip::Addr& ip) const;
    std::optional<netip::Addr> ownOf(bool v6) const;
    std::optional<netip::Addr> nextHop(const netip::Addr& dst) const;
    void learn(const netip::Addr& ip, MAC mac);
    void ask(const netip::Addr& ip);
    Error send(MAC dst, uint16_t etherType, ByteView payload);
    Error handleARP(const Frame& f);
    Error handleNDP(const Frame& f, ByteView ip6);

    NodePtr node_;
    NetworkID id_;
    MAC mac_;
    FrameSender send_;
    bool configured_ = false;
    NetworkConfig config_;
    std::unordered_map<netip::Addr, Neighbour> neighbours_;
    std::unordered_map<netip::Addr, Pending> pending_;
    Bytes scratch_;
};
using IPLinkPtr = std::shared_ptr<IPLink>;

}  // namespace core::zerotier
