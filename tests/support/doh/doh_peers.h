#pragma once

// DNS-over-HTTPS peers for tests: unbound answering local data on its HTTPS endpoint (HTTP/2 only),
// and nginx in front of it with an HTTP/1.1-only TLS listener, an HTTP/2 TLS listener and a plain
// HTTP/1.1 listener, each logging the connection number and request line of every request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace tests::doh {

// Why the peers cannot run here; empty when they can.
std::string Unsupported();

class UnboundHTTPS {
  public:
    // localData: "a.example. 60 IN A 10.0.0.1" entries. The endpoint's path is "/dns-query".
    static core::Result<std::unique_ptr<UnboundHTTPS>> Start(const support::TestPki& pki,
                                                             const std::vector<std::string>& localData);
    uint16_t Port() const { return port_; }

  private:
    support::TempDir dir_;
    uint16_t port_ = 0;
    support::Process proc_;
};

class NginxDoHFront {
  public:
    // Forwards every request as HTTP/2 to the DoH endpoint at 127.0.0.1:upstreamPort.
    static core::Result<std::unique_ptr<NginxDoHFront>> Start(const support::TestPki& pki,
                                                              uint16_t upstreamPort);
    uint16_t HTTP1Port() const { return ports_[0]; }
    uint16_t HTTP2Port() const { return ports_[1]; }
    uint16_t PlainPort() const { return ports_[2]; }
    // One line per request: "<listener port> <connection number> <request line>".
    std::vector<std::string> Requests() const;

  private:
    support::TempDir prefix_;
    uint16_t ports_[3] = {};
    support::Process proc_;
};

}  // namespace tests::doh
