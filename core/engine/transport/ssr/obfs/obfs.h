#pragma once

// The ShadowsocksR obfuscations: the lowest layer of a ShadowsocksR stream, next to the socket.
// "plain" passes through, "http_simple" and "http_post" open with an HTTP request that carries the
// first bytes URL-encoded, "random_head" opens with random bytes and holds the client's data until
// the server answered, "tls1.2_ticket_auth" (and "tls1.2_ticket_fastauth") imitate a resumed TLS 1.2
// session and carry the stream in application-data records. Client sides only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"

namespace core::ssr::obfs {

// One per proxy, read-only.
struct Base {
    std::string Host;
    int Port = 0;
    std::vector<uint8_t> Key;
    int IVSize = 0;
    std::string Param;
};

class Obfs {
  public:
    virtual ~Obfs() = default;
    virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
    ObfsPtr obfs;
    int overhead = 0;
};

// "Obfs %s not supported" for a name not in the registry (matched exactly).
Result<Picked> PickObfs(std::string_view name, const Base& base);

// The texts a reader reports.
extern const Error ErrTLS12TicketAuthTooShortData;          // "tls1.2_ticket_auth too short data"
extern const Error ErrTLS12TicketAuthHMACError;             // "tls1.2_ticket_auth hmac verifying failed"
extern const Error ErrTLS12TicketAuthIncorrectMagicNumber;  // "tls1.2_ticket_auth incorrect magic number"

// For tests and the test server: the user-agent table, the random head, the ticket HMAC.
const std::vector<std::string>& UserAgents();
std::vector<uint8_t> RandomHead();
std::vector<uint8_t> TicketHMAC(std::span<const uint8_t> key, std::span<const uint8_t> clientID,
                                std::span<const uint8_t> data);

}  // namespace core::ssr::obfs
