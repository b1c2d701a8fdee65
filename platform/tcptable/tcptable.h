#pragma once

// The owner of a TCP connection of this machine (the Windows connection-owner table), asked of the
// kernel's socket-diagnostics interface (NETLINK_SOCK_DIAG) for exactly one socket, so that the cost
// does not grow with the number of connections on the machine. IPv4 only for now.

#include <sys/types.h>

#include <cstdint>

#include "platform/common/expected.h"

namespace platform::tcptable {

struct Endpoint {
    uint32_t address = 0;  // IPv4, host byte order
    uint16_t port = 0;
};

struct Owner {
    uid_t uid = 0;
    unsigned long inode = 0;
};

// The owner of the socket whose local end is `local` and whose remote end is `remote`; ENOENT when
// there is none.
common::Expected<Owner> FindOwner(Endpoint local, Endpoint remote);

}  // namespace platform::tcptable
