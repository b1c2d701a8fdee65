// Keys, the cipher, segment metadata, the traffic pattern, requests and the packet framing.

#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/buf/buf.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/mieru/underlay.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::mieru {

namespace {

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
void putBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- keys and cipher

Key HashPassword(std::string_view password, std::string_view username) {
    Key out{};
    static constexpr uint8_t kZero[1] = {0};
    crypto::Digest(crypto::Hash::SHA256, {bytesOf(password), kZero, bytesOf(username)}, out.data());
    return out;
}

Key TimeSalt(int64_t unixSeconds) {
    // Rounded to the nearest slot, so that clocks a little apart agree.
    const int64_t slot = (unixSeconds + kKeySlotSeconds / 2) / kKeySlotSeconds * kKeySlotSeconds;
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = uint8_t(uint64_t(slot) >> (56 - 8 * i));
    Key out{};
    crypto::Digest(crypto::Hash::SHA256, {std::span<const uint8_t>(b, 8)}, out.data());
    return out;
}

Key DeriveKey(const Key& hashedPassword, const Key& salt) {
    Key out{};
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashedPassword.data()), int(hashedPassword.size()),
                      salt.data(), int(salt.size()), kKeyIterations, EVP_sha256(), int(out.size()),
                      out.data());
    return out;
}

std::array<Key, 3> KeysAround(const Key& hashedPassword, int64_t unixSeconds) {
    return {DeriveKey(hashedPassword, TimeSalt(unixSeconds - kKeySlotSeconds)),
            DeriveKey(hashedPassword, TimeSalt(unixSeconds)),
            DeriveKey(hashedPassword, TimeSalt(unixSeconds + kKeySlotSeconds))};
}

namespace {
std::array<uint8_t, 4> userHint(std::string_view username, const Nonce& nonce) {
    uint8_t sum[32];
    crypto::Digest(crypto::Hash::SHA256, {bytesOf(username), std::span<const uint8_t>(nonce.data(), 16)},
                   sum);
    return {sum[0], sum[1], sum[2], sum[3]};
}
}  // namespace

void PutUserHint(std::string_view username, Nonce& nonce) {
    const auto h = userHint(username, nonce);
    std::memcpy(nonce.data() + 20, h.data(), 4);
}

bool MatchesUserHint(std::string_view username, const Nonce& nonce) {
    const auto h = userHint(username, nonce);
    return std::memcmp(nonce.data() + 20, h.data(), 4) == 0;
}

void BlockCipher::step() {
    // Little-endian increment over the whole nonce.
    for (uint8_t& b : nonce_) {
        if (++b != 0) break;
    }
}

namespace {
// libsodium picks its fast code paths for this machine only once initialised.
void initSodium() { [[maybe_unused]] static const int once = sodium_init(); }
}  // namespace

void BlockCipher::Seal(std::span<const uint8_t> in, uint8_t* out) {
    initSodium();
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, in.data(), in.size(), nullptr, 0, nullptr,
                                               nonce_.data(), key_.data());
    step();
}

bool BlockCipher::Open(std::span<const uint8_t> in, uint8_t* out) {
    initSodium();
    if (in.size() < kTagSize) return false;
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, in.data(), in.size(), nullptr, 0,
                                                   nonce_.data(), key_.data()) != 0) {
        return false;
    }
    step();
    return true;
}

// ---- segments

bool IsSessionProtocol(uint8_t p) { return p >= openSessionRequest && p <= closeSessionResponse; }
bool IsDataProtocol(uint8_t p) { return p >= dataClientToServer && p <= ackServerToClient; }
bool AllowedFrom(uint8_t p, bool fromClient) {
    switch (p) {
        case openSessionRequest:
        case dataClientToServer:
        case ackClientToServer:
            return fromClient;
        case openSessionResponse:
        case dataServerToClient:
        case ackServerToClient:
            return !fromClient;
        default:
            return true;
    }
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
    std::array<uint8_t, kMetadataSize> b{};
    b[0] = m.Protocol;
    putBe32(&b[2], m.Timestamp);
    putBe32(&b[6], m.SessionID);
    putBe32(&b[10], m.Seq);
    if (IsDataProtocol(m.Protocol)) {
        putBe32(&b[14], m.UnAckSeq);
        putBe16(&b[18], m.WindowSize);
        b[20] = m.Fragment;
        b[21] = m.PrefixLen;
        putBe16(&b[22], m.PayloadLen);
        b[24] = m.SuffixLen;
    } else {
        b[14] = m.StatusCode;
        putBe16(&b[15], m.PayloadLen);
        b[17] = m.SuffixLen;
    }
    return b;
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b) {
    Metadata m;
    m.Protocol = b[0];
    if (m.Protocol > ackServerToClient) return gofmt::Errorf("unknown protocol type %d", int(m.Protocol));
    m.Timestamp = be32(&b[2]);
    m.SessionID = be32(&b[6]);
    m.Seq = be32(&b[10]);
    if (IsDataProtocol(m.Protocol)) {
        m.UnAckSeq = be32(&b[14]);
        m.WindowSize = be16(&b[18]);
        m.Fragment = b[20];
        m.PrefixLen = b[21];
        m.PayloadLen = be16(&b[22]);
        m.SuffixLen = b[24];
    } else {
        m.StatusCode = b[14];
        m.PayloadLen = be16(&b[15]);
        m.SuffixLen = b[17];
    }
    return m;
}

