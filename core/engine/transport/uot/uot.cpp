#include "core/engine/transport/uot/uot.h"

#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"

namespace core::uot {

namespace {

const Error ErrBadAddress = errors::Sentinel("uot: bad address type");
const Error ErrTooLarge = errors::Sentinel("uot: packet too large");

socks5::Addr Magic(std::string_view name) { return socks5::ParseAddr(std::string(name) + ":0"); }

}  // namespace

socks5::Addr RequestDestination(uint8_t version) {
    return Magic(version == Version2 ? MagicAddress : LegacyMagicAddress);
}

uint8_t VersionOf(const socks5::Addr& destination) {
    if (destination == Magic(LegacyMagicAddress)) return Version1;
    if (destination == Magic(MagicAddress)) return Version2;
    return 0;
}

Task<Result<Request>> ReadRequest(net::Conn& conn) {
    Result<uint8_t> isConnect = co_await socks5::ReadByte(conn);
    if (!isConnect) co_return isConnect.Err();
    socks5::AddrResult a = co_await socks5::ReadAddr0(conn);
    if (a.err) co_return a.err;
    co_return Request{*isConnect != 0, std::move(a.addr)};
}

bool AppendAddr(std::vector<uint8_t>& out, const net::AddrPtr& addr) {
    socks5::Addr s = addr ? socks5::ParseAddrToSocksAddr(addr) : socks5::Addr();
    std::span<const uint8_t> b = s.Bytes();
    if (b.empty()) return false;
    switch (b[0]) {
        case 1:
            out.push_back(0x00);
            break;
        case 4:
            out.push_back(0x01);
            break;
        case 3:
            out.push_back(0x02);
            break;
        default:
            return false;
    }
    out.insert(out.end(), b.begin() + 1, b.end());
    return true;
}

Task<Result<net::AddrPtr>> ReadAddr(net::Conn& conn) {
    Result<uint8_t> type = co_await socks5::ReadByte(conn);
    if (!type) co_return type.Err();
    uint8_t b[2 + 255 + 2];
    size_t n = 0;
    switch (*type) {
        case 0x00:
            n = 4 + 2;
            break;
        case 0x01:
            n = 16 + 2;
            break;
        case 0x02: {
            Result<uint8_t> len = co_await socks5::ReadByte(conn);
            if (!len) co_return len.Err();
            n = size_t(*len) + 2;
            net::IoResult r = co_await net::ReadFull(conn, {b, n});
            if (r.err) co_return r.err;
            co_return net::AddrPtr(std::make_shared<net::SocksAddr>(
                std::string(reinterpret_cast<char*>(b), *len), uint16_t(b[*len] << 8 | b[*len + 1])));
        }
        default:
            co_return ErrBadAddress;
    }
    net::IoResult r = co_await net::ReadFull(conn, {b, n});
    if (r.err) co_return r.err;
    netip::Addr ip = netip::Addr::FromSlice(b, n - 2);
    co_return net::UDPAddr(netip::AddrPort(ip, uint16_t(b[n - 2] << 8 | b[n - 1])));
}

struct Conn::Writers {
    runtime::AsyncMutex mu;
};

Conn::Conn(net::ConnPtr stream, std::optional<Request> request)
    : stream_(std::move(stream)), request_(std::move(request)), writers_(std::make_unique<Writers>()) {}

Conn::~Conn() = default;

Task<net::WaitReadFromResult> Conn::WaitReadFrom() {
    Result<net::AddrPtr> addr = co_await ReadAddr(*stream_);
    if (!addr) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, addr.Err()};
    uint8_t len[2];
    net::IoResult r = co_await net::ReadFull(*stream_, len);
    if (r.err) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, r.err};
    size_t n = size_t(len[0]) << 8 | len[1];
    buf::Buffer b = buf::Buffer::NewSize(n ? n : 1);
    r = co_await net::ReadFull(*stream_, b.FreeBytes().first(n));
    if (r.err) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, r.err};
    b.Extend(n);
    co_return net::WaitReadFromResult{std::move(b), *addr, Error()};
}

Task<net::ReadFromResult> Conn::ReadFrom(std::span<uint8_t> p) {
    net::WaitReadFromResult r = co_await WaitReadFrom();
    if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
    size_t n = std::min(p.size(), r.buffer.Len());
    std::memcpy(p.data(), r.buffer.Bytes().data(), n);
    co_return net::ReadFromResult{n, r.addr, Error()};
}

Task<net::IoResult> Conn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    if (p.size() > 0xFFFF) co_return net::IoResult{0, ErrTooLarge};
    std::vector<uint8_t> out;
    out.reserve(p.size() + 300);
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(writers_->mu);
    if (request_) {
        out.push_back(request_->IsConnect ? 1 : 0);
        out.insert(out.end(), request_->Destination.Bytes().begin(), request_->Destination.Bytes().end());
    }
    if (!AppendAddr(out, addr)) co_return net::IoResult{0, socks5::ErrInvalidAddress};
    out.push_back(uint8_t(p.size() >> 8));
    out.push_back(uint8_t(p.size()));
    out.insert(out.end(), p.begin(), p.end());
    net::IoResult w = co_await stream_->Write(out);
    if (w.err) co_return net::IoResult{0, w.err};
    request_.reset();
    co_return net::IoResult{p.size(), Error()};
}

std::shared_ptr<Conn> NewConn(net::ConnPtr stream, std::optional<Request> request) {
    return std::make_shared<Conn>(std::move(stream), std::move(request));
}

}  // namespace core::uot
