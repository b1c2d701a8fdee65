/*
 * Builds a Trojan outbound from its options and opens streams and packet connections through it.
 * NewTrojan parses and checks the settings before any object exists, then attaches a gRPC client
 * if the network is "grpc". DialContext and ListenPacketContext share dialAndLayer, which gets a
 * raw connection and hands it to StreamConnContext for security, the optional Shadowsocks layer
 * and the Trojan header, in that order. After construction the presence of gunClient_, not the
 * network name, selects the gRPC road.
 */
#include "core/engine/adapter/outbound/trojan.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/shadowsocks/core/core.h"

namespace core::adapter::outbound {

const Error ErrTransportUnavailable = errors::Sentinel("transport not available yet");

Trojan::Trojan(Base base, TrojanOption option, trojan::KeyBytes key, vmess::TLSConfig tlsConfig,
               std::shared_ptr<const shadowsocks::Cipher> ssCipher,
               std::shared_ptr<const stdtls::Config> wsTLSConfig)
    : Base(std::move(base)),
      option_(std::move(option)),
      hexPassword_(key),
      tlsConfig_(std::move(tlsConfig)),
      ssCipher_(std::move(ssCipher)),
      wsTLSConfig_(std::move(wsTLSConfig)) {
    // Reads option_ because the parameter has already been moved from. NewTrojan later takes
    // BaseDialer() for the gRPC dial, so the dialer has to be set by the end of construction.
    SetDialer(option_.NewDialer(DialOptions()));
}

// Settles which layer encrypts: a camouflage mode secures conn first and leaves ws.TLS unset,
// plain TLS is left to the WebSocket through wsTLS, and without tls neither happens. opts and
// tlsConfig are references held across suspensions, so the caller must keep them alive until the
// task ends.
Task<Result<net::ConnPtr>> StreamWSOptsConn(ContextPtr ctx, net::ConnPtr conn, const WSOptions& opts,
                                            std::string host, int port, std::string clientFingerprint,
                                            bool tls, const vmess::TLSConfig& tlsConfig,
                                            std::shared_ptr<const stdtls::Config> wsTLS, WSExtras extras) {
    vmess::WebsocketConfig ws;
    ws.Host = std::move(host);
    ws.Port = std::to_string(port);
    ws.Path = opts.Path;
    ws.ECHConfig = tlsConfig.ECH;
    ws.MaxEarlyData = opts.MaxEarlyData;
    ws.EarlyDataHeaderName = opts.EarlyDataHeaderName;
    ws.ClientFingerprint = std::move(clientFingerprint);
    ws.V2rayHttpUpgrade = opts.V2rayHttpUpgrade;
    ws.V2rayHttpUpgradeFastOpen = opts.V2rayHttpUpgradeFastOpen;
    // Keys differing only in case are separate entries in opts.Headers; the canonical spelling
    // brings them together, and the "Host" lookup below depends on it.
    for (const auto& [k, v] : opts.Headers) ws.Headers[vmess::CanonicalHeaderKey(k)].push_back(v);
    if (extras.RandomHost && !tls && !ws.Headers.contains("Host")) {
        ws.Headers["Host"] = {convert::RandHost()};
        convert::SetUserAgent(ws.Headers);
    }
    if (tls) {
        if (tlsConfig.ShadowTLS || tlsConfig.Restls || tlsConfig.JLS) {
            // Edits a copy, since the caller's settings serve later connections too. The WebSocket
            // upgrade is an HTTP/1.1 request, so a default list of "h2", "http/1.1" must not let
            // the server choose h2 here.
            vmess::TLSConfig camouflage = tlsConfig;
            camouflage.NextProtos = std::vector<std::string>{"http/1.1"};
            camouflage.ECH = nullptr;
            camouflage.Reality = nullptr;
            if (!extras.CamouflageServerName.empty())
                camouflage.Host = std::move(extras.CamouflageServerName);
            Result<net::ConnPtr> secured = co_await vmess::StreamTLSConn(ctx, std::move(conn), camouflage);
            if (!secured) co_return secured.Err();
            conn = std::move(*secured);
        } else {
            // The WebSocket runs its own TLS; REALITY has no place on this road.
            ws.TLS = true;
            ws.TLSConfig = std::move(wsTLS);
        }
    }
    co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), ws);
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                     MetadataPtr metadata) {
    Result<net::ConnPtr> secured;
    // With a gRPC client, conn must already be one of its streams, as dialAndLayer supplies; it
    // gets no further TLS here.
    if (gunClient_) {
        secured = std::move(conn);  // the gRPC transport carries its own TLS
    } else if (option_.Network == "ws") {
        WSExtras extras;  // named: a temporary aggregate in a coroutine call is miscompiled here
        secured = co_await StreamWSOptsConn(ctx, std::move(conn), option_.WSOpts, option_.SNI, option_.Port,
                                            option_.ClientFingerprint, true, tlsConfig_, wsTLSConfig_,
                                            std::move(extras));
    } else {
        // Any other network name lands here, an empty one, "tcp" and "h2" included, and is carried
        // as plain TLS.
        secured = co_await vmess::StreamTLSConn(ctx, std::move(conn), tlsConfig_);
    }
    if (!secured) co_return secured.Err();
    net::ConnPtr c = std::move(*secured);
    // Wrapped before the header is written, so the Trojan header itself travels inside the
    // Shadowsocks layer.
    if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));

    net::ContextDoneFunc done;
    // Ties the header write to a context that can end. done is given &err and may change it, so
    // err is tested only after done has run; for other contexts done stays empty.
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, c);
    // The command follows the metadata alone: ListenPacketContext does not set NetWork, so its
    // caller must pass UDP or the server is told TCP.
    const uint8_t command =
        metadata->NetWork == constant::NetWork::UDP ? trojan::CommandUDP : trojan::CommandTCP;
    std::vector<uint8_t> target = serializesSocksAddr(*metadata);
    Error err = co_await trojan::WriteHeader(*c, hexPassword_, command, target);
    if (done) co_await done(&err);
    if (err) co_return err;
    co_return c;
}