uint32_t NowMinutes() { return uint32_t(nowSeconds() / 60); }

// ---- traffic pattern

namespace {

struct PbReader {
    std::span<const uint8_t> b;
    size_t at = 0;
    bool done() const { return at >= b.size(); }
    bool varint(uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= b.size()) return false;
            const uint8_t c = b[at++];
            v |= uint64_t(c & 0x7f) << shift;
            if (!(c & 0x80)) return true;
        }
        return false;
    }
    bool bytes(std::span<const uint8_t>& out) {
        uint64_t n = 0;
        if (!varint(n) || n > b.size() - at) return false;
        out = b.subspan(at, size_t(n));
        at += size_t(n);
        return true;
    }
    // Skips a field of a wire type this message does not use.
    bool skip(uint32_t wire) {
        uint64_t v = 0;
        std::span<const uint8_t> s;
        switch (wire) {
            case 0:
                return varint(v);
            case 1:
                if (b.size() - at < 8) return false;
                at += 8;
                return true;
            case 2:
                return bytes(s);
            case 5:
                if (b.size() - at < 4) return false;
                at += 4;
                return true;
            default:
                return false;
        }
    }
};

const Error ErrBadPattern = errors::Sentinel("malformed traffic pattern message");

template <class F>
Error walk(std::span<const uint8_t> b, F&& field) {
    PbReader r{b};
    while (!r.done()) {
        uint64_t tag = 0;
        if (!r.varint(tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return ErrBadPattern;
        const uint32_t num = uint32_t(tag >> 3), wire = uint32_t(tag & 7);
        Result<bool> took = field(r, num, wire);
        if (!took) return took.Err();
        if (!*took && !r.skip(wire)) return ErrBadPattern;
    }
    return Error();
}

Result<bool> int32Field(PbReader& r, uint32_t wire, int32_t& out) {
    uint64_t v = 0;
    if (wire != 0 || !r.varint(v)) return ErrBadPattern;
    out = int32_t(uint32_t(v));
    return true;
}

Result<bool> boolField(PbReader& r, uint32_t wire, bool& out) {
    uint64_t v = 0;
    if (wire != 0 || !r.varint(v)) return ErrBadPattern;
    out = v != 0;
    return true;
}

void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char(v | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}
void putTag(std::string& out, uint32_t num, uint32_t wire) { putVarint(out, uint64_t(num) << 3 | wire); }
void putInt32(std::string& out, uint32_t num, int32_t v) {
    putTag(out, num, 0);
    putVarint(out, v < 0 ? uint64_t(int64_t(v)) : uint64_t(v));
}
void putBytes(std::string& out, uint32_t num, std::string_view v) {
    putTag(out, num, 2);
    putVarint(out, v.size());
    out.append(v);
}

bool decodeHex(std::string_view s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

constexpr int32_t kMaxNonceRuleLen = 12;  // the first 12 bytes; the hint and the rest stay random
constexpr int32_t kMaxFragmentSleepMs = 100;

}  // namespace

Result<TrafficPattern> UnmarshalTrafficPattern(std::span<const uint8_t> b) {
    TrafficPattern p;
    Error err = walk(b, [&](PbReader& r, uint32_t num, uint32_t wire) -> Result<bool> {
        switch (num) {
            case 1: {
                int32_t v = 0;
                Result<bool> ok = int32Field(r, wire, v);
                if (ok) p.Seed = v;
                return ok;
            }
            case 2:
                return boolField(r, wire, p.UnlockAll);
            case 3: {
                std::span<const uint8_t> sub;
                if (wire != 2 || !r.bytes(sub)) return ErrBadPattern;
                TCPFragment f = p.Fragment.value_or(TCPFragment{});
                Error e = walk(sub, [&](PbReader& s, uint32_t n, uint32_t w) -> Result<bool> {
                    if (n == 1) return boolField(s, w, f.Enable);
                    if (n == 2) return int32Field(s, w, f.MaxSleepMs);
                    return false;
                });
                if (e) return e;
                p.Fragment = f;
                return true;
            }
            case 4: {
                std::span<const uint8_t> sub;
                if (wire != 2 || !r.bytes(sub)) return ErrBadPattern;
                NoncePattern np = p.NonceRule.value_or(NoncePattern{});
                Error e = walk(sub, [&](PbReader& s, uint32_t n, uint32_t w) -> Result<bool> {
                    int32_t v = 0;
                    switch (n) {
                        case 1: {
                            Result<bool> ok = int32Field(s, w, v);
                            np.Type = NonceType(v);
                            return ok;
                        }
                        case 2:
                            return boolField(s, w, np.ApplyToAllUDPPacket);
                        case 3: {
                            Result<bool> ok = int32Field(s, w, v);
                            np.MinLen = v;
                            return ok;
                        }
                        case 4: {
                            Result<bool> ok = int32Field(s, w, v);
                            np.MaxLen = v;
                            return ok;
                        }
                        case 5: {
                            std::span<const uint8_t> text;
                            if (w != 2 || !s.bytes(text)) return ErrBadPattern;
                            np.CustomHexStrings.emplace_back(text.begin(), text.end());
                            return true;
                        }
                        default:
                            return false;
                    }
                });
                if (e) return e;
                p.NonceRule = std::move(np);
                return true;
            }
            default:
                return false;
        }
    });
    if (err) return err;
    return p;
}

std::string EncodeTrafficPattern(const TrafficPattern& p) {
    std::string out;
    if (p.Seed) putInt32(out, 1, *p.Seed);
    if (p.UnlockAll) putInt32(out, 2, 1);
    if (p.Fragment) {
        std::string sub;
        if (p.Fragment->Enable) putInt32(sub, 1, 1);
        if (p.Fragment->MaxSleepMs) putInt32(sub, 2, p.Fragment->MaxSleepMs);
        putBytes(out, 3, sub);
    }
    if (p.NonceRule) {
        const NoncePattern& n = *p.NonceRule;
        std::string sub;
        if (n.Type != NonceType::Default) putInt32(sub, 1, int32_t(n.Type));
        if (n.ApplyToAllUDPPacket) putInt32(sub, 2, 1);
        if (n.MinLen) putInt32(sub, 3, *n.MinLen);
        if (n.MaxLen) putInt32(sub, 4, *n.MaxLen);
        for (const std::string& h : n.CustomHexStrings) putBytes(sub, 5, h);
        putBytes(out, 4, sub);
    }
    return base64::Encode(base64::Encoding::kStd, out);
}

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
    if (text.empty()) return TrafficPattern{};
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, text);
    if (d.err) return d.err;
    return UnmarshalTrafficPattern(bytesOf(d.bytes));
}

