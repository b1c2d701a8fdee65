// The VLESS outbound's XHTTP set-up: the settings from `xhttp-opts`, the separate download
// endpoint of `download-settings` (its keys inherit the main ones), and the transport makers that
// dial the server through the adapter's dialer and its security layer, or over QUIC for HTTP/3.

#include <chrono>

#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::adapter::outbound {

namespace {

// One endpoint of the transport: where it dials and how it secures the connection.
struct endpoint {
    std::string addr;
    V2rayStream stream;
    std::vector<std::string> alpn;
    std::chrono::seconds keepAlive{0};
    bool tls = false;
    std::string securityMode;  // "REALITY" etc., "" without one
    std::vector<dialer::Option> dialOptions;
};

// The QUIC side's TLS: the endpoint's name, checks and client certificate, ALPN exactly "h3".
Result<quic::TlsConfig> quicTLS(const endpoint& e) {
    vmess::TLSConfig t = e.stream.TLSSettings();
    if (t.ECH) return errors::New("xhttp HTTP/3: ECH is not available over QUIC");
    t.NextProtos = std::vector<std::string>{"h3"};
    Result<std::shared_ptr<stdtls::Config>> std = t.ToStdConfig();
    if (!std) return std.Err();
    Result<quic::TlsConfig> q = quic::ClientTlsFromCore(*std);
    if (!q) return q.Err();
    q->alpn = {"h3"};
    return q;
}

Task<Result<quic::ConnectionPtr>> dialQUIC(runtime::ContextPtr ctx, constant::DialerPtr dialer,
                                           std::shared_ptr<const endpoint> e, quic::Config config) {
    if (!e->tls) co_return errors::New("xhttp HTTP/3 requires TLS");
    if (!e->securityMode.empty()) co_return gofmt::Errorf("xhttp HTTP/3 does not support %s", e->securityMode);
    Result<quic::TlsConfig> tls = quicTLS(*e);
    if (!tls) co_return tls.Err();
    tuic_common::DialQuicOption early;
    early.Early = true;
    Result<tuic_common::QuicDialResult> r = co_await tuic_common::DialQuic(
        std::move(ctx), e->addr, e->dialOptions, *dialer, *tls, config, std::move(early));
    if (!r) co_return r.Err();
    co_return r->conn;
}

std::shared_ptr<const xhttp::ReuseConfig> reuseOf(const std::optional<XHTTPReuseSettings>& r) {
    if (!r) return nullptr;
    return std::make_shared<const xhttp::ReuseConfig>(xhttp::ReuseConfig{
        r->MaxConcurrency, r->MaxConnections, r->CMaxReuseTimes, r->HMaxRequestTimes, r->HMaxReusableSecs});
}

// The security layers configured for a direction, by their names.
Result<std::vector<std::string>> securityModes(const V2rayStreamKeys& k) {
    std::vector<std::string> on;
    Result<std::optional<core::outbound::ShadowTLSConfig>> shadowTLS = k.ShadowTLSOpts.Parse();
    if (!shadowTLS) return shadowTLS.Err();
    if (*shadowTLS) on.push_back("ShadowTLS");
    Result<std::optional<core::outbound::RestlsConfig>> restls =
        k.RestlsOpts.Parse(k.ServerName, k.ClientFingerprint);
    if (!restls) return restls.Err();
    if (*restls) on.push_back("Restls");
    Result<std::optional<core::outbound::JLSConfig>> jls = k.JLSOpts.Parse();
    if (!jls) return jls.Err();
    if (*jls) on.push_back("JLS");
    Result<std::optional<tls::RealityConfig>> reality = k.RealityOpts.Parse();
    if (!reality) return reality.Err();
    if (*reality) on.push_back("REALITY");
    return on;
}

xhttp::TransportMaker makerFor(constant::DialerPtr dialer, std::shared_ptr<const endpoint> e) {
    return [dialer, e]() -> xhttp::RoundTripperPtr {
        xhttp::DialQUICFunc quic = [dialer, e](runtime::ContextPtr ctx, const quic::Config& config) {
            return dialQUIC(std::move(ctx), dialer, e, config);
        };
        xhttp::DialRawFunc raw = [dialer, e](runtime::ContextPtr ctx) {
            return dialer->DialContext(std::move(ctx), "tcp", e->addr);
        };
        xhttp::WrapTLSFunc wrap = [e](runtime::ContextPtr ctx, net::ConnPtr c, bool h2) {
            return e->stream.Secure(std::move(ctx), std::move(c), h2);
        };
        return xhttp::NewTransport(std::move(raw), std::move(wrap), std::move(quic), e->alpn, e->keepAlive);
    };
}

}  // namespace

