#include "core/engine/transport/tailscale/relay.h"

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/transport/wireguard/noise.h"

namespace core::tailscale::relay {

void PutFrameHeader(uint8_t* out, FrameType type, size_t length) {
    out[0] = uint8_t(type);
    out[1] = uint8_t(length >> 8);
    out[2] = uint8_t(length);
}

std::optional<FrameHeader> ParseFrameHeader(ByteView header) {
    if (header.size() < kFrameHeader) return std::nullopt;
    const size_t length = size_t(header[1]) << 8 | header[2];
    if (length > kMaxFrameBody) return std::nullopt;
    return FrameHeader{FrameType(header[0]), length};
}

size_t PutAddr(uint8_t* out, const netip::AddrPort& ap) {
    const netip::Addr a = ap.Address().Unmap();
    size_t n = 1;
    if (a.Is4()) {
        out[0] = 4;
        const auto b = a.As4();
        std::memcpy(out + 1, b.data(), 4);
        n += 4;
    } else {
        out[0] = 6;
        const auto b = a.As16();
        std::memcpy(out + 1, b.data(), 16);
        n += 16;
    }
    out[n] = uint8_t(ap.Port() >> 8);
    out[n + 1] = uint8_t(ap.Port());
    return n + 2;
}

std::optional<std::pair<netip::AddrPort, size_t>> ParseAddr(ByteView in) {
    if (in.empty() || (in[0] != 4 && in[0] != 6)) return std::nullopt;
    const size_t len = in[0] == 4 ? 4 : 16;
    if (in.size() < 1 + len + 2) return std::nullopt;
    netip::Addr a;
    if (len == 4) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), in.data() + 1, 4);
        a = netip::Addr::From4(b);
    } else {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), in.data() + 1, 16);
        a = netip::Addr::From16(b);
    }
    const uint16_t port = uint16_t(in[1 + len] << 8 | in[2 + len]);
    return std::make_pair(netip::AddrPort(a, port), 1 + len + 2);
}

Result<Key> SharedSecret(const Key& priv, const Key& pub) {
    std::optional<Key> secret = wireguard::Dh(priv, pub);
    if (!secret) return errors::New("X25519 gave no secret");
    return *secret;
}

Key Proof(const Key& secret, const Key& nonce, const Key& nodePublic, const Key& relayPublic) {
    static const uint8_t salt[] = {'z', 'v', '-', 'r', 'e', 'l', 'a', 'y'};
    crypto::Bytes prk = crypto::HkdfExtract(crypto::Hash::SHA256, ByteView(salt, sizeof salt), secret);
    static const uint8_t info[] = {'h', 'e', 'l', 'l', 'o'};
    crypto::Bytes key = crypto::HkdfExpand(crypto::Hash::SHA256, prk, ByteView(info, sizeof info), 32);
    uint8_t data[96];
    std::memcpy(data, nonce.data(), 32);
    std::memcpy(data + 32, nodePublic.data(), 32);
    std::memcpy(data + 64, relayPublic.data(), 32);
    crypto::Bytes mac = crypto::Hmac(crypto::Hash::SHA256, key, ByteView(data, sizeof data));
    Key out;
    std::memcpy(out.data(), mac.data(), 32);
    return out;
}

namespace {
constexpr uint8_t kProbeTag[3] = {'z', 'v', 'p'};
}

bool IsProbe(ByteView d) { return d.size() >= 4 && std::memcmp(d.data(), kProbeTag, 3) == 0; }

namespace {
bool IsPingOrPong(ByteView d) {
    return d.size() >= kProbeHeader && IsProbe(d) &&
           (d[3] == uint8_t(ProbeKind::Ping) || d[3] == uint8_t(ProbeKind::Pong));
}
}  // namespace

std::optional<Key> ProbeSender(ByteView d) {
    if (!IsPingOrPong(d)) return std::nullopt;
    Key k;
    std::memcpy(k.data(), d.data() + 4, 32);
    return k;
}