Error ValidateTrafficPattern(const TrafficPattern& p) {
    if (p.Fragment && (p.Fragment->MaxSleepMs < 0 || p.Fragment->MaxSleepMs > kMaxFragmentSleepMs)) {
        return gofmt::Errorf("TCP fragment max sleep %d ms is out of range [0, %d]", p.Fragment->MaxSleepMs,
                             kMaxFragmentSleepMs);
    }
    if (!p.NonceRule) return Error();
    const NoncePattern& n = *p.NonceRule;
    if (int32_t(n.Type) < 0 || int32_t(n.Type) > int32_t(NonceType::Fixed)) {
        return gofmt::Errorf("unknown nonce type %d", int32_t(n.Type));
    }
    for (const std::optional<int32_t>* l : {&n.MinLen, &n.MaxLen}) {
        if (*l && (**l < 0 || **l > kMaxNonceRuleLen)) {
            return gofmt::Errorf("nonce length %d is out of range [0, %d]", **l, kMaxNonceRuleLen);
        }
    }
    if (n.MinLen && n.MaxLen && *n.MinLen > *n.MaxLen) {
        return gofmt::Errorf("nonce min length %d is larger than max length %d", *n.MinLen, *n.MaxLen);
    }
    if (n.Type == NonceType::Fixed && n.CustomHexStrings.empty()) {
        return errors::New("fixed nonce type needs at least one custom hex string");
    }
    std::vector<uint8_t> raw;
    for (const std::string& h : n.CustomHexStrings) {
        if (!decodeHex(h, raw) || raw.empty() || raw.size() > size_t(kMaxNonceRuleLen)) {
            return gofmt::Errorf("invalid custom hex string %q", h);
        }
    }
    return Error();
}

