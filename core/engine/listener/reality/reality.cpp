#include "core/engine/listener/reality/reality.h"

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/log/log.h"

namespace core::reality {

Result<Builder> Build(const Config& config, HandleTcpFunc handleTcp) {
    auto cfg = std::make_shared<tls::RealityServerConfig>();
    cfg->Dest = config.Dest;
    cfg->Time = [] { return tls::Now(); };
    cfg->SessionTicketsDisabled = true;
    cfg->Log = [](const std::string& line) { log::Debugln("%s", line); };
    for (const auto& n : config.ServerNames) cfg->ServerNames.insert(n);
    auto key = base64::Decode(base64::Encoding::kRawURL, config.PrivateKey);
    if (key.err) return gofmt::Errorf("decode private key: %w", key.err);
    if (key.bytes.size() != 32) return errors::New("invalid private key");
    std::copy(key.bytes.begin(), key.bytes.end(), cfg->PrivateKey.begin());
    cfg->MaxTimeDiff = std::chrono::microseconds(config.MaxTimeDifference);
    for (size_t i = 0; i < config.ShortID.size(); ++i) {
        const std::string& id = config.ShortID[i];
        if (id.size() / 2 > 8) return gofmt::Errorf("invalid short_id[%d]: %s", static_cast<int>(i), id);
        std::array<uint8_t, 8> v{};
        if (Error e = utils::DecodeHex(std::span(v).first(id.size() / 2), id))
            return gofmt::Errorf("decode short_id[%d] '%s': %w", static_cast<int>(i), id, e);
        cfg->ShortIds.insert(v);
    }
    const std::string proxy = config.Proxy;
    cfg->DialContext = [handleTcp, proxy](runtime::ContextPtr, std::string, std::string address) {
        return handleTcp(std::move(address), proxy);
    };
    cfg->LimitFallbackUpload = {config.LimitFallbackUpload.AfterBytes, config.LimitFallbackUpload.BytesPerSec,
                                config.LimitFallbackUpload.BurstBytesPerSec};
    cfg->LimitFallbackDownload = {config.LimitFallbackDownload.AfterBytes,
                                  config.LimitFallbackDownload.BytesPerSec,
                                  config.LimitFallbackDownload.BurstBytesPerSec};
    Builder b;
    b.realityConfig = std::move(cfg);
    return b;
}

namespace {
Task<Result<net::ConnPtr>> Handshake(std::shared_ptr<const tls::RealityServerConfig> cfg,
                                     runtime::ContextPtr ctx, net::ConnPtr conn) {
    auto c = co_await tls::RealityServer(ctx, conn, cfg);
    if (!c) co_return c.Err();
    co_return net::ConnPtr(std::make_shared<realityConnWrapper>(std::move(*c)));
}
}  // namespace

net::ListenerPtr Builder::NewListener(net::ListenerPtr listener) const {
    auto cfg = realityConfig;
    auto handshake = [cfg](runtime::ContextPtr ctx, net::ConnPtr conn) { return Handshake(cfg, ctx, conn); };
    return net::NewHandleContextListener(
        runtime::Context::Background(), std::move(listener), handshake,
        [](const std::string& what) { log::Errorln("reality server panic: %s\n%s", what, ""); });
}

}  // namespace core::reality