Key ProbeKey(const Key& secret) {
    static const uint8_t salt[] = {'z', 'v', '-', 'p', 'r', 'o', 'b', 'e'};
    crypto::Bytes prk = crypto::HkdfExtract(crypto::Hash::SHA256, ByteView(salt, sizeof salt), secret);
    crypto::Bytes key = crypto::HkdfExpand(crypto::Hash::SHA256, prk, {}, 32);
    Key out;
    std::memcpy(out.data(), key.data(), 32);
    return out;
}

Bytes SealProbe(const Key& probeKey, const Probe& p) {
    uint8_t body[kTxID + kMaxAddr];
    std::memcpy(body, p.tx.data(), kTxID);
    size_t n = kTxID;
    if (p.kind == ProbeKind::Pong && p.observed) n += PutAddr(body + kTxID, *p.observed);
    Bytes out(kProbeHeader + n + crypto::kAeadTagSize);
    std::memcpy(out.data(), kProbeTag, 3);
    out[3] = uint8_t(p.kind);
    std::memcpy(out.data() + 4, p.sender.data(), 32);
    crypto::RandomBytes(std::span(out.data() + 36, crypto::kAeadNonceSize));
    crypto::Aead aead(crypto::AeadKind::ChaCha20Poly1305, probeKey);
    aead.Seal(ByteView(out.data() + 36, crypto::kAeadNonceSize), ByteView(out.data(), kProbeHeader),
              ByteView(body, n), out.data() + kProbeHeader);
    return out;
}

std::optional<Probe> OpenProbe(ByteView d, const Key& probeKey) {
    if (!IsPingOrPong(d) || d.size() < kProbeHeader + kTxID + crypto::kAeadTagSize ||
        d.size() > kProbeHeader + kTxID + kMaxAddr + crypto::kAeadTagSize) {
        return std::nullopt;
    }
    uint8_t body[kTxID + kMaxAddr];
    crypto::Aead aead(crypto::AeadKind::ChaCha20Poly1305, probeKey);
    if (!aead.Open(ByteView(d.data() + 36, crypto::kAeadNonceSize), ByteView(d.data(), kProbeHeader),
                   d.subspan(kProbeHeader), body)) {
        return std::nullopt;
    }
    const size_t n = d.size() - kProbeHeader - crypto::kAeadTagSize;
    Probe p;
    p.kind = ProbeKind(d[3]);
    std::memcpy(p.sender.data(), d.data() + 4, 32);
    std::memcpy(p.tx.data(), body, kTxID);
    if (p.kind == ProbeKind::Pong && n > kTxID) {
        auto a = ParseAddr(ByteView(body + kTxID, n - kTxID));
        if (!a) return std::nullopt;
        p.observed = a->first;
    }
    return p;
}

Bytes AddrQuery(const TxID& tx) {
    Bytes out(4 + kTxID);
    std::memcpy(out.data(), kProbeTag, 3);
    out[3] = 3;
    std::memcpy(out.data() + 4, tx.data(), kTxID);
    return out;
}

std::optional<TxID> ParseAddrQuery(ByteView d) {
    if (d.size() != 4 + kTxID || std::memcmp(d.data(), kProbeTag, 3) != 0 || d[3] != 3) return std::nullopt;
    TxID tx;
    std::memcpy(tx.data(), d.data() + 4, kTxID);
    return tx;
}

Bytes AddrAnswer(const TxID& tx, const netip::AddrPort& seen) {
    Bytes out(4 + kTxID + kMaxAddr);
    std::memcpy(out.data(), kProbeTag, 3);
    out[3] = 4;
    std::memcpy(out.data() + 4, tx.data(), kTxID);
    out.resize(4 + kTxID + PutAddr(out.data() + 4 + kTxID, seen));
    return out;
}

std::optional<std::pair<TxID, netip::AddrPort>> ParseAddrAnswer(ByteView d) {
    if (d.size() < 4 + kTxID || std::memcmp(d.data(), kProbeTag, 3) != 0 || d[3] != 4) return std::nullopt;
    auto a = ParseAddr(d.subspan(4 + kTxID));
    if (!a || 4 + kTxID + a->second != d.size()) return std::nullopt;
    TxID tx;
    std::memcpy(tx.data(), d.data() + 4, kTxID);
    return std::make_pair(tx, a->first);
}

}  // namespace core::tailscale::relay
