#include "core/engine/adapter/outbound/snell.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/snell/pool.h"
#include "core/engine/transport/snell/snell.h"

namespace core::adapter::outbound {

Snell::Snell(Base base, SnellOption option, simpleObfsOption obfs, int version, bool reuse)
    : Base(std::move(base)),
      option_(std::move(option)),
      psk_(option_.Psk.begin(), option_.Psk.end()),
      obfs_(std::move(obfs)),
      version_(version),
      reuse_(reuse) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Task<Result<std::shared_ptr<snell::Conn>>> Snell::streamConn(ContextPtr ctx, net::ConnPtr conn) const {
    if (shadowTLS_) {
        Result<net::ConnPtr> c = co_await shadowtls::NewShadowTLS(std::move(ctx), conn, &*shadowTLS_);
        if (!c) co_return c.Err();
        conn = std::move(*c);
    } else if (restls_) {
        Result<net::ConnPtr> c = co_await restls::NewRestls(std::move(ctx), conn, restls_);
        if (!c) co_return c.Err();
        conn = std::move(*c);
    } else if (jls_) {
        Result<net::ConnPtr> c = co_await jls::NewClient(std::move(ctx), conn, &*jls_);
        if (!c) co_return c.Err();
        conn = std::move(*c);
    } else if (obfs_.Mode == "tls") {
        conn = obfs::NewTLSObfs(std::move(conn), obfs_.Host);
    } else if (obfs_.Mode == "http") {
        conn = obfs::NewHTTPObfs(std::move(conn), obfs_.Host, std::to_string(option_.Port));
    }
    co_return snell::StreamConn(std::move(conn), psk_, version_);
}

Task<Error> Snell::writeHeader(ContextPtr, snell::Conn& conn, const constant::Metadata& m) const {
    Error err;
    if (m.NetWork == constant::NetWork::UDP) {
        err = co_await snell::WriteUDPHeader(conn, version_);
        if (!err && version_ == 4) err = co_await conn.ReadReply();
    } else {
        std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
        err = co_await snell::WriteHeaderWithReuse(conn, host, m.DstPort, version_, reuse_);
    }
    co_return err;
}

Task<Result<net::ConnPtr>> Snell::StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) {
    Result<std::shared_ptr<snell::Conn>> sc = co_await streamConn(ctx, std::move(conn));
    if (!sc) co_return sc.Err();
    std::shared_ptr<snell::Conn> c = std::move(*sc);
    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, c);
    Error err = co_await writeHeader(ctx, *c, *metadata);
    if (done) co_await done(&err);
    if (err) co_return err;
    co_return net::ConnPtr(std::move(c));
}

Task<Result<constant::ConnPtr>> Snell::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (pool_) {
        // The pool dials with its own context: the connection outlives this request.
        Result<std::shared_ptr<snell::PoolConn>> pooled =
            co_await pool_->GetContext(runtime::Context::Background());
        if (!pooled) co_return pooled.Err();
        std::shared_ptr<snell::PoolConn> pc = std::move(*pooled);
        net::ContextDoneFunc done;
        if (ctx->CanEnd()) done = net::SetupContextForConn(ctx, pc);
        Error err = co_await writeHeader(ctx, pc->Stream(), *metadata);
        if (done) co_await done(&err);
        if (err) {
            (void)pc->Close();
            co_return err;
        }
        pc->MarkReusable();
        co_return NewConn(std::move(pc), *this);
    }
    Result<net::ConnPtr> raw = co_await BaseDialer()->DialContext(ctx, "tcp", Addr());
    if (!raw) co_return gofmt::Errorf("%s connect error: %w", Addr(), raw.Err());
    Result<net::ConnPtr> c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
    if (!c) {
        (void)(*raw)->Close();
        co_return c.Err();
    }
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<net::ConnPtr> raw = co_await BaseDialer()->DialContext(ctx, "tcp", Addr());
    if (!raw) co_return raw.Err();
    Result<net::ConnPtr> c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
    if (!c) {
        (void)(*raw)->Close();
        co_return c.Err();
    }
    auto stream = std::static_pointer_cast<snell::Conn>(std::move(*c));
    co_return NewPacketConn(std::make_shared<snell::PacketConn>(std::move(stream)), shared_from_this());
}