Error CheckTrafficPatternText(std::string_view text) {
    Result<TrafficPattern> p = DecodeTrafficPattern(text);
    if (!p) return gofmt::Errorf("failed to decode traffic pattern %q: %w", std::string(text), p.Err());
    if (Error e = ValidateTrafficPattern(*p))
        return gofmt::Errorf("invalid traffic pattern %q: %w", std::string(text), e);
    return Error();
}

Nonce NewNonce(const TrafficPattern& p) {
    Nonce n{};
    crypto::RandomBytes(n);
    if (!p.NonceRule) return n;
    const NoncePattern& r = *p.NonceRule;
    const int32_t lo = r.MinLen.value_or(0), hi = r.MaxLen.value_or(kMaxNonceRuleLen);
    const size_t len = size_t(lo + (hi > lo ? int32_t(n[23] % uint8_t(hi - lo + 1)) : 0));
    switch (r.Type) {
        case NonceType::Printable:
            for (size_t i = 0; i < len; i++) n[i] = uint8_t(0x20 + n[i] % 95);
            break;
        case NonceType::PrintableSubset: {
            static constexpr char kSet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
            for (size_t i = 0; i < len; i++) n[i] = uint8_t(kSet[n[i] % 62]);
            break;
        }
        case NonceType::Fixed: {
            if (r.CustomHexStrings.empty()) break;
            std::vector<uint8_t> raw;
            if (decodeHex(r.CustomHexStrings[n[22] % r.CustomHexStrings.size()], raw)) {
                std::memcpy(n.data(), raw.data(), std::min(raw.size(), size_t(kMaxNonceRuleLen)));
            }
            break;
        }
        case NonceType::Default:
            break;
    }
    return n;
}

// ---- configuration

std::optional<MultiplexingLevel> ParseMultiplexingLevel(std::string_view name) {
    if (name == "MULTIPLEXING_DEFAULT") return MultiplexingLevel::Default;
    if (name == "MULTIPLEXING_OFF") return MultiplexingLevel::Off;
    if (name == "MULTIPLEXING_LOW") return MultiplexingLevel::Low;
    if (name == "MULTIPLEXING_MIDDLE") return MultiplexingLevel::Middle;
    if (name == "MULTIPLEXING_HIGH") return MultiplexingLevel::High;
    return std::nullopt;
}

std::optional<HandshakeMode> ParseHandshakeMode(std::string_view name) {
    if (name == "HANDSHAKE_DEFAULT") return HandshakeMode::Default;
    if (name == "HANDSHAKE_STANDARD") return HandshakeMode::Standard;
    if (name == "HANDSHAKE_NO_WAIT") return HandshakeMode::NoWait;
    return std::nullopt;
}

size_t MaxSessionsPerUnderlay(MultiplexingLevel level) {
    switch (level) {
        case MultiplexingLevel::Off:
            return 1;
        case MultiplexingLevel::Default:
        case MultiplexingLevel::Low:
            return 4;
        case MultiplexingLevel::Middle:
            return 16;
        case MultiplexingLevel::High:
            return 64;
    }
    return 1;
}

