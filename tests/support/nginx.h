#pragma once

// A web server on 127.0.0.1 for tests: its own temporary prefix and configuration, a free port, and
// a document root that the test fills.

#include <filesystem>
#include <memory>

#include "tests/support/peer.h"

namespace tests::support {

class Nginx {
  public:
    // Starts a server on a free port that serves root. Fails when nginx is not installed. `http`
    // goes into the http block as it stands (more servers; "{port}" there is a second free port,
    // Port2), `server` into the server block; with either, requests are logged with the
    // `log_format` named "test" when the caller's text defines it.
    static core::Result<std::unique_ptr<Nginx>> Start(const std::filesystem::path& root,
                                                      std::string http = "", std::string server = "");
    ~Nginx() = default;
    uint16_t Port() const { return port_; }
    uint16_t Port2() const { return port2_; }
    std::string Url(const std::string& path) const;
    // The access log written so far (with the "test" format).
    std::string AccessLog() const;

  private:
    Nginx() = default;
    TempDir prefix_;
    uint16_t port_ = 0, port2_ = 0;
    Process process_;
};

}  // namespace tests::support
