#pragma once

// A web server on 127.0.0.1 for tests: its own temporary prefix and configuration, a free port, and
// a document root that the test fills.

#include <filesystem>
#include <memory>

#include "tests/support/peer.h"

namespace tests::support {

class Nginx {
  public:
    // Starts a server on a free port that serves root. Fails when nginx is not installed.
    static core::Result<std::unique_ptr<Nginx>> Start(const std::filesystem::path& root);
    ~Nginx() = default;
    uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const;

  private:
    Nginx() = default;
    TempDir prefix_;
    uint16_t port_ = 0;
    Process process_;
};

}  // namespace tests::support
