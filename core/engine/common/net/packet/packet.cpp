/*
 * Hands out datagrams in buffers the reader owns, adds decorators that hold an owner or lock
 * writes, and moves datagrams in batches where a connection can. The factory functions probe the
 * connection they get with dynamic_cast and pick a wrapper by what it offers. The wrappers share
 * one forwarding base and override what differs, so deadlines and closing reach the inner
 * connection unchanged. BatchReader and WriteToBatch use a batch interface when they find one and
 * otherwise move one datagram at a time.
 */
#include "core/engine/common/net/packet/packet.h"

#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"

namespace core::packet {

using net::AddrPtr;
using net::BufferPacketConn;
using net::Deadline;
using net::EnhancePacketConn;
using net::IoResult;
using net::ReadFromResult;
using net::WaitReadFromResult;
using runtime::Task;

namespace {

// Forwards everything to the inner connection; subclasses change what they need.
template <class Inner>
class Forwarding : public EnhancePacketConn {
  public:
    explicit Forwarding(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    Task<ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return inner_->ReadFrom(p); }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        return inner_->WriteTo(p, addr);
    }
    Error Close() override { return inner_->Close(); }
    AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
    PacketConnPtr Upstream() const override { return inner_; }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }

  protected:
    std::shared_ptr<Inner> inner_;
};

class EnhanceConn final : public Forwarding<net::PacketConn> {
  public:
    using Forwarding::Forwarding;
    Task<WaitReadFromResult> WaitReadFrom() override {
        buf::Buffer b = buf::NewPacket();
        ReadFromResult r = co_await inner_->ReadFrom(b.FreeBytes());
        // Address and error travel with the data: a read that gives 4 bytes and an error yields
        // both.
        WaitReadFromResult out{{}, r.addr, r.err};
        // Without data out.buffer stays null, and b is released when this frame ends. A reported
        // count above the room is cut to the room.
        if (r.n > 0) {
            b.Extend(std::min(r.n, b.FreeLen()));
            out.buffer = std::move(b);
        }
        co_return out;
    }
};

class EnhanceBufferConn final : public Forwarding<net::PacketConn> {
  public:
    EnhanceBufferConn(PacketConnPtr pc, BufferPacketConn* buffers)
        : Forwarding(std::move(pc)), buffers_(buffers) {
        // The waiter is optional: without a creator, or if it returns null, reads take the
        // ReadPacket path.
        if (auto* creator = dynamic_cast<net::PacketReadWaitCreator*>(inner_.get()))
            waiter_ = creator->CreateReadWaiter();
    }
    Task<WaitReadFromResult> WaitReadFrom() override {
        buf::Buffer b;
        AddrPtr dest;
        Error err;
        if (waiter_) {
            (void)waiter_->InitializeReadWaiter({});
            net::WaitReadPacketResult r = co_await waiter_->WaitReadPacket();
            b = std::move(r.buffer);
            dest = std::move(r.destination);
            err = r.err;
        } else {
            b = buf::NewPacket();
            Result<AddrPtr> r = co_await buffers_->ReadPacket(b);
            if (r) {
                dest = *r;
            } else {
                err = r.Err();
            }
        }
        WaitReadFromResult out{{}, net::PacketDestination(dest), err};
        // Data is handed on only from a read without error, unlike in EnhanceConn. An empty
        // datagram leaves the buffer null, so callers have one test for no data.
        if (!err && !b.IsNull() && !b.IsEmpty()) out.buffer = std::move(b);
        co_return out;
    }

  private:
    // Points into the object inner_ owns, so it stays valid for this wrapper's life.
    BufferPacketConn* buffers_;  // the inner connection's buffer side
    net::PacketReadWaiterPtr waiter_;
};

class RefConn : public Forwarding<EnhancePacketConn> {
  public:
    RefConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref)
        : Forwarding(std::move(pc)), ref_(std::move(ref)) {}
    Task<WaitReadFromResult> WaitReadFrom() override { return inner_->WaitReadFrom(); }

  private:
    // Never read; holding it is the point. The void type accepts an owner of any type, and its own
    // deleter still runs.
    std::shared_ptr<const void> ref_;
};

class RefBufferConn final : public RefConn, public BufferPacketConn {
  public:
    RefBufferConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref, PacketConnPtr given,
                  BufferPacketConn* buffers)
        : RefConn(std::move(pc), std::move(ref)), given_(std::move(given)), buffers_(buffers) {}
    Task<Result<AddrPtr>> ReadPacket(buf::Buffer& buffer) override { return buffers_->ReadPacket(buffer); }
    Task<Error> WritePacket(buf::Buffer& buffer, AddrPtr destination) override {
        return buffers_->WritePacket(buffer, std::move(destination));
    }

  private:
    PacketConnPtr given_;  // keeps buffers_ alive
    BufferPacketConn* buffers_;
};

