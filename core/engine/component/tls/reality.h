#pragma once

// The REALITY client: an imitating TLS 1.3 hello whose session id carries a short record sealed
// with a key agreed with the server's X25519 key; only a server that knows that key can answer
// with a certificate that proves it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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

namespace core::tls {

struct LimitFallback {
    uint64_t AfterBytes = 0;
    uint64_t BytesPerSec = 0;
    uint64_t BurstBytesPerSec = 0;
};

// The REALITY server's settings.
struct RealityServerConfig {
    std::string Dest;
    std::set<std::string> ServerNames;
    std::array<uint8_t, 32> PrivateKey{};
    std::chrono::microseconds MaxTimeDiff{0};  // 0: not checked
    std::set<std::array<uint8_t, 8>> ShortIds;
    // Dials Dest for clients that fail the check.
    std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr, std::string network, std::string address)>
        DialContext;
    LimitFallback LimitFallbackUpload, LimitFallbackDownload;
    bool SessionTicketsDisabled = true;
    ClockFunc Time;
    std::function<void(const std::string&)> Log;
};

// The key a hello proves, when it passes the check (server name, clock, short id).
std::optional<Bytes> RealityAuthenticate(const ClientHelloMsg& hello, const RealityServerConfig& cfg);

// The server handshake of one raw connection: an authenticated client gets a TLS 1.3 handshake
// with a certificate that proves the key; any other is relayed to Dest until either side ends, and
// the call then fails.
Task<Result<TLSConnPtr>> RealityServer(runtime::ContextPtr ctx, net::ConnPtr conn,
                                       std::shared_ptr<const RealityServerConfig> cfg);

}  // namespace core::tls