Task<Result<net::ConnPtr>> Trojan::dialAndLayer(ContextPtr ctx, MetadataPtr metadata) {
    // A gRPC stream lives on its shared connection, apart from the caller's context.
    Result<net::ConnPtr> raw = net::ErrClosed;
    if (gunClient_) {
        raw = gunClient_->Dial();
    } else {
        raw = co_await BaseDialer()->DialContext(ctx, "tcp", Addr());
    }
    if (!raw) co_return gofmt::Errorf("%s connect error: %w", Addr(), raw.Err());
    // Passes a copy of the pointer and keeps raw, because StreamConnContext leaves conn open on
    // failure and it has to be closed below.
    Result<net::ConnPtr> c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
    if (!c) {
        (void)(*raw)->Close();
        co_return gofmt::Errorf("%s connect error: %w", Addr(), c.Err());
    }
    co_return c;
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<net::ConnPtr> c = co_await dialAndLayer(std::move(ctx), std::move(metadata));
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    // Runs before dialling, so a failed resolution costs no connection.
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<net::ConnPtr> c = co_await dialAndLayer(std::move(ctx), std::move(metadata));
    if (!c) co_return c.Err();
    // shared_from_this needs the object to be owned by a shared_ptr, which holds for those
    // NewTrojan makes.
    co_return NewPacketConn(trojan::NewPacketConn(std::move(*c)), shared_from_this());
}

Trojan::~Trojan() = default;

Error Trojan::Close() {
    if (gunClient_) return gunClient_->Close();
    return Error();
}

