/*
 * Runs many streams over one connection, leaving the wire format to protocol classes derived from
 * SessionBase. Their read loops find or create a stream by id and pass payloads to ReadPayload,
 * which fills the stream's queue for Read to empty; writes are cut to the allowed size and go out
 * through SendData, one frame at a time under a lock. Session and stream state is touched only on
 * the session's home loop, which calls from other loops are moved to, so it needs no mutex. Start
 * must be called once the session is owned by a shared_ptr, and Die is the single way a session
 * ends.
 */
#include "core/engine/transport/mux/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "core/engine/common/runtime/task.h"

namespace core::mux {

const Error ErrStreamReset = errors::Sentinel("stream reset");
const Error ErrSessionClosed = errors::Sentinel("session closed");
const Error ErrProtocol = errors::Sentinel("mux protocol error");

namespace detail {

const Error ErrReceiveQueueFull = errors::Sentinel("mux receive queue full");

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Wraps ErrProtocol, so callers can match the kind of error with errors::Is whatever the text
// says.
Error ProtocolError(std::string what) { return errors::Wrap("mux protocol error: " + what, ErrProtocol); }

// The timer serves as an event: set to the far future it never expires by itself, and cancelling
// it wakes the waiter.
Waker::Waker(runtime::Executor ex) : timer_(std::move(ex), Clock::time_point::max()) {}

// True means woken, false means the deadline passed; a default deadline waits without limit. A
// true result promises nothing about the state waited for, so callers check it again in a loop.
Task<bool> Waker::Wait(net::Deadline deadline) {
    // A Wake that came before the wait is remembered and used up here, or it would be lost and the
    // waiter would sleep on. Several such wakes count as one.
    if (notified_) {
        notified_ = false;
        co_return true;
    }
    if (deadline != net::Deadline{} && deadline <= Clock::now()) co_return false;
    timer_.expires_at(deadline == net::Deadline{} ? Clock::time_point::max() : deadline);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    notified_ = false;
    co_return static_cast<bool>(ec);  // cancelled by Wake; a plain expiry is the deadline
}

void Waker::Wake() {
    notified_ = true;
    timer_.cancel();
}

// ---- Stream

Stream::Stream(std::shared_ptr<SessionBase> session, uint32_t id, StreamWindow window)
    : session_(std::move(session)),
      id_(id),
      readWaker_(session_->Executor()),
      writeWaker_(session_->Executor()),
      sendWindow_(window.send) {
    receiveWindow = window.receive;
}

Stream::~Stream() = default;

// From another loop, fn is only queued and the caller goes on before it has run. Callers therefore
// capture a shared_ptr to the stream, which keeps it alive until then.
void Stream::OnHome(std::function<void()> fn) {
    if (runtime::OnLoop(*session_->HomeLoop())) {
        fn();
    } else {
        asio::post(session_->Executor(), std::move(fn));
    }
}

// The reason a read can't go on, or no error if it should wait. The order matters: a local close
// hides everything else, and a failure comes before the peer's normal end. Readers check for
// buffered data first, so bytes that arrived before a fin or failure are still delivered.
Error Stream::ReadError() const {
    if (closed_) return net::ErrClosed;
    if (err_) return err_;
    if (remoteFin_) return errors::ErrEOF;
    return Error();
}

size_t Stream::TakeBuffered(std::span<uint8_t> p) {
    size_t n = 0;
    while (n < p.size() && !queue_.empty()) {
        buf::Buffer& b = queue_.front();
        size_t take = std::min(p.size() - n, b.Len());
        std::memcpy(p.data() + n, b.Bytes().data(), take);
        b.Advance(take);
        n += take;
        // The last buffer may be the one the read loop is filling.
        if (b.IsEmpty() && !(receiving_ && queue_.size() == 1)) queue_.pop_front();
        // An empty front buffer kept for the read loop gives nothing and is not popped, so without
        // this the loop would spin on it.
        if (take == 0) break;
    }
    buffered_ -= n;
    // Both totals rise with what the reader takes, not with what arrives, so bytes waiting in the
    // queue don't count as consumed.
    consumedUnacked += n;
    consumedTotal += n;
    return n;
}

// Hands the read loop space inside the last buffer, so payload is read there without a copy. The
// span stays in use while the read is suspended, and receiving_ tells TakeBuffered and DoClose to
// leave that buffer alone. Each call must be followed by Received, even if nothing was read.
std::span<uint8_t> Stream::ReceiveRoom() {
    if (queue_.empty() || queue_.back().FreeLen() == 0) queue_.push_back(buf::Buffer::New());
    receiving_ = true;
    return queue_.back().FreeBytes();
}

void Stream::Received(size_t n) {
    receiving_ = false;
    // The stream was closed while the read was in progress. DoClose left the queue in place for
    // that read, so it is freed here, and the new bytes are reported as abandoned because no
    // reader will take them.
    if (closed_) {
        queue_.clear();
        if (n > 0) session_->Abandoned(n);
        return;
    }
    queue_.back().Extend(n);
    // A read of zero bytes may leave an empty buffer at the back; removing it keeps the queue free
    // of buffers without data.
    if (queue_.back().IsEmpty()) queue_.pop_back();
    buffered_ += n;
    if (n > 0) readWaker_.Wake();
}

void Stream::RemoteFin() {
    remoteFin_ = true;
    readWaker_.Wake();
}

// The first error stays: a stream already failed by Overflow keeps that reason when the session
// later dies. Both wakers fire so that a blocked read and a blocked write each see it.
void Stream::Fail(Error err) {
    if (!err_) err_ = std::move(err);
    readWaker_.Wake();
    writeWaker_.Wake();
}

// Ends one stream whose reader is too slow, without stopping the session. Unlike a plain Fail it
// also drops the queued data, so the next read gets the error at once.
void Stream::Overflow(Error err) {
    if (closed_ || err_) return;
    Fail(std::move(err));
    queue_.clear();
    if (buffered_ > 0) session_->Abandoned(std::exchange(buffered_, 0));
    session_->Forget(id_);
    // Writes now fail with err, and a close sends nothing more.
    if (finSent_ || session_->IsClosed()) return;
    runtime::Spawn(session_->Executor(), [](StreamPtr s) -> Task<void> {
        Error err = co_await s->session_->SendOverflowReset(*s);
        (void)err;
    }(shared_from_this()));
}

void Stream::AddSendWindow(int64_t delta) {
    sendWindow_ += delta;
    // Only growth can unblock a writer; a negative delta just lowers the window, possibly below
    // zero.
    if (delta > 0) writeWaker_.Wake();
}

// A stream's state belongs to its session's loop; a call from another loop runs there.
Task<net::IoResult> Stream::Read(std::span<uint8_t> p) {
    if (runtime::OnLoop(*session_->HomeLoop())) co_return co_await ReadHome(p);
    co_return co_await asio::co_spawn(session_->Executor(), ReadHome(p), asio::use_awaitable);
}

Task<net::IoResult> Stream::Write(std::span<const uint8_t> p) {
    if (runtime::OnLoop(*session_->HomeLoop())) co_return co_await WriteHome(p);
    co_return co_await asio::co_spawn(session_->Executor(), WriteHome(p), asio::use_awaitable);
}

// Refused off the home loop, as is TryRead: the answer would be useful only if no other code could
// run on the stream's state before the caller acts on it.
Task<Error> Stream::WaitReadable() {
    if (!runtime::OnLoop(*session_->HomeLoop())) co_return net::ErrUnsupported;
    co_return co_await WaitReadableHome();
}

Task<net::IoResult> Stream::ReadHome(std::span<uint8_t> p) {
    // Keeps the stream alive while this coroutine is suspended, even if the session and the caller
    // drop it.
    auto self = shared_from_this();
    for (;;) {
        if (closed_) co_return net::IoResult{0, net::ErrClosed};
        if (buffered_ > 0 && !p.empty()) {
            size_t n = TakeBuffered(p);
            // Queue space was freed, so a read loop held in ReadPayload can check the limit again.
            session_->DrainWaker().Wake();
            if (session_->Credit(*this, n)) {
                Error err = co_await session_->SendUpdate(*this);
                (void)err;  // a failed update ends the session, which the next read reports
            }
            co_return net::IoResult{n, Error()};
        }
        if (Error err = ReadError()) co_return net::IoResult{0, err};
        // An empty read never waits, but it comes after ReadError, so it still reports a failed or
        // ended stream.
        if (p.empty()) co_return net::IoResult{};
        bool woken = co_await readWaker_.Wait(readDeadline_);
        if (!woken) co_return net::IoResult{0, net::ErrDeadlineExceeded};
    }
}

// Also succeeds when the stream has failed or ended; the read that follows reports why. Only the
// deadline gives an error here.
Task<Error> Stream::WaitReadableHome() {
    auto self = shared_from_this();
    while (buffered_ == 0 && !ReadError()) {
        if (!co_await readWaker_.Wait(readDeadline_)) co_return net::ErrDeadlineExceeded;
    }
    co_return Error();
}

net::IoResult Stream::TryRead(std::span<uint8_t> p) {
    if (!runtime::OnLoop(*session_->HomeLoop())) return {0, net::ErrUnsupported};
    if (closed_) return {0, net::ErrClosed};
    if (buffered_ == 0) {
        if (Error err = ReadError()) return {0, err};
        return {0, net::ErrWouldBlock};
    }
    size_t n = TakeBuffered(p);
    session_->DrainWaker().Wake();
    if (session_->Credit(*this, n)) {
        // This function can't suspend, so the window update goes out from a coroutine of its own,
        // which holds the stream until it is sent.
        runtime::Spawn(session_->Executor(), [](StreamPtr s) -> Task<void> {
            Error err = co_await s->session_->SendUpdate(*s);
            (void)err;
        }(shared_from_this()));
    }
    return {n, Error()};
}

Task<net::IoResult> Stream::WriteHome(std::span<const uint8_t> p) {
    auto self = shared_from_this();
    size_t done = 0;
    while (done < p.size()) {
        // Checked before each piece, since the stream may have been closed or failed while the
        // previous one was being sent. The count returned covers only pieces already sent.
        if (closed_ || finSent_) co_return net::IoResult{done, net::ErrClosed};
        if (err_) co_return net::IoResult{done, err_};
        int64_t allowed = session_->SendAllowance(*this);
        if (allowed <= 0) {
            bool woken = co_await writeWaker_.Wait(writeDeadline_);
            if (!woken) co_return net::IoResult{done, net::ErrDeadlineExceeded};
            continue;
        }
        // The smallest of three limits wins: with 5000 bytes left, a payload limit of 4000 and an
        // allowance of 1000, this piece is 1000 bytes and the loop then asks for a new allowance.
        size_t n = std::min({p.size() - done, session_->MaxPayload(), size_t(allowed)});
        // Charged before SendData suspends, so another stream's writer running in the meantime
        // sees the reduced allowance and can't spend it twice.
        session_->Sent(*this, n);
        written += n;
        Error err = co_await session_->SendData(*this, p.subspan(done, n));
        if (err) co_return net::IoResult{done, err};
        done += n;
    }
    co_return net::IoResult{done, Error()};
}

// Shared by Close and CloseWrite. At most one closing frame is sent: a reset if the whole stream
// closes before the peer has finished, otherwise a fin. Once a fin went out or the stream failed,
// nothing more is sent.
void Stream::DoClose(bool writeOnly) {
    if (closed_) return;
    bool sendFin = !finSent_ && !err_;
    bool reset = !writeOnly && !RemoteDone();
    if (writeOnly) {
        // Later writes fail with ErrClosed, but reads go on and the session still routes frames to
        // this stream.
        finSent_ = true;
    } else {
        closed_ = true;
        // While receiving_ is set, the read loop is writing into the last buffer; freeing it now
        // would leave that read with a dangling span. Received clears the queue instead.
        if (!receiving_) queue_.clear();
        if (buffered_ > 0) session_->Abandoned(std::exchange(buffered_, 0));
        readWaker_.Wake();
        writeWaker_.Wake();
        session_->DrainWaker().Wake();
        // Frames that still arrive for this id no longer find a stream, and ReadPayload discards
        // their data.
        session_->Forget(id_);
    }
    if (!sendFin || session_->IsClosed()) return;
    finSent_ = true;
    runtime::Spawn(session_->Executor(), [](StreamPtr s, bool reset) -> Task<void> {
        Error err;
        if (reset) {
            err = co_await s->session_->SendReset(*s);
        } else {
            err = co_await s->session_->SendFin(*s);
        }
        (void)err;
    }(shared_from_this(), reset));
}

Error Stream::Close() {
    OnHome([self = shared_from_this()] { self->DoClose(false); });
    return Error();
}

Error Stream::CloseWrite() {
    OnHome([self = shared_from_this()] { self->DoClose(true); });
    return Error();
}

// All streams of a session report the addresses of the one connection beneath them.
net::AddrPtr Stream::LocalAddr() const { return session_->ConnPtr()->LocalAddr(); }
net::AddrPtr Stream::RemoteAddr() const { return session_->ConnPtr()->RemoteAddr(); }
runtime::Loop* Stream::Home() const { return session_->HomeLoop(); }

Error Stream::SetReadDeadline(net::Deadline t) {
    OnHome([self = shared_from_this(), t] {
        self->readDeadline_ = t;
        // A pending read wakes, goes round its loop and waits again under the new deadline, which
        // fails at once if it has already passed.
        self->readWaker_.Wake();
    });
    return Error();
}

Error Stream::SetWriteDeadline(net::Deadline t) {
    OnHome([self = shared_from_this(), t] {
        self->writeDeadline_ = t;
        self->writeWaker_.Wake();
    });
    return Error();
}

// ---- SessionBase

namespace {
// Atomic because sessions on different loops change it; relaxed order is enough for a plain count
// that guards no other data.
std::atomic<size_t> liveSessions{0};

// Prefers the connection's own loop, so that its I/O and the session's state share one; the
// caller's loop and then the default one are fallbacks.
runtime::Loop* PickHome(const net::ConnPtr& conn) {
    if (runtime::Loop* l = conn->Home()) return l;
    if (runtime::Loop* l = runtime::CurrentLoop()) return l;
    return &runtime::HomeLoop();
}
}  // namespace

SessionBase::SessionBase(net::ConnPtr conn, bool client)
    : conn_(std::move(conn)),
      home_(PickHome(conn_)),
      client_(client),
      nextId_(client ? 1 : 2),
      acceptWaker_(runtime::LoopExecutor(*home_)),
      drainWaker_(runtime::LoopExecutor(*home_)),
      ready_(*home_),
      done_(*home_) {
    liveSessions.fetch_add(1, std::memory_order_relaxed);
}

SessionBase::~SessionBase() {
    conn_->Close();
    liveSessions.fetch_sub(1, std::memory_order_relaxed);
}

size_t LiveSessions() { return liveSessions.load(std::memory_order_relaxed); }

runtime::Executor SessionBase::Executor() const { return runtime::LoopExecutor(*home_); }

void SessionBase::Start() {
    // The coroutine owns a reference to the session, so the session lives at least until its read
    // loop has ended and Die has run.
    runtime::Spawn(Executor(), [](std::shared_ptr<SessionBase> self) -> Task<void> {
        Error err = co_await self->Handshake();
        self->ready_.Fire();
        if (!err) err = co_await self->ReadLoop();
        self->Die(err);
    }(shared_from_this()));
}

uint32_t SessionBase::NextId() {
    uint32_t id = nextId_;
    nextId_ += 2;
    return id;
}

Task<Result<net::ConnPtr>> SessionBase::Open() {
    if (runtime::OnLoop(*home_)) co_return co_await OpenHome();
    co_return co_await asio::co_spawn(Executor(), OpenHome(), asio::use_awaitable);
}

Task<Result<net::ConnPtr>> SessionBase::Accept() {
    if (runtime::OnLoop(*home_)) co_return co_await AcceptHome();
    co_return co_await asio::co_spawn(Executor(), AcceptHome(), asio::use_awaitable);
}

Task<Result<net::ConnPtr>> SessionBase::OpenHome() {
    auto self = shared_from_this();
    // No stream is opened until the handshake is over. Die fires ready_ too, so a session closed
    // early doesn't leave callers waiting here.
    co_await ready_.Wait();
    if (dead_) co_return err_ ? err_ : ErrSessionClosed;
    auto s = std::make_shared<Stream>(self, NextId(), Window());
    // Registered before SendOpen suspends, because the peer's first frames may arrive before that
    // returns and the read loop must find the stream.
    streams_.emplace(s->Id(), s);
    numStreams_ = streams_.size();
    if (Error err = co_await SendOpen(*s)) {
        Forget(s->Id());
        co_return err;
    }
    co_return net::ConnPtr(s);
}

Task<Result<net::ConnPtr>> SessionBase::AcceptHome() {
    auto self = shared_from_this();
    for (;;) {
        if (!accepted_.empty()) {
            net::ConnPtr s = std::move(accepted_.front());
            accepted_.pop_front();
            co_return s;
        }
        if (dead_) co_return err_ ? err_ : ErrSessionClosed;
        co_await acceptWaker_.Wait({});
    }
}

Task<void> SessionBase::Wait() {
    auto self = shared_from_this();
    co_await done_.Wait();
}

Error SessionBase::Close() {
    // Die drops the streams, and each holds a reference to the session; this one keeps the session
    // from being destroyed midway.
    auto self = shared_from_this();
    if (runtime::OnLoop(*home_)) {
        Die(ErrSessionClosed);
    } else {
        asio::post(Executor(), [self] { self->Die(ErrSessionClosed); });
    }
    return Error();
}

// Runs once; later calls return at once, so the first cause is the one reported. No error, EOF and
// a closed connection all become ErrSessionClosed, which lets callers tell an ordinary end from a
// failure.
void SessionBase::Die(Error err) {
    if (dead_) return;
    dead_ = true;
    if (!err || errors::Is(err, errors::ErrEOF) || errors::Is(err, net::ErrClosed)) err = ErrSessionClosed;
    err_ = err;
    conn_->Close();
    // The session and its streams hold shared pointers to each other. Emptying the map and
    // accepted_ breaks that cycle; otherwise neither would be freed.
    auto streams = std::move(streams_);
    streams_.clear();
    numStreams_ = 0;
    for (auto& [id, s] : streams) s->Fail(err);
    accepted_.clear();
    // Each kind of waiter must be released: Accept, a read loop held by a full queue, Open, and
    // Wait.
    acceptWaker_.Wake();
    drainWaker_.Wake();
    ready_.Fire();
    done_.Fire();
}

void SessionBase::Forget(uint32_t id) {
    streams_.erase(id);
    numStreams_ = streams_.size();
}

void SessionBase::WakeWriters() {
    for (auto& [id, s] : streams_) s->WakeWriter();
}

StreamPtr SessionBase::Find(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

StreamPtr SessionBase::Accepted(uint32_t id) {
    // The read loop may still take frames the connection had buffered after the session ended; a
    // stream made then would keep the session, and it the stream, with nobody left to end either.
    if (dead_ || streams_.count(id)) return nullptr;
    auto s = std::make_shared<Stream>(shared_from_this(), id, Window());
    streams_.emplace(id, s);
    numStreams_ = streams_.size();
    // One reference stays in streams_ for the read loop and one waits here for Accept, so data can
    // arrive before anyone has accepted the stream.
    accepted_.push_back(s);
    acceptWaker_.Wake();
    return s;
}

// Takes exactly n bytes off the connection, so that the read loop next sees a frame header. The
// bytes were announced by a frame, hence an EOF is reported as unexpected.
Task<Error> SessionBase::Discard(size_t n) {
    uint8_t scratch[512];
    while (n > 0) {
        net::IoResult r = co_await conn_->Read(std::span(scratch, std::min(n, sizeof scratch)));
        n -= r.n;
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
    }
    co_return Error();
}

// Moves one frame's payload to its stream, or discards it when there is none. HoldsSession picks
// what a full queue means: pause the whole read loop until the reader catches up, or fail only
// that stream.
Task<Error> SessionBase::ReadPayload(const StreamPtr& s, size_t n) {
    const bool holds = HoldsSession();
    // Judged on the whole frame before any of it is queued: with a limit of 100 and 60 buffered, a
    // payload of 40 fits and one of 41 overflows.
    if (s && !holds && !s->LocalDone() && s->Buffered() + n > QueueLimit()) {
        // The read loop never waits for one reader: that stream goes, the others go on.
        s->Overflow(ErrReceiveQueueFull);
        Error err = co_await Discard(n);
        Abandoned(n);
        co_return err;
    }
    while (n > 0) {
        // Checked again for each read, as the stream may be closed in the middle of a frame; the
        // rest must still be taken off the connection.
        if (!s || s->LocalDone()) co_return co_await Discard(n);
        if (holds) {
            while (s->Buffered() >= QueueLimit() && !s->LocalDone() && !dead_) co_await drainWaker_.Wait({});
            if (dead_) co_return ErrSessionClosed;
            if (s->LocalDone()) continue;
        }
        std::span<uint8_t> room = s->ReceiveRoom();
        net::IoResult r = co_await conn_->Read(room.first(std::min(room.size(), n)));
        // Called before the error check, so bytes read along with an error are kept and receiving_
        // is always cleared.
        s->Received(r.n);
        n -= r.n;
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
    }
    co_return Error();
}

// Reads one datagram of the given length and drops what p can't hold, so the next one starts at
// the right place. A length of 1000 with room for 600 returns 600 and throws away 400, as 256 and
// then 144.
Task<net::IoResult> ReadDatagram(net::Conn& c, size_t length, std::span<uint8_t> p) {
    const size_t n = std::min(length, p.size());
    net::IoResult r = co_await net::ReadFull(c, p.first(n));
    for (size_t left = length - n; !r.err && left > 0; left -= r.n) {
        uint8_t scratch[256];
        r = co_await net::ReadFull(c, std::span(scratch, std::min(left, sizeof scratch)));
    }
    if (r.err)
        co_return net::IoResult{0, errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err};
    co_return net::IoResult{n, Error()};
}

Task<Error> SessionBase::WriteLocked(std::span<const uint8_t> b) {
    auto self = shared_from_this();
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(writeMu_);
    // Checked after the lock is taken, since the session may have died while this call waited for
    // it.
    if (dead_) co_return err_;
    net::IoResult r = co_await conn_->Write(b);
    // A failed write may have sent part of a frame, after which the peer can't find the next one,
    // so the whole session ends.
    if (r.err) Die(r.err);
    co_return r.err;
}

// The lock is held until the write completes, so frames of different streams never mix. Both spans
// point into the caller's memory, which must stay valid until this coroutine finishes.
Task<Error> SessionBase::WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    auto self = shared_from_this();
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(writeMu_);
    if (dead_) co_return err_;
    buf::Buffer frame = buf::Buffer::NewSize(header.size() + payload.size());
    frame.Write(header);
    frame.Write(payload);
    net::IoResult r = co_await conn_->Write(frame.Bytes());
    if (r.err) Die(r.err);
    co_return r.err;
}

}  // namespace detail

Result<Protocol> ParseProtocol(std::string_view name) {
    // An empty name selects h2mux; any other name must match exactly, including case.
    if (name.empty() || name == "h2mux") return Protocol::kH2Mux;
    if (name == "smux") return Protocol::kSmux;
    if (name == "yamux") return Protocol::kYamux;
    return errors::New("unknown protocol: " + std::string(name));
}

std::string_view ProtocolName(Protocol p) {
    switch (p) {
        case Protocol::kSmux:
            return "smux";
        case Protocol::kYamux:
            return "yamux";
        case Protocol::kH2Mux:
            return "h2mux";
    }
    return "unknown";
}

// The session takes over the connection. Mux.Cool is not among these protocols and has its own
// function, NewMuxCoolSession. A value outside the enum gives a null session.
SessionPtr NewSession(net::ConnPtr conn, Protocol protocol, bool client) {
    switch (protocol) {
        case Protocol::kSmux:
            return detail::NewSmux(std::move(conn), client);
        case Protocol::kYamux:
            return detail::NewYamux(std::move(conn), client);
        case Protocol::kH2Mux:
            return detail::NewH2Mux(std::move(conn), client);
    }
    return nullptr;
}

}  // namespace core::mux
