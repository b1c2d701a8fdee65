/*
 * Puts a read deadline on connections by moving the blocking read away from the caller. While a
 * deadline is stored, a read runs as a spawned task with a buffer of its own, and the caller waits
 * for that task's event or the deadline signal. A result that comes after the caller has left
 * stays in one pending slot for a later read. Without a deadline, and with nothing pending or
 * running, the read goes straight to the inner connection. Streams keep this state in Conn; the
 * packet wrappers and their read waiter share one PacketReader.
 */
#include "core/engine/common/net/deadline/deadline.h"

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/task.h"

namespace core::deadline {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Held by shared_ptr apart from PipeDeadline, because a timer handler may run after the owner is
// gone; the handler keeps a weak_ptr and gives up when the state no longer exists.
struct PipeDeadline::State : std::enable_shared_from_this<State> {
    std::mutex mu;  // guards everything below
    runtime::ContextPtr signal;
    runtime::CancelFunc close;
    std::unique_ptr<asio::steady_timer> timer;
    uint64_t generation = 0;  // a timer that fires for an older generation does nothing

    // Replaces the signal and its cancel function as a pair, so that close ends the signal now
    // handed out. Whoever still holds the old signal keeps an ended one.
    void Open() { std::tie(signal, close) = runtime::WithCancel(runtime::Context::Background()); }
};

PipeDeadline::PipeDeadline() : state_(std::make_shared<State>()) { state_->Open(); }

// Cancelling stops a wait that is still running; the new generation covers a handler that is
// already queued and can no longer be cancelled.
PipeDeadline::~PipeDeadline() {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    if (state_->timer) state_->timer->cancel();
}

void PipeDeadline::Set(Deadline t) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    // A cancelled timer can still deliver a handler that was queued before the cancel, with no
    // error set. Example: the first Set arms generation 1, the second makes it 2; the late handler
    // compares 2 with its own 1 and leaves the signal open.
    uint64_t gen = ++s.generation;
    if (s.timer) s.timer->cancel();
    bool closed = s.signal->Done();
    // Deadline{} is the clock's epoch and would count as a passed time below, so clearing is told
    // apart first.
    if (t == Deadline{}) {
        if (closed) s.Open();
        return;
    }
    if (t > Clock::now()) {
        // An ended signal cannot be opened again, so a new one has to be in place before the timer
        // is armed; an open one is kept and its waiters follow the new time.
        if (closed) s.Open();
        if (!s.timer) s.timer = std::make_unique<asio::steady_timer>(runtime::GetExecutor());
        s.timer->expires_at(t);
        std::weak_ptr<State> weak = state_;
        s.timer->async_wait([weak, gen](const boost::system::error_code& ec) {
            if (ec) return;
            auto st = weak.lock();
            if (!st) return;
            std::lock_guard lock(st->mu);
            if (st->generation == gen) st->close();
        });
        return;
    }
    if (!closed) s.close();
}

runtime::ContextPtr PipeDeadline::Wait() const {
    std::lock_guard lock(state_->mu);
    return state_->signal;
}

// A pending result wins over the deadline and over a direct read, so bytes leave in the order they
// came. n and err are filled for kDeliver, wait for kStart and kWait. pending_ and background_ are
// never set together.
Conn::Step Conn::Next(std::span<uint8_t> out, size_t& n, Error& err, std::shared_ptr<runtime::Event>& wait) {
    std::lock_guard lock(mu_);
    if (pending_) {
        buf::Buffer& b = pending_->data;
        n = std::min(out.size(), b.Len());
        if (n) std::memcpy(out.data(), b.Bytes().data(), n);
        b.Advance(n);
        // Stays with the slot until the bytes are gone: ten pending bytes read four at a time come
        // as 4, 4 and 2, each with this error.
        err = pending_->err;
        if (b.IsEmpty()) pending_.reset();
        return Step::kDeliver;
    }
    if (!background_) {
        // Asked only while no background read runs. If the deadline is cleared during one, the
        // caller gets kWait and does not start a second inner read.
        if (deadline_.Direct()) return Step::kDirect;
        // Set under the lock before the task exists, so a second reader arriving now waits on the
        // same event instead of starting its own read.
        background_ = std::make_shared<runtime::Event>();
        wait = background_;
        return Step::kStart;
    }
    wait = background_;
    return Step::kWait;
}

