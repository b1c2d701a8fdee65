#pragma once

// A web front for tests that speaks HTTP/3: caddy on 127.0.0.1, TLS with the test's certificate on a
// free port (HTTP/1.1 and HTTP/2 on TCP, HTTP/3 on UDP), its own temporary home, and the site
// directives the test gives.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/peer.h"

namespace tests::support {

class Caddy {
  public:
    // Serves the name host with the certificate and key (PEM) and the directives of site. Fails when
    // caddy is not installed or does not start.
    static core::Result<std::unique_ptr<Caddy>> Start(const std::string& host, const std::string& certPem,
                                                      const std::string& keyPem, const std::string& site);
    uint16_t Port() const { return port_; }
    // What caddy wrote to its log.
    std::string Log() const;

  private:
    Caddy() = default;
    TempDir home_;
    uint16_t port_ = 0;
    Process process_;
};

}  // namespace tests::support
