#pragma once

// The end-to-end copy of proxied streams: the stream copier, the two-way relay, and the ties between
// a connection and a context.

#include <functional>
#include <optional>
#include <utility>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::net {

struct CopyResult {
    int64_t n = 0;
    Error err;  // nil at a clean end of stream
};

// Copies src to dst until src ends. Bytes that a source holds (ReadCached) are written first;
// wrappers whose replaceable flags allow it are skipped.
Task<CopyResult> Copy(ConnPtr dst, ConnPtr src);

// Bytes the stream copier has moved since the process started, by the way it moved them.
uint64_t SplicedBytes();
uint64_t BufferedBytes();

// Copies both ways until both directions are done, then closes both. A direction that ends cleanly
// half-closes its destination; one that fails closes it.
Task<void> Relay(ConnPtr left, ConnPtr right);

// The pair to relay, or none when there is nothing to relay.
using RelayPair = std::optional<std::pair<ConnPtr, ConnPtr>>;
// Relay of the pair that open yields (nothing when it yields none), awaited in the relay's own
// frame: a handler that only opens a pair and relays it keeps no frame of its own beside the relay.
Task<void> RelayOpened(Task<RelayPair> open);

// Relay, stopped (both connections closed) when ctx ends; returns ctx's error when it ended first.
Task<Error> RelayContext(runtime::ContextPtr ctx, ConnPtr left, ConnPtr right);

// Closes conn when ctx ends, until the returned function is awaited. Awaiting it after ctx ended
// waits for the close and, when given a slot, replaces the caller's error with ctx's error.
using ContextDoneFunc = std::function<Task<void>(Error* err)>;
ContextDoneFunc SetupContextForConn(runtime::ContextPtr ctx, ConnPtr conn);

// A listener whose accepted connections have first passed handle, each on its own task on the next
// loop (the connection stays on it: see HandlerLoop). Failed handshakes close the raw connection;
// panics (exceptions) go to panicLog when given.
using HandleFunc = std::function<Task<Result<ConnPtr>>(runtime::ContextPtr, ConnPtr)>;
ListenerPtr NewHandleContextListener(runtime::ContextPtr ctx, ListenerPtr listener, HandleFunc handle,
                                     std::function<void(const std::string&)> panicLog);

}  // namespace core::net
