#include "core/engine/adapter/outbound/trusttunnel.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/trusttunnel/trusttunnel.h"

namespace core::adapter::outbound {

TrustTunnel::TrustTunnel(Base base, TrustTunnelOption option)
    : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

TrustTunnel::~TrustTunnel() { (void)Close(); }

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    Result<net::ConnPtr> c = co_await client_->Dial(std::move(ctx), metadata->RemoteAddress());
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<std::shared_ptr<trusttunnel::ClientPacketConn>> pc =
        co_await client_->ListenPacket(std::move(ctx));
    if (!pc) co_return pc.Err();
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Error TrustTunnel::Close() { return client_ ? client_->Close() : Error(); }

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    BaseSettings settings = basicSettings(option.Name, AdapterType::TrustTunnel, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;

    Result<ech::ConfigPtr> echConfig = option.ECHOpts.Parse();
    if (!echConfig) return echConfig.Err();
    auto out = std::make_shared<TrustTunnel>(NewBase(std::move(settings)), std::move(option));
    const TrustTunnelOption& o = out->option_;
    trusttunnel::ClientOptions co;
    co.Dialer = out->BaseDialer();
    std::weak_ptr<TrustTunnel> weak = out;
    co.DialOptions = [weak] {
        auto self = weak.lock();
        return self ? self->DialOptions() : std::vector<dialer::Option>{};
    };
    co.Server = addr;
    co.Username = o.UserName;
    co.Password = o.Password;
    co.QUIC = o.Quic;
    co.QUICCongestionControl = o.CongestionController;
    co.QUICCwnd = o.CWND;
    co.QUICBBRProfile = o.BBRProfile;
    co.HealthCheck = o.HealthCheck;
    co.MaxConnections = o.MaxConnections;
    co.MinStreams = o.MinStreams;
    co.MaxStreams = o.MaxStreams;
    co.TLSConfig = vmess::TLSConfig{
        .Host = o.SNI.empty() ? o.Server : o.SNI,
        .SkipCertVerify = o.SkipCertVerify,
        .NameCertVerify = o.NameCertVerify,
        .FingerPrint = o.Fingerprint,
        .Certificate = o.Certificate,
        .PrivateKey = o.PrivateKey,
        .ClientFingerprint = o.ClientFingerprint,
        .NextProtos = o.ALPN,
        .ECH = std::move(*echConfig),
        .ShadowTLS = nullptr,
        .Restls = nullptr,
        .JLS = nullptr,
        .Reality = nullptr,
        .TLSMirror = nullptr,
        .TLSMirrorDialer = nullptr,
    };
    Result<std::shared_ptr<trusttunnel::PoolClient>> pool =
        trusttunnel::NewPoolClient(runtime::Context::Background(), std::move(co));
    if (!pool) return pool.Err();
    out->client_ = std::move(*pool);
    return out;
}

}  // namespace core::adapter::outbound
