/*
 * Encodes and decodes the messages of the protocol: authentication headers, the TCP request and
 * response on a stream, and UDP messages in datagrams. The stream readers consume exactly one
 * message including its padding, so the proxied bytes start right after it. Lengths sent by the
 * peer are checked against their limits before anything is allocated or copied. For UDP,
 * FragUDPMessage cuts a message to the datagram size, SerializeUDPMessage and ParseUDPMessage
 * carry each piece across, and a Defragger, which holds state between calls, joins the pieces
 * again.
 */
#include "core/engine/transport/hysteria2/protocol.h"

#include <charconv>
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"

namespace core::hysteria2 {

const Error ErrInvalidAddressLength = errors::Sentinel("invalid address length");
const Error ErrInvalidMessageLength = errors::Sentinel("invalid message length");
const Error ErrInvalidPaddingLength = errors::Sentinel("invalid padding length");
const Error ErrInvalidFrameType = errors::Sentinel("invalid frame type");
const Error ErrInvalidUDPMessage = errors::Sentinel("invalid UDP message");

namespace {

// Padding lengths of each message, as the protocol's own peers draw them.
constexpr size_t kAuthRequestPadding[] = {256, 2048};
constexpr size_t kAuthResponsePadding[] = {256, 2048};
constexpr size_t kTCPRequestPadding[] = {64, 512};
constexpr size_t kTCPResponsePadding[] = {128, 1024};

// Gives a value in [0, n), or 0 when n is 0, which also keeps the modulo from dividing by zero.
uint32_t randomBelow(uint32_t n) {
    uint32_t v = 0;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return n ? v % n : 0;
}

// A missing header, a text that is not wholly decimal digits and a number beyond 64 bits all give
// 0, the same as an explicit 0. "100" gives 100, while "100x" and "-1" give 0.
uint64_t parseRate(const std::string* text) {
    if (!text) return 0;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || p != text->data() + text->size()) return 0;
    return v;
}

void appendBytes(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Reads a length varint bounded by max, then that many bytes.
Task<Result<std::string>> readSized(net::Conn& c, size_t max, const Error& tooLong) {
    auto n = co_await http3::ReadVarint(c);
    if (!n) co_return n.Err();
    // The length comes from the peer, so it is checked before the string of that size is
    // allocated.
    if (*n > max) co_return tooLong;
    std::string s(*n, '\0');
    if (*n) {
        net::IoResult r = co_await net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
        // The length promised more bytes, so a stream that ends here was cut short and must not
        // look like a clean end.
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
    }
    co_return s;
}

// Reads and drops a padding.
Task<Error> skipPadding(net::Conn& c) {
    auto n = co_await http3::ReadVarint(c);
    if (!n) co_return n.Err();
    if (*n > MaxPaddingLength) co_return ErrInvalidPaddingLength;
    uint8_t buf[512];
    uint64_t left = *n;
    // Padding goes through a fixed buffer piece by piece: 1300 bytes are read as 512, 512 and 276.
    while (left > 0) {
        size_t take = std::min<uint64_t>(left, sizeof buf);
        net::IoResult r = co_await net::ReadFull(c, std::span<uint8_t>(buf, take));
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
        left -= take;
    }
    co_return Error{};
}

}  // namespace

std::string RandomPadding(size_t min, size_t max) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The upper bound is exclusive: 64 and 512 give lengths from 64 to 511. With max not above min
    // the length is just min.
    size_t n = min + (max > min ? randomBelow(uint32_t(max - min)) : 0);
    std::vector<uint8_t> raw(n);
    crypto::RandomBytes(raw);
    std::string s(n, 'a');
    // sizeof counts the terminating zero, so one is taken off to leave the 62 letters and digits.
    for (size_t i = 0; i < n; i++) s[i] = kAlphabet[raw[i] % (sizeof kAlphabet - 1)];
    return s;
}

void AuthRequestToHeader(http3::Headers& h, const AuthRequest& req) {
    h.push_back({std::string(RequestHeaderAuth), req.Auth});
    h.push_back({std::string(CommonHeaderCCRX), std::to_string(req.Rx)});
    h.push_back({std::string(CommonHeaderPadding), RandomPadding(kAuthRequestPadding[0], kAuthRequestPadding[1])});
}

AuthRequest AuthRequestFromHeader(const http3::Headers& h) {
    AuthRequest req;
    if (const std::string* a = http3::FindHeader(h, RequestHeaderAuth)) req.Auth = *a;
    req.Rx = parseRate(http3::FindHeader(h, CommonHeaderCCRX));
    return req;
}

