/*
 * Builds and takes apart packets, packet bodies and relay frames, with integers in big-endian
 * order. A sender draws a counter from NextCounter and passes it in a Header to Seal or SealHello;
 * these write the header first, because the cipher then reads its nonce and additional data
 * straight out of those bytes. On the way in, ParseHeader checks size, addresses and verb without
 * a key, and Open decrypts. For a HELLO, HelloPublicKey gives the key that SharedKey needs before
 * OpenHello can run. Nothing is kept between calls: counters, keys and buffers are the caller's.
 */
#include "core/engine/transport/zerotier/wire.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace core::zerotier::wire {

namespace {

// There is no bounds check, so the caller must know that at + bytes lies within b. The bytes 01 02
// give (1 << 8) | 2 = 258.
uint64_t Get(ByteView b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + size_t(i)];
    return v;
}

void PutHeader(const Header& h, Bytes& out) {
    out.clear();
    PutUint(out, h.destination, 5);
    PutUint(out, h.source, 5);
    out.push_back(uint8_t(h.verb));
    PutUint(out, h.counter, 8);
    // Completes the 12-byte nonce that the counter starts at offset 11; 5 + 5 + 1 + 8 + 4 makes
    // the 23 bytes of kHeaderSize.
    PutUint(out, h.source & 0xffffffffu, 4);
}

}  // namespace

uint64_t NextCounter(uint64_t& last) {
    const uint64_t floor = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count())
                           << 32;
    // With last at 0 the result jumps to the floor; a second call in the same second gives floor +
    // 1. If the clock steps back, last + 1 wins, so no value repeats. Calls that share one last
    // must not overlap, as it is updated without a lock.
    last = std::max(last + 1, floor);
    return last;
}

void PutUint(Bytes& b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

uint64_t BodyReader::Uint(int bytes) {
    // A failure sticks: later reads fail too and at stays put, so a caller can read several fields
    // and test ok once.
    if (!ok || at + size_t(bytes) > data.size()) {
        ok = false;
        return 0;
    }
    uint64_t v = Get(data, at, bytes);
    at += size_t(bytes);
    return v;
}

ByteView BodyReader::Take(size_t n) {
    if (!ok || at + n > data.size()) {
        ok = false;
        return {};
    }
    ByteView v = data.subspan(at, n);
    at += n;
    return v;
}

ByteView BodyReader::Rest() {
    if (!ok) return {};
    ByteView v = data.subspan(at);
    at = data.size();
    return v;
}

void PutAddrPort(Bytes& b, const netip::AddrPort& ap) {
    // Unmapping makes an IPv4-mapped IPv6 address travel as family 4 with 4 bytes. An invalid
    // address becomes a single 0 byte with no port.
    const netip::Addr a = ap.Address().Unmap();
    if (!a.IsValid()) {
        b.push_back(0);
        return;
    }
    b.push_back(a.Is4() ? 4 : 6);
    b.insert(b.end(), a.Data(), a.Data() + a.Size());
    PutUint(b, ap.Port(), 2);
}

netip::AddrPort GetAddrPort(BodyReader& r) {
    const uint64_t family = r.Uint(1);
    // This leaves ok true, so callers must also test the result with IsValid, as ParseRelayFrame
    // does.
    if (family != 4 && family != 6) return {};
    ByteView ip = r.Take(family == 4 ? 4 : 16);
    const uint16_t port = uint16_t(r.Uint(2));
    if (!r.ok) return {};
    return netip::AddrPort(netip::Addr::FromSlice(ip.data(), ip.size()), port);
}

void PutRelayFrame(Bytes& out, const netip::AddrPort& peer, ByteView packet) {
    const size_t at = out.size();
    // Two bytes are held for the length, filled in once the endpoint's size is known: an IPv4
    // endpoint takes 7 bytes, so a 100-byte datagram gives n = 107.
    out.resize(at + 2);
    PutAddrPort(out, peer);
    out.insert(out.end(), packet.begin(), packet.end());
    const size_t n = out.size() - at - 2;
    out[at] = uint8_t(n >> 8);
    out[at + 1] = uint8_t(n);
}

std::optional<RelayFrame> ParseRelayFrame(ByteView in) {
    RelayFrame f;
    if (in.size() < 2) return f;
    const size_t n = (size_t(in[0]) << 8) | in[1];
    // Checked before waiting for the rest, so an impossible length is refused at once. The largest
    // n is 19 + 16384 = 16403, where 19 is an IPv6 endpoint.
    if (n == 0 || n + 2 > kMaxRelayFrame) return std::nullopt;
    if (in.size() < n + 2) return f;
    BodyReader r{in.subspan(2, n)};
    f.peer = GetAddrPort(r);
    if (!r.ok || !f.peer.IsValid()) return std::nullopt;
    f.packet = r.Rest();
    f.size = n + 2;
    return f;
}

std::optional<Header> ParseHeader(ByteView packet) {
    if (packet.size() < kHeaderSize + crypto::kAeadTagSize || packet.size() > kMaxPacket) return std::nullopt;
    Header h;
    h.destination = Get(packet, 0, 5);
    h.source = Get(packet, 5, 5);
    h.verb = Verb(packet[10]);
    h.counter = Get(packet, 11, 8);
    if (!ValidAddress(h.destination) || !ValidAddress(h.source)) return std::nullopt;
    // The raw byte is compared because the cast above accepts values that name no verb, such as 0
    // or 10.
    if (packet[10] < uint8_t(Verb::Hello) || packet[10] > uint8_t(Verb::MulticastLike)) return std::nullopt;
    return h;
}

Result<crypto::Aead> SharedKey(const Identity& mine, ByteView theirPublic) {
    Result<crypto::EcdhKey> k = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, mine.privateKey);
    if (!k) return k.Err();
    Result<Bytes> secret = k->Ecdh(theirPublic);
    if (!secret) return secret.Err();
    static const uint8_t salt[] = {'z', 'v', '-', 'p', 'e', 'e', 'r'};
    // Both ends reach the same secret from opposite halves, so they must also use the same salt to
    // get the same key.
    Bytes prk = crypto::HkdfExtract(crypto::Hash::SHA256, ByteView(salt, sizeof salt), *secret);
    Bytes key = crypto::HkdfExpand(crypto::Hash::SHA256, prk, {}, 32);
    return crypto::Aead(crypto::AeadKind::ChaCha20Poly1305, key);
}

