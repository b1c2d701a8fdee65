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

// Client certificates of the settings are not carried over.
TlsConfig ClientTlsFromCore(std::shared_ptr<const stdtls::Config> config);

}  // namespace core::quic
