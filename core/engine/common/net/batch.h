#pragma once

// Moving a batch of datagrams per system call: the listeners' reads into pooled buffers, and the
// writes of a flow's datagrams through the wrappers that only count or watch what passes.

#include <span>

#include "core/engine/common/net/extended.h"

namespace core::net {

// A packet connection that reads many datagrams per system call without copying (recvmmsg): each
// comes in a pooled buffer as WaitReadFrom's, taken only for the call that reads, so one that waits
// holds none.
class BatchWaitReader {
  public:
    virtual ~BatchWaitReader() = default;
    // Waits for at least one datagram and reads as many as are there, at most out.size(), in the
    // order they came; n is the count of entries filled (0 with the error).
    virtual Task<IoResult> WaitReadFromBatch(std::span<WaitReadFromResult> out) = 0;
};

// A packet connection that sends many datagrams per system call (sendmmsg), or passes them on to
// one that does.
class BatchWriter {
  public:
    virtual ~BatchWriter() = default;
    // Sends the entries in order, as WriteTo would each; n is the count sent before an error
    // stopped it (the entry at n is the one that failed).
    virtual Task<IoResult> WriteToBatch(std::span<const Datagram> batch) = 0;
};

// The batch through pc's WriteToBatch when it has one, else one WriteTo an entry.
Task<IoResult> WriteToBatch(PacketConn& pc, std::span<const Datagram> batch);

}  // namespace core::net
