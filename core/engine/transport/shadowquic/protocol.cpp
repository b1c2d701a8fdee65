#include "core/engine/transport/shadowquic/protocol.h"

#include <algorithm>
#include <cctype>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/strings.h"

namespace core::shadowquic {

const Error ErrInvalidAddress = errors::Sentinel("shadowquic: invalid address");
const Error ErrInvalidDatagram = errors::Sentinel("shadowquic: invalid datagram");
const Error ErrPacketTooLarge = errors::Sentinel("shadowquic: packet too large");


namespace {

Task<Error> writeAll(net::Conn& w, std::span<const uint8_t> p) {
    net::IoResult r = co_await w.Write(p);
    co_return r.err;
}

Task<Error> readFull(net::Conn& r, std::span<uint8_t> p) {
    net::IoResult got = co_await net::ReadFull(r, p);
    co_return got.err;
}

}  // namespace

Task<Error> WriteRequest(net::Conn& w, uint8_t command, std::span<const uint8_t> addr) {
    if (addr.empty()) co_return ErrInvalidAddress;
    uint8_t c = command;
    if (Error err = co_await writeAll(w, std::span<const uint8_t>(&c, 1))) co_return err;
    co_return co_await writeAll(w, addr);
}

Task<Result<uint8_t>> ReadCommand(net::Conn& r) { co_return co_await socks5::ReadByte(r); }

Task<Result<socks5::Addr>> ReadRequestAddr(net::Conn& r) {
    socks5::AddrResult a = co_await socks5::ReadAddr0(r);
    if (a.err) co_return a.err;
    co_return std::move(a.addr);
}

Task<Error> WriteUDPControl(net::Conn& w, std::span<const uint8_t> addr, uint16_t id) {
    if (addr.empty()) co_return ErrInvalidAddress;
    std::vector<uint8_t> rec(addr.begin(), addr.end());
    rec.push_back(uint8_t(id >> 8));
    rec.push_back(uint8_t(id));
    co_return co_await writeAll(w, rec);
}

Task<Result<uint16_t>> ReadUint16(net::Conn& r) {
    uint8_t b[2];
    if (Error err = co_await readFull(r, b)) co_return err;
    co_return uint16_t(b[0] << 8 | b[1]);
}

Task<Result<UDPControl>> ReadUDPControl(net::Conn& r) {
    socks5::AddrResult a = co_await socks5::ReadAddr0(r);
    if (a.err) co_return a.err;
    auto id = co_await ReadUint16(r);
    if (!id) co_return id.Err();
    co_return UDPControl{std::move(a.addr), *id};
}

void EncodeDatagram(uint16_t id, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(2 + payload.size());
    out.push_back(uint8_t(id >> 8));
    out.push_back(uint8_t(id));
    out.insert(out.end(), payload.begin(), payload.end());
}

Result<Datagram> DecodeDatagram(std::span<const uint8_t> d) {
    if (d.size() < 2) return ErrInvalidDatagram;
    return Datagram{uint16_t(d[0] << 8 | d[1]), d.subspan(2)};
}

Task<Error> WritePacketStreamHeader(net::Conn& w, uint16_t id) {
    uint8_t b[2] = {uint8_t(id >> 8), uint8_t(id)};
    co_return co_await writeAll(w, b);
}

Task<Error> WritePacketStreamPayload(net::Conn& w, std::span<const uint8_t> payload) {
    if (payload.size() > MaxPacketSize) co_return ErrPacketTooLarge;
    uint8_t b[2] = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    if (Error err = co_await writeAll(w, b)) co_return err;
    if (payload.empty()) co_return Error{};
    co_return co_await writeAll(w, payload);
}

Result<socks5::Addr> AddrFromText(const std::string& text) {
    socks5::Addr a = socks5::ParseAddr(text);
    if (a.Empty()) return gofmt::Errorf("%w: %s", ErrInvalidAddress, text);
    return a;
}

Result<socks5::Addr> AddrFromNetAddr(const net::AddrPtr& addr) {
    if (!addr) return ErrInvalidAddress;
    socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
    if (!a.Empty()) return a;
    return AddrFromText(addr->String());
}

socks5::Addr UnspecifiedAddr() {
    static const uint8_t zero[7] = {0x01, 0, 0, 0, 0, 0, 0};
    return socks5::Addr(zero);
}

Result<uint32_t> ParseQUICVersion(const std::string& text) {
    std::string s(utils::TrimSpace(text));
    for (char& c : s) c = c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    if (s == "1" || s == "v1" || s == "rfc9000" || s == "rfc-9000") return QUICVersion1;
    if (s == "2" || s == "v2" || s == "rfc9369" || s == "rfc-9369") return QUICVersion2;
    return gofmt::Errorf("unsupported QUIC version %q (supported: v1, v2)", text);
}

Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& texts) {
    std::vector<uint32_t> out;
    for (const std::string& t : texts) {
        auto v = ParseQUICVersion(t);
        if (!v) return v.Err();
        if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
    }
    return out;
}

}  // namespace core::shadowquic
