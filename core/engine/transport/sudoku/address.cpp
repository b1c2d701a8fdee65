// The target address codec and the UDP-over-TCP datagram stream.

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

namespace {
const Error errShortBuffer = errors::Sentinel("short buffer");
}  // namespace

Result<Bytes> EncodeAddress(std::string_view hostPort) {
    Result<netip::HostPort> hp = netip::SplitHostPort(hostPort);
    if (!hp) return hp.Err();
    Result<uint64_t> port = gofmt::ParseUint(hp->port, 10, 16);
    if (!port) return port.Err();
    std::string host = hp->host;
    if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
    Bytes out;
    if (Result<netip::Addr> ip = netip::ParseAddr(host); ip) {
        const netip::Addr a = ip->Unmap();
        if (a.Is4()) {
            out.push_back(1);
            auto b = a.As4();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            out.push_back(4);
            auto b = a.As16();
            out.insert(out.end(), b.begin(), b.end());
        }
    } else {
        if (host.size() > 255) return errors::New("domain too long");
        out.push_back(3);
        out.push_back(uint8_t(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    out.push_back(uint8_t(*port >> 8));
    out.push_back(uint8_t(*port));
    return out;
}

Result<std::string> DecodeAddress(ByteView& in) {
    auto take = [&](size_t n, ByteView& out) -> Error {
        if (in.size() < n) {
            const bool none = in.empty();
            in = {};
            return none ? errors::ErrEOF : errors::ErrUnexpectedEOF;
        }
        out = in.first(n);
        in = in.subspan(n);
        return Error();
    };
    ByteView t;
    if (Error e = take(1, t)) return e;
    std::string host;
    ByteView b;
    switch (t[0]) {
        case 1:
            if (Error e = take(4, b)) return errors::ErrUnexpectedEOF;
            host = netip::Addr::FromSlice(b.data(), 4).String();
            break;
        case 3: {
            if (Error e = take(1, b)) return errors::ErrUnexpectedEOF;
            const size_t n = b[0];
            if (Error e = take(n, b)) return errors::ErrUnexpectedEOF;
            host.assign(b.begin(), b.end());
            break;
        }
        case 4:
            if (Error e = take(16, b)) return errors::ErrUnexpectedEOF;
            host = netip::Addr::FromSlice(b.data(), 16).Unmap().String();
            break;
        default:
            return gofmt::Errorf("unknown address type: %d", int(t[0]));
    }
    if (Error e = take(2, b)) return errors::ErrUnexpectedEOF;
    return netip::JoinHostPort(host, std::to_string(int(b[0]) << 8 | b[1]));
}

Task<Error> WriteDatagram(net::Conn& w, std::string_view addr, ByteView payload) {
    Result<Bytes> a = EncodeAddress(addr);
    if (!a) co_return gofmt::Errorf("encode address: %w", a.Err());
    if (a->empty() || a->size() > 65535) co_return gofmt::Errorf("address too long: %d", int(a->size()));
    if (payload.size() > 65535) co_return gofmt::Errorf("payload too large: %d", int(payload.size()));
    const uint8_t head[4] = {uint8_t(a->size() >> 8), uint8_t(a->size()), uint8_t(payload.size() >> 8),
                             uint8_t(payload.size())};
    // One write per frame: a datagram never straddles another writer's.
    Bytes frame(head, head + 4);
    frame.insert(frame.end(), a->begin(), a->end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    net::IoResult r = co_await w.Write(frame);
    co_return r.err;
}

namespace {

struct datagramHead {
    std::string addr;
    size_t payloadLen = 0;
};

Task<Result<datagramHead>> readDatagramHead(net::Conn& r) {
    uint8_t head[4];
    net::IoResult res = co_await net::ReadFull(r, head);
    if (res.err) co_return res.err;
    const size_t alen = size_t(head[0]) << 8 | head[1];
    const size_t plen = size_t(head[2]) << 8 | head[3];
    if (alen == 0) co_return gofmt::Errorf("invalid address length: %d", 0);
    Bytes a(alen);
    res = co_await net::ReadFull(r, a);
    if (res.err) co_return res.err;
    ByteView in(a);
    Result<std::string> addr = DecodeAddress(in);
    if (!addr) co_return gofmt::Errorf("decode address: %w", addr.Err());
    co_return datagramHead{*addr, plen};
}

Task<Error> discard(net::Conn& r, size_t n) {
    uint8_t buf[2048];
    while (n > 0) {
        net::IoResult res = co_await net::ReadFull(r, std::span(buf, std::min(n, sizeof(buf))));
        if (res.err) co_return res.err;
        n -= res.n;
    }
    co_return Error();
}

}  // namespace

Task<Result<Datagram>> ReadDatagram(net::Conn& r) {
    Result<datagramHead> h = co_await readDatagramHead(r);
    if (!h) co_return h.Err();
    Datagram d{std::move(h->addr), Bytes(h->payloadLen)};
    net::IoResult res = co_await net::ReadFull(r, d.payload);
    if (res.err) co_return res.err;
    co_return d;
}

Task<net::ReadFromResult> UoTPacketConn::ReadFrom(std::span<uint8_t> p) {
    for (;;) {
        Result<datagramHead> h = co_await readDatagramHead(*conn_);
        if (!h) co_return net::ReadFromResult{0, nullptr, h.Err()};
        if (h->payloadLen > p.size()) {
            Error e = co_await discard(*conn_, h->payloadLen);
            co_return net::ReadFromResult{0, nullptr, e ? e : errShortBuffer};
        }
        Result<netip::AddrPort> ap = netip::ParseAddrPort(h->addr);
        if (!ap) {
            Error e = co_await discard(*conn_, h->payloadLen);
            if (e) co_return net::ReadFromResult{0, nullptr, e};
            log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %v", h->addr, ap.Err());
            continue;
        }
        net::IoResult res = co_await net::ReadFull(*conn_, p.first(h->payloadLen));
        if (res.err) co_return net::ReadFromResult{0, nullptr, res.err};
        co_return net::ReadFromResult{
            h->payloadLen, net::UDPAddr(netip::AddrPort(ap->Address().Unmap(), ap->Port())), {}};
    }
}

Task<net::IoResult> UoTPacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    if (!addr) co_return net::IoResult{0, errors::New("address is nil")};
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(writeMu_);
    const std::string text = addr->String();
    Error e = co_await WriteDatagram(*conn_, text, p);
    if (e) co_return net::IoResult{0, e};
    co_return net::IoResult{p.size(), {}};
}

}  // namespace core::sudoku
