#pragma once

// Read deadlines for connections that are not operating-system sockets: a read that carries a
// deadline runs in the background, the caller waits for the result or the deadline, and a result
// that comes late waits for the next read. Also the deadline signal itself and an in-memory pipe.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"

namespace core::deadline {

using net::AddrPtr;
using net::ConnPtr;
using net::Deadline;
using net::IoResult;
using runtime::Task;

// A deadline as a signal that ends when the time passes. The signal is replaced only after it has
// ended, so a waiter on an open signal follows every later move of the deadline.
class PipeDeadline {
  public:
    PipeDeadline();
    ~PipeDeadline();
    PipeDeadline(const PipeDeadline&) = delete;
    PipeDeadline& operator=(const PipeDeadline&) = delete;

    // Sets, moves or clears (Deadline{}) the deadline.
    void Set(Deadline t);
    // The current signal: a context that ends when the deadline passes.
    runtime::ContextPtr Wait() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The deadline side of every read-deadline wrapper: the stored deadline and its signal, and the
// switch to passing reads and read deadlines straight through.
class ReadDeadline {
  public:
    // Stores t for the background reads; once a deadline came while a direct read was blocked,
    // hands it and every later one to the inner connection instead.
    template <class Inner>
    Error Set(Inner& inner, Deadline t) {
        if (disablePipe_.load()) return inner.SetReadDeadline(t);
        if (inRead_.load()) {
            disablePipe_ = true;
            return inner.SetReadDeadline(t);
        }
        deadline_ = t.time_since_epoch().count();
        pipe_.Set(t);
        return {};
    }
    // Whether a read goes to the inner connection on the caller's task.
    bool Direct() const { return disablePipe_.load() || deadline_.load() == 0; }
    runtime::ContextPtr Signal() const { return pipe_.Wait(); }

    // Held across a direct read, so that a deadline set meanwhile goes to the inner connection.
    class DirectRead {
      public:
        explicit DirectRead(ReadDeadline& d) : inRead_(d.inRead_) { inRead_ = true; }
        ~DirectRead() { inRead_ = false; }
        DirectRead(const DirectRead&) = delete;
        DirectRead& operator=(const DirectRead&) = delete;

      private:
        std::atomic<bool>& inRead_;
    };

  private:
    PipeDeadline pipe_;
    std::atomic<Deadline::rep> deadline_{0};
    std::atomic<bool> disablePipe_{false};
    std::atomic<bool> inRead_{false};
};

// The read-deadline wrapper of a stream.
class Conn final : public net::ExtendedConn, public std::enable_shared_from_this<Conn> {
  public:
    explicit Conn(net::ExtendedConnPtr conn) : conn_(std::move(conn)) {}

    Task<IoResult> Read(std::span<uint8_t> p) override;
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> WriteBuffer(buf::Buffer& buffer) override { return conn_->WriteBuffer(buffer); }
    Error Close() override { return conn_->Close(); }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override;
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override;
    bool WriterReplaceable() const override { return true; }

  private:
    struct Pending {
        buf::Buffer data;  // pooled; what the background read brought
        Error err;
    };
    enum class Step { kDeliver, kDirect, kStart, kWait };
    // Decides under the lock what a read does next; copies a pending result into out.
    Step Next(std::span<uint8_t> out, size_t& n, Error& err, std::shared_ptr<runtime::Event>& wait);
    static Task<void> Background(std::shared_ptr<Conn> self, size_t n, std::shared_ptr<runtime::Event> done);
    Task<IoResult> ReadInto(std::span<uint8_t> p);

