#include "core/engine/adapter/outbound/masque.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/masque/masque.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace core::adapter::outbound {

namespace {

constexpr std::string_view kL4Network = "h3-l4proxy";
constexpr std::string_view kDefaultURI = "https://masque.invalid/.well-known/masque/ip/*/*/";
constexpr std::string_view kDefaultSNI = "masque.invalid";
constexpr std::string_view kDefaultL4SNI = "masque-proxy.invalid";

// The local prefixes of the tunnel: IPv4 first; "/32" or "/128" added where no length is given.
Result<std::vector<netip::Prefix>> prefixes(const MasqueOption& o) {
    std::vector<netip::Prefix> out;
    if (!o.Ip.empty()) {
        Result<netip::Prefix> p =
            netip::ParsePrefix(o.Ip.find('/') == std::string::npos ? o.Ip + "/32" : o.Ip);
        if (!p) return gofmt::Errorf("ip address parse error: %w", p.Err());
        out.push_back(*p);
    }
    if (!o.Ipv6.empty()) {
        Result<netip::Prefix> p =
            netip::ParsePrefix(o.Ipv6.find('/') == std::string::npos ? o.Ipv6 + "/128" : o.Ipv6);
        if (!p) return gofmt::Errorf("ipv6 address parse error: %w", p.Err());
        out.push_back(*p);
    }
    if (out.empty()) return errors::New("missing local address");
    return out;
}

}  // namespace

Masque::Masque(Base base, MasqueOption option) : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Masque::~Masque() { (void)Close(); }

Task<Result<constant::ConnPtr>> Masque::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    // The proxy is asked for an IP: a name is resolved here first.
    netip::Addr ip = metadata->DstIP.Unmap();
    if (!ip.IsValid()) {
        Result<netip::Addr> r =
            co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, resolver::DefaultResolver());
        if (!r) co_return r.Err();
        ip = r->Unmap();
    }
    const std::string address = netip::JoinHostPort(ip.String(), std::to_string(metadata->DstPort));
    Result<net::ConnPtr> c = co_await l4Client_->DialContext(std::move(ctx), "tcp", address);
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(ContextPtr, MetadataPtr) {
    co_return errors::New("masque L4 proxy mode is not supported for UDP");
}

constant::ProxyInfo Masque::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Error Masque::Close() {
    if (runCancel_) runCancel_();
    return l4Client_ ? l4Client_->Close() : Error();
}

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option) {
    if (option.HandshakeTimeout < 0) return errors::New("masque handshake timeout must be non-negative");
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    BaseSettings settings = basicSettings(option.Name, AdapterType::Masque, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    const bool l4 = option.Network == kL4Network;
    if (l4 && option.UDP) {
        log::Warnln("[Masque](%s) L4 proxy mode is not supported for UDP", option.Name);
        settings.UDP = false;
    }
    const constant::DNSPrefer prefer = settings.Prefer;

    Result<masque::ECKey> privateKey = masque::ParsePrivateKey(option.PrivateKey);
    if (!privateKey) return privateKey.Err();
    Result<masque::ECKey> publicKey = masque::ParsePublicKey(option.PublicKey);
    if (!publicKey) return publicKey.Err();
    if (option.URI.empty()) option.URI = kDefaultURI;
    if (option.SNI.empty()) option.SNI = l4 ? kDefaultL4SNI : kDefaultSNI;
    Result<quic::TlsConfig> tls =
        masque::PrepareTlsConfig(*privateKey, *publicKey, option.SNI, option.SkipCertVerify);
    if (!tls) return gofmt::Errorf("failed to prepare TLS config: %v\n", tls.Err());
    if (!l4) {
        Result<std::vector<netip::Prefix>> local = prefixes(option);
        if (!local) return local.Err();
        return errors::New("masque: CONNECT-IP is not available yet");
    }

    auto quicConfig = std::make_shared<quic::Config>();
    quicConfig->enableDatagrams = true;
    quicConfig->initialPacketSize = 1242;
    quicConfig->keepAlivePeriod = std::chrono::seconds(30);
    (void)tuic_common::SetCongestionController(*quicConfig, option.CongestionController, option.CWND,
                                               option.BBRProfile);

    auto out = std::make_shared<Masque>(NewBase(std::move(settings)), std::move(option));
    out->prefer_ = prefer;
    out->tlsConfig_ = std::make_shared<const quic::TlsConfig>(std::move(*tls));
    out->quicConfig_ = std::move(quicConfig);
    auto [runCtx, runCancel] = runtime::WithCancel(runtime::Context::Background());
    out->runCtx_ = runCtx;
    out->runCancel_ = std::move(runCancel);
    std::weak_ptr<Masque> weak = out;
    masque::DialFunc dial = [weak](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        auto self = weak.lock();
        if (!self) co_return net::ErrClosed;
        const constant::DialerPtr& d = self->BaseDialer();
        auto r = co_await tuic_common::DialQuic(std::move(ctx), self->Addr(), self->DialOptions(), *d,
                                                *self->tlsConfig_, *self->quicConfig_,
                                                {.Early = false, .ConnectionIDLength = 20});
        if (!r) co_return r.Err();
        co_return r->conn;
    };
    out->l4Client_ = masque::NewL4Client(std::move(dial), std::move(runCtx));
    return out;
}

}  // namespace core::adapter::outbound