constant::ProxyInfo Trojan::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    // Must come before the first reader of SNI: the Restls parser, both TLS configurations and the
    // gRPC settings all take the filled-in name.
    if (option.SNI.empty()) option.SNI = option.Server;

    BaseSettings settings = basicSettings(option.Name, AdapterType::Trojan, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    trojan::KeyBytes key = trojan::Key(option.Password);

    // Each block is parsed before the exclusivity check, so a malformed block reports its own
    // error even when two modes are set.
    Result<ech::ConfigPtr> echConfig = option.ECHOpts.Parse();
    if (!echConfig) return echConfig.Err();
    Result<std::optional<core::outbound::ShadowTLSConfig>> shadowTLS = option.ShadowTLSOpts.Parse();
    if (!shadowTLS) return shadowTLS.Err();
    Result<std::optional<core::outbound::RestlsConfig>> restls =
        option.RestlsOpts.Parse(option.SNI, option.ClientFingerprint);
    if (!restls) return restls.Err();
    Result<std::optional<core::outbound::JLSConfig>> jls = option.JLSOpts.Parse();
    if (!jls) return jls.Err();
    Result<std::optional<tls::RealityConfig>> reality = option.RealityOpts.Parse();
    if (!reality) return reality.Err();

    // The bools test the optional inside each Result: empty means the mode is not configured. ECH
    // is left out of the list because it may accompany a mode.
    if (Error err = core::outbound::CheckExclusiveModes({{bool(*shadowTLS), "ShadowTLS"},
                                                         {bool(*restls), "Restls"},
                                                         {bool(*jls), "JLS"},
                                                         {bool(*reality), "REALITY"}}))
        return err;

    std::shared_ptr<const shadowsocks::Cipher> ssCipher;
    if (option.SSOpts.Enabled) {
        // The password is checked before the method gets its default, so enabling the block with
        // neither field reports the password.
        if (option.SSOpts.Password.empty()) return errors::New("empty password");
        if (option.SSOpts.Method.empty()) option.SSOpts.Method = "AES-128-GCM";
        Result<shadowsocks::CipherPtr> cipher =
            shadowsocks::PickCipher(option.SSOpts.Method, {}, option.SSOpts.Password);
        if (!cipher) return cipher.Err();
        ssCipher = std::move(*cipher);
    }
    std::shared_ptr<const stdtls::Config> wsTLS;
    if (option.Network == "ws") {
        auto config = std::make_shared<stdtls::Config>();
        // A present but empty ALPN list is kept as it is; only an absent one gets the default,
        // which here is "http/1.1" alone because the WebSocket runs over it.
        config->NextProtos = option.ALPN ? *option.ALPN : std::vector<std::string>{"http/1.1"};
        config->MinVersion = stdtls::VersionTLS12;
        config->InsecureSkipVerify = option.SkipCertVerify;
        config->ServerName = option.SNI;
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

    vmess::TLSConfig tlsConfig{
        .Host = option.SNI,
        .SkipCertVerify = option.SkipCertVerify,
        .NameCertVerify = option.NameCertVerify,
        .FingerPrint = option.Fingerprint,
        .Certificate = option.Certificate,
        .PrivateKey = option.PrivateKey,
        .ClientFingerprint = option.ClientFingerprint,
        .NextProtos = option.ALPN ? *option.ALPN : std::vector<std::string>{"h2", "http/1.1"},
        .ECH = std::move(*echConfig),
        .ShadowTLS = core::outbound::SharedSettings(std::move(*shadowTLS)),
        .Restls = core::outbound::SharedSettings(std::move(*restls)),
        .JLS = core::outbound::SharedSettings(std::move(*jls)),
        .Reality = core::outbound::SharedSettings(std::move(*reality)),
        .TLSMirror = nullptr,
        .TLSMirrorDialer = nullptr,
    };
    // The gRPC copy has to be taken now, since tlsConfig is moved into the object below.
    std::shared_ptr<const vmess::TLSConfig> gunTLS;
    if (option.Network == "grpc") {
        auto t = std::make_shared<vmess::TLSConfig>(tlsConfig);
        t->NextProtos = std::vector<std::string>{"h2"};  // whatever `alpn` says
        gunTLS = std::move(t);
    }
    // option is moved from here on, which is why the lines below read out->option_.
    auto out = std::make_shared<Trojan>(NewBase(std::move(settings)), std::move(option), key,
                                        std::move(tlsConfig), std::move(ssCipher), std::move(wsTLS));
    if (out->option_.Network == "grpc") {
        // The dial ignores the network and address it is given: it always goes to the server.
        gun::DialFunc dial = [dialer = out->BaseDialer(), addr](runtime::ContextPtr ctx, std::string,
                                                                std::string) -> Task<Result<net::ConnPtr>> {
            // dialer and addr belong to the closure, not to the coroutine's frame, so the closure
            // must outlive the task. It captures the dialer rather than out, which would tie the
            // object to its own gRPC client in a reference cycle.
            Result<net::ConnPtr> c = co_await dialer->DialContext(std::move(ctx), "tcp", addr);
            if (!c) co_return gofmt::Errorf("%s connect error: %s", addr, c.Err().Message());
            co_return c;
        };
        const GrpcOptions& g = out->option_.GrpcOpts;
        gun::Config config{g.GrpcServiceName, g.GrpcUserAgent, out->option_.SNI, g.PingInterval};
        // The factory holds dial, gunTLS and config by value, so it can be called again later
        // without touching the options.
        out->gunClient_ =
            gun::NewClient([dial, gunTLS, config] { return gun::NewTransport(dial, gunTLS, config); },
                           g.MaxConnections, g.MinStreams, g.MaxStreams);
    }
    return out;
}

}  // namespace core::adapter::outbound