// Reads into a buffer of its own, because the caller may time out and its span may be gone before
// the data arrives. self keeps the connection alive until the read ends.
Task<void> Conn::Background(std::shared_ptr<Conn> self, size_t n, std::shared_ptr<runtime::Event> done) {
    Pending p;
    // Pooled and not cleared: only the bytes the read brings are ever handed out.
    p.data = buf::Buffer::NewSize(n);
    IoResult r = co_await self->conn_->Read(p.data.FreeBytes().first(n));
    p.data.Extend(std::min(r.n, n));
    p.err = r.err;
    {
        // The slot is filled and background_ cleared in one locked step. Between two steps a
        // reader could find neither and start a new read ahead of these bytes.
        std::lock_guard lock(self->mu_);
        self->pending_ = std::move(p);
        self->background_.reset();
    }
    done->Fire();
}

Task<IoResult> Conn::ReadInto(std::span<uint8_t> p) {
    for (;;) {
        runtime::ContextPtr signal = deadline_.Signal();
        size_t n = 0;
        Error err;
        std::shared_ptr<runtime::Event> wait;
        switch (Next(p, n, err, wait)) {
            case Step::kDeliver:
                co_return IoResult{n, err};
            case Step::kDirect: {
                // Lives until the inner read has returned. A deadline set in that time goes to the
                // inner connection, since the signal would not wake this read.
                ReadDeadline::DirectRead direct(deadline_);
                IoResult r = co_await conn_->Read(p);
                co_return r;
            }
            case Step::kStart:
                // Started outside the lock: the task may run at once on this thread.
                runtime::Spawn(runtime::GetExecutor(), Background(shared_from_this(), p.size(), wait));
                break;
            case Step::kWait:
                break;
        }
        // Tested after the start, so a call with a passed deadline fails at once yet leaves a
        // background read running, whose bytes wait for a later call.
        if (signal->Done()) co_return IoResult{0, net::ErrDeadlineExceeded};
        Error timedOut = co_await wait->Wait(signal);
        if (timedOut) co_return IoResult{0, net::ErrDeadlineExceeded};
    }
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) { return ReadInto(p); }

// Reads into the buffer's free room and counts the bytes even when an error came with them, so
// data next to an end of stream is kept.
Task<Error> Conn::ReadBuffer(buf::Buffer& buffer) {
    IoResult r = co_await ReadInto(buffer.FreeBytes());
    buffer.Extend(std::min(r.n, buffer.FreeLen()));
    co_return r.err;
}

Error Conn::SetReadDeadline(Deadline t) { return deadline_.Set(*conn_, t); }

// False while a byte is held or on its way here, as a reader that went around this wrapper would
// miss it, and while a stored deadline needs the background path.
bool Conn::ReaderReplaceable() const {
    std::lock_guard lock(mu_);
    return !background_ && !pending_ && deadline_.Direct();
}

std::shared_ptr<Conn> NewConn(ConnPtr conn) {
    return std::make_shared<Conn>(net::NewExtendedConn(std::move(conn)));
}

bool IsConn(const ConnPtr& conn) { return dynamic_cast<const Conn*>(conn.get()) != nullptr; }

// Has one pending slot and one background read for all read kinds. The wrappers and the read
// waiter own it jointly, so each of them sees the same pending datagram.
class PacketReader : public std::enable_shared_from_this<PacketReader> {
  public:
    enum class Kind { kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };
    // A datagram read by a background read of one kind, with its sender (destination) and error.
    struct Pending {
        Kind kind;
        buf::Buffer buffer;  // null when the read brought no data
        AddrPtr addr;
        Error err;
    };
    // What a read does after Next: read the inner connection itself, take the pending result, or
    // report the deadline.
    enum class Step { kDirect, kDeliver, kTimeout };

