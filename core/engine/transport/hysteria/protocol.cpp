#include "core/engine/transport/hysteria/protocol.h"

#include <charconv>

#include "core/engine/common/runtime/await.h"

namespace core::hysteria {

const Error ErrInvalidDataLength = errors::Sentinel("invalid data length");

namespace {

const Error errInvalidPort = errors::Sentinel("invalid port");
const Error errInvalidPortRange = errors::Sentinel("invalid port range");

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
uint64_t get(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
}
void putText(std::vector<uint8_t>& out, std::string_view s) {
    put16(out, uint16_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Reads a 2-byte length and that many bytes.
Task<Result<std::string>> readText(net::Conn& c) {
    uint8_t len[2];
    net::IoResult r = co_await net::ReadFull(c, len);
    if (r.err) co_return r.err;
    std::string s(size_t(get(len)), '\0');
    if (!s.empty()) {
        r = co_await net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
        if (r.err) co_return r.err;
    }
    co_return s;
}

// Both hellos: a byte, two rates and a text.
struct helloFields {
    uint8_t first = 0;
    uint64_t send = 0, recv = 0;
    std::string text;
};
Task<Result<helloFields>> readHello(net::Conn& c) {
    uint8_t fixed[17];
    net::IoResult r = co_await net::ReadFull(c, fixed);
    if (r.err) co_return r.err;
    helloFields f{fixed[0], get(std::span<const uint8_t>(fixed + 1, 8)), get(std::span<const uint8_t>(fixed + 9, 8)), {}};
    Result<std::string> text = co_await readText(c);
    if (!text) co_return text.Err();
    f.text = std::move(*text);
    co_return f;
}

Result<uint16_t> parsePort(std::string_view s) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return errInvalidPort;
    return uint16_t(v);
}

}  // namespace

void WriteClientHello(const ClientHello& h, std::vector<uint8_t>& out) {
    out.push_back(ProtocolVersion);
    put64(out, h.SendBPS);
    put64(out, h.RecvBPS);
    putText(out, h.Auth);
}

Task<Result<ServerHello>> ReadServerHello(net::Conn& c) {
    Result<helloFields> f = co_await readHello(c);
    if (!f) co_return f.Err();
    co_return ServerHello{f->first == 1, f->send, f->recv, std::move(f->text)};
}

void WriteClientRequest(const ClientRequest& r, std::vector<uint8_t>& out) {
    out.push_back(r.UDP ? 1 : 0);
    putText(out, r.Host);
    put16(out, r.Port);
}

Task<Result<ServerResponse>> ReadServerResponse(net::Conn& c) {
    uint8_t fixed[5];
    net::IoResult r = co_await net::ReadFull(c, fixed);
    if (r.err) co_return r.err;
    ServerResponse resp;
    resp.OK = fixed[0] == 1;
    resp.UDPSessionID = uint32_t(get(std::span<const uint8_t>(fixed + 1, 4)));
    Result<std::string> m = co_await readText(c);
    if (!m) co_return m.Err();
    resp.Message = std::move(*m);
    co_return resp;
}

Task<Result<ClientHello>> ReadClientHello(net::Conn& c) {
    Result<helloFields> f = co_await readHello(c);
    if (!f) co_return f.Err();
    if (f->first != ProtocolVersion) co_return errors::New("unsupported protocol version");
    co_return ClientHello{f->send, f->recv, std::move(f->text)};
}

void WriteServerHello(const ServerHello& h, std::vector<uint8_t>& out) {
    out.push_back(h.OK ? 1 : 0);
    put64(out, h.SendBPS);
    put64(out, h.RecvBPS);
    putText(out, h.Message);
}

Task<Result<ClientRequest>> ReadClientRequest(net::Conn& c) {
    uint8_t flag[1];
    net::IoResult r = co_await net::ReadFull(c, flag);
    if (r.err) co_return r.err;
    ClientRequest req;
    req.UDP = flag[0] == 1;
    Result<std::string> host = co_await readText(c);
    if (!host) co_return host.Err();
    req.Host = std::move(*host);
    uint8_t port[2];
    r = co_await net::ReadFull(c, port);
    if (r.err) co_return r.err;
    req.Port = uint16_t(get(port));
    co_return req;
}

void WriteServerResponse(const ServerResponse& resp, std::vector<uint8_t>& out) {
    out.push_back(resp.OK ? 1 : 0);
    put32(out, resp.UDPSessionID);
    putText(out, resp.Message);
}

void UDPMessage::Pack(std::vector<uint8_t>& out) const {
    put32(out, SessionID);
    putText(out, Host);
    put16(out, Port);
    put16(out, MsgID);
    out.push_back(FragID);
    out.push_back(FragCount);
    put16(out, uint16_t(Data.size()));
    out.insert(out.end(), Data.begin(), Data.end());
}

Result<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> b) {
    if (b.size() < 6) return errors::ErrUnexpectedEOF;
    UDPMessage m;
    m.SessionID = uint32_t(get(b.subspan(0, 4)));
    const size_t hostLen = size_t(get(b.subspan(4, 2)));
    if (b.size() < 14 + hostLen) return errors::ErrUnexpectedEOF;
    m.Host.assign(reinterpret_cast<const char*>(b.data() + 6), hostLen);
    std::span<const uint8_t> rest = b.subspan(6 + hostLen);
    m.Port = uint16_t(get(rest.subspan(0, 2)));
    m.MsgID = uint16_t(get(rest.subspan(2, 2)));
    m.FragID = rest[4];
    m.FragCount = rest[5];
    const size_t dataLen = size_t(get(rest.subspan(6, 2)));
    if (dataLen != rest.size() - 8) return ErrInvalidDataLength;
    m.Data.assign(rest.begin() + 8, rest.end());
    return m;
}

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t maxPayload) {
    if (m.Size() <= maxPayload) return {m};
    if (maxPayload <= m.HeaderSize()) return {};
    const size_t f = maxPayload - m.HeaderSize();
    const size_t count = (m.Data.size() + f - 1) / f;
    if (count > 255) return {};
    std::vector<UDPMessage> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        UDPMessage frag;
        frag.SessionID = m.SessionID;
        frag.Host = m.Host;
        frag.Port = m.Port;
        frag.MsgID = m.MsgID;
        frag.FragID = uint8_t(i);
        frag.FragCount = uint8_t(count);
        const size_t start = i * f;
        const size_t end = std::min(start + f, m.Data.size());
        frag.Data.assign(m.Data.begin() + long(start), m.Data.begin() + long(end));
        out.push_back(std::move(frag));
    }
    return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
    if (m.FragCount <= 1) return m;
    if (m.FragID >= m.FragCount) return std::nullopt;
    if (m.MsgID != msgID_ || frags_.empty()) {
        msgID_ = m.MsgID;
        frags_.assign(m.FragCount, std::nullopt);
        const uint8_t id = m.FragID;
        frags_[id] = std::move(m);
        count_ = 1;
        return std::nullopt;
    }
    if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
    const uint8_t id = m.FragID;
    frags_[id] = std::move(m);
    if (++count_ < frags_.size()) return std::nullopt;
    std::vector<uint8_t> data;
    for (const auto& f : frags_) data.insert(data.end(), f->Data.begin(), f->Data.end());
    // The last fragment's header goes with the whole data.
    UDPMessage whole = std::move(*frags_[id]);
    whole.Data = std::move(data);
    whole.FragID = 0;
    whole.FragCount = 1;
    frags_.clear();
    count_ = 0;
    return whole;
}

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
    std::vector<uint16_t> ports;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        const size_t dash = part.find('-');
        if (dash == std::string_view::npos) {
            Result<uint16_t> p = parsePort(part);
            if (!p) return p.Err();
            ports.push_back(*p);
        } else {
            std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
            if (b.find('-') != std::string_view::npos) return errInvalidPortRange;
            Result<uint16_t> lo = parsePort(a), hi = parsePort(b);
            if (!lo || !hi) return errInvalidPortRange;
            uint16_t x = std::min(*lo, *hi), y = std::max(*lo, *hi);
            for (uint32_t p = x; p <= y; ++p) ports.push_back(uint16_t(p));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (ports.empty()) return errInvalidPort;
    return ports;
}

}  // namespace core::hysteria
