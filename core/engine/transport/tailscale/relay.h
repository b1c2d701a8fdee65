#pragma once

// The relay wire (the project's own): a node keeps one TCP connection (TLS, or plain TCP to a
// loopback relay) to its home relay, and the relay passes WireGuard datagrams between the nodes
// connected to it. Every frame is
//
//   type (1) | length (2, big-endian, of the body) | body
//
// and no body is longer than kMaxFrameBody: a longer or malformed frame ends the connection.
//
//   Challenge (relay to node, first): the relay's public key (32) | a random nonce (32)
//   Hello (node to relay, the answer): the node's public key (32) | proof (32)
//   Welcome (relay to node, once the proof holds): the node's address as the relay saw it
//   Send (node to relay): destination public key (32) | datagram
//   Recv (relay to node): source public key (32) | datagram
//
// The proof is HMAC-SHA256 under a key derived from the X25519 secret of the node's and the
// relay's static keys, over the nonce and both public keys: only the holder of the node's private
// key can make it, it is good for one connection to one relay only, and the relay forwards
// nothing before it holds. The relay's key comes from the network map, so a node talks only to
// the relay the map names.
//
// Direct paths use probes of the two peers' keys on the WireGuard socket itself, told apart from
// WireGuard messages by their first three bytes:
//
//   "zvp" | kind (1: ping, 2: pong) | sender's public key (32) | nonce (12, random) | sealed body
//
// The body (ChaCha20-Poly1305 under HKDF-SHA256 of the two peers' static X25519 secret, the 48
// header bytes as additional data) is a transaction ID (12) and, in a pong, the ping's source
// address as the answering peer saw it. A pong counts only for a ping of ours still waiting, and
// only from the endpoint that ping went to, so a replayed or moved pong selects nothing.
// A relay also answers on UDP at its port, as a reflector: an address query ("zvp" | 3 |
// transaction ID (12)) from the node's WireGuard socket gets "zvp" | 4 | the ID | the query's source
// address, which the node reports to the coordination server among its endpoints. The answer is
// taken only from the relay's address with the ID of the query still waiting; like any reflector's
// it is not signed, and a false one costs no more than probes that get no pong.
// Addresses: family (4 or 6) | address (4 or 16) | port (2, big-endian).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace core::tailscale::relay {

using Key = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class FrameType : uint8_t { Challenge = 1, Hello = 2, Welcome = 3, Send = 4, Recv = 5 };

inline constexpr size_t kFrameHeader = 3;
// A WireGuard datagram of the tailnet's MTU, with room to spare.
inline constexpr size_t kMaxDatagram = 2048;
inline constexpr size_t kMaxFrameBody = 32 + kMaxDatagram;
inline constexpr size_t kMaxAddr = 19;

struct FrameHeader {
    FrameType type = FrameType::Challenge;
    size_t length = 0;
};
void PutFrameHeader(uint8_t* out, FrameType type, size_t length);
// Nullopt when the length is over kMaxFrameBody.
std::optional<FrameHeader> ParseFrameHeader(ByteView header);

// The address encoding; how many bytes went to out (at least kMaxAddr long).
size_t PutAddr(uint8_t* out, const netip::AddrPort& ap);
// The address at the front of in and its size.
std::optional<std::pair<netip::AddrPort, size_t>> ParseAddr(ByteView in);

// The X25519 secret of priv and pub; an error for a key that gives none or, being of low order, an
// all-zero one.
Result<Key> SharedSecret(const Key& priv, const Key& pub);
// The Hello proof for a relay's nonce.
Key Proof(const Key& secret, const Key& nonce, const Key& nodePublic, const Key& relayPublic);

// ---- probes ----

enum class ProbeKind : uint8_t { Ping = 1, Pong = 2 };
inline constexpr size_t kProbeHeader = 4 + 32 + 12;
inline constexpr size_t kTxID = 12;
using TxID = std::array<uint8_t, kTxID>;

struct Probe {
    ProbeKind kind = ProbeKind::Ping;
    Key sender{};
    TxID tx{};
    std::optional<netip::AddrPort> observed;
};

// Whether a datagram is one of ours (a probe or the reflector's) rather than WireGuard's.
bool IsProbe(ByteView datagram);
// The sender of a probe, before it is opened.
std::optional<Key> ProbeSender(ByteView datagram);
// The key of the probes between two peers, from their static secret.
Key ProbeKey(const Key& secret);
// A sealed probe (observed only in a pong).
Bytes SealProbe(const Key& probeKey, const Probe& p);
// Opens a probe under probeKey; nullopt when it does not open.
std::optional<Probe> OpenProbe(ByteView datagram, const Key& probeKey);

// The reflector's query and answer.
Bytes AddrQuery(const TxID& tx);
std::optional<TxID> ParseAddrQuery(ByteView datagram);
Bytes AddrAnswer(const TxID& tx, const netip::AddrPort& seen);
std::optional<std::pair<TxID, netip::AddrPort>> ParseAddrAnswer(ByteView datagram);

}  // namespace core::tailscale::relay
