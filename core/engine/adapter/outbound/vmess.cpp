#include "core/engine/adapter/outbound/vmess.h"

#include <cctype>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/map_hash.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/mekya/mekya.h"
#include "core/engine/transport/mkcp/mkcp.h"
#include "core/engine/transport/vmess/h2/h2.h"
#include "core/engine/transport/vmess/websocket.h"

namespace core::adapter::outbound {

namespace {

template <class T>
std::shared_ptr<const T> vmessShared(std::optional<T> v) {
    if (!v) return nullptr;
    return std::make_shared<const T>(std::move(*v));
}

tlsmirror::TimeSpec mirrorTime(const std::optional<core::outbound::TLSMirrorTimeSpec>& t) {
    if (!t) return {};
    return {t->BaseNanoseconds, t->UniformRandomMultiplierNanoseconds};
}

// The transport's settings from the block's copy, step by step and header by header.
std::shared_ptr<const tlsmirror::Config> mirrorConfig(
    const std::optional<core::outbound::TLSMirrorConfig>& c) {
    if (!c) return nullptr;
    auto out = std::make_shared<tlsmirror::Config>();
    out->PrimaryKey = c->PrimaryKey;
    out->ExplicitNonceCipherSuites = c->ExplicitNonceCipherSuites;
    out->DeferInstanceDerivedWrite = mirrorTime(c->DeferInstanceDerivedWrite);
    out->TransportLayerPadding.Enabled = c->TransportLayerPadding && c->TransportLayerPadding->Enabled;
    if (c->ConnectionEnrolment)
        out->ConnectionEnrolment = tlsmirror::ConnectionEnrolment{
            c->ConnectionEnrolment->PrimaryIngressOutbound, c->ConnectionEnrolment->PrimaryEgressOutbound};
    out->SequenceWatermarkingEnabled = c->SequenceWatermarkingEnabled;
    if (c->EmbeddedTrafficGenerator) {
        tlsmirror::TrafficGenerator gen;
        for (const auto& s : c->EmbeddedTrafficGenerator->Steps) {
            tlsmirror::TrafficStep step{s.Name,
                                        s.Host,
                                        s.Path,
                                        s.Method,
                                        {},
                                        {},
                                        s.ConnectionReady,
                                        s.ConnectionRecallExit,
                                        mirrorTime(s.WaitTime),
                                        s.H2DoNotWaitForDownloadFinish};
            for (const auto& h : s.Headers) step.Headers.push_back({h.Name, h.Value, h.Values});
            for (const auto& n : s.NextStep) step.NextStep.push_back({n.Weight, n.GotoLocation});
            gen.Steps.push_back(std::move(step));
        }
        out->EmbeddedTrafficGenerator = std::move(gen);
    }
    return out;
}

// Enrolment connections go through the adapter itself, without connection statistics.
Task<Result<net::ConnPtr>> dialThroughAdapter(std::shared_ptr<std::weak_ptr<ProxyAdapter>> self,
                                              ContextPtr ctx, std::string network, std::string address) {
    std::shared_ptr<ProxyAdapter> adapter = self->lock();
    if (!adapter) co_return net::ErrClosed;
    constant::DialerPtr dialer = proxydialer::New(adapter, false);
    co_return co_await dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

std::string lowered(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

net::SocksAddr tcpDestination(const constant::Metadata& m) {
    if (!m.Host.empty()) return net::SocksAddr(m.Host, m.DstPort);
    if (!m.DstIP.IsValid()) return net::SocksAddr(std::string("<nil>"), m.DstPort);
    return net::SocksAddr(m.DstIP, m.DstPort);
}

mkcp::Config mkcpConfig(const MKCPOptions& o) {
    return {o.MTU, o.TTI, o.UplinkCapacity, o.DownlinkCapacity, o.Congestion, o.WriteBuffer, o.ReadBuffer, o.Seed,
            o.Header};
}

mekya::Config mekyaConfig(const MekyaOptions& o, const std::string& addr) {
    return {mkcpConfig(o.KCP),
            o.URL.empty() ? "https://" + addr : o.URL,
            o.H2PoolSize,
            o.MaxWriteDelay,
            o.MaxRequestSize,
            o.PollingIntervalInitial,
            o.MaxWriteSize,
            o.MaxWriteDurationMs,
            o.MaxSimultaneousWriteConnection,
            o.PacketWritingBuffer};
}

net::SocksAddr udpDestination(const constant::Metadata& m) {
    if (m.DstIP.IsValid()) return net::SocksAddr(m.DstIP, m.DstPort);
    return net::SocksAddr(m.Host, m.DstPort);
}

}  // namespace

Vmess::Vmess(Base base, VmessOption option, vmess::ClientPtr client, V2rayStream stream)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      stream_(std::move(stream)) {
    SetDialer(option_.NewDialer(DialOptions()));
    stream_.StartGrpc(BaseDialer());
    stream_.StartMekya(BaseDialer());
}

Error Vmess::Close() { return stream_.Close(); }

Task<Result<net::ConnPtr>> V2rayStream::tlsStep(ContextPtr ctx, net::ConnPtr conn, bool h2) const {
    if (!keys_.TLS) co_return conn;
    if (!h2) co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(conn), tlsConfig_);
    vmess::TLSConfig t = tlsConfig_;
    t.NextProtos = std::vector<std::string>{"h2"};
    co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(conn), t);
}

Task<Result<net::ConnPtr>> V2rayStream::Secure(ContextPtr ctx, net::ConnPtr conn, bool h2) const {
    co_return co_await tlsStep(std::move(ctx), std::move(conn), h2);
}

void V2rayStream::StartGrpc(constant::DialerPtr dialer) {
    if (keys_.Network != "grpc" || gunClient_) return;
    const std::string addr = netip::JoinHostPort(keys_.Server, std::to_string(keys_.Port));
    // The dial ignores the network and address it is given: it always goes to the server.
    gun::DialFunc dial = [dialer, addr](runtime::ContextPtr ctx, std::string,
                                        std::string) -> Task<Result<net::ConnPtr>> {
        Result<net::ConnPtr> c = co_await dialer->DialContext(std::move(ctx), "tcp", addr);
        if (!c) co_return gofmt::Errorf("%s connect error: %s", addr, c.Err().Message());
        co_return c;
    };
    std::shared_ptr<const vmess::TLSConfig> tls;
    if (keys_.TLS) {
        auto t = std::make_shared<vmess::TLSConfig>(tlsConfig_);
        t->NextProtos = std::vector<std::string>{"h2"};  // whatever `alpn` says
        tls = std::move(t);
    }
    const GrpcOptions& g = keys_.GrpcOpts;
    gun::Config config{g.GrpcServiceName, g.GrpcUserAgent, keys_.ServerName.empty() ? addr : keys_.ServerName,
                       g.PingInterval};
    const bool unlimited = g.MaxConnections == 0 && g.MinStreams == 0 && g.MaxStreams == 0;
    gunClient_ = gun::NewClient([dial, tls, config] { return gun::NewTransport(dial, tls, config); },
                                unlimited ? 1 : g.MaxConnections, g.MinStreams, g.MaxStreams);
}

void V2rayStream::StartMekya(constant::DialerPtr dialer) {
    if (keys_.Network != "mekya" || mekyaClient_) return;
    const std::string addr = netip::JoinHostPort(keys_.Server, std::to_string(keys_.Port));
    // The stream's TLS settings are copied in, so that the client does not outlive what it reads.
    auto tls = std::make_shared<const V2rayStream>(*this);
    mekya::DialFunc dial = [dialer, addr, tls](runtime::ContextPtr ctx) -> Task<Result<net::ConnPtr>> {
        Result<net::ConnPtr> c = co_await dialer->DialContext(ctx, "tcp", addr);
        if (!c) co_return c;
        Result<net::ConnPtr> secured = co_await tls->tlsStep(ctx, *c, false);
        if (!secured) (void)(*c)->Close();
        co_return secured;
    };
    // The settings were checked by New.
    mekyaClient_ = *mekya::NewClient(runtime::Context::Background(), std::move(dial),
                                     mekyaConfig(keys_.MekyaOpts, addr));
}

Task<Result<net::ConnPtr>> V2rayStream::Dial(ContextPtr ctx, const constant::DialerPtr& dialer) const {
    // A gRPC stream lives on its shared connection, apart from the caller's context.
    if (gunClient_) co_return gunClient_->Dial();
    if (mekyaClient_) co_return co_await mekyaClient_->Dial(std::move(ctx));
    const std::string addr = netip::JoinHostPort(keys_.Server, std::to_string(keys_.Port));
    if (keys_.Network == "mkcp" || keys_.Network == "kcp") {
        Result<net::ConnPtr> udp = co_await dialer->DialContext(ctx, "udp", addr);
        if (!udp) co_return udp.Err();
        Result<net::ConnPtr> session = mkcp::Dial(std::move(ctx), *udp, mkcpConfig(keys_.MKCPOpts));
        if (!session) (void)(*udp)->Close();
        co_return session;
    }
    co_return co_await dialer->DialContext(std::move(ctx), "tcp", addr);
}

Error V2rayStream::Close() const {
    std::vector<Error> errs;
    if (gunClient_) errs.push_back(gunClient_->Close());
    if (mekyaClient_) errs.push_back(mekyaClient_->Close());
    return errors::Join(std::move(errs));
}

Task<Result<net::ConnPtr>> V2rayStream::Layer(ContextPtr ctx, net::ConnPtr conn) const {
    const std::string& network = keys_.Network;
    if (network == "ws") {
        WSExtras extras;
        extras.RandomHost = randomWsHost_;
        if (wsTLSConfig_) extras.CamouflageServerName = wsTLSConfig_->ServerName;
        co_return co_await StreamWSOptsConn(std::move(ctx), std::move(conn), keys_.WSOpts, keys_.Server,
                                            keys_.Port, keys_.ClientFingerprint, keys_.TLS, tlsConfig_,
                                            wsTLSConfig_, std::move(extras));
    }
    if (gunClient_) co_return conn;  // the gRPC transport carries its own TLS
    if (network == "xhttp" || network == "mekya") co_return conn;  // so do XHTTP and Mekya
    if (network == "http") {
        Result<net::ConnPtr> secured = co_await tlsStep(ctx, std::move(conn), false);
        if (!secured) co_return secured.Err();
        vmess::HTTPConfig http{keys_.HTTPOpts.Method, keys_.Server, keys_.HTTPOpts.Path,
                               keys_.HTTPOpts.Headers};
        co_return vmess::StreamHTTPConn(std::move(*secured), std::move(http));
    }
    if (network == "h2") {
        Result<net::ConnPtr> secured = co_await tlsStep(ctx, std::move(conn), true);
        if (!secured) co_return secured.Err();
        vmess::H2Config h2{keys_.HTTP2Opts.Host, keys_.HTTP2Opts.Path};
        co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(*secured), std::move(h2));
    }
    co_return co_await tlsStep(std::move(ctx), std::move(conn), false);
}