    // pc_ must stay declared before the two raw pointers: members are initialised in declaration
    // order, and both casts look into it.
    explicit PacketReader(net::PacketConnPtr pc)
        : pc_(std::move(pc)),
          enhanced_(dynamic_cast<net::EnhancePacketConn*>(pc_.get())),
          buffers_(dynamic_cast<net::BufferPacketConn*>(pc_.get())) {}

    const net::PacketConnPtr& Inner() const { return pc_; }
    net::EnhancePacketConn* Enhanced() const { return enhanced_; }
    net::BufferPacketConn* Buffers() const { return buffers_; }

    // Waits for a pending result of this kind (into out), the deadline, or the go-ahead for a direct
    // read; room is what a background read asks for, waiter the inner waiter of kWaitReadPacket.
    Task<Step> Next(Kind kind, size_t room, net::PacketReadWaiterPtr waiter, Pending& out);

    ReadDeadline& ReadState() { return deadline_; }
    Error SetReadDeadline(Deadline t) { return deadline_.Set(*pc_, t); }
    bool ReaderReplaceable() const {
        std::lock_guard lock(mu_);
        return !background_ && !pending_ && deadline_.Direct();
    }

  private:
    static Task<void> Background(std::shared_ptr<PacketReader> self, Kind kind, size_t room,
                                 net::PacketReadWaiterPtr waiter, std::shared_ptr<runtime::Event> done);

    net::PacketConnPtr pc_;
    net::EnhancePacketConn* enhanced_;  // pc_ when it reads without copying
    net::BufferPacketConn* buffers_;    // pc_ when it has buffer reads
    ReadDeadline deadline_;
    mutable std::mutex mu_;  // guards pending_, background_
    std::optional<Pending> pending_;
    std::shared_ptr<runtime::Event> background_;  // set while a background read runs
};

Task<void> PacketReader::Background(std::shared_ptr<PacketReader> self, Kind kind, size_t room,
                                    net::PacketReadWaiterPtr waiter, std::shared_ptr<runtime::Event> done) {
    Pending p{kind, {}, nullptr, {}};
    switch (kind) {
        case Kind::kReadFrom: {
            // room comes from the read that started this task, not from the one that takes the
            // result later. Zero room is raised to one byte.
            buf::Buffer b = buf::Buffer::NewSize(std::max<size_t>(room, 1));
            net::ReadFromResult r = co_await self->pc_->ReadFrom(b.FreeBytes());
            b.Extend(std::min(r.n, b.FreeLen()));
            p.buffer = std::move(b);
            p.addr = r.addr;
            p.err = r.err;
            break;
        }
        case Kind::kWaitReadFrom: {
            net::WaitReadFromResult r = co_await self->enhanced_->WaitReadFrom();
            p.buffer = std::move(r.buffer);
            p.addr = r.addr;
            p.err = r.err;
            break;
        }
        case Kind::kReadPacket: {
            buf::Buffer b = buf::Buffer::NewSize(std::max<size_t>(room, 1));
            Result<AddrPtr> r = co_await self->buffers_->ReadPacket(b);
            p.buffer = std::move(b);
            if (r) {
                p.addr = *r;
            } else {
                p.err = r.Err();
            }
            break;
        }
        case Kind::kWaitReadPacket: {
            net::WaitReadPacketResult r = co_await waiter->WaitReadPacket();
            p.buffer = std::move(r.buffer);
            p.addr = std::move(r.destination);
            p.err = r.err;
            break;
        }
    }
    {
        std::lock_guard lock(self->mu_);
        self->pending_ = std::move(p);
        self->background_.reset();
    }
    done->Fire();
}

