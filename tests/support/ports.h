#pragma once

// Free loopback ports for tests' servers, on their own so that tests outside the engine can use them.

#include <sys/types.h>

#include <cstdint>

namespace tests::support {

// A TCP (UDP) port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();
uint16_t FreeUDPPort();

// Whether process pid holds a socket listening on TCP port, from the kernel's tables. A port that
// accepts connections may be another process's: one that bound it between FreePort and the bind.
bool ListensOn(pid_t pid, uint16_t port);

// A TCP port on 127.0.0.1 that refuses connections: bound here and never listened on, so that no
// other test's server takes it while this lives. A port listened on and closed again can be another
// process's a moment later, and a dial meant to be refused then connects.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Held by a test that needs a port the app fixes (the control API's 9090): two suites run side by
// side on one machine take turns at it instead of answering each other's checks. Blocks until the
// machine-wide lock on that port is free.
class FixedPortTurn {
  public:
    explicit FixedPortTurn(uint16_t port);
    ~FixedPortTurn();
    FixedPortTurn(const FixedPortTurn&) = delete;
    FixedPortTurn& operator=(const FixedPortTurn&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace tests::support
