#pragma once

// The TLS of the Hysteria outbounds' QUIC connections: TLS 1.3 at least, the core's checks
// (fingerprint, name-cert-verify) and the offered protocols. ECH and client certificates are not
// available over QUIC here and are refused with the outbound's name.

#include <string>
#include <vector>

#include "core/engine/adapter/outbound/tls_options.h"
#include "core/engine/common/quic/quic.h"

namespace core::adapter::outbound {

struct QuicClientTLSOption {
    std::string kind;  // the outbound's name in refusals ("hysteria2")
    std::string serverName;
    bool skipCertVerify = false;
    std::string fingerprint, nameCertVerify, certificate, privateKey;
    std::vector<std::string> alpn;  // empty: defaultALPN
    std::string defaultALPN;
    core::outbound::ECHOptions ech;
};
Result<quic::TlsConfig> NewQuicClientTLS(const QuicClientTLSOption& option);

}  // namespace core::adapter::outbound
