#pragma once

// Which local program owns a connection that reaches the core (for the process rules), and the
// setting that says when the tunnel asks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/metadata.h"

namespace core::process {

enum class FindProcessMode : int32_t {
    strict = 0,  // only when a rule asks, at most once per connection
    always = 1,  // for every connection before its rules
    off = 2,
};

// Any letter case; else "invalid find process mode".
Error UnmarshalText(FindProcessMode& mode, std::span<const uint8_t> text);
Error Set(FindProcessMode& mode, std::string_view text);
// Any value other than always and off prints as "strict".
std::string MarshalText(FindProcessMode mode);
std::string String(FindProcessMode mode);

extern const Error ErrInvalidNetwork;      // "invalid network"
extern const Error ErrNotFound;            // "process not found"
extern const Error ErrPlatformNotSupport;  // "not support on this platform"

struct ProcessInfo {
    uint32_t uid = 0;
    std::string path;  // the executable's full path
};

// The owner of the local socket ip:port ("tcp" or "udp"). peer, when valid, is the address that
// socket is connected to (the core's side of the connection): two connections to different peers
// can share a local port, and the one to peer is the connection asked about. Blocking (reads the
// system's socket tables): call it from the blocking pool.
Result<ProcessInfo> FindProcessName(std::string_view network, const netip::Addr& ip, uint16_t port,
                                    const netip::AddrPort& peer = {});

// No package-name resolver exists on this platform: always ErrPlatformNotSupport.
Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace core::process
