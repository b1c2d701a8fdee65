/*
 * Wraps proxied connections so that a function runs at the first write or the first close, while
 * the other calls pass straight to the wrapped object. The two stream wrappers share a forwarding
 * base and override just the calls they watch; the packet wrapper does its own forwarding. Each
 * wrapper holds a shared pointer to the inner connection and a flag that makes its function run
 * once. The wrappers also tell the copier, through the Replaceable methods, when it may go round
 * them to the inner connection.
 */
#include "core/engine/common/callback/callback.h"

#include <atomic>

#include "core/engine/common/net/batch.h"
#include "core/engine/common/runtime/await.h"

namespace core::callback {

namespace {

using net::AddrPtr;
using net::Deadline;
using net::IoResult;
using runtime::Task;

// Forwards everything to the wrapped proxied connection.
class Forwarding : public constant::Conn {
  public:
    explicit Forwarding(ConnPtr conn) : conn_(std::move(conn)) {}
    // Not a coroutine: the inner connection's task is returned as it is, so forwarding adds no
    // coroutine frame of its own.
    Task<IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
    Task<Error> WriteBuffer(buf::Buffer& b) override { return conn_->WriteBuffer(b); }
    Error Close() override { return conn_->Close(); }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }
    // Both directions may be bypassed by default, because this base does nothing with the data. A
    // derived class that must see reads or writes has to override the matching method, as
    // FirstWriteConn does.
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }
    void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
    constant::Chain Chains() const override { return conn_->Chains(); }
    constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
    std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  protected:
    ConnPtr conn_;
};

// Write and WriteBuffer both end in Report, so whichever is used first triggers the callback and
// the other then stays silent.
class FirstWriteConn final : public Forwarding {
  public:
    FirstWriteConn(ConnPtr conn, std::function<void(Error)> cb)
        : Forwarding(std::move(conn)), callback_(std::move(cb)) {}
    Task<IoResult> Write(std::span<const uint8_t> p) override {
        IoResult r = co_await conn_->Write(p);
        // Reports after the inner write has finished and before the caller gets its result, so the
        // callback has run by the time the caller continues. A failed write counts as the first
        // one too.
        Report(r.err);
        co_return r;
    }
    Task<Error> WriteBuffer(buf::Buffer& b) override {
        Error err = co_await conn_->WriteBuffer(b);
        Report(err);
        co_return err;
    }
    // The copier may write past this wrapper only once the callback has had its write.
    bool WriterReplaceable() const override { return written_; }

  private:
    void Report(const Error& err) {
        if (written_) return;
        // Set before the call, so a callback that writes to this connection again does not trigger
        // itself a second time.
        written_ = true;
        if (callback_) callback_(err);
    }
    std::function<void(Error)> callback_;
    bool written_ = false;  // one writing task, unguarded
};

class CloseConn final : public Forwarding {
  public:
    CloseConn(ConnPtr conn, std::function<void()> fn)
        : Forwarding(std::move(conn)), closeFunc_(std::move(fn)) {}
    Error Close() override {
        // exchange returns the old value, so of several Close calls, even from different threads,
        // just one sees false and runs the function. The flag is tested first and is therefore set
        // even when closeFunc_ is empty.
        if (!closed_.exchange(true, std::memory_order_acq_rel) && closeFunc_) closeFunc_();
        return conn_->Close();
    }

  private:
    std::function<void()> closeFunc_;
    // A flag, not a std::once_flag (its first call makes a futex system call, one a connection)
    // nor a guard with a mutex (40 bytes more for every idle connection).
    std::atomic<bool> closed_{false};
};

// The packet counterpart of CloseConn. It cannot build on Forwarding, which is a stream
// connection, so it repeats the forwarding for the packet interface.
class ClosePacketConn final : public constant::PacketConn, public net::BatchWriter {
  public:
    ClosePacketConn(PacketConnPtr pc, std::function<void()> fn)
        : pc_(std::move(pc)), closeFunc_(std::move(fn)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        return pc_->WriteTo(p, addr);
    }
    Task<IoResult> WriteToBatch(std::span<const net::Datagram> batch) override {
        // The batch is handed on whole instead of being split into WriteTo calls here.
        return net::WriteToBatch(*pc_, batch);
    }
    Error Close() override {
        if (!closed_.exchange(true, std::memory_order_acq_rel) && closeFunc_) closeFunc_();
        return pc_->Close();
    }
    AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return pc_; }
    bool ReaderReplaceable() const override { return true; }
    // Data may flow past this wrapper in both directions, since only Close matters to it; Close
    // itself must still be called on the wrapper, or closeFunc_ does not run.
    bool WriterReplaceable() const override { return true; }
    void AppendToChains(const constant::ProxyAdapter& a) override { pc_->AppendToChains(a); }
    constant::Chain Chains() const override { return pc_->Chains(); }
    constant::Chain ProviderChains() const override { return pc_->ProviderChains(); }
    std::string RemoteDestination() const override { return pc_->RemoteDestination(); }
    Task<Error> ResolveUDP(constant::ContextPtr ctx, constant::MetadataPtr md) override {
        return pc_->ResolveUDP(std::move(ctx), std::move(md));
    }
    Task<constant::WaitReadResult> WaitReadFrom() override { return pc_->WaitReadFrom(); }

  private:
    PacketConnPtr pc_;
    std::function<void()> closeFunc_;
    std::atomic<bool> closed_{false};
};

}  // namespace

ConnPtr NewFirstWriteCallBackConn(ConnPtr conn, std::function<void(Error)> callback) {
    return std::make_shared<FirstWriteConn>(std::move(conn), std::move(callback));
}

ConnPtr NewCloseCallbackConn(ConnPtr conn, std::function<void()> closeFunc) {
    return std::make_shared<CloseConn>(std::move(conn), std::move(closeFunc));
}

PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr conn, std::function<void()> closeFunc) {
    return std::make_shared<ClosePacketConn>(std::move(conn), std::move(closeFunc));
}

}  // namespace core::callback
