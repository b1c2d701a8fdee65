#pragma once

// Proxied connections that run a function at a chosen moment of their life: after the first write,
// or at the first close.

#include <functional>
#include <mutex>

#include "core/engine/constant/conn.h"

namespace core::callback {

using constant::ConnPtr;
using constant::PacketConnPtr;

// callback gets the first write's error (nil on success); later writes call nothing. Writes are
// expected from one task.
ConnPtr NewFirstWriteCallBackConn(ConnPtr conn, std::function<void(Error)> callback);

// closeFunc runs once, at the first Close, before the wrapped connection is closed; every Close
// closes the wrapped connection.
ConnPtr NewCloseCallbackConn(ConnPtr conn, std::function<void()> closeFunc);
PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr conn, std::function<void()> closeFunc);

}  // namespace core::callback
