#include "core/engine/adapter/outbound/tuic.h"

#include <cmath>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "core/engine/transport/tuic/tuic.h"
#include "core/engine/transport/tuic/v4/protocol.h"
#include "core/engine/transport/uot/uot.h"

namespace core::adapter::outbound {

namespace {

// The per-packet overhead of the relay, and the largest version 5 payload, as the adapter counts.
constexpr int kRelayOverhead = 27;
constexpr int kMaxV5RelayPacketSize = 1170;

int64_t ceilTenth(int64_t n) { return (n + 9) / 10; }

}  // namespace

Tuic::Tuic(Base base, TuicOption option) : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Tuic::~Tuic() = default;

Task<Result<constant::ConnPtr>> Tuic::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    auto c = co_await client_->DialContext(ctx, *metadata);
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    if (!option_.UDPOverStream) {
        auto pc = co_await client_->ListenPacket(ctx, *metadata);
        if (!pc) co_return pc.Err();
        co_return NewPacketConn(std::move(*pc), shared_from_this());
    }
    auto m = std::make_shared<constant::Metadata>(*metadata);
    m->NetWork = constant::NetWork::TCP;
    m->Host = std::string(option_.UDPOverStreamVersion == uot::Version2 ? uot::MagicAddress
                                                                        : uot::LegacyMagicAddress);
    m->DstIP = {};
    m->DstPort = 0;
    auto stream = co_await client_->DialContext(ctx, *m);
    if (!stream) co_return stream.Err();
    std::optional<uot::Request> request;
    if (option_.UDPOverStreamVersion == uot::Version2) {
        request = uot::Request{.IsConnect = false,
                               .Destination = socks5::AddrFromStdAddrPort(
                                   netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort))};
    }
    co_return NewPacketConn(uot::NewConn(std::move(*stream), std::move(request)), shared_from_this());
}

