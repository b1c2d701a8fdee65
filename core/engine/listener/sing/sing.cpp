#include "core/engine/listener/sing/sing.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/uot/uot.h"
#include "core/engine/transport/vmess/vmess.h"

namespace core::sing {

const Error ErrNotSpecialFqdn = errors::Sentinel("not special fqdn");
const Error ErrAddressInvalid = errors::Sentinel("address is invalid");
const Error ErrWriteBackToClosed = errors::Sentinel("writeBack to closed connection");
const Error ErrPacketAddrFqdnUnsupported = errors::Sentinel("packetaddr: fqdn unsupported");

namespace {

const Error errNotReached = errors::Sentinel("the tunnel dialled no connection to the destination");

// The writer of one association, emptied when the association ends so that late replies fail.
struct WriterHolder {
    std::mutex mu;
    PacketWriterPtr writer;
    PacketWriterPtr Get() {
        std::lock_guard lock(mu);
        return writer;
    }
    void Clear() {
        std::lock_guard lock(mu);
        writer.reset();
    }
};

class bridgePacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    bridgePacket(std::shared_ptr<WriterHolder> holder, net::AddrPtr rAddr, net::AddrPtr lAddr, buf::Buffer b)
        : holder_(std::move(holder)),
          rAddr_(std::move(rAddr)),
          lAddr_(std::move(lAddr)),
          buffer_(std::move(b)) {}
    std::span<const uint8_t> Data() const override {
        return buffer_.IsNull() ? std::span<const uint8_t>() : buffer_.Bytes();
    }
    void Drop() override { buffer_.Release(); }
    net::AddrPtr LocalAddr() const override { return rAddr_; }
    net::AddrPtr InAddr() const override { return lAddr_; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        if (!addr) co_return net::IoResult{0, ErrAddressInvalid};
        PacketWriterPtr w = holder_->Get();
        if (!w) co_return net::IoResult{0, ErrWriteBackToClosed};
        co_return co_await w->WritePacket(b, addr);
    }

  private:
    std::shared_ptr<WriterHolder> holder_;
    net::AddrPtr rAddr_, lAddr_;
    buf::Buffer buffer_;
};

class connWriter final : public PacketWriter {
  public:
    explicit connWriter(net::PacketConnPtr conn) : conn_(std::move(conn)) {}
    Task<net::IoResult> WritePacket(std::span<const uint8_t> payload, const net::AddrPtr& from) override {
        co_return co_await conn_->WriteTo(payload, from);
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }

