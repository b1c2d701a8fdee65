#pragma once

// ShadowQuic's camouflage: JLS inside the QUIC handshake, on the core's own TLS stack. The client's
// hello proves its user and the server's answer proves the server; a hello that proves nobody is
// answered by nothing, and its client is handed to the listener's fallback (the real site).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/transport/jls/jls.h"

namespace core::shadowquic {

struct ClientTLSOption {
    std::string ServerName;
    std::vector<std::string> ALPN;
    jls::User User;
    tls::CertVerifierPtr Roots;  // null: the system's
    tls::ClockFunc Time;
    tls::ClientSessionCachePtr Sessions;  // the server's tickets, to resume with; null: none kept
};
quic::TlsConfig ClientTLS(ClientTLSOption option);

// The server's certificate (PEM; a throw-away one: clients check the server by its JLS answer).
// zeroRTT: issue tickets under a key made here and take 0-RTT from resumed hellos, which still prove
// their user.
Result<quic::TlsConfig> ServerTLS(const std::string& certificatePem, const std::string& privateKeyPem,
                                  std::vector<std::string> alpn, std::vector<jls::User> users,
                                  tls::ClockFunc time, bool zeroRTT = false);

// Client: the handshake's end and the server's JLS answer ("tls: jls authentication failed" for a
// server that is not ours).
Task<Error> VerifyJLSServer(runtime::ContextPtr ctx, quic::Connection& conn);
// Server: the user the client's hello proved.
std::optional<std::string> JLSUser(const quic::Connection& conn);

}  // namespace core::shadowquic