void AuthResponseToHeader(http3::Headers& h, const AuthResponse& resp) {
    h.push_back({std::string(ResponseHeaderUDPEnabled), resp.UDPEnabled ? "true" : "false"});
    h.push_back({std::string(CommonHeaderCCRX), resp.RxAuto ? "auto" : std::to_string(resp.Rx)});
    h.push_back({std::string(CommonHeaderPadding), RandomPadding(kAuthResponsePadding[0], kAuthResponsePadding[1])});
}

AuthResponse AuthResponseFromHeader(const http3::Headers& h) {
    AuthResponse resp;
    const std::string* udp = http3::FindHeader(h, ResponseHeaderUDPEnabled);
    // Only the exact text "true" enables UDP; a missing header or another spelling leaves it off.
    resp.UDPEnabled = udp && *udp == "true";
    const std::string* rx = http3::FindHeader(h, CommonHeaderCCRX);
    // "auto" is tested before the number is parsed, since parseRate would turn it into 0, which
    // means unlimited here. Rx stays 0 with RxAuto set, so callers have to look at RxAuto first.
    if (rx && *rx == "auto") {
        resp.RxAuto = true;
    } else {
        resp.Rx = parseRate(rx);
    }
    return resp;
}

std::vector<uint8_t> TCPRequest(std::string_view address) {
    std::string padding = RandomPadding(kTCPRequestPadding[0], kTCPRequestPadding[1]);
    std::vector<uint8_t> out;
    // 16 leaves room for the three varints; it is only a hint, and the vector grows if more is
    // needed.
    out.reserve(16 + address.size() + padding.size());
    http3::AppendVarint(out, FrameTypeTCPRequest);
    http3::AppendVarint(out, address.size());
    appendBytes(out, address);
    http3::AppendVarint(out, padding.size());
    appendBytes(out, padding);
    return out;
}

Task<Result<std::string>> ReadTCPRequest(net::Conn& c) {
    auto type = co_await http3::ReadVarint(c);
    if (!type) co_return type.Err();
    if (*type != FrameTypeTCPRequest) co_return ErrInvalidFrameType;
    auto addr = co_await readSized(c, MaxAddressLength, ErrInvalidAddressLength);
    if (!addr) co_return addr.Err();
    // An empty address is within the limit of readSized but names no target, so it is refused
    // here.
    if (addr->empty()) co_return ErrInvalidAddressLength;
    // The padding has to be read off even though nobody uses it, or it would be taken for the
    // first bytes of the proxied stream.
    if (Error err = co_await skipPadding(c)) co_return err;
    co_return std::move(*addr);
}

std::vector<uint8_t> TCPResponse(bool ok, std::string_view message) {
    std::string padding = RandomPadding(kTCPResponsePadding[0], kTCPResponsePadding[1]);
    std::vector<uint8_t> out;
    out.reserve(8 + message.size() + padding.size());
    out.push_back(ok ? 0x00 : 0x01);
    http3::AppendVarint(out, message.size());
    appendBytes(out, message);
    http3::AppendVarint(out, padding.size());
    appendBytes(out, padding);
    return out;
}

Task<Result<TCPResponseResult>> ReadTCPResponse(net::Conn& c) {
    uint8_t status = 0;
    net::IoResult r = co_await net::ReadFull(c, std::span<uint8_t>(&status, 1));
    // An end of stream before the status byte is passed on as it is, unlike one inside the
    // message, which becomes ErrUnexpectedEOF.
    if (r.err) co_return r.err;
    auto msg = co_await readSized(c, MaxMessageLength, ErrInvalidMessageLength);
    if (!msg) co_return msg.Err();
    if (Error err = co_await skipPadding(c)) co_return err;
    // Only status 0 counts as success; a refusal is still a successful read, with OK false and the
    // reason in Message.
    co_return TCPResponseResult{status == 0, std::move(*msg)};
}

// Must match the layout SerializeUDPMessage writes, because FragUDPMessage sizes its pieces by it:
// session, packet id, fragment id and count, then the address with its length. A 15-byte address
// gives 8 + 1 + 15 = 24.
size_t UDPMessage::HeaderSize() const { return 4 + 2 + 1 + 1 + http3::VarintLen(Addr.size()) + Addr.size(); }