  private:
    net::PacketConnPtr conn_;
};

// Datagrams of a UDP-over-stream session in connect mode: a 2-byte length and the payload, every
// one for the request's destination.
class connectUoTConn final : public net::PacketConn {
  public:
    connectUoTConn(net::ConnPtr stream, net::AddrPtr destination)
        : stream_(std::move(stream)), destination_(std::move(destination)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        uint8_t head[2];
        net::IoResult r = co_await net::ReadFull(*stream_, head);
        if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
        size_t n = size_t(head[0]) << 8 | head[1];
        // Straight into the caller's buffer; what does not fit is read past and dropped.
        size_t copied = std::min(n, p.size());
        if (copied > 0) {
            r = co_await net::ReadFull(*stream_, p.first(copied));
            if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
        }
        for (size_t rest = n - copied; rest > 0;) {
            uint8_t sink[512];
            size_t m = std::min(rest, sizeof(sink));
            r = co_await net::ReadFull(*stream_, std::span(sink, m));
            if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
            rest -= m;
        }
        co_return net::ReadFromResult{copied, destination_, Error()};
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        if (p.size() > 0xffff) co_return net::IoResult{0, errors::New("uot: packet too large")};
        pool::Bytes out = pool::Get(int64_t(2 + p.size()));
        out[0] = uint8_t(p.size() >> 8);
        out[1] = uint8_t(p.size());
        if (!p.empty()) std::memcpy(out.data() + 2, p.data(), p.size());
        // Replies come from several tunnel workers; the stream takes one write at a time.
        co_await writeMu_.Lock();
        net::IoResult w = co_await stream_->Write(out.span());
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
    net::AddrPtr destination_;
    runtime::AsyncMutex writeMu_;
};

// Per-datagram addresses on an association: a type byte (1 IPv4, 2 IPv6), a 2-byte port, the payload.
class packetAddrConn final : public net::PacketConn {
  public:
    packetAddrConn(net::PacketConnPtr conn, net::AddrPtr peer)
        : conn_(std::move(conn)), peer_(std::move(peer)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            buf::Buffer b = buf::NewPacket();
            net::ReadFromResult r = co_await conn_->ReadFrom(b.FreeBytes());
            if (r.err) co_return r;
            auto decoded = DecodePacketAddr(b.FreeBytes().first(r.n));
            if (!decoded) continue;  // not a datagram of this form
            std::span<const uint8_t> payload = decoded->second;
            size_t copied = std::min(payload.size(), p.size());
            std::memcpy(p.data(), payload.data(), copied);
            co_return net::ReadFromResult{copied, std::move(decoded->first), Error()};
        }
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        std::optional<netip::AddrPort> ap = addr ? addr->AddrPort() : std::nullopt;
        if (!ap || !ap->Address().IsValid()) co_return net::IoResult{0, ErrPacketAddrFqdnUnsupported};
        netip::Addr ip = ap->Address().Unmap();
        std::vector<uint8_t> out;
        out.reserve(19 + p.size());
        if (ip.Is4()) {
            out.push_back(1);
            auto a = ip.As4();
            out.insert(out.end(), a.begin(), a.end());
        } else {
            out.push_back(2);
            auto a = ip.As16();
            out.insert(out.end(), a.begin(), a.end());
        }
        out.push_back(uint8_t(ap->Port() >> 8));
        out.push_back(uint8_t(ap->Port()));
        out.insert(out.end(), p.begin(), p.end());
        net::IoResult w = co_await conn_->WriteTo(out, peer_);
        co_return net::IoResult{w.err ? 0 : p.size(), w.err};
    }
    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

  private:
    net::PacketConnPtr conn_;
    net::AddrPtr peer_;
};

}  // namespace

std::optional<std::pair<net::AddrPtr, std::span<const uint8_t>>> DecodePacketAddr(
    std::span<const uint8_t> d) {
    size_t ipLen = d.empty() ? 0 : d[0] == 1 ? 4 : d[0] == 2 ? 16 : 0;
    if (ipLen == 0 || d.size() < 1 + ipLen + 2) return std::nullopt;
    netip::Addr ip = netip::Addr::FromSlice(d.data() + 1, ipLen);
    uint16_t port = uint16_t(d[1 + ipLen] << 8 | d[2 + ipLen]);
    return std::pair<net::AddrPtr, std::span<const uint8_t>>(net::UDPAddr(netip::AddrPort(ip, port)),
                                                             d.subspan(3 + ipLen));
}

namespace {

net::AddrPtr ipAddr(const net::SocksAddr& a, bool udp) {
    if (a.IsFqdn() || !a.IP().IsValid()) return nullptr;
    netip::AddrPort ap(a.IP().Unmap(), a.Port());
    return udp ? net::UDPAddr(ap) : net::TCPAddr(ap);
}

net::SocksAddr parseSocksAddr(std::string_view hostport) {
    Result<netip::HostPort> hp = netip::SplitHostPort(hostport);
    if (!hp) return net::SocksAddr(netip::Addr(), 0);
    uint16_t port = 0;
    for (char c : hp->port) {
        if (c < '0' || c > '9') return net::SocksAddr(netip::Addr(), 0);
        port = uint16_t(port * 10 + (c - '0'));
    }
    if (Result<netip::Addr> ip = netip::ParseAddr(hp->host)) return net::SocksAddr(*ip, port);
    return net::SocksAddr(hp->host, port);
}

// The context's additions, then the authenticated user.
std::vector<Addition> contextAdditions(const InboundContext& ctx) {
    std::vector<Addition> out = ctx.Additions;
    if (!ctx.User.empty()) out.push_back(inbound::WithInUser(ctx.User));
    return out;
}

}  // namespace