void Seal(crypto::Aead& key, const Header& h, ByteView body, Bytes& out) {
    // This clears out, so body must not be a view into it.
    PutHeader(h, out);
    out.resize(kHeaderSize + body.size() + crypto::kAeadTagSize);
    key.Seal(ByteView(out.data() + 11, crypto::kAeadNonceSize), ByteView(out.data(), kHeaderSize), body,
             out.data() + kHeaderSize);
}

void SealHello(crypto::Aead& key, const Header& h, ByteView publicKey, ByteView body, Bytes& out) {
    PutHeader(h, out);
    out.insert(out.end(), publicKey.begin(), publicKey.end());
    // The public key counts as additional data, so changing it in transit makes OpenHello fail.
    const size_t aadSize = out.size();
    out.resize(aadSize + body.size() + crypto::kAeadTagSize);
    key.Seal(ByteView(out.data() + 11, crypto::kAeadNonceSize), ByteView(out.data(), aadSize), body,
             out.data() + aadSize);
}

bool Open(crypto::Aead& key, ByteView packet, Bytes& out) {
    if (packet.size() < kHeaderSize + crypto::kAeadTagSize) return false;
    out.resize(packet.size() - kHeaderSize - crypto::kAeadTagSize);
    return key.Open(packet.subspan(11, crypto::kAeadNonceSize), packet.first(kHeaderSize),
                    packet.subspan(kHeaderSize), out.data());
}

ByteView HelloPublicKey(ByteView packet) {
    if (packet.size() < kHeaderSize + 32 + crypto::kAeadTagSize) return {};
    return packet.subspan(kHeaderSize, 32);
}

bool OpenHello(crypto::Aead& key, ByteView packet, Bytes& out) {
    if (packet.size() < kHeaderSize + 32 + crypto::kAeadTagSize) return false;
    const size_t aadSize = kHeaderSize + 32;
    out.resize(packet.size() - aadSize - crypto::kAeadTagSize);
    return key.Open(packet.subspan(11, crypto::kAeadNonceSize), packet.first(aadSize), packet.subspan(aadSize),
                    out.data());
}

}  // namespace core::zerotier::wire
