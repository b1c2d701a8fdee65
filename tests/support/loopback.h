#pragma once

// Connected pairs of real loopback TCP connections for tests of connection code.

#include "core/engine/common/net/conn.h"

namespace tests::support {

struct ConnPair {
    core::net::ConnPtr client, server;
};

// A client connection and the server side that accepted it, on 127.0.0.1. Run it on the runtime.
core::runtime::Task<ConnPair> LoopbackPair();
// The same from a plain thread.
ConnPair LoopbackPairSync();

}  // namespace tests::support