std::pair<ListenerHandlerPtr, Error> NewListenerHandler(ListenerConfig config) {
    auto h = std::shared_ptr<ListenerHandler>(new ListenerHandler());
    h->config_ = std::move(config);
    h->id_ = utils::NewUUIDV4();
    const listenerconfig::BrutalOptions& b = h->config_.MuxOption.Brutal;
    if (b.Enabled) {
        h->sendBps_ = utils::StringToBps(b.Up);
        h->receiveBps_ = utils::StringToBps(b.Down);
    }
    return {h, Error()};
}

bool IsSpecialFqdn(std::string_view host) {
    return host == kMuxHost || host == kMuxCoolHost || host == kUoTLegacyHost || host == kUoTHost;
}

std::shared_ptr<ListenerHandler> ListenerHandler::TypeMutation(constant::Type type) const {
    auto h = std::make_shared<ListenerHandler>(*this);
    h->config_.Type = type;
    return h;
}

void ListenerHandler::NewError(const Error& err) const {
    log::Warnln("%s listener get error: %s", constant::String(config_.Type), err.Message());
}

Task<Error> ListenerHandler::NewConnection(InboundContext ctx, net::ConnPtr conn, InboundMetadata metadata) {
    if (metadata.Destination.IsFqdn() && IsSpecialFqdn(metadata.Destination.Fqdn()))
        co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(metadata));
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = config_.Type;
    m->RawSrcAddr = ipAddr(metadata.Source, false);
    m->RawDstAddr = ipAddr(metadata.Destination, false);
    inbound::ApplyAdditions(*m, {inbound::WithDstAddr(std::make_shared<net::SocksAddr>(metadata.Destination)),
                                 inbound::WithSrcAddr(std::make_shared<net::SocksAddr>(metadata.Source)),
                                 inbound::WithInAddr(conn->LocalAddr())});
    inbound::ApplyAdditions(*m, config_.Additions);
    inbound::ApplyAdditions(*m, contextAdditions(ctx));
    co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
    co_return Error();
}

Task<Error> ListenerHandler::ParseSpecialFqdn(InboundContext ctx, net::ConnPtr conn,
                                              InboundMetadata metadata) {
    const std::string host = metadata.Destination.IsFqdn() ? metadata.Destination.Fqdn() : std::string();
    if (host == kMuxHost || host == kMuxCoolHost) {
        auto self = shared_from_this();
        mux::StreamHandler handler = [self, ctx, metadata](mux::ServerStream s) -> Task<void> {
            InboundMetadata inner = metadata;
            inner.Destination = parseSocksAddr(s.destination);
            if (s.stream) {
                Error err = co_await self->NewConnection(ctx, std::move(s.stream), std::move(inner));
                if (err) self->NewError(err);
            } else if (s.packets) {
                Error err = co_await self->NewPacketConnection(ctx, std::move(s.packets), std::move(inner));
                if (err) self->NewError(err);
            }
        };
        if (host == kMuxHost) {
            const listenerconfig::MuxOption& o = config_.MuxOption;
            mux::ServeOptions options{o.Padding, {o.Brutal.Enabled, sendBps_, receiveBps_}};
            co_return co_await mux::ServeConn(std::move(conn), std::move(handler), options);
        }
        // Mux.Cool: XUDP when the first frame opens datagram session 0, else sessions of streams
        // and datagrams.
        Result<vmess::MuxRequest> request = co_await vmess::AcceptMux(std::move(conn));
        if (!request) co_return request.Err();
        if (!request->xudp)
            co_return co_await mux::ServeMuxCool(std::move(request->muxCool), std::move(handler));
        metadata.Destination = request->xudp->first;
        co_return co_await NewPacketConnection(std::move(ctx), std::move(request->xudp->second),
                                               std::move(metadata));
    }
    if (host == kUoTLegacyHost) {
        metadata.Destination = net::SocksAddr(netip::Addr::IPv4Unspecified(), 0);
        co_return co_await NewPacketConnection(std::move(ctx), uot::NewConn(std::move(conn)),
                                               std::move(metadata));
    }
    if (host == kUoTHost) {
        Result<uot::Request> req = co_await uot::ReadRequest(*conn);
        if (!req) co_return gofmt::Errorf("read UoT request: %w", req.Err());
        net::AddrPtr dest = req->Destination.UDPAddr();
        metadata.Destination = parseSocksAddr(req->Destination.String());
        net::PacketConnPtr pc;
        if (req->IsConnect)
            pc = std::make_shared<connectUoTConn>(std::move(conn), dest);
        else
            pc = uot::NewConn(std::move(conn));
        co_return co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(metadata));
    }
    co_return ErrNotSpecialFqdn;
}

