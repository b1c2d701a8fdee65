#pragma once

// A ZeroTier-style node: it keeps an identity in the state store, says HELLO to the roots of its
// planet (and of orbited moons), learns peers' identities from the roots, asks the controllers of
// the networks it joined for their configurations, and sends and receives frames: relayed by a
// root until the root has introduced the two leaves and a direct path answers, and through the
// root again when that path goes quiet. It lives on one loop: every call and every callback
// happens there.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/transport/wireguard/replay.h"
#include "core/engine/transport/zerotier/transport.h"
#include "core/engine/transport/zerotier/wire.h"
#include "core/engine/transport/zerotier/zerotier.h"

namespace core::zerotier {

struct NodeOptions {
    StateStorePtr store;
    TransportPtr sender;
    std::optional<World> planet;  // none: the built-in planet
    std::function<void(const Event&)> onEvent;
    std::function<void(NetworkID, const NetworkConfig&)> onConfig;
    // The frame is the callee's to move from.
    std::function<void(Frame&)> onFrame;
    std::function<std::vector<netip::AddrPort>()> directPaths;
    int physicalMtu = 0;  // 0: 1432
    bool lowBandwidth = false;
    bool encryptedHello = false;
    Address traceTarget = 0;
    int traceLevel = 0;
};

// The planet a node uses when it is given none. It has no reachable roots of ours: a profile that
// means to reach a network names its own planet.
const World& BuiltinPlanet();

class Node final : public PacketSink, public std::enable_shared_from_this<Node> {
  public:
    // Loads the identity from the store or creates and stores a new one.
    static Result<std::shared_ptr<Node>> New(NodeOptions options);
    ~Node() override;

    Address NodeAddress() const { return identity_.address; }
    const Identity& NodeIdentity() const { return identity_; }

    Error Join(NetworkID id);
    // Asks the controller again for a joined network's configuration.
    Error Refresh(NetworkID id);
    Error Leave(NetworkID id);
    std::optional<NetworkInfo> Network(NetworkID id) const;
    // Orbits a moon: its world comes from the store or is fetched from the planet's roots, and
    // its roots are then roots of this node too.
    Error Orbit(uint64_t world, Address seed);
    // HELLOs, configuration requests and peer upkeep until ctx ends.
    runtime::Task<void> Run(runtime::ContextPtr ctx);
    void Close();
    // Whether an event still matches the node's state.
    bool EventMatches(const Event& e) const;

    // The multicast groups this node takes on a joined network, in place of the last ones; the
    // members are told at once.
    Error Subscribe(NetworkID id, std::vector<MAC> groups);
    // Sends a frame to a member (a unicast MAC), to the members that take its multicast group, or
    // to every member (broadcast).
    Error SendFrame(NetworkID id, MAC source, MAC destination, uint16_t etherType, ByteView payload);
    int PhysicalMTU() const { return options_.physicalMtu == 0 ? 1432 : options_.physicalMtu; }

    void Receive(ByteView packet, const netip::AddrPort& from) override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Peer {
        Identity identity;
        crypto::Aead key;
        std::string role;  // "planet", "moon" or empty
        std::vector<netip::AddrPort> endpoints;
        bool authenticated = false;
        bool cached = false;  // its identity is in peers.d, to go with it
        RouteKind route{};  // the last route reported, none before the first send
        Clock::time_point lastHeard{};
        Clock::time_point lastHello{};
        wireguard::ReplayFilter replay;
        // A leaf's direct path: the endpoint its sealed packets last came straight from. Used
        // while something came from it within the path's life.
        netip::AddrPort direct;
        bool directLive = false;
        Clock::time_point directHeard{}, lastProbe{}, lastSent{};
    };
    struct Net {
        NetworkInfo info;
        Clock::time_point lastRequest{};
        std::vector<MAC> groups;  // ours
        Clock::time_point lastLike{};
        // The groups other members like, with when each said so.
        std::map<MAC, std::map<Address, Clock::time_point>> likes;
        size_t likeCount = 0;
    };

    friend struct NodeTestAccess;
    // The most leaves learnt from HELLOs and WHOIS kept at once (and cached in peers.d): anyone
    // can make identities, so past it the least recently heard leaf that is no fellow member
    // makes room.
    static constexpr size_t kLearntPeers = 1024;
    // Addresses asked for within the last second; past it, no more are asked until some age out.
    static constexpr size_t kWhoisAddresses = 256;

    explicit Node(NodeOptions options) : options_(std::move(options)) {}
    void emit(Event e);
    Peer* peer(Address a);
    Peer* addPeer(const Identity& id, std::string role);
    // Keeps a peer whose identity has been checked, with its key; none when the leaves are at
    // their bound and none of them may go.
    Peer* insertPeer(const Identity& id, crypto::Aead key, std::string role);
    bool mayForget(Address a) const;
    void sendTo(Address to, wire::Verb verb, ByteView body);
    void sendHello(Peer& root);
    // wantsAnswer: a HELLO to a root, whose answer tells the transport that UDP gets through.
    void sendHelloTo(Peer& p, const netip::AddrPort& ep, bool wantsAnswer = false);
    bool fromRoot(const netip::AddrPort& ep) const;
    void notePath(Peer& p, const netip::AddrPort& ep);
    void reportRoute(Peer& p, RouteKind route);
    void upkeepPaths(Clock::time_point now);
    void handleRendezvous(Peer& from, ByteView body);
    void requestConfig(NetworkID id, Net& net);
    void whois(Address a);
    const netip::AddrPort* relayEndpoint() const;
    void handle(Peer& from, const wire::Header& h, ByteView body, const netip::AddrPort& ep);
    void handleOk(Peer& from, ByteView body, const netip::AddrPort& ep);
    void handleError(Peer& from, ByteView body);
    void handleFrame(Peer& from, ByteView body);
    void handleLike(Peer& from, ByteView body);
    void sendLikes(NetworkID id, Net& net);
    void persistNetwork(const NetworkConfig& c);

    NodeOptions options_;
    Identity identity_;
    std::map<Address, Peer> peers_;
    std::map<NetworkID, Net> networks_;
    // Orbited worlds whose moon definition has not come yet, with their seeds.
    std::map<uint64_t, Address> orbits_;
    Clock::time_point lastMoonRequest_{};
    void requestMoons();
    void adoptMoon(const World& moon);
    std::map<Address, Clock::time_point> whoisSent_;
    // Packets for and from nodes whose identity a WHOIS is fetching, sent or taken once it comes.
    struct Waiting {
        std::vector<std::pair<wire::Verb, Bytes>> out;
        std::vector<std::pair<Bytes, netip::AddrPort>> in;
        Clock::time_point since{};
    };
    std::map<Address, Waiting> waiting_;
    Waiting* waitFor(Address a);
    // Sends and takes what waited for a's identity.
    void flushWaiting(Address a);
    // Whether a is a member of a network this node has a configuration of.
    bool fellowMember(Address a) const;
    uint64_t counter_ = 0;
    uint64_t helloKeyChecks_ = 0;  // HELLO keys hashed to their address, for the tests
    bool closed_ = false;
    bool online_ = false;
    bool running_ = false;  // Run has announced the peers known at its start
    std::string surface_;
    Bytes scratch_, frameBody_, out_;
    Frame frame_;
};
using NodePtr = std::shared_ptr<Node>;

}  // namespace core::zerotier