Task<PacketReader::Step> PacketReader::Next(Kind kind, size_t room, net::PacketReadWaiterPtr waiter,
                                            Pending& out) {
    for (;;) {
        runtime::ContextPtr signal = deadline_.Signal();
        std::shared_ptr<runtime::Event> wait;
        bool start = false;
        bool otherKind = false;
        {
            std::lock_guard lock(mu_);
            if (pending_ && pending_->kind == kind) {
                out = std::move(*pending_);
                pending_.reset();
                co_return Step::kDeliver;
            }
            if (pending_) {
                otherKind = true;
            } else if (!background_) {
                if (deadline_.Direct()) co_return Step::kDirect;
                background_ = std::make_shared<runtime::Event>();
                start = true;
            }
            wait = background_;
        }
        auto ex = co_await asio::this_coro::executor;
        if (otherKind) {
            // Left for the reader of its own kind; let it run, then look again.
            if (signal->Done()) co_return Step::kTimeout;
            // background_ is null while something is pending, so there is no event to wait for;
            // posting gives the thread to other tasks between two looks.
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        // Started outside the lock: the task may run at once on this thread.
        if (start) runtime::Spawn(ex, Background(shared_from_this(), kind, room, waiter, wait));
        if (signal->Done()) co_return Step::kTimeout;
        // The running read may be of another kind. Its event still wakes this one, which then
        // finds a result it cannot take and keeps looking.
        Error timedOut = co_await wait->Wait(signal);
        if (timedOut) co_return Step::kTimeout;
    }
}

using Kind = PacketReader::Kind;
using Step = PacketReader::Step;

template <class Base>
Task<net::ReadFromResult> PacketWrapper<Base>::ReadFrom(std::span<uint8_t> p) {
    PacketReader::Pending r{Kind::kReadFrom, {}, nullptr, {}};
    switch (co_await reader_->Next(Kind::kReadFrom, p.size(), nullptr, r)) {
        case Step::kDirect: {
            ReadDeadline::DirectRead direct(reader_->ReadState());
            net::ReadFromResult got = co_await reader_->Inner()->ReadFrom(p);
            co_return got;
        }
        case Step::kTimeout:
            co_return net::ReadFromResult{0, nullptr, net::ErrDeadlineExceeded};
        case Step::kDeliver:
            break;
    }
    // Whole datagrams only: what does not fit is dropped with the buffer.
    size_t n = r.buffer.IsNull() ? 0 : std::min(p.size(), r.buffer.Len());
    // A ten-byte datagram read with room for four gives four bytes; the other six go, because Next
    // has already emptied the slot.
    if (n) std::memcpy(p.data(), r.buffer.Bytes().data(), n);
    co_return net::ReadFromResult{n, r.addr, r.err};
}

template <class Base>
Task<IoResult> PacketWrapper<Base>::WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) {
    return reader_->Inner()->WriteTo(p, addr);
}

template <class Base>
Error PacketWrapper<Base>::Close() {
    return reader_->Inner()->Close();
}

template <class Base>
AddrPtr PacketWrapper<Base>::LocalAddr() const {
    return reader_->Inner()->LocalAddr();
}

// Does not touch the stored read deadline: background reads go on following the last
// SetReadDeadline.
template <class Base>
Error PacketWrapper<Base>::SetDeadline(Deadline t) {
    return reader_->Inner()->SetDeadline(t);
}

template <class Base>
Error PacketWrapper<Base>::SetReadDeadline(Deadline t) {
    return reader_->SetReadDeadline(t);
}

template <class Base>
Error PacketWrapper<Base>::SetWriteDeadline(Deadline t) {
    return reader_->Inner()->SetWriteDeadline(t);
}

template <class Base>
net::PacketConnPtr PacketWrapper<Base>::Upstream() const {
    return reader_->Inner();
}

template <class Base>
bool PacketWrapper<Base>::ReaderReplaceable() const {
    return reader_->ReaderReplaceable();
}

// The member bodies are in this source file and the header declares these two as extern, so a
// wrapper over a further Base needs a line in both places.
template class PacketWrapper<net::PacketConn>;
template class PacketWrapper<net::EnhancePacketConn>;

