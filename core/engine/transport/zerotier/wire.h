#pragma once

// The wire packets between nodes, roots and controllers (the project's own format):
//
//   destination address (5) | source address (5) | verb (1) | nonce (12) | body
//
// The nonce is the sender's packet counter (8 bytes, rising; a node starts it at its clock's
// seconds shifted left by 32, so a restarted node goes on above its old counters) and the low 32
// bits of the sender's address, so the two directions under one key never share a nonce. The
// receiver accepts each counter of a peer once, within a window.
// A HELLO carries the sender's public key in the clear before its sealed body, so that a node
// that has never seen the sender can derive their shared key and check that the key is the
// address's. Every other body is sealed with ChaCha20-Poly1305 under the key the two identities
// share (X25519, then HKDF-SHA256); the 23 header bytes are its additional data. Packets for
// another address are relayed by a root unchanged: only the two ends can open them.
// While a root relays between two leaves it sends each a RENDEZVOUS with the other's outside
// endpoint; the leaves then say HELLO to each other there, and once a sealed packet of the peer
// has come straight from an endpoint they send to it directly, falling back to the root when the
// path goes quiet.
//
// A node that orbits a moon asks its planet's roots for the moon's world with MOON (world ID,
// seed address); a root that knows it answers OK with the serialised world, which must be a moon
// of that ID with the seed among its roots.
//
// A member tells the other members which multicast groups (MACs) it takes on a network with
// MULTICAST_LIKE (network ID, count (2), MACs (6 each)), at once, when the member list changes
// and every 30 s; a like lasts 100 s. Multicast frames go only to the members that like their
// group; broadcast goes to every member.
//
// Over the TCP fallback relay each datagram travels as a frame: length (2, of the rest) | the far
// endpoint (family 4 or 6, address, port) | the datagram. The relay sends it on to that endpoint
// from a UDP socket of the connection's own and frames what comes back the same way.

#include <cstdint>
#include <optional>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/transport/zerotier/zerotier.h"

namespace core::zerotier::wire {

enum class Verb : uint8_t {
    Hello = 1,
    Ok = 2,
    Error = 3,
    Whois = 4,
    Frame = 5,
    ConfigRequest = 6,
    Rendezvous = 7,
    Moon = 8,
    MulticastLike = 9,
};

enum class ErrorCode : uint8_t {
    IdentityCollision = 1,
    AccessDenied = 2,
    NotFound = 3,
    AuthRequired = 4,
};

inline constexpr size_t kHeaderSize = 23;
inline constexpr size_t kMaxPacket = 16384;

struct Header {
    Address destination = 0;
    Address source = 0;
    Verb verb = Verb::Hello;
    uint64_t counter = 0;
};

// A sender's counter: above the last one and never below the clock's seconds shifted by 32.
uint64_t NextCounter(uint64_t& last);

// The header of a packet, or none when it is too short or names invalid addresses.
std::optional<Header> ParseHeader(ByteView packet);

// The key two identities share (mine private, theirs public).
Result<crypto::Aead> SharedKey(const Identity& mine, ByteView theirPublic);

// Builds a sealed packet into out (replacing its content).
void Seal(crypto::Aead& key, const Header& h, ByteView body, Bytes& out);
// A HELLO from mine: its public key, then the sealed body.
void SealHello(crypto::Aead& key, const Header& h, ByteView publicKey, ByteView body, Bytes& out);
// Opens the body of a non-HELLO packet into out; false when it does not verify.
bool Open(crypto::Aead& key, ByteView packet, Bytes& out);
// The sender's public key of a HELLO, or empty.
ByteView HelloPublicKey(ByteView packet);
bool OpenHello(crypto::Aead& key, ByteView packet, Bytes& out);

// Small big-endian helpers for bodies.
void PutUint(Bytes& b, uint64_t v, int bytes);
struct BodyReader {
    ByteView data;
    size_t at = 0;
    bool ok = true;
    uint64_t Uint(int bytes);
    ByteView Take(size_t n);
    ByteView Rest();
};
void PutAddrPort(Bytes& b, const netip::AddrPort& ap);
netip::AddrPort GetAddrPort(BodyReader& r);

// A TCP relay frame for a datagram to or from peer, appended to out.
void PutRelayFrame(Bytes& out, const netip::AddrPort& peer, ByteView packet);
// Takes the first whole frame off the front of in: its endpoint and datagram (a view into in,
// valid until in changes) and its size; size 0 when more bytes are needed, and none when the
// frame is malformed.
struct RelayFrame {
    netip::AddrPort peer;
    ByteView packet;
    size_t size = 0;
};
std::optional<RelayFrame> ParseRelayFrame(ByteView in);
inline constexpr size_t kMaxRelayFrame = 2 + 19 + kMaxPacket;

}  // namespace core::zerotier::wire
