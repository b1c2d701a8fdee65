#pragma once

// The REALITY client: an imitating TLS 1.3 hello whose session id carries a short record sealed
// with a key agreed with the server's X25519 key; only a server that knows that key can answer
// with a certificate that proves it.

#include <array>
#include <cstdint>
#include <string>

#include "core/engine/component/tls/tls.h"

namespace core::tls {

struct RealityConfig {
    std::array<uint8_t, 32> PublicKey{};
    std::array<uint8_t, 8> ShortID{};  // shorter ids left-aligned, zero bytes after them
    bool SupportX25519MLKEM768 = false;
};

// The core's clock for certificate checks and time-stamped hellos; the NTP-corrected clock plugs
// in here. The system clock until set.
SystemTime Now();
void SetClock(ClockFunc clock);

// Runs the REALITY client over conn. A server that does not prove the key gets one HTTP/2 visit
// in the background (and the connection with it); the call then fails.
Task<Result<TLSConnPtr>> GetRealityConn(runtime::ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                                        RealityConfig config, ClientHelloID id);

// The plaintext session id (its first 16 bytes) for a Unix time and short id.
std::array<uint8_t, 16> RealitySessionPlaintext(uint64_t unixSeconds, const std::array<uint8_t, 8>& shortId);

// The leaf's Ed25519 public key and its signature field, when the leaf has an Ed25519 key.
std::optional<std::pair<Bytes, Bytes>> Ed25519LeafParts(ByteView leafDer);

}  // namespace core::tls
