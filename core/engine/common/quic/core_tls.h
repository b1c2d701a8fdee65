#pragma once

// The core's TLS settings for a QUIC client: the server name and protocols as given, and a peer
// check that runs the core's own verification (the trusted pool at the core's clock, then the pin or
// name check the settings carry, which see the peer's certificates and the server name) in place of
// the TLS library's.

#include "core/engine/common/quic/quic.h"

namespace core::stdtls {
struct Config;
}

namespace core::quic {

// The settings' client certificate (their answer to a certificate request, else their first
// certificate), taken once, is the client's certificate. Fails only when
// that certificate cannot be written out for the QUIC library.
Result<TlsConfig> ClientTlsFromCore(std::shared_ptr<const stdtls::Config> config);

// A server's client-certificate policy from the core's settings: asked for, required, and checked
// against the client roots at the settings' clock for client authentication.
void ServerClientAuthFromCore(const stdtls::Config& config, TlsConfig& tls);

}  // namespace core::quic
