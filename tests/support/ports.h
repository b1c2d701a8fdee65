#pragma once

// Free loopback ports for tests' servers, on their own so that tests outside the engine can use them.

#include <cstdint>

namespace tests::support {

// A TCP (UDP) port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();
uint16_t FreeUDPPort();

}  // namespace tests::support
