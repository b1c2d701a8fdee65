#pragma once

// A real QUIC client (ngtcp2 with GnuTLS) that is never connected: it only writes the datagrams it
// would send first, so tests can read genuine Initial packets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tests::support {

struct QuicClientOptions {
    std::string serverName;
    std::string alpn = "h3";
    // Bytes of an extra ClientHello extension, to spread the ClientHello over several Initials.
    size_t extraHelloBytes = 0;
};

// The datagrams of the client's first flight, in order; empty when the client cannot be made.
std::vector<std::vector<uint8_t>> QuicClientFirstFlight(const QuicClientOptions& options);

}  // namespace tests::support