Task<Error> ListenerHandler::NewPacketConnection(InboundContext ctx, net::PacketConnPtr conn,
                                                 InboundMetadata metadata) {
    if (metadata.Destination.IsFqdn() && metadata.Destination.Fqdn() == kPacketAddrHost)
        conn = std::make_shared<packetAddrConn>(conn, std::make_shared<net::SocksAddr>(metadata.Destination));
    // One session per association in the tunnel, never shared with another from the same client.
    const std::string sessionText = utils::NewUUIDV4().String();
    auto holder = std::make_shared<WriterHolder>();
    holder->writer = std::make_shared<connWriter>(conn);
    net::AddrPtr inAddr = ctx.InAddr ? ctx.InAddr : conn->LocalAddr();
    auto enhanced = std::dynamic_pointer_cast<net::EnhancePacketConn>(conn);
    Error readErr;
    for (;;) {
        buf::Buffer b;
        net::AddrPtr dest;
        if (enhanced) {
            net::WaitReadFromResult r = co_await enhanced->WaitReadFrom();
            if (r.err) {
                readErr = r.err;
                break;
            }
            b = std::move(r.buffer);
            dest = r.addr;
        } else {
            b = buf::NewPacket();
            net::ReadFromResult r = co_await conn->ReadFrom(b.FreeBytes());
            if (r.err) {
                readErr = r.err;
                break;
            }
            b.Extend(r.n);
            dest = r.addr;
        }
        net::SocksAddr destination = dest ? parseSocksAddr(dest->String()) : net::SocksAddr(netip::Addr(), 0);
        if (dest && dest->AddrString()) destination = net::SocksAddr(*dest->AddrString(), destination.Port());
        net::AddrPtr rAddr = net::NewCustomAddr(std::string(constant::String(config_.Type)), sessionText,
                                                ipAddr(metadata.Source, true));
        auto packet = std::make_shared<bridgePacket>(holder, std::move(rAddr), inAddr, std::move(b));
        handlePacket(ctx, std::move(packet), metadata.Source, destination, inAddr);
    }
    holder->Clear();
    (void)conn->Close();
    if (ShouldIgnorePacketError(readErr)) co_return Error();
    co_return readErr;
}

void ListenerHandler::NewPacket(const InboundContext& ctx, const net::SocksAddr& key, buf::Buffer payload,
                                const InboundMetadata& metadata, PacketWriterPtr writer) {
    auto holder = std::make_shared<WriterHolder>();
    net::AddrPtr inAddr = writer ? writer->LocalAddr() : nullptr;
    holder->writer = std::move(writer);
    net::AddrPtr source = ipAddr(metadata.Source, true);
    if (config_.Type != constant::Type::Tun)
        source = net::NewCustomAddr(std::string(constant::String(config_.Type)),
                                    gofmt::Sprintf("%s:%s", id_.String(), key.String()), source);
    auto packet = std::make_shared<bridgePacket>(holder, std::move(source), inAddr, std::move(payload));
    handlePacket(ctx, std::move(packet), metadata.Source, metadata.Destination, inAddr);
}

