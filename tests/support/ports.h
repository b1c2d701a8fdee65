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

}  // namespace tests::support
