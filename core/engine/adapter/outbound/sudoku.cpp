#include "core/engine/adapter/outbound/sudoku.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"

namespace core::adapter::outbound {

namespace {

Task<Result<net::ConnPtr>> dialTunnelHop(constant::DialerPtr dialer, ContextPtr ctx, std::string addr) {
    co_return co_await dialer->DialContext(ctx, "tcp", addr);
}

// The Sudoku handshake on a tunnel stream that had no early handshake.
Task<Result<net::ConnPtr>> upgradeTunnel(std::shared_ptr<const sudoku::ProtocolConfig> cfg, net::ConnPtr c) {
    co_return co_await sudoku::ClientHandshake(std::move(c), cfg.get());
}

}  // namespace

Sudoku::Sudoku(Base base, SudokuOption option, sudoku::ProtocolConfig conf)
    : Base(std::move(base)), option_(std::move(option)), baseConf_(std::move(conf)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const MetadataPtr& metadata) const {
    if (!metadata || metadata->DstPort == 0 || (metadata->Host.empty() && !metadata->DstIP.IsValid())) {
        return errors::New("invalid metadata for sudoku outbound");
    }
    sudoku::ProtocolConfig cfg = baseConf_;
    cfg.TargetAddress = metadata->RemoteAddress();
    if (Error e = cfg.ValidateClient()) return e;
    return cfg;
}

Task<Result<net::ConnPtr>> Sudoku::dialAndHandshake(ContextPtr ctx, const sudoku::ProtocolConfig& cfg) {
    if (!cfg.DisableHTTPMask && sudoku::isHTTPMaskTunnelMode(cfg.HTTPMaskMode)) {
        // Every HTTP connection of the tunnel goes through the proxy's own dialer.
        constant::DialerPtr dialer = BaseDialer();
        sudoku::httpmask::DialFunc dial = [dialer](ContextPtr c, std::string, std::string addr) {
            return dialTunnelHop(dialer, std::move(c), std::move(addr));
        };
        auto inner = std::make_shared<sudoku::ProtocolConfig>(cfg);
        inner->DisableHTTPMask = true;
        sudoku::httpmask::UpgradeFunc upgrade = [inner](net::ConnPtr c) { return upgradeTunnel(inner, std::move(c)); };
        // Multiplex "auto": one HTTP client for every dial to this server, with no early handshake.
        if (cfg.MultiplexMode() == "auto" && sudoku::httpmask::normalizeTunnelMode(cfg.HTTPMaskMode) != "ws") {
            if (std::shared_ptr<sudoku::httpmask::TunnelClient> client = getOrCreateHTTPMaskClient(cfg)) {
                sudoku::httpmask::TunnelDialOptions opts;
                opts.Mode = cfg.HTTPMaskMode;
                opts.TLSEnabled = cfg.HTTPMaskTLSEnabled;
                opts.HostOverride = cfg.HTTPMaskHost;
                opts.PathRoot = cfg.HTTPMaskPathRoot;
                opts.AuthKey = sudoku::ClientAEADSeed(cfg.Key);
                opts.Upgrade = upgrade;
                opts.Multiplex = cfg.MultiplexMode();
                opts.DialContext = dial;
                Result<net::ConnPtr> t = co_await client->DialTunnel(ctx, std::move(opts));
                if (!t) {
                    resetHTTPMaskClient(client);
                    co_return gofmt::Errorf("%s connect error: %w", Addr(), t.Err());
                }
                co_return t;
            }
        }
        Result<net::ConnPtr> t =
            co_await sudoku::DialHTTPMaskTunnel(ctx, cfg.ServerAddress, &cfg, std::move(dial), std::move(upgrade));
        if (!t) co_return gofmt::Errorf("%s connect error: %w", Addr(), t.Err());
        co_return t;
    }
    Result<net::ConnPtr> raw = co_await BaseDialer()->DialContext(ctx, "tcp", Addr());
    if (!raw) co_return gofmt::Errorf("%s connect error: %w", Addr(), raw.Err());
    net::ConnPtr conn = *raw;
    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, conn);
    Result<net::ConnPtr> c = co_await sudoku::ClientHandshake(conn, &cfg);
    Error err = c ? Error() : c.Err();
    if (done) co_await done(&err);
    if (err) {
        (void)conn->Close();
        co_return err;
    }
    co_return *c;
}

