#pragma once

// An NTP server for tests: chronyd on 127.0.0.1 with a free port, serving its own clock as a
// stratum 1 source and never touching the system clock (-x). With a clock shift it runs under
// the faketime library, so that its time is the system's moved by that much ("+2s", "-3s").

#include <memory>
#include <string>

#include "tests/support/peer.h"

namespace tests::support {

class Chrony {
  public:
    // Fails when chronyd (or, for a shift, faketime) is not installed or does not answer.
    static core::Result<std::unique_ptr<Chrony>> Start(const std::string& clockShift = {});
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    Chrony() = default;
    std::unique_ptr<TempDir> dir_;
    uint16_t port_ = 0;
    Process process_;
};

}  // namespace tests::support
