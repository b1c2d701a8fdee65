#pragma once

// The process-wide TCP keep-alive settings, written by the configuration and copied into the
// dial and listen settings of every TCP socket.

#include <chrono>

#include "core/engine/common/net/dialer.h"

namespace core::keepalive {

using Duration = std::chrono::nanoseconds;

void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
void SetDisableKeepAlive(bool disable);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();
// Whether the system lets a socket set its probe count (probed once, at the first use).
bool SupportTCPKeepAliveCount();

// Write the current settings into the given settings.
void SetNetDialer(net::Dialer& dialer);
void SetNetListenConfig(net::ListenConfig& lc);

}  // namespace core::keepalive