// Integers go out with the high byte first. Data has no length of its own and must come last, as
// the parser takes everything up to the end of the datagram.
void SerializeUDPMessage(const UDPMessage& m, std::vector<uint8_t>& out) {
    out.push_back(uint8_t(m.SessionID >> 24));
    out.push_back(uint8_t(m.SessionID >> 16));
    out.push_back(uint8_t(m.SessionID >> 8));
    out.push_back(uint8_t(m.SessionID));
    out.push_back(uint8_t(m.PacketID >> 8));
    out.push_back(uint8_t(m.PacketID));
    out.push_back(m.FragID);
    out.push_back(m.FragCount);
    http3::AppendVarint(out, m.Addr.size());
    appendBytes(out, m.Addr);
    out.insert(out.end(), m.Data.begin(), m.Data.end());
}

Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b) {
    // Eight fixed bytes and at least one byte of address length.
    if (b.size() < 9) return ErrInvalidUDPMessage;
    UDPMessage m;
    m.SessionID = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    m.PacketID = uint16_t(b[4] << 8 | b[5]);
    m.FragID = b[6];
    m.FragCount = b[7];
    auto len = http3::ParseVarint(b.subspan(8));
    if (!len) return ErrInvalidUDPMessage;
    size_t off = 8 + len->second;
    // The length is compared with what is left, not added to off, so a huge value cannot wrap
    // around. off is at most b.size() here because the varint was parsed from within b.
    if (len->first == 0 || len->first > MaxAddressLength || len->first > b.size() - off) return ErrInvalidAddressLength;
    m.Addr.assign(reinterpret_cast<const char*>(b.data() + off), len->first);
    off += len->first;
    m.Data.assign(b.begin() + off, b.end());
    return m;
}

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t maxSize) {
    if (m.Size() <= maxSize) return {m};
    size_t header = m.HeaderSize();
    if (maxSize <= header) return {};
    size_t room = maxSize - header;
    // Rounds up. With 3000 bytes of data, a maxSize of 1200 and a header of 24, room is 1176 and
    // count is 3, with pieces of 1176, 1176 and 648 bytes.
    size_t count = (m.Data.size() + room - 1) / room;
    // FragID and FragCount are single bytes on the wire, so a larger count could not be expressed.
    if (count > 255) return {};
    std::vector<UDPMessage> frags;
    frags.reserve(count);
    for (size_t i = 0, off = 0; i < count; i++, off += room) {
        UDPMessage f;
        f.SessionID = m.SessionID;
        f.PacketID = m.PacketID;
        f.FragID = uint8_t(i);
        f.FragCount = uint8_t(count);
        f.Addr = m.Addr;
        size_t end = std::min(off + room, m.Data.size());
        f.Data.assign(m.Data.begin() + off, m.Data.begin() + end);
        frags.push_back(std::move(f));
    }
    return frags;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
    // A whole message, also one with a count of 0, goes through without touching a packet being
    // gathered.
    if (m.FragCount <= 1) return m;
    if (m.FragID >= m.FragCount) return std::nullopt;
    // Another packet id or count discards what was gathered and starts again with this fragment.
    // After frags_.clear() the size is 0, which no count of 2 or more equals, so the next fragment
    // always starts afresh, even under the same id.
    if (m.PacketID != packetID_ || m.FragCount != frags_.size()) {
        packetID_ = m.PacketID;
        frags_.assign(m.FragCount, std::nullopt);
        count_ = 1;
        size_ = m.Data.size();
        frags_[m.FragID] = std::move(m);
        return std::nullopt;
    }
    // Duplicates are dropped before the counters move, so count_ stays equal to the number of
    // filled slots.
    if (frags_[m.FragID]) return std::nullopt;
    size_ += m.Data.size();
    count_++;
    frags_[m.FragID] = std::move(m);
    if (size_ > MaxUDPSize * 16) {
        // No packet grows this large; drop what was gathered.
        frags_.clear();
        return std::nullopt;
    }
    if (count_ != frags_.size()) return std::nullopt;
    // Every slot is filled once count_ reaches the size, so the dereferences here and below hold.
    // Address and ids come from fragment 0; fragments may have arrived in any order, as the slots
    // put them right.
    UDPMessage whole = std::move(*frags_[0]);
    whole.FragID = 0;
    whole.FragCount = 1;
    whole.Data.reserve(size_);
    for (size_t i = 1; i < frags_.size(); i++) whole.Data.insert(whole.Data.end(), frags_[i]->Data.begin(), frags_[i]->Data.end());
    frags_.clear();
    return whole;
}

}  // namespace core::hysteria2