std::shared_ptr<sudoku::httpmask::TunnelClient> Sudoku::getOrCreateHTTPMaskClient(const sudoku::ProtocolConfig& cfg) {
    const std::string key = cfg.ServerAddress + "|" + (cfg.HTTPMaskTLSEnabled ? "true" : "false") + "|" +
                            std::string(sudoku::trimSpace(cfg.HTTPMaskHost));
    {
        std::lock_guard lock(httpMaskMu_);
        if (httpMaskClient_ && httpMaskKey_ == key) return httpMaskClient_;
    }
    constant::DialerPtr dialer = BaseDialer();
    sudoku::httpmask::DialFunc dial = [dialer](ContextPtr c, std::string, std::string addr) {
        return dialTunnelHop(dialer, std::move(c), std::move(addr));
    };
    Result<std::shared_ptr<sudoku::httpmask::TunnelClient>> made = sudoku::httpmask::NewTunnelClient(
        cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost, std::move(dial), 32);
    if (!made) return nullptr;
    std::shared_ptr<sudoku::httpmask::TunnelClient> old;
    {
        std::lock_guard lock(httpMaskMu_);
        if (httpMaskClient_ && httpMaskKey_ == key) {
            (*made)->CloseIdleConnections();
            return httpMaskClient_;
        }
        old = std::move(httpMaskClient_);
        httpMaskClient_ = *made;
        httpMaskKey_ = key;
    }
    if (old) old->CloseIdleConnections();
    return *made;
}

void Sudoku::resetHTTPMaskClient(const std::shared_ptr<sudoku::httpmask::TunnelClient>& c) {
    std::shared_ptr<sudoku::httpmask::TunnelClient> dropped;
    {
        std::lock_guard lock(httpMaskMu_);
        if (httpMaskClient_ != c) return;
        dropped = std::move(httpMaskClient_);
        httpMaskKey_.clear();
    }
    dropped->CloseIdleConnections();
}

Task<Result<constant::ConnPtr>> Sudoku::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<sudoku::ProtocolConfig> cfg = buildConfig(metadata);
    if (!cfg) co_return cfg.Err();
    if (cfg->SessionMuxEnabled()) {
        if (!muxDialer_) co_return errors::New("multiplex dialer is unavailable");
        Result<net::ConnPtr> s = co_await muxDialer_->Dial(ctx, cfg->TargetAddress);
        if (!s) co_return s.Err();
        co_return NewConn(std::move(*s), *this);
    }
    Result<net::ConnPtr> c = co_await dialAndHandshake(ctx, *cfg);
    if (!c) co_return c.Err();
    Result<sudoku::Bytes> addr = sudoku::EncodeAddress(cfg->TargetAddress);
    if (!addr) {
        (void)(*c)->Close();
        co_return gofmt::Errorf("encode target address failed: %w", addr.Err());
    }
    if (Error e = co_await sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeOpenTCP, *addr)) {
        (void)(*c)->Close();
        co_return gofmt::Errorf("send target address failed: %w", e);
    }
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<sudoku::ProtocolConfig> cfg = buildConfig(metadata);
    if (!cfg) co_return cfg.Err();
    Result<net::ConnPtr> c = co_await dialAndHandshake(ctx, *cfg);
    if (!c) co_return c.Err();
    if (Error e = co_await sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeStartUoT, {})) {
        (void)(*c)->Close();
        co_return gofmt::Errorf("start uot failed: %w", e);
    }
    net::PacketConnPtr pc =
        net::NewThreadSafePacketConn(std::make_shared<sudoku::UoTPacketConn>(std::move(*c)));
    co_return NewPacketConn(std::move(pc), shared_from_this());
}

