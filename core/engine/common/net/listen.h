#pragma once

// Plain sockets without options: listeners, and a direct TCP dial for tests and loopback helpers.
// The outbound dialer (interface binding, dual-stack racing, socket options) builds its own sockets.

#include <chrono>
#include <functional>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::net {

// Listens on ap ("127.0.0.1:0" style); the port 0 picks a free one.
Result<ListenerPtr> ListenTCP(const netip::AddrPort& ap);
Result<PacketConnPtr> ListenUDP(const netip::AddrPort& ap);
// Takes a listening TCP socket.
ListenerPtr NewTCPListener(int fd);
// Takes a listening Unix stream socket (path names it); accepted connections are "unix" streams.
ListenerPtr NewUnixListener(int fd, std::string path);
// Connects to ap, ending early with the context's error when it ends.
Task<Result<ConnPtr>> DialTCP(runtime::ContextPtr ctx, netip::AddrPort ap);

// Paces a loop whose accepts or reads keep failing: each failure waits a pause that doubles from
// 5 ms to 1 s, and a success starts over, so that a loop at the descriptor limit sleeps instead of
// spinning.
class RetryBackoff {
  public:
    void Reset() { pause_ = kFirst; }
    Task<void> Wait();

  private:
    static constexpr std::chrono::milliseconds kFirst{5}, kLast{1000};
    std::chrono::milliseconds pause_ = kFirst;
};
// True for the accept failures that running out of descriptors or memory causes.
bool TemporaryAcceptError(const Error& err);

// The loop an accepted connection's handler runs on: the one its socket already lives on when a
// handshake used it (every read and write there needs no hop to another thread), else the next in
// turn.
runtime::Loop& HandlerLoop(const Conn& conn);

// Accepts until the listener is closed and runs handle for each connection on its HandlerLoop, so
// that the connections spread over the loops and each, with everything it starts, stays on its
// own. Accept failures that running out of descriptors or memory causes are retried after a pause
// that doubles from 5 ms to 1 s. Returns the error that ended it (ErrClosed after Close).
using ConnHandler = std::function<Task<void>(ConnPtr)>;
Task<Error> Serve(ListenerPtr listener, ConnHandler handle);

}  // namespace core::net
