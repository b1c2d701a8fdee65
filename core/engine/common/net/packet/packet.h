#pragma once

// Packet connections with zero-copy reads (WaitReadFrom), and two decorators: one that keeps an owner
// alive while the connection is used, one that serialises writes.

#include <array>
#include <memory>

#include "core/engine/common/net/batch.h"
#include "core/engine/common/net/extended.h"

namespace core::packet {

using net::EnhancePacketConnPtr;
using net::PacketConnPtr;

// The connection itself when it already reads without copying; otherwise a wrapper that reads
// through the packet-buffer operations (and a read waiter) when the connection has them, or into a
// pooled buffer of the largest datagram's size.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);
// Keeps ref alive as long as the connection; offers the buffer operations when pc has them.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);
// Writes (address and buffer writes) are mutually exclusive; reads are never locked.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

// A read loop's datagrams, a batch per system call where the connection reads so (a plain socket),
// one per call otherwise:
//   for (;;) { if (Error err = co_await reader.Fill()) ...; while (auto* d = reader.Next()) ...; }
// Each datagram's buffer is the caller's to move out; what it leaves is released on the next Fill.
class BatchReader {
  public:
    static constexpr size_t kBatch = 32;
    explicit BatchReader(EnhancePacketConnPtr pc);
    // Waits for the next datagrams; the error of the read when none came.
    runtime::Task<Error> Fill();
    // The next datagram of the last Fill in the order it came; null once all were taken.
    net::WaitReadFromResult* Next() { return next_ < count_ ? &batch_[next_++] : nullptr; }

  private:
    // A datagram that came in a buffer of the largest datagram's size moves to a buffer of its own
    // size when it is small: the large buffer goes back to this thread's pool at once, rather than
    // to the heap from the loop that sends the datagram on (the pool keeps few of that size), and
    // a queued datagram holds 2 KiB rather than 64.
    static constexpr size_t kShrinkBelow = 4096;
    static void Shrink(buf::Buffer& b);

    EnhancePacketConnPtr pc_;
    net::BatchWaitReader* batcher_;  // pc_'s batch side; null when it has none
    std::array<net::WaitReadFromResult, kBatch> batch_;
    size_t next_ = 0, count_ = 0;
};

}  // namespace core::packet
