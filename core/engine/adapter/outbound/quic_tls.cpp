#include "core/engine/adapter/outbound/quic_tls.h"

#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"

namespace core::adapter::outbound {

Result<quic::TlsConfig> NewQuicClientTLS(const QuicClientTLSOption& option) {
    auto std = std::make_shared<stdtls::Config>();
    std->ServerName = option.serverName;
    std->InsecureSkipVerify = option.skipCertVerify;
    std->MinVersion = stdtls::VersionTLS13;
    if (!option.alpn.empty()) std->NextProtos = option.alpn;
    if (!option.certificate.empty() || !option.privateKey.empty())
        return errors::New(option.kind + ": client certificates are not available over QUIC");
    ca::Option checks;
    checks.TLSConfig = std;
    checks.Fingerprint = option.fingerprint;
    checks.NameCertVerify = option.nameCertVerify;
    Result<std::shared_ptr<stdtls::Config>> done = ca::GetTLSConfig(std::move(checks));
    if (!done) return done.Err();
    Result<quic::TlsConfig> tls = quic::ClientTlsFromCore(*done);
    if (!tls) return tls.Err();
    if (tls->alpn.empty()) tls->alpn = {option.defaultALPN};
    Result<ech::ConfigPtr> echConfig = option.ech.Parse();
    if (!echConfig) return echConfig.Err();
    if (*echConfig) return errors::New(option.kind + ": ECH is not available over QUIC");
    return tls;
}

}  // namespace core::adapter::outbound