class ThreadSafeConn : public Forwarding<EnhancePacketConn> {
  public:
    using Forwarding::Forwarding;
    Task<WaitReadFromResult> WaitReadFrom() override { return inner_->WaitReadFrom(); }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        // The guard lives in this coroutine's frame across the await, so the lock covers the whole
        // write, suspensions included. Returning the inner task unawaited would free the lock
        // before the write had finished.
        auto guard = co_await runtime::Acquire(access_);
        IoResult r = co_await inner_->WriteTo(p, addr);
        co_return r;
    }
    // The copier must not write past the lock.
    bool WriterReplaceable() const override { return false; }

  protected:
    runtime::AsyncMutex access_;  // held for each whole write
};

class ThreadSafeBufferConn final : public ThreadSafeConn, public BufferPacketConn {
  public:
    ThreadSafeBufferConn(EnhancePacketConnPtr pc, PacketConnPtr given, BufferPacketConn* buffers)
        : ThreadSafeConn(std::move(pc)), given_(std::move(given)), buffers_(buffers) {}
    Task<Result<AddrPtr>> ReadPacket(buf::Buffer& buffer) override { return buffers_->ReadPacket(buffer); }
    Task<Error> WritePacket(buf::Buffer& buffer, AddrPtr destination) override {
        auto guard = co_await runtime::Acquire(access_);
        Error err = co_await buffers_->WritePacket(buffer, std::move(destination));
        co_return err;
    }

  private:
    PacketConnPtr given_;
    BufferPacketConn* buffers_;
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
    if (!pc) return nullptr;
    // Tested first, so enhancing twice returns the same object and a connection with both
    // interfaces is not wrapped.
    if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
    if (auto* b = dynamic_cast<BufferPacketConn*>(pc.get()))
        return std::make_shared<EnhanceBufferConn>(pc, b);
    return std::make_shared<EnhanceConn>(std::move(pc));
}

}  // namespace core::packet

namespace core::net {

// On the one-by-one path n counts datagrams, not bytes: with three entries and a failure on the
// second it returns 1 and that error, and the third is not tried.
Task<IoResult> WriteToBatch(PacketConn& pc, std::span<const Datagram> batch) {
    if (auto* w = dynamic_cast<BatchWriter*>(&pc)) co_return co_await w->WriteToBatch(batch);
    size_t done = 0;
    for (const Datagram& d : batch) {
        IoResult r = co_await pc.WriteTo(d.buffer, UDPAddr(d.addr));
        if (r.err) co_return IoResult{done, r.err};
        ++done;
    }
    co_return IoResult{done, {}};
}

}  // namespace core::net

namespace core::packet {

// The cast uses pc_, as pc is empty once moved from; the class declares pc_ before batcher_, so it
// is set by then.
BatchReader::BatchReader(EnhancePacketConnPtr pc)
    : pc_(std::move(pc)), batcher_(dynamic_cast<net::BatchWaitReader*>(pc_.get())) {}

Task<Error> BatchReader::Fill() {
    // Leftover buffers are released before the wait, so batch_ holds none while idle, and both
    // indexes are cleared so that Next returns null after a failed read.
    for (size_t i = 0; i < count_; ++i) batch_[i] = WaitReadFromResult();
    next_ = count_ = 0;
    if (batcher_) {
        IoResult r = co_await batcher_->WaitReadFromBatch(batch_);
        count_ = r.n;
        if (count_ == 0) co_return r.err;
    } else {
        WaitReadFromResult r = co_await pc_->WaitReadFrom();
        if (r.err) co_return r.err;
        batch_[0] = std::move(r);
        count_ = 1;
    }
    for (size_t i = 0; i < count_; ++i) Shrink(batch_[i].buffer);
    co_return Error();
}

void BatchReader::Shrink(buf::Buffer& b) {
    // Only a full-size buffer with at most kShrinkBelow bytes is swapped: 1000 or 4096 bytes are
    // copied out, 4097 stay where they are.
    if (b.IsNull() || b.Cap() < buf::kPacketSize || b.Len() > kShrinkBelow) return;
    buf::Buffer small = buf::Buffer::NewSize(b.Len());
    small.Write(b.Bytes());
    b = std::move(small);
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
    auto e = packet::NewEnhancePacketConn(pc);
    // Asks pc rather than e, which can be an EnhanceBufferConn without the buffer interface; this
    // is why pc was copied, not moved, into the call above.
    if (auto* b = dynamic_cast<BufferPacketConn*>(pc.get())) {
        return std::make_shared<RefBufferConn>(std::move(e), std::move(ref), std::move(pc), b);
    }
    return std::make_shared<RefConn>(std::move(e), std::move(ref));
}

// The lock belongs to the returned object: writes made directly on pc, or through a second
// decorator of it, are not held back by it.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
    auto e = packet::NewEnhancePacketConn(pc);
    if (auto* b = dynamic_cast<BufferPacketConn*>(pc.get())) {
        return std::make_shared<ThreadSafeBufferConn>(std::move(e), std::move(pc), b);
    }
    return std::make_shared<ThreadSafeConn>(std::move(e));
}

}  // namespace core::packet
