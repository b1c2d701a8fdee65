#include "core/engine/adapter/outbound/shadowquic.h"

#include <algorithm>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/reality.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria2/pace.h"
#include "core/engine/transport/shadowquic/client.h"
#include "core/engine/transport/shadowquic/jls.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace core::adapter::outbound {

ShadowQuic::ShadowQuic(Base base, ShadowQuicOption option) : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

ShadowQuic::~ShadowQuic() { (void)ShadowQuic::Close(); }

Error ShadowQuic::Close() {
    if (client_) return client_->Close();
    return {};
}

Task<Result<constant::ConnPtr>> ShadowQuic::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    auto c = co_await client_->DialContext(ctx, *metadata);
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowQuic::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    auto pc = co_await client_->ListenPacket(ctx);
    if (!pc) co_return pc.Err();
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

constant::ProxyInfo ShadowQuic::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option) {
    std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));

    // JLS on the core's TLS stack: the hello proves the user, and the server proves itself by its
    // answer (its certificate is a throw-away one); a site that is not ours is checked as any site.
    auto tls = std::make_unique<quic::TlsConfig>(shadowquic::ClientTLS(shadowquic::ClientTLSOption{
        .ServerName = option.SNI.empty() ? option.Server : option.SNI,
        .ALPN = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN,
        .User = jls::User{option.Username, option.Password},
        .Roots = tls::FromCertPool(ca::GetCertPool()),
        .Time = [] { return tls::Now(); },
        .Sessions = option.ZeroRTT ? std::make_shared<tls::ClientSessionCache>(1) : nullptr,
    }));

    if (option.MaxDatagramFrameSize == 0) option.MaxDatagramFrameSize = 1400;
    if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 1024;
    if (option.CWND == 0) option.CWND = 32;

    std::vector<uint32_t> versions{shadowquic::QUICVersion1};
    if (!option.QUICVersions.empty()) {
        auto parsed = shadowquic::ParseQUICVersions(option.QUICVersions);
        if (!parsed) return parsed.Err();
        versions = *parsed;
    }
    // The QUIC library here speaks version 1 alone: a list that names version 2 is taken, and the
    // dial offers version 1, which every server of ours serves.
    if (std::find(versions.begin(), versions.end(), shadowquic::QUICVersion2) != versions.end())
        log::Infoln("[ShadowQuic] %s: QUIC version 2 is not available in this build, dialling version 1", addr);

    auto qc = std::make_unique<quic::Config>();
    qc->enableDatagrams = true;
    qc->maxDatagramFrameSize = uint64_t(option.MaxDatagramFrameSize);
    qc->maxIncomingStreams = option.MaxOpenStreams;
    qc->maxIncomingUniStreams = option.MaxOpenStreams;
    qc->initialStreamReceiveWindow = option.ReceiveWindowConn ? uint64_t(option.ReceiveWindowConn) : 0x180000;
    qc->maxStreamReceiveWindow = option.ReceiveWindowConn ? uint64_t(option.ReceiveWindowConn) : 0xF00000;
    qc->initialConnectionReceiveWindow = option.ReceiveWindow ? uint64_t(option.ReceiveWindow) : 0x666666;
    qc->maxConnectionReceiveWindow = option.ReceiveWindow ? uint64_t(option.ReceiveWindow) : 0x4000000;
    qc->disablePathMTUDiscovery = option.DisableMTUDiscovery;
    if (option.KeepAliveInterval > 0) qc->keepAlivePeriod = std::chrono::milliseconds(option.KeepAliveInterval);
    (void)tuic_common::SetCongestionController(*qc, option.CongestionController, option.CWND, option.BBRProfile);

    BaseSettings settings = basicSettings(option.Name, AdapterType::ShadowQuic, option);
    settings.Addr = addr;
    settings.UDP = true;
    settings.TFO = false;
    settings.MPTCP = false;
    settings.XUDP = false;

    auto out = std::make_shared<ShadowQuic>(NewBase(std::move(settings)), std::move(option));
    out->quicConfig_ = std::move(qc);
    out->tlsConfig_ = std::move(tls);

    std::weak_ptr<ShadowQuic> weak = out;
    shadowquic::ClientOption co;
    co.UDPOverStream = out->option_.UDPOverStream;
    co.SendBPS = utils::StringToBps(out->option_.Up);
    co.ReceiveBPS = utils::StringToBps(out->option_.Down);
    // ngtcp2 keeps its own controller: an agreed Brutal rate paces the packets under QUIC.
    auto pacer = std::make_shared<hysteria2::Pacer>();
    co.Congestion = [pacer](quic::Connection& conn, const shadowquic::BrutalChoice& c) {
        pacer->SetRate(conn.RemoteAddr(), c.Brutal ? c.Rate : 0);
    };
    co.Dial = [weak, pacer](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        auto self = weak.lock();
        if (!self) co_return net::ErrClosed;
        const constant::DialerPtr& d = self->BaseDialer();
        if (!d) co_return errors::New("shadowquic: no dialer");
        tuic_common::DialQuicOption o;
        o.Early = self->option_.ZeroRTT;
        o.WrapPacketConn = [pacer](net::PacketConnPtr pc, netip::AddrPort) {
            return hysteria2::NewPacedPacketConn(std::move(pc), pacer);
        };
        auto r = co_await tuic_common::DialQuic(std::move(ctx), self->Addr(), self->DialOptions(), *d,
                                                *self->tlsConfig_, *self->quicConfig_, o);
        if (!r) co_return r.Err();
        co_return r->conn;
    };
    out->client_ = std::make_shared<shadowquic::Client>(std::move(co));
    return out;
}

}  // namespace core::adapter::outbound