namespace {

// A zero-copy read (WaitReadFrom, WaitReadPacket) under the deadline: a pending result of its kind
// is handed over unchanged; read is the direct read of the inner connection.
template <class Result, class Read>
Task<Result> WaitUnder(PacketReader& reader, Kind kind, net::PacketReadWaiterPtr waiter, Read read) {
    PacketReader::Pending r{kind, {}, nullptr, {}};
    switch (co_await reader.Next(kind, 0, std::move(waiter), r)) {
        case Step::kDirect: {
            ReadDeadline::DirectRead direct(reader.ReadState());
            Result got = co_await read();
            co_return got;
        }
        case Step::kTimeout:
            co_return Result{{}, nullptr, net::ErrDeadlineExceeded};
        case Step::kDeliver:
            break;
    }
    co_return Result{std::move(r.buffer), r.addr, r.err};
}

Task<net::WaitReadFromResult> WaitReadFromUnder(PacketReader& reader) {
    return WaitUnder<net::WaitReadFromResult>(reader, Kind::kWaitReadFrom, nullptr,
                                              [&reader] { return reader.Enhanced()->WaitReadFrom(); });
}

}  // namespace

Task<net::WaitReadFromResult> EnhancePacketConn::WaitReadFrom() { return WaitReadFromUnder(*reader_); }

Task<net::WaitReadFromResult> EnhanceBufferPacketConn::WaitReadFrom() {
    // Both bases have a reader_, so the name must be qualified; they point to the same
    // PacketReader.
    return WaitReadFromUnder(*PacketWrapper::reader_);
}

Task<net::WaitReadPacketResult> BufferPacketReadWaiter::WaitReadPacket() {
    return WaitUnder<net::WaitReadPacketResult>(*reader_, Kind::kWaitReadPacket, inner_,
                                                [inner = inner_.get()] { return inner->WaitReadPacket(); });
}

Task<Result<AddrPtr>> PacketBufferSide::ReadPacket(buf::Buffer& buffer) {
    PacketReader::Pending r{Kind::kReadPacket, {}, nullptr, {}};
    switch (co_await reader_->Next(Kind::kReadPacket, buffer.FreeLen(), nullptr, r)) {
        case Step::kDirect: {
            ReadDeadline::DirectRead direct(reader_->ReadState());
            Result<AddrPtr> got = co_await reader_->Buffers()->ReadPacket(buffer);
            co_return got;
        }
        case Step::kTimeout:
            co_return net::ErrDeadlineExceeded;
        case Step::kDeliver:
            break;
    }
    // Whole datagrams only: what does not fit the free room is dropped with the pending buffer.
    if (!r.buffer.IsNull()) buffer.Write(r.buffer.Bytes());
    // Checked after the copy, so the buffer may have gained bytes although the call returns an
    // error.
    if (r.err) co_return r.err;
    co_return r.addr;
}

Task<Error> PacketBufferSide::WritePacket(buf::Buffer& buffer, AddrPtr destination) {
    return reader_->Buffers()->WritePacket(buffer, std::move(destination));
}

net::PacketReadWaiterPtr PacketBufferSide::CreateReadWaiter() {
    auto* creator = dynamic_cast<net::PacketReadWaitCreator*>(reader_->Inner().get());
    if (!creator) return nullptr;
    net::PacketReadWaiterPtr inner = creator->CreateReadWaiter();
    if (!inner) return nullptr;
    return std::make_shared<BufferPacketReadWaiter>(reader_, std::move(inner));
}

net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr pc) {
    auto reader = std::make_shared<PacketReader>(std::move(pc));
    bool enhanced = reader->Enhanced() != nullptr;
    bool buffers = reader->Buffers() != nullptr;
    // Both together come first, since either single test would match as well and drop the other
    // kind of read.
    if (enhanced && buffers) return std::make_shared<EnhanceBufferPacketConn>(reader);
    if (enhanced) return std::make_shared<EnhancePacketConn>(reader);
    if (buffers) return std::make_shared<BufferPacketConn>(reader);
    return std::make_shared<NetPacketConn>(reader);
}

net::EnhancePacketConnPtr NewEnhancePacketConn(net::EnhancePacketConnPtr pc) {
    // The unchecked cast holds because a non-null pc of this type passes the enhanced test in
    // NewNetPacketConn, and both wrappers chosen then derive from net::EnhancePacketConn. pc must
    // not be null.
    return std::static_pointer_cast<net::EnhancePacketConn>(NewNetPacketConn(std::move(pc)));
}

}  // namespace core::deadline