constant::ProxyInfo Tuic::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option) {
    std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    std::string serverName = option.SNI.empty() ? option.Server : option.SNI;

    auto std = std::make_shared<stdtls::Config>();
    std->ServerName = serverName;
    std->InsecureSkipVerify = option.SkipCertVerify;
    std->MinVersion = stdtls::VersionTLS13;
    std->NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN;
    ca::Option checks;
    checks.TLSConfig = std;
    checks.Fingerprint = option.Fingerprint;
    checks.NameCertVerify = option.NameCertVerify;
    checks.Certificate = option.Certificate;
    checks.PrivateKey = option.PrivateKey;
    Result<std::shared_ptr<stdtls::Config>> done = ca::GetTLSConfig(std::move(checks));
    if (!done) return done.Err();

    if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
    if (option.HeartbeatInterval < 1) option.HeartbeatInterval = 10000;
    tuic_types::UdpRelayMode mode = option.UdpRelayMode == "quic" ? tuic_types::QUIC : tuic_types::NATIVE;
    if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
    if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
    if (option.CWND == 0) option.CWND = 32;

    if (option.MaxDatagramFrameSize == 0)
        option.MaxDatagramFrameSize = kRelayOverhead + option.MaxUdpRelayPacketSize;
    if (option.MaxDatagramFrameSize > 1400) option.MaxDatagramFrameSize = 1400;
    option.MaxUdpRelayPacketSize = option.MaxDatagramFrameSize - kRelayOverhead;

    auto qc = std::make_unique<quic::Config>();
    qc->initialStreamReceiveWindow = option.ReceiveWindowConn ? uint64_t(option.ReceiveWindowConn) : 0x180000;
    qc->maxStreamReceiveWindow = option.ReceiveWindowConn ? uint64_t(option.ReceiveWindowConn) : 0xF00000;
    qc->initialConnectionReceiveWindow = option.ReceiveWindow ? uint64_t(option.ReceiveWindow) : 0x666666;
    qc->maxConnectionReceiveWindow = option.ReceiveWindow ? uint64_t(option.ReceiveWindow) : 0x4000000;
    int64_t limit = option.MaxOpenStreams + ceilTenth(option.MaxOpenStreams);
    qc->maxIncomingStreams = limit;
    qc->maxIncomingUniStreams = limit;
    qc->keepAlivePeriod = std::chrono::milliseconds(option.HeartbeatInterval);
    qc->disablePathMTUDiscovery = option.DisableMTUDiscovery;
    qc->maxDatagramFrameSize = uint64_t(option.MaxDatagramFrameSize);
    qc->enableDatagrams = true;
    (void)tuic_common::SetCongestionController(*qc, option.CongestionController, option.CWND,
                                               option.BBRProfile);

    if (!option.Ip.empty()) addr = netip::JoinHostPort(option.Ip, std::to_string(option.Port));

    Result<quic::TlsConfig> fromCore = quic::ClientTlsFromCore(*done);
    if (!fromCore) return fromCore.Err();
    auto tls = std::make_unique<quic::TlsConfig>(std::move(*fromCore));
    tls->disableSni = option.DisableSni;
    // Early data needs a ticket from an earlier connection to the same server.
    if (option.ReduceRtt) tls->sessionCache = std::make_shared<quic::SessionCache>();

    Result<ech::ConfigPtr> echConfig = option.ECHOpts.Parse();
    if (!echConfig) return echConfig.Err();
    if (*echConfig) return errors::New("tuic: ECH is not available over QUIC");

    if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = uot::Version1;
    if (option.UDPOverStreamVersion != uot::Version1 && option.UDPOverStreamVersion != uot::Version2)
        return gofmt::Errorf("tuic %s unknown udp over stream protocol version: %d", addr,
                             option.UDPOverStreamVersion);

    BaseSettings settings = basicSettings(option.Name, AdapterType::Tuic, option);
    settings.Addr = addr;
    settings.UDP = true;
    settings.TFO = option.FastOpen;

    int64_t budget = option.MaxOpenStreams == 100 ? 100 - ceilTenth(100) : option.MaxOpenStreams;
    if (budget < 1) budget = 1;

    auto out = std::make_shared<Tuic>(NewBase(std::move(settings)), std::move(option));
    out->quicConfig_ = std::move(qc);
    out->tlsConfig_ = std::move(tls);
    out->budget_ = budget;

    std::weak_ptr<Tuic> weak = out;
    tuic_types::DialFunc dial = [weak](runtime::ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        auto self = weak.lock();
        if (!self) co_return net::ErrClosed;
        const constant::DialerPtr& d = self->BaseDialer();
        if (!d) co_return errors::New("tuic: no dialer");
        const tuic_common::DialQuicOption early{self->option_.ReduceRtt, 0};
        auto r = co_await tuic_common::DialQuic(std::move(ctx), self->Addr(), self->DialOptions(), *d,
                                                *self->tlsConfig_, *self->quicConfig_, early);
        if (!r) co_return r.Err();
        co_return r->conn;
    };
    const TuicOption& o = out->option_;
    if (!o.Token.empty()) {
        // A token means version 4, whatever uuid and password say.
        tuic_v4::ClientOption co;
        co.Token = tuic_v4::GenTKN(o.Token);
        co.UdpRelayMode = mode;
        co.RequestTimeout = std::chrono::milliseconds(o.RequestTimeout);
        co.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
        co.FastOpen = o.FastOpen;
        co.MaxOpenStreams = budget;
        out->clientRelaySize_ = co.MaxUdpRelayPacketSize;
        out->version_ = 4;
        out->client_ = tuic::PoolClient::NewPoolClientV4(std::move(co), std::move(dial));
        return out;
    }
    tuic_v5::ClientOption co;
    if (auto u = utils::ParseUUID(o.UUID)) co.Uuid = u->bytes;
    co.Password = o.Password;
    co.UdpRelayMode = mode;
    co.MaxUdpRelayPacketSize = std::min(kMaxV5RelayPacketSize, o.MaxUdpRelayPacketSize);
    co.MaxOpenStreams = budget;
    out->clientRelaySize_ = co.MaxUdpRelayPacketSize;
    out->version_ = 5;
    out->client_ = tuic::PoolClient::NewPoolClientV5(std::move(co), std::move(dial));
    return out;
}

}  // namespace core::adapter::outbound
