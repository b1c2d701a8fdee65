#include "core/engine/transport/vmess/tls.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/jls/jls.h"
#include "core/engine/transport/restls/restls.h"
#include "core/engine/transport/shadowtls/shadowtls.h"

namespace core::vmess {

const Error ErrSecurityUnavailable = errors::Sentinel("security mode not available yet");
const Error ErrRealityNeedsFingerprint = errors::Sentinel(
    "reality: REALITY runs on the browser-imitating TLS client, please set client-fingerprint");

Result<std::shared_ptr<stdtls::Config>> TLSConfig::ToStdConfig() const {
    auto config = std::make_shared<stdtls::Config>();
    config->ServerName = Host;
    config->InsecureSkipVerify = SkipCertVerify;
    if (NextProtos) config->NextProtos = *NextProtos;
    return ca::GetTLSConfig(ca::Option{.TLSConfig = std::move(config),
                                       .Fingerprint = FingerPrint,
                                       .NameCertVerify = NameCertVerify,
                                       .ZeroTrust = false,
                                       .Certificate = Certificate,
                                       .PrivateKey = PrivateKey});
}

namespace {

Task<Result<net::ConnPtr>> imitatingHandshake(runtime::ContextPtr ctx, tls::TLSConnPtr conn) {
    if (Error err = co_await conn->Handshake(std::move(ctx))) co_return err;
    co_return net::ConnPtr(std::move(conn));
}

}  // namespace

Task<Result<net::ConnPtr>> StreamTLSConn(runtime::ContextPtr ctx, net::ConnPtr conn, const TLSConfig& cfg) {
    // The camouflage layers come first, in this order, whatever else the record holds.
    if (cfg.ShadowTLS) {
        shadowtls::ShadowTLSOption o{.Password = cfg.ShadowTLS->Password,
                                     .Host = cfg.Host,
                                     .Fingerprint = cfg.FingerPrint,
                                     .Certificate = cfg.Certificate,
                                     .PrivateKey = cfg.PrivateKey,
                                     .ClientFingerprint = cfg.ClientFingerprint,
                                     .SkipCertVerify = cfg.SkipCertVerify,
                                     .NameCertVerify = cfg.NameCertVerify,
                                     .Version = cfg.ShadowTLS->Version,
                                     .ALPN = cfg.NextProtos ? *cfg.NextProtos : std::vector<std::string>{"h2", "http/1.1"}};
        auto c = co_await shadowtls::NewShadowTLS(std::move(ctx), std::move(conn), &o);
        co_return c;
    }
    if (cfg.Restls) {
        // A copy: the adapter's configuration serves every dial.
        restls::Config c = *cfg.Restls;
        c.ServerName = cfg.Host;
        c.NextProtos = cfg.NextProtos ? *cfg.NextProtos : std::vector<std::string>{};
        c.InsecureSkipVerify = cfg.SkipCertVerify;
        if (!cfg.FingerPrint.empty()) {
            if (Error err = restls::SetFingerprint(c, cfg.FingerPrint, cfg.NameCertVerify)) co_return err;
        } else if (!cfg.NameCertVerify.empty()) {
            restls::SetNameCertVerify(c, cfg.NameCertVerify);
        }
        auto own = std::make_shared<const restls::Config>(std::move(c));
        auto r = co_await restls::NewRestls(std::move(ctx), std::move(conn), std::move(own));
        co_return r;
    }
    if (cfg.JLS) {
        // Certificate options do not apply: a JLS server proves itself in its hello.
        Result<jls::ClientConfig> c = jls::NewClientConfig(cfg.Host, cfg.JLS->Name, cfg.JLS->Password, cfg.NextProtos);
        if (!c) co_return c.Err();
        c->ClientFingerprint = cfg.ClientFingerprint;
        auto r = co_await jls::NewClient(std::move(ctx), std::move(conn), &*c);
        co_return r;
    }
    if (cfg.TLSMirror) {
        tlsmirror::ClientConfig c;
        static_cast<tlsmirror::Config&>(c) = *cfg.TLSMirror;
        c.ServerName = cfg.Host;
        c.SkipCertVerify = cfg.SkipCertVerify;
        c.NameCertVerify = cfg.NameCertVerify;
        if (cfg.NextProtos) c.ALPN = *cfg.NextProtos;
        c.Fingerprint = cfg.FingerPrint;
        c.Certificate = cfg.Certificate;
        c.PrivateKey = cfg.PrivateKey;
        c.ClientFingerprint = cfg.ClientFingerprint;
        c.ForwardAddressHint = cfg.Host;
        c.ECH = cfg.ECH;
        c.EnrollmentDialer = cfg.TLSMirrorDialer;
        auto r = co_await tlsmirror::Dial(std::move(ctx), std::move(conn), std::move(c));
        co_return r;
    }

    Result<std::shared_ptr<stdtls::Config>> std = cfg.ToStdConfig();
    if (!std) co_return std.Err();
    auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);
    if (found && cfg.Reality) {
        Result<tls::TLSConnPtr> c = co_await tls::GetRealityConn(std::move(ctx), std::move(conn),
                                                                 (*std)->ServerName, *cfg.Reality, id);
        if (!c) co_return c.Err();
        co_return net::ConnPtr(std::move(*c));
    }
    if (found) {
        tls::Config u = tls::UConfig(**std);
        if (cfg.ECH) {
            if (Error err = co_await ech::ClientHandleImitating(cfg.ECH, ctx, u)) co_return err;
        }
        co_return co_await imitatingHandshake(std::move(ctx),
                                              tls::UClient(std::move(conn), std::move(u), id));
    }
    if (cfg.Reality) co_return ErrRealityNeedsFingerprint;
    if (cfg.ECH) {
        // The standard stack cannot encrypt its hello; the own stack's default hello can.
        tls::Config u = tls::UConfig(**std);
        if (Error err = co_await ech::ClientHandleImitating(cfg.ECH, ctx, u)) co_return err;
        co_return co_await imitatingHandshake(std::move(ctx), tls::Client(std::move(conn), std::move(u)));
    }
    stdtls::ConnPtr c = stdtls::Client(std::move(conn), std::move(*std));
    if (Error err = co_await c->Handshake(std::move(ctx))) co_return err;
    co_return net::ConnPtr(std::move(c));
}

}  // namespace core::vmess