    net::ExtendedConnPtr conn_;
    ReadDeadline deadline_;
    mutable std::mutex mu_;  // guards pending_, background_
    std::optional<Pending> pending_;
    std::shared_ptr<runtime::Event> background_;  // set while a background read runs
};

std::shared_ptr<Conn> NewConn(ConnPtr conn);
bool IsConn(const ConnPtr& conn);

// The part every packet wrapper shares: the read deadline, the one pending result and the
// background read. A read takes only a pending result that a read of its own kind fetched.
class PacketReader;

// The read-deadline wrappers of packet connections, one per set of read kinds the inner connection
// has. Writes, closing, addresses and the other deadlines go to the inner connection unchanged.
template <class Base>
class PacketWrapper : public Base {
  public:
    explicit PacketWrapper(std::shared_ptr<PacketReader> reader) : reader_(std::move(reader)) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override;
    Error Close() override;
    AddrPtr LocalAddr() const override;
    Error SetDeadline(Deadline t) override;
    Error SetReadDeadline(Deadline t) override;
    Error SetWriteDeadline(Deadline t) override;
    net::PacketConnPtr Upstream() const override;
    bool ReaderReplaceable() const override;
    bool WriterReplaceable() const override { return true; }
    // This connection needs no further read-deadline wrapper.
    bool NeedAdditionalReadDeadline() const { return false; }

  protected:
    std::shared_ptr<PacketReader> reader_;
};
extern template class PacketWrapper<net::PacketConn>;
extern template class PacketWrapper<net::EnhancePacketConn>;

// The buffer reads and writes and the read waiter, for inner connections that have buffer reads.
class PacketBufferSide : public net::BufferPacketConn, public net::PacketReadWaitCreator {
  public:
    explicit PacketBufferSide(std::shared_ptr<PacketReader> reader) : reader_(std::move(reader)) {}
    Task<Result<AddrPtr>> ReadPacket(buf::Buffer& buffer) override;
    Task<Error> WritePacket(buf::Buffer& buffer, AddrPtr destination) override;
    // A waiter under this wrapper's deadline when the inner connection makes waiters; else null.
    net::PacketReadWaiterPtr CreateReadWaiter() override;

  private:
    std::shared_ptr<PacketReader> reader_;
};

// The read waiter of a buffer wrapper: the inner connection's waiter under the wrapper's deadline;
// a pending buffer is handed over whole.
class BufferPacketReadWaiter final : public net::PacketReadWaiter {
  public:
    BufferPacketReadWaiter(std::shared_ptr<PacketReader> reader, net::PacketReadWaiterPtr inner)
        : reader_(std::move(reader)), inner_(std::move(inner)) {}
    bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
        return inner_->InitializeReadWaiter(options);
    }
    Task<net::WaitReadPacketResult> WaitReadPacket() override;
    const net::PacketReadWaiterPtr& Upstream() const { return inner_; }

  private:
    std::shared_ptr<PacketReader> reader_;
    net::PacketReadWaiterPtr inner_;
};

// ReadFrom only.
class NetPacketConn final : public PacketWrapper<net::PacketConn> {
  public:
    using PacketWrapper::PacketWrapper;
};

// ReadFrom and the zero-copy WaitReadFrom.
class EnhancePacketConn final : public PacketWrapper<net::EnhancePacketConn> {
  public:
    using PacketWrapper::PacketWrapper;
    Task<net::WaitReadFromResult> WaitReadFrom() override;
};

// ReadFrom, ReadPacket and the read waiter's WaitReadPacket.
class BufferPacketConn final : public PacketWrapper<net::PacketConn>, public PacketBufferSide {
  public:
    explicit BufferPacketConn(const std::shared_ptr<PacketReader>& reader)
        : PacketWrapper(reader), PacketBufferSide(reader) {}
};

// All of the above.
class EnhanceBufferPacketConn final : public PacketWrapper<net::EnhancePacketConn>, public PacketBufferSide {
  public:
    explicit EnhanceBufferPacketConn(const std::shared_ptr<PacketReader>& reader)
        : PacketWrapper(reader), PacketBufferSide(reader) {}
    Task<net::WaitReadFromResult> WaitReadFrom() override;
};

// The richest wrapper the inner connection allows: enhanced and buffer reads, enhanced only,
// buffer reads only, or ReadFrom only.
net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr pc);
// Always one of the enhanced kinds.
net::EnhancePacketConnPtr NewEnhancePacketConn(net::EnhancePacketConnPtr pc);

// An in-memory pair of connected streams. A write returns once the reader took all of it.
std::pair<net::ExtendedConnPtr, net::ExtendedConnPtr> Pipe();
bool IsPipe(const ConnPtr& conn);

}  // namespace core::deadline
