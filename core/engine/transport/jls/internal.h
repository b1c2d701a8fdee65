#pragma once

// The authenticator and the limiter, which the tests and the fuzz target reach.

#include <array>
#include <chrono>
#include <mutex>
#include <span>

#include "core/engine/transport/jls/jls.h"

namespace core::jls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

extern const Error ErrInvalidHello;          // a hello whose auth data cannot be formed
extern const Error ErrNoTLS13;               // the browser hello does not offer TLS 1.3
extern const Error ErrInvalidClientRandom;   // the hello's random is not 32 bytes
extern const Error ErrMissingServerHello;    // the check ran before a ServerHello was known

// The hello message with its random (bytes 6 to 37) zeroed; type 1 or 2 as asked, longer than 37
// bytes, its length field matching.
Result<Bytes> AuthData(ByteView hello, uint8_t type);

// The 32-byte random that proves the user: the seed sealed under the hello's auth data, drawn
// again while it would end in a downgrade or retry marker.
Result<std::array<uint8_t, 32>> BuildFakeRandom(const User& user, ByteView seed, ByteView authData);
// Whether the random opens under the user's key for that auth data.
bool CheckFakeRandom(const User& user, ByteView random, ByteView authData);

// Rewrites the hello layout's ALPN list: present and empty removes ALPN, application settings go
// when "h2" is not listed, a missing ALPN extension is appended.
void OverrideALPN(tls::ClientHelloLayout& layout, const std::vector<std::string>& alpn);

// The bytes of 10 ms at the rate (1 to 65,536).
size_t BurstOf(uint64_t rateBps);

// No tokens: only the time at which what was reserved so far will have passed.
class BitRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit BitRateLimiter(uint64_t rateBps) : rateBps_(rateBps) {}
    // How long a chunk of n bytes asked for at now has to wait.
    Clock::duration Reserve(Clock::time_point now, size_t n);

  private:
    std::mutex mu_;
    uint64_t rateBps_;
    Clock::time_point next_{};
};

// The connection with both directions held to the rate (unchanged for 0).
net::ConnPtr NewRateLimitedConn(net::ConnPtr conn, uint64_t rateBps);

}  // namespace core::jls
