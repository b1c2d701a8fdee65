#include "core/engine/adapter/outbound/gost.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/adapter/outbound/proxy_stream.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"

namespace core::adapter::outbound {

GostRelay::GostRelay(Base base, GostRelayOption option) : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
    relay_ = gost::NewRelayDialer(BaseDialer(), gost::RelayOption{
                                                    .Server = option_.Server,
                                                    .Port = option_.Port,
                                                    .Forward = option_.Forward,
                                                    .TLS = option_.TLS,
                                                    .Mux = option_.Mux,
                                                    .SNI = option_.SNI,
                                                    .Username = option_.Username,
                                                    .Password = option_.Password,
                                                    .SkipCertVerify = option_.SkipCertVerify,
                                                    .NameCertVerify = option_.NameCertVerify,
                                                    .Fingerprint = option_.Fingerprint,
                                                    .Certificate = option_.Certificate,
                                                    .PrivateKey = option_.PrivateKey,
                                                    .ClientFingerprint = option_.ClientFingerprint,
                                                });
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option) {
    if (option.Server.empty() || option.Port < 1 || option.Port > 65535)
        return gofmt::Errorf("gost-relay %s requires a valid server and port", option.Name);
    Base base = NewBase(
        proxySettings(option.Name, AdapterType::GostRelay, option, option.Server, option.Port, option.UDP));
    return std::make_shared<GostRelay>(std::move(base), std::move(option));
}

Task<Result<constant::ConnPtr>> GostRelay::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<net::ConnPtr> c = co_await relay_->DialContext(ctx, "tcp", metadata->RemoteAddress());
    if (!c) co_return gofmt::Errorf("%s connect error: %w", Addr(), c.Err());
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    const constant::MetadataFields m = metadata->Snapshot();
    const netip::AddrPort target(m.DstIP.Unmap(), m.DstPort);
    Result<net::PacketConnPtr> pc = co_await relay_->ListenPacket(ctx, "udp", "", target);
    if (!pc) co_return gofmt::Errorf("%s udp connect error: %w", Addr(), pc.Err());
    co_return NewPacketConn(std::move(*pc), shared_from_this());
}

constant::ProxyInfo GostRelay::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    info.SMUX = option_.Mux;
    return info;
}

}  // namespace core::adapter::outbound
