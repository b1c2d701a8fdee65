#pragma once

// The raw socket under a connection, for code that sets socket options after the fact (address
// reuse, routing marks) and for the per-socket control hooks of dialers and listeners.

#include <functional>

#include "core/engine/common/errors/errors.h"

namespace core::net {

// A socket descriptor of the operating system.
using RawSocket = int;

// Capability of socket-backed connections: runs fn with the socket while the connection cannot be
// closed under it. ErrClosed once the connection is closed.
class RawConn {
  public:
    virtual ~RawConn() = default;
    virtual Error Control(const std::function<void(RawSocket)>& fn) = 0;
};

// "call: text of the errno", wrapping the errno's error (Go's os.SyscallError).
Error NewSyscallError(const char* call, int code);
// setsockopt of one int; failures as NewSyscallError("setsockopt", errno).
Error SetsockoptInt(RawSocket fd, int level, int opt, int value);

}  // namespace core::net
