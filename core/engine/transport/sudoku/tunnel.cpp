// The Sudoku configuration meets the HTTP-mask tunnel: the client's dial with its early handshake,
// and the listener's tunnel server in front of the handshake.

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

bool isHTTPMaskTunnelMode(std::string_view mode) {
    const std::string m = httpmask::normalizeTunnelMode(mode);
    return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

namespace {

Task<Error> processResponse(std::shared_ptr<EarlyClientState> state, Bytes b) {
    co_return co_await state->ProcessResponse(std::move(b));
}

Task<Result<httpmask::PreparedServerEarlyHandshake>> prepareEarly(EarlyCodecConfig cfg, ReplayAllowFunc allow,
                                                                  std::vector<TablePtr> tables, Bytes payload) {
    Result<std::shared_ptr<EarlyServerState>> st =
        co_await ProcessEarlyClientPayload(std::move(cfg), std::move(allow), std::move(tables), std::move(payload));
    if (!st) co_return st.Err();
    std::shared_ptr<EarlyServerState> state = *st;
    httpmask::PreparedServerEarlyHandshake p;
    p.ResponsePayload = state->ResponsePayload;
    p.UserHash = state->UserHash;
    p.WrapConn = [state](net::ConnPtr c) { return state->WrapConn(std::move(c)); };
    co_return p;
}

}  // namespace

Task<Result<httpmask::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(EarlyCodecConfig cfg,
                                                                               TablePtr table, uint32_t hint,
                                                                               bool sendHint,
                                                                               std::array<uint8_t, 8> userHash,
                                                                               uint32_t features) {
    Result<std::shared_ptr<EarlyClientState>> st =
        co_await NewEarlyClientState(std::move(cfg), std::move(table), hint, sendHint, userHash, features);
    if (!st) co_return st.Err();
    auto eh = std::make_shared<httpmask::ClientEarlyHandshake>();
    std::shared_ptr<EarlyClientState> state = *st;
    eh->RequestPayload = state->RequestPayload;
    eh->HandleResponse = [state](Bytes b) { return processResponse(state, std::move(b)); };
    eh->Ready = [state] { return state->Ready(); };
    eh->WrapConn = [state](net::ConnPtr c) { return state->WrapConn(std::move(c)); };
    co_return eh;
}

httpmask::TunnelServerEarlyHandshakePtr NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg,
                                                                        std::vector<TablePtr> tables,
                                                                        ReplayAllowFunc allow) {
    auto h = std::make_shared<httpmask::TunnelServerEarlyHandshake>();
    h->Prepare = [cfg, tables, allow](Bytes payload) { return prepareEarly(cfg, allow, tables, std::move(payload)); };
    return h;
}

Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(runtime::ContextPtr ctx, std::string serverAddress,
                                              const ProtocolConfig* cfg, httpmask::DialFunc dial,
                                              httpmask::UpgradeFunc upgrade) {
    if (!cfg) co_return errors::New("config is required");
    if (cfg->DisableHTTPMask) co_return errors::New("http mask is disabled");
    if (!isHTTPMaskTunnelMode(cfg->HTTPMaskMode))
        co_return gofmt::Errorf("http-mask-mode=%q does not use http tunnel", cfg->HTTPMaskMode);
    httpmask::TunnelDialOptions opts;
    if (upgrade) {
        Result<ClientTable> pick = pickClientTable(*cfg);
        if (!pick) co_return pick.Err();
        EarlyCodecConfig ec{ClientAEADSeed(cfg->Key), cfg->AEADMethod, cfg->EnablePureDownlink, cfg->PaddingMin,
                            cfg->PaddingMax};
        Result<httpmask::ClientEarlyHandshakePtr> eh = co_await NewHTTPMaskClientEarlyHandshake(
            std::move(ec), pick->table, pick->hint, pick->sendHint, kipUserHashFromKey(cfg->Key), kFeatures);
        if (!eh) co_return eh.Err();
        opts.EarlyHandshake = *eh;
    }
    opts.Mode = cfg->HTTPMaskMode;
    opts.TLSEnabled = cfg->HTTPMaskTLSEnabled;
    opts.HostOverride = cfg->HTTPMaskHost;
    opts.PathRoot = cfg->HTTPMaskPathRoot;
    opts.AuthKey = ClientAEADSeed(cfg->Key);
    opts.Upgrade = std::move(upgrade);
    opts.Multiplex = cfg->MultiplexMode();
    opts.DialContext = std::move(dial);
    co_return co_await httpmask::DialTunnel(ctx, std::move(serverAddress), std::move(opts));
}

std::shared_ptr<HTTPMaskTunnelServer> newHTTPMaskTunnelServer(const ProtocolConfig* cfg, bool passThroughOnReject) {
    if (!cfg) return std::make_shared<HTTPMaskTunnelServer>(nullptr, nullptr);
    if (cfg->DisableHTTPMask || !isHTTPMaskTunnelMode(cfg->HTTPMaskMode))
        return std::make_shared<HTTPMaskTunnelServer>(cfg, nullptr);
    const std::string seed = ServerAEADSeed(cfg->Key);
    EarlyCodecConfig ec{seed, cfg->AEADMethod, cfg->EnablePureDownlink, cfg->PaddingMin, cfg->PaddingMax};
    httpmask::TunnelServer::Options o;
    o.mode = cfg->HTTPMaskMode;
    o.pathRoot = cfg->HTTPMaskPathRoot;
    o.authKey = seed;
    o.passThroughOnReject = passThroughOnReject;
    o.earlyHandshake = NewHTTPMaskServerEarlyHandshake(std::move(ec), cfg->candidateTables(), allowHandshake);
    return std::make_shared<HTTPMaskTunnelServer>(cfg, httpmask::TunnelServer::New(std::move(o)));
}

Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(net::ConnPtr conn) {
    if (!conn) co_return Wrapped{nullptr, nullptr, true, errors::New("nil conn")};
    auto own = [this] { return cfg_ ? std::make_shared<ProtocolConfig>(*cfg_) : nullptr; };
    if (!ts_) co_return Wrapped{conn, own(), false, Error()};
    httpmask::HandleOutcome out = co_await ts_->HandleConn(conn);
    if (out.err) co_return Wrapped{nullptr, nullptr, true, out.err};
    switch (out.result) {
        case httpmask::HandleResult::HandlePassThrough:
            co_return Wrapped{out.conn, own(), false, Error()};
        case httpmask::HandleResult::HandleStartTunnel: {
            auto c = std::make_shared<ProtocolConfig>(*cfg_);
            c->DisableHTTPMask = true;
            c->HandshakeTimeoutSeconds = std::max(c->HandshakeTimeoutSeconds, 15);
            co_return Wrapped{out.conn, c, false, Error()};
        }
        default:
            co_return Wrapped{nullptr, nullptr, true, Error()};
    }
}

}  // namespace core::sudoku
