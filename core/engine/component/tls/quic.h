#pragma once

// The stack as the TLS of QUIC connections (RFC 9001): a backend for quic::TlsConfig::backend, so
// that the stack's hello hooks (JLS's among them) work over QUIC. TLS 1.3 only, without ECH; a
// client with a session cache resumes with the tickets a server with a ticket key issues, and an
// early dial sends 0-RTT where the server's EarlyDataFilter is set.

#include <functional>
#include <memory>

#include "core/engine/common/quic/quic.h"
#include "core/engine/component/tls/tls.h"

namespace core::tls {

// Each connection gets the configuration made for it (hooks that keep state are bound per
// connection there).
quic::TlsBackendFactory QuicClientBackend(std::function<Result<Config>()> perConnection);
quic::TlsBackendFactory QuicServerBackend(std::function<Result<std::shared_ptr<const ServerConfig>>()> perConnection);

// The state of a connection whose TLS is this stack's; an empty one for any other.
ConnectionState QuicConnectionState(const quic::Connection& conn);

}  // namespace core::tls
