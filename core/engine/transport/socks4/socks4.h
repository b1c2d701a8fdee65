#pragma once

// The server side of a SOCKS4 or SOCKS4a CONNECT request. BIND is not served.

#include <cstdint>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/component/auth/auth.h"

namespace core::socks4 {

using runtime::Task;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;

inline constexpr uint8_t RequestGranted = 90;
inline constexpr uint8_t RequestIdentdMismatched = 93;

extern const Error ErrVersionMismatched;        // "version code mismatched"
extern const Error ErrCommandNotSupported;      // "command not supported"
extern const Error ErrDataTooLong;              // a user id or host name over 256 bytes
extern const Error ErrRequestIdentdMismatched;  // the authenticator refused the user id

struct ServerHandshakeResult {
    std::string addr;     // host:port, the host in brackets when it holds a colon
    uint8_t command = 0;  // 0 until the version was read and matched
    std::string user;     // the user id once read, also together with a later error
    Error err;
};

// Reads one request and answers it (before the destination is dialled). Only a refused user id gets a
// failure reply; on any error the caller closes the connection. A null authenticator accepts all.
Task<ServerHandshakeResult> ServerHandshake(net::Conn& rw, auth::AuthenticatorPtr authenticator);

}  // namespace core::socks4
