#include <cstring>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"

namespace core::deadline {

namespace {

class PipeAddr final : public net::Addr {
  public:
    std::string Network() const override { return "pipe"; }
    std::string String() const override { return "pipe"; }
};

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr size_t kPipeBufferSize = 32768;

// One direction of the pipe: a write offers its bytes; a read takes some and says how many.
struct Direction {
    std::span<const uint8_t> offer;
    bool offered = false;
    size_t taken = kNone;
    std::shared_ptr<runtime::Event> readerWake;  // a reader waits for an offer
    std::shared_ptr<runtime::Event> writerWake;  // the writer waits for the count
};

// What both ends share. Closing an end wakes every waiter, which then looks at the flags again.
struct Shared {
    std::mutex mu;  // guards everything below
    bool closed[2] = {false, false};
    Direction dir[2];  // dir[i]: written by end i, read by end 1 - i

    void WakeAll() {
        for (auto& d : dir) {
            if (d.readerWake) d.readerWake->Fire();
            if (d.writerWake) d.writerWake->Fire();
        }
    }
};

bool Passed(const runtime::ContextPtr& signal) { return signal->Done(); }

Error PipeError(const char* op, const Error& err) {
    if (!err || errors::Is(err, errors::ErrEOF) || errors::Is(err, errors::ErrClosedPipe)) return err;
    return net::NewOpError(op, "pipe", nullptr, nullptr, err);
}

class PipeEnd final : public net::ExtendedConn, public net::ReadWaiter {
  public:
    PipeEnd(std::shared_ptr<Shared> shared, int self) : shared_(std::move(shared)), self_(self) {}

    Task<IoResult> Read(std::span<uint8_t> p) override {
        IoResult r = co_await ReadSome(p);
        r.err = PipeError("read", r.err);
        co_return r;
    }

    Task<IoResult> Write(std::span<const uint8_t> p) override {
        IoResult r = co_await WriteAll(p);
        r.err = PipeError("write", r.err);
        co_return r;
    }

    // A relay of the pipe waits here without a buffer: an idle pipe (a pooled upstream of the HTTP
    // proxy) then holds none.
    Task<Error> WaitReadable() override {
        Direction& d = shared_->dir[1 - self_];
        for (;;) {
            runtime::ContextPtr signal = readDeadline_.Wait();
            std::shared_ptr<runtime::Event> wake;
            {
                std::lock_guard lock(shared_->mu);
                if (d.offered || shared_->closed[0] || shared_->closed[1] || Passed(signal))
                    co_return Error();
                if (!d.readerWake || d.readerWake->Fired()) d.readerWake = std::make_shared<runtime::Event>();
                wake = d.readerWake;
            }
            Error ignored = co_await wake->Wait(signal);
        }
    }

    IoResult TryRead(std::span<uint8_t> p) override {
        Direction& d = shared_->dir[1 - self_];
        std::lock_guard lock(shared_->mu);
        // In Read's order: the ends' states and the deadline before an offer.
        if (shared_->closed[self_]) return IoResult{0, errors::ErrClosedPipe};
        if (shared_->closed[1 - self_]) return IoResult{0, errors::ErrEOF};
        if (Passed(readDeadline_.Wait())) return IoResult{0, PipeError("read", net::ErrDeadlineExceeded)};
        if (!d.offered) return IoResult{0, net::ErrWouldBlock};
        if (p.empty()) return IoResult{};
        size_t n = std::min(p.size(), d.offer.size());
        std::memcpy(p.data(), d.offer.data(), n);
        d.offered = false;
        d.taken = n;
        if (d.writerWake) d.writerWake->Fire();
        return IoResult{n, {}};
    }

    Task<Error> ReadBuffer(buf::Buffer& buffer) override {
        IoResult r = co_await Read(buffer.FreeBytes());
        buffer.Extend(std::min(r.n, buffer.FreeLen()));
        co_return r.err;
    }

    Task<Error> WriteBuffer(buf::Buffer& buffer) override {
        IoResult r = co_await Write(buffer.Bytes());
        co_return r.err;
    }

    Error Close() override {
        std::lock_guard lock(shared_->mu);
        shared_->closed[self_] = true;
        shared_->WakeAll();
        return {};
    }

    AddrPtr LocalAddr() const override { return Addr(); }
    AddrPtr RemoteAddr() const override { return Addr(); }

    Error SetDeadline(Deadline t) override {
        if (AnyClosed()) return errors::ErrClosedPipe;
        readDeadline_.Set(t);
        writeDeadline_.Set(t);
        return {};
    }
    Error SetReadDeadline(Deadline t) override {
        if (AnyClosed()) return errors::ErrClosedPipe;
        readDeadline_.Set(t);
        return {};
    }
    Error SetWriteDeadline(Deadline t) override {
        if (AnyClosed()) return errors::ErrClosedPipe;
        writeDeadline_.Set(t);
        return {};
    }

    bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
        options_ = options;
        return false;
    }

    Task<Result<buf::Buffer>> WaitReadBuffer() override {
        buf::Buffer b = net::NewReadWaitBuffer(options_, kPipeBufferSize);
        IoResult r = co_await Read(b.FreeBytes());
        if (r.err) co_return r.err;
        b.Extend(r.n);
        co_return std::move(b);
    }

  private:
    static AddrPtr Addr() {
        static const AddrPtr addr = std::make_shared<PipeAddr>();
        return addr;
    }

    bool AnyClosed() {
        std::lock_guard lock(shared_->mu);
        return shared_->closed[0] || shared_->closed[1];
    }

    Task<IoResult> ReadSome(std::span<uint8_t> p) {
        Direction& d = shared_->dir[1 - self_];
        for (;;) {
            runtime::ContextPtr signal = readDeadline_.Wait();
            std::shared_ptr<runtime::Event> wake;
            {
                std::lock_guard lock(shared_->mu);
                if (shared_->closed[self_]) co_return IoResult{0, errors::ErrClosedPipe};
                if (shared_->closed[1 - self_]) co_return IoResult{0, errors::ErrEOF};
                if (Passed(signal)) co_return IoResult{0, net::ErrDeadlineExceeded};
                if (d.offered) {
                    size_t n = std::min(p.size(), d.offer.size());
                    if (n) std::memcpy(p.data(), d.offer.data(), n);
                    d.offered = false;
                    d.taken = n;
                    if (d.writerWake) d.writerWake->Fire();
                    co_return IoResult{n, {}};
                }
                if (!d.readerWake || d.readerWake->Fired()) d.readerWake = std::make_shared<runtime::Event>();
                wake = d.readerWake;
            }
            Error ignored = co_await wake->Wait(signal);
        }
    }

    Task<IoResult> WriteAll(std::span<const uint8_t> p) {
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->closed[0] || shared_->closed[1]) co_return IoResult{0, errors::ErrClosedPipe};
        }
        if (Passed(writeDeadline_.Wait())) co_return IoResult{0, net::ErrDeadlineExceeded};
        auto guard = co_await runtime::Acquire(wrMu_);
        Direction& d = shared_->dir[self_];
        size_t total = 0;
        bool first = true;
        while (first || total < p.size()) {
            first = false;
            runtime::ContextPtr signal = writeDeadline_.Wait();
            std::shared_ptr<runtime::Event> wake;
            {
                std::lock_guard lock(shared_->mu);
                if (shared_->closed[0] || shared_->closed[1])
                    co_return IoResult{total, errors::ErrClosedPipe};
                if (Passed(signal)) co_return IoResult{total, net::ErrDeadlineExceeded};
                d.offer = p.subspan(total);
                d.offered = true;
                d.taken = kNone;
                wake = d.writerWake = std::make_shared<runtime::Event>();
                if (d.readerWake) d.readerWake->Fire();
            }
            for (;;) {
                Error ignored = co_await wake->Wait(signal);
                std::lock_guard lock(shared_->mu);
                if (d.taken != kNone) {
                    total += d.taken;
                    d.taken = kNone;
                    break;
                }
                bool closed = shared_->closed[0] || shared_->closed[1];
                if (closed || Passed(signal)) {
                    d.offered = false;
                    co_return IoResult{total, closed ? errors::ErrClosedPipe : net::ErrDeadlineExceeded};
                }
                // Woken for another reason (a deadline moved): wait again on a fresh signal.
                signal = writeDeadline_.Wait();
                if (wake->Fired()) wake = d.writerWake = std::make_shared<runtime::Event>();
            }
        }
        co_return IoResult{total, {}};
    }

    std::shared_ptr<Shared> shared_;
    int self_;
    PipeDeadline readDeadline_, writeDeadline_;
    runtime::AsyncMutex wrMu_;  // held for a whole write
    net::ReadWaitOptions options_;
};

}  // namespace

std::pair<net::ExtendedConnPtr, net::ExtendedConnPtr> Pipe() {
    auto shared = std::make_shared<Shared>();
    return {std::make_shared<PipeEnd>(shared, 0), std::make_shared<PipeEnd>(shared, 1)};
}

bool IsPipe(const ConnPtr& conn) { return dynamic_cast<const PipeEnd*>(conn.get()) != nullptr; }

}  // namespace core::deadline
