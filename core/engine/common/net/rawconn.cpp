/*
 * Turns a failed socket call into an error that names the call and wraps its errno.
 */
#include "core/engine/common/net/rawconn.h"

#include <cerrno>
#include <string>

#include <sys/socket.h>

namespace core::net {

Error NewSyscallError(const char* call, int code) {
    Error cause = errors::FromErrno(code);
    return errors::Wrap(std::string(call) + ": " + cause.Message(), cause);
}

Error SetsockoptInt(RawSocket fd, int level, int opt, int value) {
    // errno is read at once, before another library call can change it.
    if (::setsockopt(fd, level, opt, &value, sizeof(value)) != 0) return NewSyscallError("setsockopt", errno);
    return {};
}

}  // namespace core::net