constant::ProxyInfo Snell::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    simpleObfsOption obfs;
    obfs.Host = kDefaultObfsHost;
    if (!option.ObfsOpts.IsNull()) {
        if (Error err = obfsDecoder().Decode(option.ObfsOpts, &obfs))
            return gofmt::Errorf("snell %s initialize obfs error: %w", addr, err);
    }
    std::optional<shadowtls::ShadowTLSOption> shadowTLS;
    restls::ConfigPtr restlsConfig;
    std::optional<jls::ClientConfig> jlsConfig;
    if (obfs.Mode == "shadow-tls") {
        shadowTLSOption opts;
        if (!option.ObfsOpts.IsNull()) {
            if (Error err = obfsDecoder().Decode(option.ObfsOpts, &opts))
                return gofmt::Errorf("snell %s initialize shadow-tls-plugin error: %w", addr, err);
        }
        shadowTLS = shadowTLSClientOption(opts, option.ClientFingerprint);
    } else if (obfs.Mode == "restls") {
        restlsOption opts;
        if (Error err = obfsDecoder().Decode(option.ObfsOpts, &opts))
            return gofmt::Errorf("snell %s initialize restls-plugin error: %w", addr, err);
        Result<restls::Config> c = restlsClientConfig(opts, option.ClientFingerprint);
        if (!c) return gofmt::Errorf("snell %s initialize restls-plugin error: %w", addr, c.Err());
        restlsConfig = std::make_shared<const restls::Config>(std::move(*c));
    } else if (obfs.Mode == "jls") {
        jlsOption opts;
        if (Error err = obfsDecoder().Decode(option.ObfsOpts, &opts))
            return gofmt::Errorf("snell %s initialize jls-plugin error: %w", addr, err);
        Result<jls::ClientConfig> c = jlsClientConfig(opts, option.ClientFingerprint);
        if (!c) return gofmt::Errorf("snell %s initialize jls-plugin error: %w", addr, c.Err());
        jlsConfig = std::move(*c);
    }
    if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http" && obfs.Mode != "shadow-tls" &&
        obfs.Mode != "restls" && obfs.Mode != "jls")
        return gofmt::Errorf("snell %s obfs mode error: %s", addr, obfs.Mode);
    int version = option.Version;
    if (version == 0) version = 1;
    if (version == 5) version = 4;
    const bool reuse = version == 2 || (version == 4 && option.Reuse);
    if ((version == 1 || version == 2) && option.UDP)
        return gofmt::Errorf("snell version %d not support UDP", version);
    if (version < 1 || version > 4) return gofmt::Errorf("snell version error: %d", version);

    BaseSettings settings = basicSettings(option.Name, AdapterType::Snell, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    auto out = std::make_shared<Snell>(NewBase(std::move(settings)), std::move(option), std::move(obfs),
                                       version, reuse);
    out->shadowTLS_ = std::move(shadowTLS);
    out->restls_ = std::move(restlsConfig);
    out->jls_ = std::move(jlsConfig);
    if (reuse) {
        std::weak_ptr<Snell> weak = out;
        out->pool_ = std::make_shared<snell::Pool>([weak](ContextPtr ctx) -> Task<Result<snell::ConnPtr>> {
            std::shared_ptr<Snell> self = weak.lock();
            if (!self) co_return net::ErrClosed;
            Result<net::ConnPtr> raw = co_await self->BaseDialer()->DialContext(ctx, "tcp", self->Addr());
            if (!raw) co_return raw.Err();
            Result<std::shared_ptr<snell::Conn>> c = co_await self->streamConn(ctx, *raw);
            if (!c) {
                (void)(*raw)->Close();
                co_return c.Err();
            }
            co_return snell::ConnPtr(std::move(*c));
        });
    }
    return out;
}

}  // namespace core::adapter::outbound
