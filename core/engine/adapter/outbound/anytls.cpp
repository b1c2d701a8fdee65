#include "core/engine/adapter/outbound/anytls.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/anytls/anytls.h"
#include "core/engine/transport/uot/uot.h"

namespace core::adapter::outbound {

AnyTLS::AnyTLS(Base base, AnyTLSOption option) : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

AnyTLS::~AnyTLS() { (void)Close(); }

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    const std::vector<uint8_t> target = serializesSocksAddr(*metadata);
    Result<net::ConnPtr> c = co_await client_->CreateProxy(std::move(ctx), target);
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    const socks5::Addr magic = uot::RequestDestination(uot::Version2);
    Result<net::ConnPtr> c = co_await client_->CreateProxy(std::move(ctx), magic.Bytes());
    if (!c) co_return c.Err();
    uot::Request request{.IsConnect = false,
                         .Destination = socks5::AddrFromStdAddrPort(
                             netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort))};
    // The UDP-over-TCP connection serialises its writers itself.
    co_return NewPacketConn(uot::NewConn(std::move(*c), std::move(request)), shared_from_this());
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Error AnyTLS::Close() { return client_ ? client_->Close() : Error(); }

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    BaseSettings settings = basicSettings(option.Name, AdapterType::AnyTLS, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;

    Result<ech::ConfigPtr> echConfig = option.ECHOpts.Parse();
    if (!echConfig) return echConfig.Err();
    Result<std::optional<core::outbound::ShadowTLSConfig>> shadowTLS = option.ShadowTLSOpts.Parse();
    if (!shadowTLS) return shadowTLS.Err();
    Result<std::optional<core::outbound::RestlsConfig>> restls =
        option.RestlsOpts.Parse(option.SNI, option.ClientFingerprint);
    if (!restls) return restls.Err();
    Result<std::optional<core::outbound::JLSConfig>> jls = option.JLSOpts.Parse();
    if (!jls) return jls.Err();
    if (Error err = core::outbound::CheckExclusiveModes(
            {{bool(*shadowTLS), "ShadowTLS"}, {bool(*restls), "Restls"}, {bool(*jls), "JLS"}}))
        return err;

    vmess::TLSConfig tlsConfig{
        .Host = option.SNI.empty() ? option.Server : option.SNI,
        .SkipCertVerify = option.SkipCertVerify,
        .NameCertVerify = option.NameCertVerify,
        .FingerPrint = option.Fingerprint,
        .Certificate = option.Certificate,
        .PrivateKey = option.PrivateKey,
        .ClientFingerprint = option.ClientFingerprint,
        .NextProtos = option.ALPN,
        .ECH = std::move(*echConfig),
        .ShadowTLS = core::outbound::SharedSettings(std::move(*shadowTLS)),
        .Restls = core::outbound::SharedSettings(std::move(*restls)),
        .JLS = core::outbound::SharedSettings(std::move(*jls)),
        .Reality = nullptr,
        .TLSMirror = nullptr,
        .TLSMirrorDialer = nullptr,
    };
    auto out = std::make_shared<AnyTLS>(NewBase(std::move(settings)), std::move(option));
    const AnyTLSOption& o = out->option_;
    anytls::ClientOptions co;
    co.Password = o.Password;
    co.ClientMetadata = o.ClientMetadata;
    co.IdleSessionCheckInterval = std::chrono::seconds(o.IdleSessionCheckInterval);
    co.IdleSessionTimeout = std::chrono::seconds(o.IdleSessionTimeout);
    co.MinIdleSession = o.MinIdleSession;
    co.DisableReuse = o.DisableReuse;
    co.Server = addr;
    co.Dialer = out->BaseDialer();
    co.TLSConfig = std::move(tlsConfig);
    out->client_ = anytls::Client::NewClient(runtime::Context::Background(), std::move(co));
    return out;
}

}  // namespace core::adapter::outbound
