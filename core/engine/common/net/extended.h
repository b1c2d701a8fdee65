#pragma once

// The packet-buffer side of connections: making any connection extended, the cached-bytes hook of
// the stream copier, and the searches along the wrapper chain.

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/conn.h"

namespace core::net {

// A connection that is already extended is returned unchanged; any other is wrapped so that its
// packet-buffer reads and writes go through plain reads and writes.
ExtendedConnPtr NewExtendedConn(ConnPtr conn);

// A source that holds bytes it read earlier. The stream copier writes them out first.
class CachedReader {
  public:
    virtual ~CachedReader() = default;
    // All bytes held, as a view (not taken from the allocator) that is valid until the next
    // operation on the source; a null buffer when none are held.
    virtual buf::Buffer ReadCached() = 0;
};

// A connection that may still owe its early-data handshake.
class EarlyDataConn {
  public:
    virtual ~EarlyDataConn() = default;
    virtual bool NeedHandshake() const = 0;
};

// The innermost connection that reads (writes) may go to, following Upstream while the wrappers
// allow it.
ConnPtr UnwrapReader(ConnPtr conn);
ConnPtr UnwrapWriter(ConnPtr conn);

// Shuts down the sending side at the first object of the chain that can; the result is ignored.
// When none can, the connection is closed.
void HalfClose(const ConnPtr& conn);

}  // namespace core::net
