#include <cstring>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/vmess/vmess_internal.h"

namespace core::vmess {

using namespace detail::codec;

namespace detail::xudp {

// Mux.Cool frame fields as XUDP uses them.
constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
constexpr uint8_t kNetworkTCP = 1, kNetworkUDP = 2;
constexpr size_t kMaxPacket = 65535;

net::AddrPtr addrOf(const net::SocksAddr& a) {
    if (!a.IsFqdn()) return net::UDPAddr(netip::AddrPort(a.IP().Unmap(), a.Port()));
    return std::make_shared<net::SocksAddr>(a);
}

std::optional<net::SocksAddr> socksOf(const net::AddrPtr& addr) {
    if (!addr) return std::nullopt;
    if (auto s = std::dynamic_pointer_cast<const net::SocksAddr>(addr)) return *s;
    std::optional<netip::AddrPort> ap = addr->AddrPort();
    if (!ap || !ap->Address().IsValid()) return std::nullopt;
    return net::SocksAddr(ap->Address().Unmap(), ap->Port());
}

struct frame {
    uint8_t status = 0;
    uint8_t option = 0;
    uint8_t network = 0;
    std::optional<net::SocksAddr> addr;
    size_t dataLen = 0;  // bytes of data that follow (read by the caller)
};

// Reads one frame's metadata and, when it has data, its length.
Task<Result<frame>> readFrame(net::Conn& c) {
    uint8_t lenBytes[2];
    if (net::IoResult r = co_await net::ReadFull(c, lenBytes); r.err) co_return r.err;
    const size_t metaLen = size_t(lenBytes[0]) << 8 | lenBytes[1];
    if (metaLen < 4 || metaLen > 512) co_return errors::New("xudp: bad frame");
    uint8_t meta[512];
    if (net::IoResult r = co_await net::ReadFull(c, {meta, metaLen}); r.err) co_return r.err;
    frame f;
    f.status = meta[2];
    f.option = meta[3];
    if ((f.status == kStatusNew || f.status == kStatusKeep) && metaLen > 4) {
        f.network = meta[4];
        net::SocksAddr a(netip::Addr(), 0);
        if (metaLen > 5 && GetAddress({meta + 5, metaLen - 5}, &a) > 0) f.addr = a;
    }
    if (f.option & kOptionData) {
        uint8_t dl[2];
        if (net::IoResult r = co_await net::ReadFull(c, dl); r.err) co_return r.err;
        f.dataLen = size_t(dl[0]) << 8 | dl[1];
    }
    co_return f;
}

// Reads n bytes of frame data into p (the rest of a datagram too large for p is dropped).
Task<Result<size_t>> readData(net::Conn& c, size_t n, std::span<uint8_t> p) {
    const size_t take = std::min(n, p.size());
    if (take > 0) {
        if (net::IoResult r = co_await net::ReadFull(c, p.first(take)); r.err) co_return r.err;
    }
    uint8_t skip[512];
    for (size_t left = n - take; left > 0;) {
        const size_t k = std::min(left, sizeof(skip));
        if (net::IoResult r = co_await net::ReadFull(c, {skip, k}); r.err) co_return r.err;
        left -= k;
    }
    co_return take;
}

// Both ends of an XUDP session: frames over one stream, each datagram with its own address.
class conn final : public net::PacketConn {
  public:
    conn(net::ConnPtr stream, bool client, std::optional<net::SocksAddr> first,
         std::array<uint8_t, 8> globalID)
        : stream_(std::move(stream)), client_(client), first_(std::move(first)), globalID_(globalID) {}