void ListenerHandler::handlePacket(const InboundContext& ctx, constant::UDPPacketPtr packet,
                                   const net::SocksAddr& source, const net::SocksAddr& destination,
                                   net::AddrPtr inAddr) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = config_.Type;
    m->RawSrcAddr = ipAddr(source, true);
    m->RawDstAddr = ipAddr(destination, true);
    inbound::ApplyAdditions(*m, {inbound::WithDstAddr(std::make_shared<net::SocksAddr>(destination)),
                                 inbound::WithSrcAddr(std::make_shared<net::SocksAddr>(source)),
                                 inbound::WithInAddr(std::move(inAddr))});
    inbound::ApplyAdditions(*m, config_.Additions);
    inbound::ApplyAdditions(*m, contextAdditions(ctx));
    config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

Task<void> ListenerHandler::HandleSocket(const socks5::Addr& target, net::ConnPtr conn,
                                         std::vector<Addition> additions) {
    auto [c, m] = inbound::NewSocket(target, std::move(conn), config_.Type, config_.Additions);
    if (IsSpecialFqdn(m->Host)) {
        InboundContext ctx;
        ctx.Additions = std::move(additions);
        net::ConnPtr keep = c;
        Error err = co_await ParseSpecialFqdn(std::move(ctx), std::move(c), ConvertMetadata(*m));
        if (err) (void)keep->Close();
        co_return;
    }
    inbound::ApplyAdditions(*m, additions);
    co_await config_.Tunnel->HandleTCPConn(std::move(c), std::move(m));
}

Task<Error> ListenerHandler::DialSocket(const socks5::Addr& target, net::ConnPtr conn,
                                        std::vector<Addition> additions) {
    auto [c, m] = inbound::NewSocket(target, std::move(conn), config_.Type, config_.Additions);
    if (IsSpecialFqdn(m->Host)) {
        // Its own copies: the task outlives this frame.
        runtime::Spawn([](std::shared_ptr<ListenerHandler> self, socks5::Addr t, net::ConnPtr s,
                          std::vector<Addition> a) -> Task<void> {
            co_await self->HandleSocket(t, std::move(s), std::move(a));
        }(shared_from_this(), target, std::move(c), std::move(additions)));
        co_return Error();
    }
    inbound::ApplyAdditions(*m, additions);
    net::ConnPtr remote = co_await config_.Tunnel->DialTCPConn(std::move(m));
    if (!remote) co_return errNotReached;
    runtime::Spawn(net::Relay(std::move(c), std::move(remote)));
    co_return Error();
}

InboundMetadata ConvertMetadata(const constant::Metadata& metadata) {
    InboundMetadata out;
    out.Protocol = std::string(constant::String(metadata.Type));
    out.Source = net::SocksAddr(metadata.SrcIP, metadata.SrcPort);
    std::string host = !metadata.Host.empty()     ? metadata.Host
                       : metadata.DstIP.IsValid() ? metadata.DstIP.String()
                                                  : std::string("<nil>");
    if (Result<netip::Addr> ip = netip::ParseAddr(host))
        out.Destination = net::SocksAddr(*ip, metadata.DstPort);
    else
        out.Destination = net::SocksAddr(host, metadata.DstPort);
    return out;
}

bool ShouldIgnorePacketError(const Error& err) {
    if (!err) return true;
    if (errors::IsTimeout(err)) return true;
    if (errors::Is(err, errors::ErrEOF) || errors::Is(err, net::ErrClosed) ||
        errors::Is(err, errors::ErrClosedPipe) || errors::Is(err, runtime::ErrCanceled) ||
        errors::Is(err, runtime::ErrDeadlineExceeded))
        return true;
    for (Error e = err; e;) {
        if (const auto* se = errors::As<errors::SysError>(e)) {
            int c = se->Code();
            return c == EPIPE || c == ECONNRESET || c == ENOTCONN || c == EBADF;
        }
        break;
    }
    return false;
}

}  // namespace core::sing
