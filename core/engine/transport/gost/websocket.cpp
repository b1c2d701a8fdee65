#include "core/engine/transport/gost/websocket.h"

#include <memory>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/gost/gost.h"

namespace core::gost {

Result<vmess::WebsocketConfig> NewWebsocketConfig(const Option& option) {
    vmess::WebsocketConfig ws;
    for (const auto& [k, v] : option.Headers) ws.Headers[vmess::CanonicalHeaderKey(k)] = {v};
    ws.Host = option.Host;
    ws.Port = option.Port;
    ws.Path = option.Path;
    ws.ECHConfig = option.ECHConfig;
    if (!option.TLS) return ws;
    ws.TLS = true;
    auto config = std::make_shared<stdtls::Config>();
    config->ServerName = option.Host;
    config->InsecureSkipVerify = option.SkipCertVerify;
    config->NextProtos = {"http/1.1"};
    Result<std::shared_ptr<stdtls::Config>> done =
        ca::GetTLSConfig(ca::Option{.TLSConfig = std::move(config),
                                    .Fingerprint = option.Fingerprint,
                                    .NameCertVerify = option.NameCertVerify,
                                    .ZeroTrust = false,
                                    .Certificate = option.Certificate,
                                    .PrivateKey = option.PrivateKey});
    if (!done) return done.Err();
    if (auto host = ws.Headers.find("Host"); host != ws.Headers.end()) (*done)->ServerName = host->second[0];
    ws.TLSConfig = std::move(*done);
    return ws;
}

runtime::Task<Result<net::ConnPtr>> NewGostWebsocket(runtime::ContextPtr ctx, net::ConnPtr conn,
                                                     const Option& option) {
    Result<vmess::WebsocketConfig> ws = NewWebsocketConfig(option);
    if (!ws) co_return ws.Err();
    Result<net::ConnPtr> c = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), *ws);
    if (!c || !option.Mux) co_return c;
    co_return co_await OpenMuxStream(std::move(*c));
}

}  // namespace core::gost