Result<std::pair<int, int>> ParsePortRange(std::string_view text) {
    const size_t dash = text.find('-');
    auto num = [](std::string_view s, int& out) {
        if (s.empty() || s.size() > 5) return false;
        out = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int lo = 0, hi = 0;
    if (dash == std::string_view::npos || !num(text.substr(0, dash), lo) || !num(text.substr(dash + 1), hi) ||
        lo < 1 || hi > 65535 || lo > hi) {
        return gofmt::Errorf("invalid port range %q", std::string(text));
    }
    return std::pair{lo, hi};
}

std::string NetAddrSpec::String() const {
    return netip::JoinHostPort(FQDN.empty() ? IP.String() : FQDN, std::to_string(Port));
}

// ---- requests

std::vector<uint8_t> EncodeRequest(const Request& r) {
    std::vector<uint8_t> out = {5, r.Command, 0};
    // ATYP 1 for IPv4, 4 for IPv6, 3 for a name.
    const socks5::Addr a = r.Target.FQDN.empty()
                               ? socks5::AddrFromStdAddrPort(netip::AddrPort(r.Target.IP, r.Target.Port))
                               : socks5::ParseAddr(r.Target.String());
    out.insert(out.end(), a.Bytes().begin(), a.Bytes().end());
    return out;
}

namespace detail {
Task<Result<SocksHead>> ReadSocksHead(net::Conn& c) {
    uint8_t head[3];
    net::IoResult r = co_await net::ReadFull(c, head);
    if (r.err) co_return r.err;
    if (head[0] != 5) co_return gofmt::Errorf("invalid socks version %d", int(head[0]));
    socks5::AddrResult a = co_await socks5::ReadAddr0(c);
    if (a.err) co_return a.err;
    co_return SocksHead{head[1], std::move(a.addr)};
}
}  // namespace detail

Task<Result<Request>> ReadRequest(net::Conn& c) {
    Result<detail::SocksHead> a = co_await detail::ReadSocksHead(c);
    if (!a) co_return a.Err();
    std::span<const uint8_t> b = a->Address.Bytes();
    Request req;
    req.Command = a->Code;
    req.Target.Port = be16(b.data() + b.size() - 2);
    switch (b[0]) {
        case 1:
            req.Target.IP = netip::Addr::FromSlice(b.data() + 1, 4);
            break;
        case 4:
            req.Target.IP = netip::Addr::FromSlice(b.data() + 1, 16);
            break;
        default:
            req.Target.FQDN.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
            break;
    }
    co_return req;
}

// ---- packet framing

Task<net::ReadFromResult> PacketOverStream::ReadFrom(std::span<uint8_t> p) {
    uint8_t head[3];
    net::IoResult r = co_await net::ReadFull(*stream_, head);
    if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
    if (head[0] != 0x00)
        co_return net::ReadFromResult{0, nullptr, gofmt::Errorf("invalid packet prefix %d", int(head[0]))};
    const size_t len = be16(head + 1);
    const size_t keep = std::min(len, p.size());
    r = co_await net::ReadFull(*stream_, p.first(keep));
    for (size_t left = len - keep; !r.err && left > 0;) {
        uint8_t scratch[512];
        r = co_await net::ReadFull(*stream_, std::span(scratch, std::min(left, sizeof scratch)));
        left -= r.n;
    }
    uint8_t tail = 0;
    if (!r.err) r = co_await net::ReadFull(*stream_, std::span(&tail, 1));
    if (r.err) {
        co_return net::ReadFromResult{0, nullptr,
                                      errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err};
    }
    if (tail != 0xFF)
        co_return net::ReadFromResult{0, nullptr, gofmt::Errorf("invalid packet suffix %d", int(tail))};
    co_return net::ReadFromResult{keep, stream_->RemoteAddr(), Error()};
}

Task<net::IoResult> PacketOverStream::WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) {
    if (p.size() > kMaxPacketSize) {
        co_return net::IoResult{
            0, gofmt::Errorf("packet length %d is larger than maximum length 65535", int(p.size()))};
    }
    // One write per frame, so that concurrent writers never interleave inside a datagram.
    buf::Buffer frame = buf::Buffer::NewSize(p.size() + 4);
    const uint8_t head[3] = {0x00, uint8_t(p.size() >> 8), uint8_t(p.size())};
    frame.Write(head);
    frame.Write(p);
    frame.WriteByte(0xFF);
    net::IoResult r = co_await stream_->Write(frame.Bytes());
    if (r.err) co_return net::IoResult{0, r.err};
    co_return net::IoResult{p.size(), Error()};
}

Task<net::ReadFromResult> UDPAssociation::ReadFrom(std::span<uint8_t> p) {
    buf::Buffer b = buf::Buffer::NewSize(kMaxPacketSize);
    for (;;) {
        net::ReadFromResult r = co_await pc_->ReadFrom(b.FreeBytes());
        if (r.err) co_return r;
        socks5::UDPPacket d = socks5::DecodeUDPPacket(b.FreeBytes().first(r.n));
        if (d.err) continue;  // not one datagram of ours: drop it
        const size_t n = std::min(p.size(), d.payload.size());
        std::memcpy(p.data(), d.payload.data(), n);
        net::AddrPtr from = d.addr.UDPAddr();
        if (!from) from = std::make_shared<net::SocksAddr>(d.addr.String(), uint16_t(0));
        co_return net::ReadFromResult{n, from, Error()};
    }
}

Task<net::IoResult> UDPAssociation::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
    if (a.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
    Result<std::vector<uint8_t>> d = socks5::EncodeUDPPacket(a, p);
    if (!d) co_return net::IoResult{0, d.Err()};
    net::IoResult r = co_await pc_->WriteTo(*d, addr);
    if (r.err) co_return r;
    co_return net::IoResult{p.size(), Error()};
}

}  // namespace core::mieru
