#pragma once

// Reading a batch of datagrams per system call into pooled buffers, for the listeners' read loops.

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

}  // namespace core::net