Task<Result<net::ConnPtr>> Vmess::StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) {
    Result<net::ConnPtr> layered = co_await stream_.Layer(ctx, std::move(conn));
    if (!layered) co_return layered.Err();
    net::ConnPtr c = std::move(*layered);
    const bool early = net::NeedHandshake(c);
    net::ContextDoneFunc done;
    if (!early && ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, c);
    const net::SocksAddr dest = tcpDestination(*metadata);
    Result<net::ConnPtr> out = co_await client_->DialConn(c, dest, early);
    Error err = out ? Error() : out.Err();
    if (done) co_await done(&err);
    if (err) co_return err;
    co_return out;
}

Task<Result<net::PacketConnPtr>> Vmess::packetStep(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) {
    Result<net::ConnPtr> layered = co_await stream_.Layer(ctx, std::move(conn));
    if (!layered) co_return layered.Err();
    net::ConnPtr c = std::move(*layered);
    const bool early = net::NeedHandshake(c);
    net::ContextDoneFunc done;
    if (!early && ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, c);
    Result<net::PacketConnPtr> out;
    const net::SocksAddr dest = udpDestination(*metadata);
    const net::SocksAddr magic(std::string(vmess::kPacketAddrHost), 443);
    if (option_.XUDP) {
        std::array<uint8_t, 8> id{};
        if (metadata->SourceValid()) id = utils::GlobalID(metadata->SourceAddress());
        out = co_await client_->DialXUDPPacketConn(c, dest, id, early);
    } else if (option_.PacketAddr) {
        out = co_await client_->DialPacketConn(c, magic, early);
        if (out) out = vmess::NewPacketAddrConn(std::move(*out));
    } else {
        out = co_await client_->DialPacketConn(c, dest, early);
    }
    Error err = out ? Error() : out.Err();
    if (done) co_await done(&err);
    if (err) co_return err;
    co_return out;
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<net::ConnPtr> raw = co_await stream_.Dial(ctx, BaseDialer());
    if (!raw) co_return gofmt::Errorf("%s connect error: %s", Addr(), raw.Err().Message());
    Result<net::ConnPtr> c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
    if (!c) {
        (void)(*raw)->Close();
        co_return gofmt::Errorf("%s connect error: %s", Addr(), c.Err().Message());
    }
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<net::ConnPtr> raw = co_await stream_.Dial(ctx, BaseDialer());
    if (!raw) co_return gofmt::Errorf("%s connect error: %s", Addr(), raw.Err().Message());
    Result<net::PacketConnPtr> pc = co_await packetStep(std::move(ctx), *raw, std::move(metadata));
    if (!pc) {
        (void)(*raw)->Close();
        co_return gofmt::Errorf("%s connect error: %s", Addr(), pc.Err().Message());
    }
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

constant::ProxyInfo Vmess::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    Result<vmess::ClientPtr> client = vmess::Client::New(option.UUID, lowered(option.Cipher), option.AlterID,
                                                         {.GlobalPadding = option.GlobalPadding,
                                                          .AuthenticatedLength = option.AuthenticatedLength,
                                                          .Now = ntp::Now});
    if (!client) return client.Err();

    if (option.PacketEncoding == "xudp") option.XUDP = true;
    if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") option.PacketAddr = true;
    if (option.XUDP) option.PacketAddr = false;

    BaseSettings settings = basicSettings(option.Name, AdapterType::Vmess, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    settings.XUDP = option.XUDP;
    Result<V2rayStream> stream = V2rayStream::New(StreamKeysOf(option), "vmess");
    if (!stream) return stream.Err();
    auto vmess = std::make_shared<Vmess>(NewBase(std::move(settings)), std::move(option), std::move(*client),
                                         std::move(*stream));
    vmess->stream_.BindSelf(vmess);
    return vmess;
}

Result<V2rayStream> V2rayStream::New(V2rayStreamKeys option, std::string_view kind) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    Result<ech::ConfigPtr> echConfig = option.ECHOpts.Parse();
    if (!echConfig) return echConfig.Err();
    Result<std::optional<core::outbound::ShadowTLSConfig>> shadowTLS = option.ShadowTLSOpts.Parse();
    if (!shadowTLS) return shadowTLS.Err();
    Result<std::optional<core::outbound::RestlsConfig>> restls =
        option.RestlsOpts.Parse(option.ServerName, option.ClientFingerprint);
    if (!restls) return restls.Err();
    Result<std::optional<core::outbound::JLSConfig>> jls = option.JLSOpts.Parse();
    if (!jls) return jls.Err();
    Result<std::optional<tls::RealityConfig>> reality = option.RealityOpts.Parse();
    if (!reality) return reality.Err();
    const bool mirror = !option.TLSMirrorOpts.PrimaryKey.empty();

    std::string modes, only;
    int count = 0;
    for (auto [on, name] : {std::pair{bool(*shadowTLS), "ShadowTLS"}, std::pair{bool(*restls), "Restls"},
                            std::pair{bool(*jls), "JLS"}, std::pair{bool(*reality), "REALITY"},
                            std::pair{mirror, "TLSMirror"}}) {
        if (!on) continue;
        if (!modes.empty()) modes += ", ";
        modes += name;
        only = name;
        ++count;
    }
    if (count > 1) return gofmt::Errorf("security modes are mutually exclusive: %s", modes);
    if (count == 1 && !option.TLS) return gofmt::Errorf("%s requires TLS", only);
    const std::string& network = option.Network;
    if ((network == "mkcp" || network == "kcp") && (*shadowTLS || *restls || *jls))
        return gofmt::Errorf("%s only supports TCP transports", only);
    if (network == "mekya") {
        if (Error err = mkcpConfig(option.MekyaOpts.KCP).Validate()) return err;
        Result<std::string> url = mekya::NormalizeURL(mekyaConfig(option.MekyaOpts, addr).URL);
        if (!url) return url.Err();
    }
    if (network == "mkcp" || network == "kcp") {
        if (Error err = mkcpConfig(option.MKCPOpts).Validate()) return err;
    }

    const std::string host = option.Server;
    std::shared_ptr<const stdtls::Config> wsTLS;
    if (network == "ws" && option.TLS) {
        std::string serverName = option.ServerName;
        if (serverName.empty()) {
            for (const auto& [k, v] : option.WSOpts.Headers) {
                if (vmess::CanonicalHeaderKey(k) == "Host") serverName = v;
            }
        }
        if (serverName.empty()) serverName = host;
        auto config = std::make_shared<stdtls::Config>();
        config->NextProtos = {"http/1.1"};
        config->InsecureSkipVerify = option.SkipCertVerify;
        config->ServerName = serverName;
        Result<std::shared_ptr<stdtls::Config>> done =
            ca::GetTLSConfig(ca::Option{.TLSConfig = std::move(config),
                                        .Fingerprint = option.Fingerprint,
                                        .NameCertVerify = option.NameCertVerify,
                                        .ZeroTrust = false,
                                        .Certificate = option.Certificate,
                                        .PrivateKey = option.PrivateKey});
        if (!done) return done.Err();
        wsTLS = std::move(*done);
    }

    V2rayStream out0;
    vmess::TLSConfig tlsConfig{
        .Host = option.ServerName.empty() ? host : option.ServerName,
        .SkipCertVerify = option.SkipCertVerify,
        .NameCertVerify = option.NameCertVerify,
        .FingerPrint = option.Fingerprint,
        .Certificate = option.Certificate,
        .PrivateKey = option.PrivateKey,
        .ClientFingerprint = option.ClientFingerprint,
        .NextProtos = option.ALPN          ? *option.ALPN
                      : network == "mekya" ? std::vector<std::string>{"h2", "http/1.1"}
                                           : std::vector<std::string>{},
        .ECH = std::move(*echConfig),
        .ShadowTLS = vmessShared(std::move(*shadowTLS)),
        .Restls = vmessShared(std::move(*restls)),
        .JLS = vmessShared(std::move(*jls)),
        .Reality = vmessShared(std::move(*reality)),
        .TLSMirror = mirrorConfig(option.TLSMirrorOpts.Build()),
        .TLSMirrorDialer = nullptr,
    };
    if (tlsConfig.TLSMirror) {
        auto slot = std::make_shared<std::weak_ptr<ProxyAdapter>>();
        tlsConfig.TLSMirrorDialer = [slot](ContextPtr ctx, std::string network, std::string address) {
            return dialThroughAdapter(slot, std::move(ctx), std::move(network), std::move(address));
        };
        out0.mirrorSelf_ = slot;
    }
    if (network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {kH2DefaultHost};
    out0.keys_ = std::move(option);
    V2rayStream& out = out0;
    out.tlsConfig_ = std::move(tlsConfig);
    out.wsTLSConfig_ = std::move(wsTLS);
    out.randomWsHost_ = kind == "vless";
    return out;
}

}  // namespace core::adapter::outbound
