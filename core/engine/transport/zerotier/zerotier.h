#pragma once

// The project's own ZeroTier-style node library: 40-bit node addresses derived from X25519 keys,
// planets and moons (the worlds of root servers), a state store, network configurations handed out
// by controllers, and the node's events. The wire protocol and its packets are in node.cpp; the
// IP link (frames to IP and back) in iplink.h; the UDP wire transport in transport.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace core::zerotier {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// ---- identifiers ------------------------------------------------------------------------------

using Address = uint64_t;    // 40 bits
using NetworkID = uint64_t;  // the controller's address in the upper 40 bits, or 0xff.. (ad-hoc)
using MAC = uint64_t;        // 48 bits

// Zero, or a top byte of 0xff, is never a node address.
bool ValidAddress(Address a);
std::string AddressString(Address a);  // 10 lower-case hex digits
// 10 hexadecimal digits of a valid address.
Result<Address> ParseAddress(std::string_view text);
// 16 hexadecimal digits, not zero, ad-hoc or above 0xffffff: "invalid ZeroTier network ID", with
// ": " and the decoder's message when the digits do not decode.
Result<NetworkID> ParseNetworkID(std::string_view text);
inline bool IsAdHoc(NetworkID id) { return (id >> 56) == 0xff; }
inline Address ControllerOf(NetworkID id) { return id >> 24; }

// A member's MAC on a network: locally administered, unicast, and reversible to the address.
MAC MacFor(Address a, NetworkID nwid);
Address AddressOfMac(MAC mac, NetworkID nwid);
inline bool IsMulticastMac(MAC mac) { return ((mac >> 40) & 1) != 0; }
inline constexpr MAC kBroadcastMac = 0xffffffffffffULL;

// ---- identity ---------------------------------------------------------------------------------

struct Identity {
    Address address = 0;
    Bytes publicKey;   // X25519, 32 bytes
    Bytes privateKey;  // empty for a peer's identity

    // A fresh key pair whose derived address is valid.
    static Identity Generate();
    // "address:public" or "address:public:private", hex.
    static Result<Identity> Parse(std::string_view text);
    std::string PublicText() const;
    std::string SecretText() const;
    // The address is the one the public key derives.
    bool Valid() const;
};
Address DeriveAddress(ByteView publicKey);

// ---- worlds -----------------------------------------------------------------------------------

struct Root {
    Identity identity;  // public part
    std::vector<netip::AddrPort> endpoints;
};

struct World {
    enum class Kind : uint8_t { Planet = 1, Moon = 127 };
    Kind kind = Kind::Planet;
    uint64_t id = 0;
    uint64_t timestamp = 0;
    std::vector<Root> roots;

    Bytes Serialize() const;
    // One whole serialised world with at least one root, each with a valid identity.
    static Result<World> Parse(ByteView data);
};

// ---- the state store ----------------------------------------------------------------------------

// Where the store keeps its objects (files under a directory, in the outbound).
class StateFS {
  public:
    virtual ~StateFS() = default;
    virtual Result<Bytes> Open(const std::string& name) = 0;
    virtual Error WriteFile(const std::string& name, ByteView data, unsigned perm) = 0;
    virtual Error Remove(const std::string& name) = 0;
};

// Named objects: names are clean relative paths with "/" and no backslash ("invalid ZeroTier state
// object name"). Missing or unreadable objects read as absent; deleting a missing one succeeds.
class StateStore {
  public:
    explicit StateStore(std::shared_ptr<StateFS> fs) : fs_(std::move(fs)) {}
    Result<std::optional<Bytes>> Get(const std::string& name) const;
    Error Put(const std::string& name, ByteView data) const;
    Error Delete(const std::string& name) const;
    // Moves the secret identity aside ("identity.secret.saved_after_collision") and deletes both
    // identity objects; nothing to do without a stored secret.
    Error RotateIdentity() const;

  private:
    std::shared_ptr<StateFS> fs_;
};
using StateStorePtr = std::shared_ptr<StateStore>;
Error ValidObjectName(const std::string& name);

// ---- network configuration ----------------------------------------------------------------------

struct Route {
    netip::Prefix target;
    netip::Addr via;  // unset: on the link
    friend bool operator==(const Route&, const Route&) = default;
};

struct NameServer {
    netip::Addr address;
    uint16_t port = 0;  // 0: none given
    friend bool operator==(const NameServer&, const NameServer&) = default;
};

struct NetworkConfig {
    NetworkID id = 0;
    std::string name;
    uint64_t revision = 0;
    uint32_t mtu = 0;
    std::vector<netip::Prefix> addresses;  // assigned to this member
    std::vector<Route> routes;
    std::vector<NameServer> dns;
    std::string dnsDomain;
    bool broadcast = true;
    std::vector<Address> members;  // who may send frames on the network
    friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;

    std::string Serialize() const;  // JSON
    static Result<NetworkConfig> Parse(std::string_view json);
};
inline bool ConfigEqual(const NetworkConfig& a, const NetworkConfig& b) { return a == b; }

enum class NetworkStatus : uint8_t { Requesting, OK, AccessDenied, NotFound, AuthRequired };

// What a controller sends with an authentication demand.
struct AuthInfo {
    std::string issuerURL;
    std::string clientID;
    std::string state;
    std::string nonce;
    friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};
// The login URL of an authentication demand: the issuer with client, state and nonce as query.
Result<std::string> LoginURL(const AuthInfo& auth);

struct NetworkInfo {
    NetworkStatus status = NetworkStatus::Requesting;
    std::optional<NetworkConfig> config;
    AuthInfo auth;
};

// ---- events -----------------------------------------------------------------------------------

enum class EventKind : int {
    NodeUp = 1,
    NodeOnline,
    NodeOffline,
    NodeDown,
    IdentityCollision,
    ConfigPending,
    ConfigReady,
    ConfigChanged,
    AccessDenied,
    NotFound,
    AuthRequired,
    NetworkLeft,
    PeerIdentity,
    PeerPath,
    PeerRoute,
    SurfaceChanged,
};

enum class RouteKind : int { Direct = 1, Relayed = 2 };

struct Event {
    EventKind kind = EventKind::NodeUp;
    NetworkID network = 0;
    Address peer = 0;
    std::string role;  // "planet", "moon" or empty for a leaf
    std::string endpoint;
    std::string previousEndpoint;
    AuthInfo auth;
    int route = 0;
    int pathCount = 0;
};

// A frame on a virtual network.
struct Frame {
    NetworkID network = 0;
    MAC source = 0;
    MAC destination = 0;
    uint16_t etherType = 0;
    Bytes payload;
};

}  // namespace core::zerotier