    // A datagram that came with the session's first frame, delivered by the first read.
    void SetPending(std::vector<uint8_t> data, net::SocksAddr from) {
        pending_ = std::move(data);
        pendingFrom_ = std::move(from);
        hasPending_ = true;
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        if (hasPending_) {
            hasPending_ = false;
            const size_t n = std::min(p.size(), pending_.size());
            std::memcpy(p.data(), pending_.data(), n);
            pending_.clear();
            pending_.shrink_to_fit();
            co_return net::ReadFromResult{n, addrOf(pendingFrom_), Error()};
        }
        for (;;) {
            Result<frame> f = co_await readFrame(*stream_);
            if (!f) co_return net::ReadFromResult{0, nullptr, f.Err()};
            if (f->status == kStatusEnd) co_return net::ReadFromResult{0, nullptr, errors::ErrEOF};
            if (f->addr) last_ = *f->addr;
            // Plain Mux.Cool peers answer without an address: the reply is from the first destination.
            if (!last_) last_ = first_;
            Result<size_t> n = co_await readData(*stream_, f->dataLen, p);
            if (!n) co_return net::ReadFromResult{0, nullptr, n.Err()};
            if (f->status == kStatusKeepAlive || !(f->option & kOptionData)) continue;
            if (!last_) continue;
            co_return net::ReadFromResult{*n, addrOf(*last_), Error()};
        }
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        std::optional<net::SocksAddr> to = socksOf(addr);
        if (!to) to = first_;
        if (!to) co_return net::IoResult{0, errors::New("xudp: no destination")};
        if (p.size() > kMaxPacket)
            co_return net::IoResult{0, errors::Wrap("xudp: packet too large", net::ErrDatagramTooLarge)};
        const bool isNew = client_ && !sentNew_;
        pool::Bytes out = pool::Get(int64_t(2 + 5 + 4 + 255 + 8 + 2 + p.size()));
        uint8_t* d = out.data();
        size_t at = 2;
        d[at++] = 0;  // session 0
        d[at++] = 0;
        d[at++] = isNew ? kStatusNew : kStatusKeep;
        d[at++] = kOptionData;
        d[at++] = kNetworkUDP;
        at += PutAddressTo(d + at, *to);
        if (isNew) {
            std::memcpy(d + at, globalID_.data(), 8);
            at += 8;
        }
        d[0] = uint8_t((at - 2) >> 8);
        d[1] = uint8_t(at - 2);
        d[at++] = uint8_t(p.size() >> 8);
        d[at++] = uint8_t(p.size());
        if (!p.empty()) std::memcpy(d + at, p.data(), p.size());
        at += p.size();
        // Replies come from several tunnel workers; the stream takes one frame at a time.
        co_await writeMu_.Lock();
        net::IoResult w = co_await stream_->Write({out.data(), at});
        if (!w.err && isNew) sentNew_ = true;
        writeMu_.Unlock();
        (void)pool::Put(std::move(out));
        co_return net::IoResult{w.err ? 0 : p.size(), w.err};
    }

    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }

  private:
    net::ConnPtr stream_;
    bool client_;
    bool sentNew_ = false;
    std::optional<net::SocksAddr> first_, last_;
    std::array<uint8_t, 8> globalID_;
    std::vector<uint8_t> pending_;
    net::SocksAddr pendingFrom_{netip::Addr(), 0};
    bool hasPending_ = false;
    runtime::AsyncMutex writeMu_;
};

// The server's end of a UDP request: every datagram from and to the request's destination.
class serverPacketConn final : public net::PacketConn {
  public:
    serverPacketConn(net::ConnPtr stream, net::AddrPtr dest)
        : stream_(std::move(stream)), dest_(std::move(dest)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        net::IoResult r = co_await stream_->Read(p);
        co_return net::ReadFromResult{r.n, r.err ? nullptr : dest_, r.err};
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        co_await writeMu_.Lock();
        net::IoResult w = co_await stream_->Write(p);
        writeMu_.Unlock();
        co_return w;
    }
    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }

  private:
    net::ConnPtr stream_;
    net::AddrPtr dest_;
    runtime::AsyncMutex writeMu_;
};