constant::ProxyInfo Sudoku::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option) {
    if (option.Server.empty()) return errors::New("server is required");
    if (option.Port < 1 || option.Port > 65535) return gofmt::Errorf("invalid port: %d", option.Port);
    if (option.Key.empty()) return errors::New("key is required");
    sudoku::ProtocolConfig cfg;
    cfg.HandshakeTimeoutSeconds = 5;
    Result<std::string> tableType = sudoku::NormalizeTableType(option.TableType);
    if (!tableType) return tableType.Err();
    if (option.PaddingMin && option.PaddingMax) {
        cfg.PaddingMin = *option.PaddingMin;
        cfg.PaddingMax = *option.PaddingMax;
    } else if (option.PaddingMin) {
        cfg.PaddingMin = *option.PaddingMin;
        cfg.PaddingMax = std::max(30, cfg.PaddingMin);
    } else if (option.PaddingMax) {
        cfg.PaddingMax = *option.PaddingMax;
        cfg.PaddingMin = std::min(10, cfg.PaddingMax);
    }
    if (option.EnablePureDownlink) cfg.EnablePureDownlink = *option.EnablePureDownlink;
    cfg.DisableHTTPMask = option.HTTPMask && !*option.HTTPMask;
    if (!option.HTTPMaskMode.empty()) cfg.HTTPMaskMode = option.HTTPMaskMode;
    cfg.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
    cfg.HTTPMaskHost = option.HTTPMaskHost;
    cfg.HTTPMaskPathRoot = std::string(sudoku::trimSpace(option.PathRoot));
    for (const std::string* m : {&option.Multiplex, &option.HTTPMaskMultiplex}) {
        if (!sudoku::trimSpace(*m).empty()) cfg.Multiplex = std::string(sudoku::trimSpace(*m));
    }
    if (const auto& hm = option.HTTPMaskOptions) {
        cfg.DisableHTTPMask = hm->Disable;
        cfg.HTTPMaskTLSEnabled = hm->TLS;
        cfg.HTTPMaskHost = hm->Host;
        if (!hm->Mode.empty()) cfg.HTTPMaskMode = hm->Mode;
        if (!sudoku::trimSpace(hm->PathRoot).empty())
            cfg.HTTPMaskPathRoot = std::string(sudoku::trimSpace(hm->PathRoot));
        if (!sudoku::trimSpace(hm->Multiplex).empty())
            cfg.Multiplex = std::string(sudoku::trimSpace(hm->Multiplex));
    }
    cfg.ServerAddress = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    cfg.Key = option.Key;
    Result<std::vector<sudoku::TablePtr>> tables = sudoku::NewTablesWithCustomPatterns(
        sudoku::ClientAEADSeed(option.Key), *tableType, option.CustomTable, option.CustomTables);
    if (!tables) return gofmt::Errorf("build table(s) failed: %w", tables.Err());
    if (tables->size() == 1) {
        cfg.Table = (*tables)[0];
    } else {
        cfg.Tables = std::move(*tables);
    }
    if (!option.AEADMethod.empty()) cfg.AEADMethod = option.AEADMethod;
    if (Error e = cfg.Validate()) return e;

    BaseSettings settings = basicSettings(option.Name, AdapterType::Sudoku, option);
    settings.Addr = cfg.ServerAddress;
    settings.UDP = true;
    const bool mux = cfg.SessionMuxEnabled();
    auto out = std::make_shared<Sudoku>(NewBase(std::move(settings)), std::move(option), std::move(cfg));
    if (mux) {
        std::weak_ptr<Sudoku> weak = out;
        Result<std::shared_ptr<sudoku::MultiplexDialer>> d =
            sudoku::NewMultiplexDialer([weak](ContextPtr ctx) -> Task<Result<net::ConnPtr>> {
                std::shared_ptr<Sudoku> self = weak.lock();
                if (!self) co_return net::ErrClosed;
                // The shared session outlives the dial that made it: ctx bounds only the dial and the
                // handshake (the maintenance task or Close ends it).
                co_return co_await self->dialAndHandshake(ctx, self->baseConf_);
            });
        if (!d) return d.Err();
        out->muxDialer_ = std::move(*d);
    }
    return out;
}

Error Sudoku::Close() {
    if (muxDialer_) (void)muxDialer_->Close();
    std::shared_ptr<sudoku::httpmask::TunnelClient> client;
    {
        std::lock_guard lock(httpMaskMu_);
        client = std::move(httpMaskClient_);
        httpMaskKey_.clear();
    }
    if (client) client->CloseIdleConnections();
    return Error();
}

}  // namespace core::adapter::outbound
