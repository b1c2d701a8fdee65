#include "core/engine/adapter/outbound/socks5.h"

#include <cstring>
#include <optional>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::adapter::outbound {

namespace {

// The datagrams of one association: each goes to the relay with the SOCKS5 UDP header in front.
// The association's TCP connection lives as long as the socket.
class socksPacketConn final : public net::PacketConn {
  public:
    socksPacketConn(net::PacketConnPtr pc, net::AddrPtr rAddr, net::ConnPtr tcpConn)
        : pc_(std::move(pc)), rAddr_(std::move(rAddr)), tcpConn_(std::move(tcpConn)) {}

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        socks5::Addr to = socks5::ParseAddrToSocksAddr(addr);
        if (to.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        const size_t header = 3 + to.Size();
        // A pooled datagram, so that sending allocates nothing in steady state.
        pool::Bytes datagram = pool::Get(static_cast<int64_t>(header + p.size()));
        std::memset(datagram.data(), 0, 3);
        std::memcpy(datagram.data() + 3, to.Bytes().data(), to.Size());
        if (!p.empty()) std::memcpy(datagram.data() + header, p.data(), p.size());
        net::IoResult w = co_await pc_->WriteTo(datagram.span(), rAddr_);
        (void)pool::Put(std::move(datagram));
        if (w.err) co_return net::IoResult{0, w.err};
        co_return net::IoResult{p.size(), Error()};
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        net::ReadFromResult r = co_await pc_->ReadFrom(p);
        if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
        socks5::UDPPacket packet = socks5::DecodeUDPPacket(p.first(r.n));
        if (packet.err) co_return net::ReadFromResult{0, nullptr, packet.err};
        net::AddrPtr from = packet.addr.UDPAddr();
        if (!from) co_return net::ReadFromResult{0, nullptr, errors::New("parse udp addr error")};
        const size_t n = packet.payload.size();
        std::memmove(p.data(), packet.payload.data(), n);
        co_return net::ReadFromResult{n, std::move(from), Error()};
    }

    Error Close() override {
        (void)tcpConn_->Close();
        return pc_->Close();
    }
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }

  private:
    net::PacketConnPtr pc_;
    net::AddrPtr rAddr_;
    net::ConnPtr tcpConn_;
};

// The association ends with its TCP connection: whatever the proxy sends there is dropped.
Task<void> watchAssociation(net::ConnPtr tcpConn, net::PacketConnPtr pc) {
    uint8_t sink[64];
    for (;;) {
        net::IoResult r = co_await tcpConn->Read(sink);
        if (r.err) break;
    }
    (void)tcpConn->Close();
    (void)pc->Close();
}

std::optional<socks5::SocksUser> credentials(const std::string& user, const std::string& pass) {
    if (user.empty()) return std::nullopt;
    return socks5::SocksUser{user, pass};
}

// The handshake bounded by ctx: its end closes conn, and its error then replaces the handshake's.
Task<Result<socks5::Addr>> clientHandshakeContext(ContextPtr ctx, net::ConnPtr conn, socks5::Addr addr,
                                                  uint8_t command, std::optional<socks5::SocksUser> user) {
    net::ContextDoneFunc done = net::SetupContextForConn(ctx, conn);
    Result<socks5::Addr> bound =
        co_await socks5::ClientHandshake(*conn, std::move(addr), command, std::move(user));
    Error err = bound ? Error() : bound.Err();
    co_await done(&err);
    if (err) co_return err;
    co_return bound;
}

}  // namespace

Socks5::Socks5(Base base, Socks5Option option, TLSConfigPtr tlsConfig)
    : streamProxy(std::move(base), option.DialerProxy),
      option_(std::move(option)),
      user_(option_.UserName),
      pass_(option_.Password),
      tls_(option_.TLS),
      skipCertVerify_(option_.SkipCertVerify),
      tlsConfig_(std::move(tlsConfig)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option) {
    TLSConfigPtr tlsConfig;
    if (option.TLS) {
        Result<TLSConfigPtr> c = newProxyTLSConfig(tlsSettingsOf(option, option.Server));
        if (!c) return c.Err();
        tlsConfig = std::move(*c);
    }
    Base base = NewBase(
        proxySettings(option.Name, AdapterType::Socks5, option, option.Server, option.Port, option.UDP));
    return std::make_shared<Socks5>(std::move(base), std::move(option), std::move(tlsConfig));
}

Task<Result<net::ConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                     MetadataPtr metadata) {
    Result<net::ConnPtr> c = co_await proxyTLS(ctx, std::move(conn), tlsConfig_, Addr());
    if (!c) co_return c.Err();
    std::vector<uint8_t> target = serializesSocksAddr(*metadata);
    Result<socks5::Addr> bound = co_await clientHandshakeContext(
        std::move(ctx), *c, socks5::Addr(target), socks5::CmdConnect, credentials(user_, pass_));
    if (!bound) co_return bound.Err();
    co_return c;
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<net::ConnPtr> dialed = co_await dialProxy(ctx, BaseDialer(), Addr());
    if (!dialed) co_return dialed.Err();
    closeOnFailure guard(*dialed);
    Result<net::ConnPtr> c = co_await proxyTLS(ctx, *dialed, tlsConfig_, Addr());
    if (!c) co_return c.Err();

    Result<socks5::Addr> bound = co_await clientHandshakeContext(
        ctx, *c, socks5::AddrFromStdAddrPort(netip::AddrPort(netip::Addr::IPv4Unspecified(), 0)),
        socks5::CmdUDPAssociate, credentials(user_, pass_));
    if (!bound) co_return gofmt::Errorf("client hanshake error: %w", bound.Err());
    net::AddrPtr boundAddr = bound->UDPAddr();
    if (!boundAddr) co_return errors::New("invalid UDP bind address");
    netip::AddrPort relay = *boundAddr->AddrPort();
    if (relay.Address().IsUnspecified()) {
        // The relay listens on every address: the proxy's own is the one to use.
        Result<net::AddrPtr> server =
            co_await resolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::IPv4Prefer);
        if (!server) co_return server.Err();
        relay = netip::AddrPort((*server)->AddrPort()->Address(), relay.Port());
    }
    Result<net::PacketConnPtr> pc = co_await BaseDialer()->ListenPacket(ctx, "udp", "", relay);
    if (!pc) co_return pc.Err();
    guard.Release();
    runtime::Spawn(watchAssociation(*c, *pc));
    auto conn = std::make_shared<socksPacketConn>(*pc, net::UDPAddr(relay), *c);
    co_return NewPacketConn(std::move(conn), shared_from_this());
}

}  // namespace core::adapter::outbound
