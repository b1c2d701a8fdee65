#include "core/engine/listener/inbound/proxy_server.h"

#include "core/engine/log/log.h"

namespace core::listenerinbound {

void FillServerOptions(const ProxyServerOption& o, const Base& base, proxyserver::ServerOptions& s) {
    s.Enable = true;
    s.Listen = base.RawAddress();
    s.WsPath = o.WsPath;
    s.GrpcServiceName = o.GrpcServiceName;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.ShadowTLS = o.ShadowTLSOpt.Build();
    s.ResTLS = o.ResTLSOpt.Build();
    s.JLSConfig = o.JLSOpt.Build();
    s.RealityConfig = o.RealityOpt.Build();
}

std::string AddressOf(const constant::MultiAddrListener* listener) {
    std::string out;
    if (!listener) return out;
    for (const net::AddrPtr& a : listener->AddrList()) {
        if (!out.empty()) out += ',';
        out += a->String();
    }
    return out;
}

void LogListening(const char* kind, const std::string& name, const std::string& address) {
    log::Infoln("%s[%s] proxy listening at: %s", kind, name, address);
}

}  // namespace core::listenerinbound
