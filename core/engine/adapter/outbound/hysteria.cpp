#include "core/engine/adapter/outbound/hysteria.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/adapter/outbound/quic_tls.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria/client.h"
#include "core/engine/transport/hysteria/obfs.h"
#include "core/engine/transport/hysteria2/hop.h"
#include "core/engine/transport/hysteria2/pace.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace core::adapter::outbound {

namespace {

constexpr uint64_t kMbps = 125000;

std::string hostOf(const constant::Metadata& m) {
    return !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
    const uint64_t up = utils::StringToBps(Up);
    if (up == 0) return gofmt::Errorf("invaild upload speed: %s", Up);
    const uint64_t down = utils::StringToBps(Down);
    if (down == 0) return gofmt::Errorf("invaild download speed: %s", Down);
    return std::pair<uint64_t, uint64_t>(up, down);
}

Hysteria::Hysteria(Base base, HysteriaOption option) : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Hysteria::~Hysteria() { (void)Close(); }

Error Hysteria::Close() { return client_ ? client_->Close() : Error(); }

Task<Result<constant::ConnPtr>> Hysteria::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    auto c = co_await client_->DialTCP(ctx, hostOf(*metadata), metadata->DstPort);
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    auto pc = co_await client_->DialUDP(ctx);
    if (!pc) co_return pc.Err();
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option) {
    std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));

    Result<quic::TlsConfig> quicTLS = NewQuicClientTLS({.kind = "hysteria",
                                                        .serverName = option.SNI.empty() ? option.Server : option.SNI,
                                                        .skipCertVerify = option.SkipCertVerify,
                                                        .fingerprint = option.Fingerprint,
                                                        .nameCertVerify = option.NameCertVerify,
                                                        .certificate = option.Certificate,
                                                        .privateKey = option.PrivateKey,
                                                        .alpn = option.ALPN,
                                                        .defaultALPN = "hysteria",
                                                        .ech = option.ECHOpts});
    if (!quicTLS) return quicTLS.Err();
    auto tls = std::make_unique<quic::TlsConfig>(std::move(*quicTLS));

    auto qc = std::make_unique<quic::Config>();
    qc->enableDatagrams = true;
    qc->keepAlivePeriod = std::chrono::seconds(10);
    qc->disablePathMTUDiscovery = option.DisableMTUDiscovery;
    if (option.ReceiveWindowConn > 0) {
        qc->initialStreamReceiveWindow = qc->maxStreamReceiveWindow = uint64_t(option.ReceiveWindowConn);
    } else {
        qc->maxStreamReceiveWindow = 15728640;
        qc->initialStreamReceiveWindow = qc->maxStreamReceiveWindow / 10;
    }
    if (option.ReceiveWindow > 0) {
        qc->initialConnectionReceiveWindow = qc->maxConnectionReceiveWindow = uint64_t(option.ReceiveWindow);
    } else {
        qc->maxConnectionReceiveWindow = 67108864;
        qc->initialConnectionReceiveWindow = qc->maxConnectionReceiveWindow / 10;
    }

    std::string protocol = option.ObfsProtocol.empty() ? option.Protocol : option.ObfsProtocol;
    if (protocol.empty()) protocol = "udp";
    const int hopInterval = option.HopInterval == 0 ? 10 : option.HopInterval;
    if (hopInterval < 0) return gofmt::Errorf("invalid hop-interval: %d", int64_t(option.HopInterval));

    std::string auth = option.AuthString;
    if (!option.Auth.empty()) {
        base64::Decoded d = base64::Decode(base64::Encoding::kStd, option.Auth);
        if (d.err) return d.err;
        auth = std::move(d.bytes);
    }
    hysteria::ObfuscatorPtr obfs;
    if (!option.Obfs.empty()) obfs = hysteria::NewXPlusObfuscator(option.Obfs);

    Result<std::pair<uint64_t, uint64_t>> speed = option.Speed();
    if (!speed) return speed.Err();
    const uint64_t sendBps = option.UpSpeed != 0 ? uint64_t(option.UpSpeed) * kMbps : speed->first;
    const uint64_t receiveBps = option.DownSpeed != 0 ? uint64_t(option.DownSpeed) * kMbps : speed->second;

    BaseSettings settings = basicSettings(option.Name, AdapterType::Hysteria, option);
    settings.Addr = addr;
    settings.UDP = true;
    settings.TFO = option.FastOpen;
    settings.MPTCP = false;
    settings.XUDP = false;

    auto out = std::make_shared<Hysteria>(NewBase(std::move(settings)), std::move(option));
    out->protocol_ = protocol;
    out->auth_ = auth;
    out->sendBps_ = sendBps;
    out->receiveBps_ = receiveBps;
    out->hopInterval_ = std::chrono::seconds(hopInterval);
    out->quicConfig_ = std::move(qc);
    out->tlsConfig_ = std::move(tls);

    std::weak_ptr<Hysteria> weak = out;
    hysteria::ClientConfig cc;
    cc.SendBPS = sendBps;
    cc.RecvBPS = receiveBps;
    cc.Auth = auth;
    cc.FastOpen = out->option_.FastOpen;
    // Sending paced at the rate the server grants (Brutal's rate; the QUIC library keeps its own
    // controller above).
    auto pacer = std::make_shared<hysteria2::Pacer>();
    cc.Congestion = [pacer, name = out->Name()](quic::Connection& conn, uint64_t bps) {
        pacer->SetRate(conn.RemoteAddr(), bps);
        log::Debugln("[Hysteria] %s: sending at %d B/s as the server granted", name, bps);
    };
    cc.Dial = [weak, obfs, pacer](ContextPtr) -> Task<Result<quic::ConnectionPtr>> {
        auto self = weak.lock();
        if (!self) co_return net::ErrClosed;
        const std::string& protocol = self->protocol_;
        if (protocol == "faketcp") co_return errors::New("faketcp is not supported on this platform");
        if (protocol != "udp" && protocol != "wechat-video")
            co_return gofmt::Errorf("unsupported protocol: %s", protocol);
        std::vector<uint16_t> ports;
        if (protocol == "udp" && !self->option_.Ports.empty()) {
            Result<std::vector<uint16_t>> parsed = hysteria::ParsePorts(self->option_.Ports);
            if (!parsed) co_return parsed.Err();
            ports = std::move(*parsed);
        }
        const constant::DialerPtr& d = self->BaseDialer();
        if (!d) co_return errors::New("hysteria: no dialer");
        std::string address = self->Addr();
        // A port list names the ports; the first is dialled and hopping moves on from there.
        if (!ports.empty())
            address = netip::JoinHostPort(self->option_.Server, std::to_string(ports.front()));
        tuic_common::DialQuicOption o;
        const bool wechat = protocol == "wechat-video";
        const hysteria2::HopConfig hop{ports, self->hopInterval_, self->hopInterval_};
        o.WrapPacketConn = [obfs, wechat, hop, pacer](net::PacketConnPtr pc, netip::AddrPort server) {
            if (!hop.Ports.empty()) pc = hysteria2::NewHopPacketConn(std::move(pc), server, hop);
            if (wechat) {
                pc = hysteria::NewObfsWeChatUDPConn(std::move(pc), obfs);
            } else if (obfs) {
                pc = hysteria::NewObfsUDPConn(std::move(pc), obfs);
            }
            return hysteria2::NewPacedPacketConn(std::move(pc), pacer);
        };
        // The handshake runs under a context of its own: a caller giving up does not cut it short.
        auto r = co_await tuic_common::DialQuic(runtime::Context::Background(), address, self->DialOptions(), *d,
                                                *self->tlsConfig_, *self->quicConfig_, o);
        if (!r) co_return r.Err();
        co_return r->conn;
    };
    out->client_ = hysteria::Client::New(std::move(cc));
    return out;
}

}  // namespace core::adapter::outbound
