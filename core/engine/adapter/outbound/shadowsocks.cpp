#include "core/engine/adapter/outbound/shadowsocks.h"

#include <chrono>
#include <type_traits>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/adapter/outbound/proxy_stream.h"
#include "core/engine/adapter/outbound/tls_options.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/uot/uot.h"

namespace core::adapter::outbound {

const Error ErrPluginUnavailable = errors::Sentinel("plugin not available yet");

const structure::Decoder& obfsDecoder() {
    static const structure::Decoder d = structure::NewDecoder({.TagKey = "obfs", .WeakTyping = true});
    return d;
}

namespace {

int64_t ntpUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

template <class Option>
Error decodePluginOpts(const yaml::Value& opts, Option* out) {
    if (opts.IsNull()) return Error();
    return obfsDecoder().Decode(opts, out);
}

// The WebSocket plugins' options: decoded over the default host, the mode checked, the TLS settings
// kept only with TLS on.
template <class Option, class Settings>
Error websocketPlugin(const ShadowSocksOption& option, const std::string& addr, const char* plugin,
                      Settings* out) {
    Option opts;
    opts.Host = kDefaultObfsHost;
    if (Error err = decodePluginOpts(option.PluginOpts, &opts))
        return gofmt::Errorf("ss %s initialize %s error: %w", addr, plugin, err);
    if (opts.Mode != "websocket") return gofmt::Errorf("ss %s obfs mode error: %s", addr, opts.Mode);
    out->Host = opts.Host;
    out->Path = opts.Path;
    out->Headers = opts.Headers;
    out->Mux = opts.Mux;
    if constexpr (std::is_same_v<Option, v2rayObfsOption>) {
        out->V2rayHttpUpgrade = opts.V2rayHttpUpgrade;
        out->V2rayHttpUpgradeFastOpen = opts.V2rayHttpUpgradeFastOpen;
    }
    if (!opts.TLS) return Error();
    out->TLS = true;
    out->SkipCertVerify = opts.SkipCertVerify;
    out->NameCertVerify = opts.NameCertVerify;
    out->Fingerprint = opts.Fingerprint;
    out->Certificate = opts.Certificate;
    out->PrivateKey = opts.PrivateKey;
    if (opts.ECHOpts.IsNull()) return Error();
    // The ECH block keeps the keys of the proxy mappings, read as the plugin's are (no "_" folding).
    static const structure::Decoder echDecoder =
        structure::NewDecoder({.TagKey = "proxy", .WeakTyping = true});
    core::outbound::ECHOptions ech;
    if (Error err = echDecoder.Decode(opts.ECHOpts, &ech))
        return gofmt::Errorf("ss %s initialize %s error: %w", addr, plugin, err);
    Result<ech::ConfigPtr> config = ech.Parse();
    if (!config) return gofmt::Errorf("ss %s initialize %s error: %w", addr, plugin, config.Err());
    out->ECHConfig = std::move(*config);
    return Error();
}

// The Shadowsocks target of a stream: the UDP-over-TCP name for datagrams carried over it, else the
// destination, an IP address when its text is one.
socks5::Addr targetOf(const constant::Metadata& m, bool udpOverTCP, int version) {
    if (m.NetWork == constant::NetWork::UDP && udpOverTCP) return uot::RequestDestination(uint8_t(version));
    std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
    return socks5::ParseAddr(netip::JoinHostPort(host, std::to_string(m.DstPort)));
}

}  // namespace

shadowtls::ShadowTLSOption shadowTLSClientOption(const shadowTLSOption& o, const std::string& clientFingerprint) {
    return shadowtls::ShadowTLSOption{
        .Password = o.Password,
        .Host = o.Host,
        .Fingerprint = o.Fingerprint,
        .Certificate = o.Certificate,
        .PrivateKey = o.PrivateKey,
        .ClientFingerprint = clientFingerprint,
        .SkipCertVerify = o.SkipCertVerify,
        .NameCertVerify = o.NameCertVerify,
        .Version = o.Version,
        .ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h2", "http/1.1"}};
}

Result<restls::Config> restlsClientConfig(const restlsOption& o, const std::string& clientFingerprint) {
    Result<restls::Config> c = restls::NewRestlsConfig(o.Host, o.Password, o.VersionHint, o.RestlsScript, clientFingerprint);
    if (!c) return c;
    c->InsecureSkipVerify = o.SkipCertVerify;
    if (!o.Fingerprint.empty()) {
        if (Error err = restls::SetFingerprint(*c, o.Fingerprint, o.NameCertVerify)) return err;
    } else if (!o.NameCertVerify.empty()) {
        restls::SetNameCertVerify(*c, o.NameCertVerify);
    }
    c->ForceTLS12 = o.ForceTLS12;
    return c;
}

Result<jls::ClientConfig> jlsClientConfig(const jlsOption& o, const std::string& clientFingerprint) {
    Result<jls::ClientConfig> c = jls::NewClientConfig(o.Host, o.Username, o.Password, o.ALPN);
    if (c) c->ClientFingerprint = clientFingerprint;
    return c;
}

ShadowSocks::ShadowSocks(Base base, std::shared_ptr<const ssmethod::Method> method, ShadowSocksOption option,
                         std::string obfsMode, simpleObfsSettings obfsOption,
                         websocketPluginSettings websocket, kcptun::ClientPtr kcptunClient,
                         std::optional<shadowtls::ShadowTLSOption> shadowTLSOption, restls::ConfigPtr restlsConfig,
                         std::optional<jls::ClientConfig> jlsConfig)
    : Base(std::move(base)),
      method_(std::move(method)),
      option_(std::move(option)),
      obfsMode_(std::move(obfsMode)),
      obfsOption_(std::move(obfsOption)),
      websocket_(std::move(websocket)),
      kcptunClient_(std::move(kcptunClient)),
      shadowTLSOption_(std::move(shadowTLSOption)),
      restlsConfig_(std::move(restlsConfig)),
      jlsConfig_(std::move(jlsConfig)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

ShadowSocks::~ShadowSocks() {
    if (kcptunClient_) kcptunClient_->Close();
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    Result<net::ConnPtr> c = errors::ErrEmptyResult;
    if (kcptunClient_) {
        // Each new KCP session gets a UDP socket of its own towards the server.
        constant::DialerPtr dialer = BaseDialer();
        const std::string addr = Addr();
        const constant::DNSPrefer prefer = Settings().Prefer;
        kcptun::DialFunc dial = [dialer, addr, prefer](runtime::ContextPtr dctx)
            -> Task<Result<std::pair<net::PacketConnPtr, net::AddrPtr>>> {
            Result<net::AddrPtr> server = co_await resolveUDPAddr(dctx, "udp", addr, prefer);
            if (!server) co_return server.Err();
            Result<net::PacketConnPtr> pc =
                co_await dialer->ListenPacket(dctx, "udp", "", *(*server)->AddrPort());
            if (!pc) co_return pc.Err();
            co_return std::pair{*pc, *server};
        };
        c = co_await kcptunClient_->OpenStream(ctx, std::move(dial));
    } else {
        c = co_await BaseDialer()->DialContext(ctx, "tcp", Addr());
    }
    if (!c) co_return gofmt::Errorf("%s connect error: %w", Addr(), c.Err());
    net::ConnPtr raw = *c;
    Result<net::ConnPtr> conn = co_await StreamConnContext(std::move(ctx), raw, std::move(metadata));
    if (!conn) {
        (void)raw->Close();
        co_return conn.Err();
    }
    co_return NewConn(std::move(*conn), *this);
}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                          MetadataPtr metadata) {
    if (obfsMode_ == "tls") {
        conn = obfs::NewTLSObfs(std::move(conn), obfsOption_.Host);
    } else if (obfsMode_ == "http") {
        conn = obfs::NewHTTPObfs(std::move(conn), obfsOption_.Host, std::to_string(option_.Port));
    } else if (obfsMode_ == "websocket") {
        Result<net::ConnPtr> ws = errors::New("plugin options is required");
        if (websocket_.V2ray) {
            ws = co_await v2rayobfs::NewV2rayObfs(ctx, conn, *websocket_.V2ray);
        } else if (websocket_.Gost) {
            ws = co_await gost::NewGostWebsocket(ctx, conn, *websocket_.Gost);
        }
        if (!ws) co_return gofmt::Errorf("%s connect error: %w", Addr(), ws.Err());
        conn = std::move(*ws);
    }
    bool handshaken = false;
    if (obfsMode_ == "restls") {
        Result<net::ConnPtr> c = co_await restls::NewRestls(ctx, conn, restlsConfig_);
        if (!c) co_return gofmt::Errorf("%s (restls) connect error: %w", Addr(), c.Err());
        conn = std::move(*c);
        handshaken = true;
    } else if (obfsMode_ == "shadow-tls") {
        Result<net::ConnPtr> c = co_await shadowtls::NewShadowTLS(ctx, conn, &*shadowTLSOption_);
        if (!c) co_return c.Err();
        conn = std::move(*c);
        handshaken = true;
    } else if (obfsMode_ == "jls") {
        Result<net::ConnPtr> c = co_await jls::NewClient(ctx, conn, &*jlsConfig_);
        if (!c) co_return gofmt::Errorf("%s (jls) connect error: %w", Addr(), c.Err());
        conn = std::move(*c);
        handshaken = true;
    }
    const bool early = handshaken || net::NeedHandshake(conn);
    socks5::Addr target = targetOf(*metadata, option_.UDPOverTCP, option_.UDPOverTCPVersion);
    if (early) co_return method_->DialEarlyConn(std::move(conn), std::move(target));

    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, conn);
    Result<net::ConnPtr> c = co_await method_->DialConn(conn, std::move(target));
    if (done) {
        Error err = c ? Error() : c.Err();
        co_await done(&err);
        if (err) co_return err;
    }
    co_return c;
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (option_.UDPOverTCP) {
        Result<constant::ConnPtr> stream = co_await DialContext(ctx, metadata);
        if (!stream) co_return stream.Err();
        if (Error err = co_await ResolveUDP(ctx, metadata)) {
            (void)(*stream)->Close();
            co_return err;
        }
        std::optional<uot::Request> request;
        if (option_.UDPOverTCPVersion == uot::Version2) {
            request = uot::Request{.IsConnect = false,
                                   .Destination = socks5::AddrFromStdAddrPort(
                                       netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort))};
        }
        // The UDP-over-TCP connection serialises its writers itself.
        co_return NewPacketConn(uot::NewConn(std::move(*stream), std::move(request)), shared_from_this());
    }
    Result<proxyUDPSocket> udp = co_await listenProxyUDP(*this, std::move(ctx), std::move(metadata));
    if (!udp) co_return udp.Err();
    net::EnhancePacketConnPtr pc =
        method_->DialPacketConn(net::NewEnhancePacketConn(std::move(udp->socket)), udp->server);
    co_return NewPacketConn(std::move(pc), shared_from_this());
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    Result<ssmethod::MethodPtr> method =
        ssmethod::CreateMethod(option.Cipher, {.Password = option.Password, .Now = &ntpUnixSeconds});
    if (!method)
        return gofmt::Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, method.Err());

    std::string obfsMode;
    simpleObfsSettings obfsOption;
    websocketPluginSettings websocket;
    std::optional<shadowtls::ShadowTLSOption> shadowTLS;
    restls::ConfigPtr restlsConfig;
    std::optional<jls::ClientConfig> jlsConfig;
    kcptun::ClientPtr kcptunClient;
    const std::string& plugin = option.Plugin;
    if (plugin == "obfs") {
        simpleObfsOption opts{.Mode = "", .Host = kDefaultObfsHost};
        if (Error err = decodePluginOpts(option.PluginOpts, &opts))
            return gofmt::Errorf("ss %s initialize obfs error: %w", addr, err);
        if (opts.Mode != "tls" && opts.Mode != "http")
            return gofmt::Errorf("ss %s obfs mode error: %s", addr, opts.Mode);
        obfsMode = opts.Mode;
        obfsOption = {opts.Mode, opts.Host};
    } else if (plugin == "v2ray-plugin") {
        websocket.V2ray.emplace();
        if (Error err = websocketPlugin<v2rayObfsOption>(option, addr, "v2ray-plugin", &*websocket.V2ray))
            return err;
        obfsMode = "websocket";
    } else if (plugin == "gost-plugin") {
        websocket.Gost.emplace();
        if (Error err = websocketPlugin<gostObfsOption>(option, addr, "gost-plugin", &*websocket.Gost))
            return err;
        obfsMode = "websocket";
    } else if (plugin == "shadow-tls") {
        shadowTLSOption opts;
        if (Error err = decodePluginOpts(option.PluginOpts, &opts))
            return gofmt::Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, err);
        obfsMode = "shadow-tls";
        shadowTLS = shadowTLSClientOption(opts, option.ClientFingerprint);
    } else if (plugin == "restls") {
        restlsOption opts;
        if (Error err = decodePluginOpts(option.PluginOpts, &opts))
            return gofmt::Errorf("ss %s initialize restls-plugin error: %w", addr, err);
        Result<restls::Config> c = restlsClientConfig(opts, option.ClientFingerprint);
        if (!c) return gofmt::Errorf("ss %s initialize restls-plugin error: %w", addr, c.Err());
        obfsMode = "restls";
        restlsConfig = std::make_shared<const restls::Config>(std::move(*c));
    } else if (plugin == "jls") {
        jlsOption opts;
        if (Error err = decodePluginOpts(option.PluginOpts, &opts))
            return gofmt::Errorf("ss %s initialize jls-plugin error: %w", addr, err);
        Result<jls::ClientConfig> c = jlsClientConfig(opts, option.ClientFingerprint);
        if (!c) return gofmt::Errorf("ss %s initialize jls-plugin error: %w", addr, c.Err());
        obfsMode = "jls";
        jlsConfig = std::move(*c);
    } else if (plugin == "kcptun") {
        kcpTunOption o;
        if (Error err = decodePluginOpts(option.PluginOpts, &o))
            return gofmt::Errorf("ss %s initialize kcptun-plugin error: %w", addr, err);
        kcptun::Config c{o.Key,         o.Crypt,     o.Mode,   o.Conn,    o.AutoExpire,   o.ScavengeTTL,
                         o.MTU,         o.RateLimit, o.SndWnd, o.RcvWnd,  o.DataShard,    o.ParityShard,
                         o.DSCP,        o.NoComp,    o.AckNodelay, o.NoDelay, o.Interval, o.Resend,
                         o.NoCongestion, o.SockBuf,  o.SmuxVer, o.SmuxBuf, o.FrameSize,   o.StreamBuf,
                         o.KeepAlive};
        if (c.Conn < 0 || c.Conn > 65535)
            return gofmt::Errorf("ss %s initialize kcptun-plugin error: conn %d out of range 1 to 65535", addr,
                                 c.Conn);
        kcptunClient = kcptun::NewClient(std::move(c));
        // Datagrams ride KCP streams too.
        option.UDPOverTCP = true;
    }

    if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = uot::Version1;
    if (option.UDPOverTCPVersion != uot::Version1 && option.UDPOverTCPVersion != uot::Version2)
        return gofmt::Errorf("ss %s unknown udp over tcp protocol version: %d", addr,
                             option.UDPOverTCPVersion);

    BaseSettings settings = basicSettings(option.Name, AdapterType::Shadowsocks, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    return std::make_shared<ShadowSocks>(NewBase(std::move(settings)), std::move(*method), std::move(option),
                                         std::move(obfsMode), std::move(obfsOption), std::move(websocket),
                                         std::move(kcptunClient), std::move(shadowTLS), std::move(restlsConfig),
                                         std::move(jlsConfig));
}

}  // namespace core::adapter::outbound
