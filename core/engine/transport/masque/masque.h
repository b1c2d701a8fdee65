#pragma once

// MASQUE client pieces: the TLS identity a MASQUE server expects (a throw-away self-signed client
// certificate around the enrolled ECDSA key, the server trusted by its one pinned ECDSA key), and the
// TCP-only mode's client, which carries each TCP connection as a classic HTTP/3 CONNECT stream on one
// shared QUIC connection. The CONNECT-IP tunnel and the outbound adapter are not built yet.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/signal.h"

struct evp_pkey_st;

namespace core::http3 {
class ClientConn;
}

namespace core::masque {

using runtime::ContextPtr;
using runtime::Task;

// An EC key held by libcrypto (the client's private key, or the server's pinned public key).
struct ECKey {
    std::shared_ptr<evp_pkey_st> key;
};

// The client's key from standard Base64 of its SEC 1 DER: "failed to decode private key: %v",
// "failed to parse private key: %v".
Result<ECKey> ParsePrivateKey(std::string_view base64);
// The server's key from standard Base64 of its PKIX DER: "failed to decode public key: %v",
// "failed to parse public key: %v", "failed to assert public key as ECDSA".
Result<ECKey> ParsePublicKey(std::string_view base64);

// A self-signed certificate of the key, serial 0, empty names, valid for 24 hours from now: the chain
// of its one DER certificate.
Result<std::vector<std::vector<uint8_t>>> GenerateCert(const ECKey& privateKey);

// The server-key check: every certificate must carry the pinned key. The failures of all of them,
// joined.
Error VerifyPinned(const ECKey& pinned, const std::vector<std::vector<uint8_t>>& chain);

// The client TLS settings: the generated certificate with the key, the server name, ALPN "h3", no
// chain or name check, and the pinning check unless insecure. "failed to generate cert: %v".
Result<quic::TlsConfig> PrepareTlsConfig(const ECKey& privateKey, const ECKey& peerPublicKey, std::string sni,
                                         bool insecure);

// ---- TCP over HTTP/3 CONNECT ----------------------------------------------------------------------

using DialFunc = std::function<Task<Result<quic::ConnectionPtr>>(ContextPtr ctx)>;

class L4Client : public std::enable_shared_from_this<L4Client> {
  public:
    // A stream to address (host:port) through the shared connection, dialled when there is none; a
    // stream that cannot be opened drops that connection. "CONNECT rejected with status %d" for an
    // answer other than 2xx, which leaves the connection as it is.
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address);
    // Drops and closes the shared connection; the next request dials anew while runCtx lives.
    Error Close();

  private:
    friend std::shared_ptr<L4Client> NewL4Client(DialFunc dial, ContextPtr runCtx);
    Task<Result<std::shared_ptr<http3::ClientConn>>> dialConn(ContextPtr ctx);
    Error closeConn(const std::shared_ptr<http3::ClientConn>& conn);

    DialFunc dialFn_;
    ContextPtr runCtx_;
    std::mutex mu_;  // guards clientConn_ and dialing_; never held across a wait
    std::shared_ptr<http3::ClientConn> clientConn_;
    std::optional<runtime::Signal> dialing_;  // set while one task dials; the others wait for it
};

std::shared_ptr<L4Client> NewL4Client(DialFunc dial, ContextPtr runCtx);

}  // namespace core::masque