// The per-datagram address form on the client: type, address, port, payload.
class packetAddrConn final : public net::PacketConn {
  public:
    explicit packetAddrConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        pool::Bytes b = pool::Get(int64_t(std::min<size_t>(p.size() + 19, kMaxPacket)));
        for (;;) {
            net::ReadFromResult r = co_await inner_->ReadFrom(b.span());
            if (r.err) {
                (void)pool::Put(std::move(b));
                co_return r;
            }
            const uint8_t* d = b.data();
            const size_t ipLen = r.n == 0 ? 0 : d[0] == 1 ? 4 : d[0] == 2 ? 16 : 0;
            if (ipLen == 0 || r.n < 3 + ipLen) continue;
            netip::Addr ip = netip::Addr::FromSlice(d + 1, ipLen);
            const uint16_t port = uint16_t(d[1 + ipLen] << 8 | d[2 + ipLen]);
            const size_t n = std::min(p.size(), r.n - 3 - ipLen);
            std::memcpy(p.data(), d + 3 + ipLen, n);
            (void)pool::Put(std::move(b));
            co_return net::ReadFromResult{n, net::UDPAddr(netip::AddrPort(ip, port)), Error()};
        }
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        std::optional<net::SocksAddr> to = socksOf(addr);
        if (!to || to->IsFqdn() || !to->IP().IsValid()) co_return net::IoResult{0, ErrPacketAddrFqdn};
        netip::Addr ip = to->IP().Unmap();
        pool::Bytes b = pool::Get(int64_t(19 + p.size()));
        uint8_t* d = b.data();
        size_t at = 0;
        if (ip.Is4()) {
            d[at++] = 1;
            auto a = ip.As4();
            std::memcpy(d + at, a.data(), 4);
            at += 4;
        } else {
            d[at++] = 2;
            auto a = ip.As16();
            std::memcpy(d + at, a.data(), 16);
            at += 16;
        }
        d[at++] = uint8_t(to->Port() >> 8);
        d[at++] = uint8_t(to->Port());
        if (!p.empty()) std::memcpy(d + at, p.data(), p.size());
        net::IoResult w = co_await inner_->WriteTo({d, at + p.size()}, addr);
        (void)pool::Put(std::move(b));
        co_return net::IoResult{w.err ? 0 : p.size(), w.err};
    }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

  private:
    net::PacketConnPtr inner_;
};

}  // namespace detail::xudp

net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, const net::SocksAddr& dest,
                               const std::array<uint8_t, 8>& globalID) {
    return std::make_shared<detail::xudp::conn>(std::move(stream), true, dest, globalID);
}

net::PacketConnPtr NewPacketAddrConn(net::PacketConnPtr conn) {
    return std::make_shared<detail::xudp::packetAddrConn>(std::move(conn));
}

net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, const net::SocksAddr& destination) {
    return std::make_shared<detail::xudp::serverPacketConn>(std::move(stream),
                                                            detail::xudp::addrOf(destination));
}

Task<Result<std::pair<net::SocksAddr, net::PacketConnPtr>>> AcceptXUDP(net::ConnPtr stream) {
    using namespace detail::xudp;
    Result<frame> f = co_await readFrame(*stream);
    if (!f) co_return f.Err();
    if (f->status != kStatusNew || !f->addr) co_return errors::New("xudp: bad first frame");
    if (f->network == kNetworkTCP) co_return errors::New("vmess: Mux.Cool streams are not available yet");
    if (f->network != kNetworkUDP) co_return errors::New("xudp: bad network");
    std::vector<uint8_t> first(f->dataLen);
    if (f->dataLen > 0) {
        if (net::IoResult r = co_await net::ReadFull(*stream, first); r.err) co_return r.err;
    }
    auto c = std::make_shared<conn>(std::move(stream), false, *f->addr, std::array<uint8_t, 8>{});
    if (f->option & kOptionData) c->SetPending(std::move(first), *f->addr);
    co_return std::pair<net::SocksAddr, net::PacketConnPtr>(*f->addr, net::PacketConnPtr(std::move(c)));
}

Task<Result<MuxRequest>> AcceptMux(net::ConnPtr stream) {
    using namespace detail::xudp;
    std::vector<uint8_t> head(2);
    if (net::IoResult r = co_await net::ReadFull(*stream, head); r.err) co_return r.err;
    const size_t metaLen = size_t(head[0]) << 8 | head[1];
    if (metaLen < 4 || metaLen > 512) co_return errors::New("mux.cool: invalid metalen");
    head.resize(2 + metaLen);
    if (net::IoResult r = co_await net::ReadFull(*stream, {head.data() + 2, metaLen}); r.err) co_return r.err;
    // XUDP opens its one session with id 0; Mux.Cool clients number theirs from 1, datagram
    // sessions among them.
    const bool datagram =
        head[2] == 0 && head[3] == 0 && head[4] == kStatusNew && metaLen > 4 && head[6] == kNetworkUDP;
    net::ConnPtr whole = net::NewCachedConn(std::move(stream), std::move(head));
    MuxRequest out;
    if (!datagram) {
        out.muxCool = std::move(whole);
        co_return out;
    }
    Result<std::pair<net::SocksAddr, net::PacketConnPtr>> x = co_await AcceptXUDP(std::move(whole));
    if (!x) co_return x.Err();
    out.xudp = std::move(*x);
    co_return out;
}

}  // namespace core::vmess
