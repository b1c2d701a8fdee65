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
        std::vector<uint8_t> data;
        size_t off = 0;
        Error err;
    };
    enum class Step { kDeliver, kDirect, kStart, kWait };
    // Decides under the lock what a read does next; copies a pending result into out.
    Step Next(std::span<uint8_t> out, size_t& n, Error& err, std::shared_ptr<runtime::Event>& wait);
    static Task<void> Background(std::shared_ptr<Conn> self, size_t n, std::shared_ptr<runtime::Event> done);
    Task<IoResult> ReadInto(std::span<uint8_t> p);

    net::ExtendedConnPtr conn_;
    PipeDeadline pipeDeadline_;
    std::atomic<Deadline::rep> deadline_{0};
    std::atomic<bool> disablePipe_{false};
    std::atomic<bool> inRead_{false};
    mutable std::mutex mu_;  // guards pending_, background_
    std::optional<Pending> pending_;
    std::shared_ptr<runtime::Event> background_;  // set while a background read runs
};

std::shared_ptr<Conn> NewConn(ConnPtr conn);
bool IsConn(const ConnPtr& conn);

// The read-deadline wrapper of a packet connection. Pending datagrams are delivered whole; what
// does not fit the reader's room is dropped.
class PacketConn : public net::EnhancePacketConn, public std::enable_shared_from_this<PacketConn> {
  public:
    explicit PacketConn(net::PacketConnPtr pc);

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::WaitReadFromResult> WaitReadFrom() override;
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        return pc_->WriteTo(p, addr);
    }
    Error Close() override { return pc_->Close(); }
    AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override;
    Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return pc_; }
    bool ReaderReplaceable() const override;
    bool WriterReplaceable() const override { return true; }
    // This connection needs no further read-deadline wrapper.
    bool NeedAdditionalReadDeadline() const { return false; }

  protected:
    enum class Kind { kReadFrom, kWaitReadFrom, kReadPacket };
    // One read of any kind; the datagram comes back in result (null buffer: none).
    Task<net::WaitReadFromResult> ReadOne(Kind kind, size_t room);
    static Task<void> Background(std::shared_ptr<PacketConn> self, Kind kind, size_t room,
                                 std::shared_ptr<runtime::Event> done);
    Task<net::WaitReadFromResult> Direct(Kind kind, size_t room);

    net::PacketConnPtr pc_;
    net::EnhancePacketConn* enhanced_;  // pc_ when it reads without copying
    net::BufferPacketConn* buffers_;    // pc_ when it has buffer reads
    PipeDeadline pipeDeadline_;
    std::atomic<Deadline::rep> deadline_{0};
    std::atomic<bool> disablePipe_{false};
    std::atomic<bool> inRead_{false};
    mutable std::mutex mu_;  // guards pending_, background_
    std::optional<net::WaitReadFromResult> pending_;
    std::shared_ptr<runtime::Event> background_;
};

// The packet wrapper with the inner connection's buffer reads and writes under the deadline.
class BufferPacketConn final : public PacketConn, public net::BufferPacketConn {
  public:
    using PacketConn::PacketConn;
    Task<Result<AddrPtr>> ReadPacket(buf::Buffer& buffer) override;
    Task<Error> WritePacket(buf::Buffer& buffer, AddrPtr destination) override {
        return buffers_->WritePacket(buffer, std::move(destination));
    }
};

// The richest wrapper the inner connection allows (buffer reads when it has them).
net::EnhancePacketConnPtr NewNetPacketConn(net::PacketConnPtr pc);
net::EnhancePacketConnPtr NewEnhancePacketConn(net::EnhancePacketConnPtr pc);

// An in-memory pair of connected streams. A write returns once the reader took all of it.
std::pair<net::ExtendedConnPtr, net::ExtendedConnPtr> Pipe();
bool IsPipe(const ConnPtr& conn);

}  // namespace core::deadline