Error Vless::StartXHTTP() {
    if (option_.Network != "xhttp") return Error();
    const XHTTPOptions& o = option_.XHTTPOpts;
    xhttp::Config cfg;
    cfg.Host = !o.Host.empty() ? o.Host : !option_.ServerName.empty() ? option_.ServerName : option_.Server;
    cfg.Path = o.Path;
    cfg.Mode = o.Mode;
    for (const auto& [k, v] : o.Headers) cfg.Headers.emplace_back(k, v);
    cfg.NoGRPCHeader = o.NoGRPCHeader;
    cfg.XPaddingBytes = o.XPaddingBytes;
    cfg.XPaddingObfsMode = o.XPaddingObfsMode;
    cfg.XPaddingKey = o.XPaddingKey;
    cfg.XPaddingHeader = o.XPaddingHeader;
    cfg.XPaddingPlacement = o.XPaddingPlacement;
    cfg.XPaddingMethod = o.XPaddingMethod;
    cfg.UplinkHTTPMethod = o.UplinkHTTPMethod;
    cfg.SessionPlacement = o.SessionPlacement;
    cfg.SessionKey = o.SessionKey;
    cfg.SessionTable = o.SessionTable;
    cfg.SessionLength = o.SessionLength;
    cfg.SeqPlacement = o.SeqPlacement;
    cfg.SeqKey = o.SeqKey;
    cfg.UplinkDataPlacement = o.UplinkDataPlacement;
    cfg.UplinkDataKey = o.UplinkDataKey;
    cfg.UplinkChunkSize = o.UplinkChunkSize;
    cfg.ScMaxEachPostBytes = o.ScMaxEachPostBytes;
    cfg.ScMinPostsIntervalMs = o.ScMinPostsIntervalMs;
    cfg.ReuseConfig = reuseOf(o.ReuseSettings);

    Result<std::vector<std::string>> mainModes = securityModes(stream_.Keys());
    if (!mainModes) return mainModes.Err();
    auto main = std::make_shared<endpoint>(
        endpoint{netip::JoinHostPort(option_.Server, std::to_string(option_.Port)), stream_,
                 option_.ALPN.value_or(std::vector<std::string>{}),
                 std::chrono::seconds(o.ReuseSettings ? o.ReuseSettings->HKeepAlivePeriod : 0), option_.TLS,
                 mainModes->empty() ? "" : mainModes->front(), DialOptions()});
    const bool reality = std::find(mainModes->begin(), mainModes->end(), "REALITY") != mainModes->end();

    xhttp::TransportMaker downloadMaker;
    if (o.DownloadSettings) {
        const XHTTPDownloadSettings& d = *o.DownloadSettings;
        if (o.Mode == "stream-one")
            return errors::New("xhttp mode \"stream-one\" cannot be used with download-settings");
        V2rayStreamKeys k = stream_.Keys();
        k.Network = "xhttp";
        if (d.Server) k.Server = *d.Server;
        if (d.Port) k.Port = *d.Port;
        if (d.TLS) k.TLS = *d.TLS;
        if (d.ALPN) k.ALPN = *d.ALPN;
        if (d.ECHOpts) k.ECHOpts = *d.ECHOpts;
        if (d.ShadowTLSOpts) k.ShadowTLSOpts = *d.ShadowTLSOpts;
        if (d.RestlsOpts) k.RestlsOpts = *d.RestlsOpts;
        if (d.JLSOpts) k.JLSOpts = *d.JLSOpts;
        if (d.RealityOpts) k.RealityOpts = *d.RealityOpts;
        if (d.SkipCertVerify) k.SkipCertVerify = *d.SkipCertVerify;
        if (d.NameCertVerify) k.NameCertVerify = *d.NameCertVerify;
        if (d.Fingerprint) k.Fingerprint = *d.Fingerprint;
        if (d.Certificate) k.Certificate = *d.Certificate;
        if (d.PrivateKey) k.PrivateKey = *d.PrivateKey;
        if (d.ServerName) k.ServerName = *d.ServerName;
        if (d.ClientFingerprint) k.ClientFingerprint = *d.ClientFingerprint;
        Result<std::vector<std::string>> modes = securityModes(k);
        if (!modes) return modes.Err();
        if (modes->size() > 1) {
            std::string names;
            for (const std::string& m : *modes) names += (names.empty() ? "" : ", ") + m;
            return errors::New("xhttp download-settings security modes are mutually exclusive: " + names);
        }
        if (modes->size() == 1 && !k.TLS)
            return gofmt::Errorf("xhttp download-settings: %s requires TLS", modes->front());
        const std::string server = k.Server, serverName = k.ServerName;
        const int port = k.Port;
        Result<V2rayStream> stream = V2rayStream::New(std::move(k), "vless");
        if (!stream) return stream.Err();
        auto dcfg = std::make_shared<xhttp::Config>(cfg);
        dcfg->Host = d.Host ? *d.Host : !o.Host.empty() ? o.Host : !serverName.empty() ? serverName : server;
        dcfg->Path = d.Path ? *d.Path : o.Path;
        if (d.Headers) {
            dcfg->Headers.clear();
            for (const auto& [hk, hv] : *d.Headers) dcfg->Headers.emplace_back(hk, hv);
        }
        if (d.ReuseSettings) dcfg->ReuseConfig = reuseOf(d.ReuseSettings);
        const std::optional<XHTTPReuseSettings>& reuse = d.ReuseSettings ? d.ReuseSettings : o.ReuseSettings;
        auto down =
            std::make_shared<endpoint>(endpoint{netip::JoinHostPort(server, std::to_string(port)), *stream,
                                                stream->Keys().ALPN.value_or(std::vector<std::string>{}),
                                                std::chrono::seconds(reuse ? reuse->HKeepAlivePeriod : 0),
                                                stream->Keys().TLS, modes->empty() ? "" : modes->front(),
                                                DialOptions()});
        cfg.DownloadConfig = std::move(dcfg);
        downloadMaker = makerFor(BaseDialer(), std::move(down));
    }
    Result<std::shared_ptr<xhttp::Client>> client = xhttp::NewClient(
        std::move(cfg), makerFor(BaseDialer(), std::move(main)), std::move(downloadMaker), reality);
    if (!client) return client.Err();
    xhttpClient_ = std::move(*client);
    return Error();
}

}  // namespace core::adapter::outbound
