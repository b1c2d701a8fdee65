/*
 * Carries a TCP connection from handshake to close, for both accepted and dialled ones. Segment
 * receives what the stack matched to the connection, checks it against the receive window and
 * passes it to ProcessAck and ProcessData. User calls run on the stack's home loop and meet that
 * side in the queues sendq_ and recvq_, sleeping on a Waker when they must wait. Push sends new
 * data as far as the peer's window, congestion control and pacing allow, and is called again
 * whenever one of these may have changed. Timers are plain time points that OnTick compares with
 * the clock, with max() meaning disarmed, and Finish is the one way into kClosed.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "core/engine/common/runtime/task.h"
#include "platform/netstack/internal.h"

namespace platform::netstack::detail {

namespace net = core::net;
using namespace std::chrono_literals;

namespace {
// Five repeats of a SYN or SYN-ACK; the sixth expiry of the timer gives up with ETIMEDOUT.
constexpr int kSynRetries = 5;
// Counts expiries in a row without progress, since an acknowledgement of anything new sets
// retries_ back to zero. The thirteenth resets the connection.
constexpr int kDataRetries = 12;
constexpr auto kMaxRto = std::chrono::seconds(60);
// How long a fully closed connection waits for the peer's FIN once its own is acknowledged. After
// CloseWrite alone it does not apply, because the user may still be reading.
constexpr auto kFinWait2Timeout = std::chrono::seconds(60);
// In-order segments of one batch of input answered by one acknowledgement, the rest at the batch's
// end: through a tunnel every acknowledgement is a packet sealed and sent, and a batch holds at most
// a few dozen segments (a receiver with coalescing offload acknowledges no more often).
constexpr int kAckEvery = 16;

// The smallest shift that lets the receive buffer be advertised whole.
int ScaleFor(size_t buffer) {
    // The field holds 16 bits and the protocol allows a shift of at most 14. A buffer of 262144
    // bytes needs 3, since 65535 << 2 is 262140, four bytes short.
    int s = 0;
    while (s < 14 && (size_t(65535) << s) < buffer) ++s;
    return s;
}
}  // namespace

// ---- Waker

Waker::Waker(core::runtime::Executor ex) : timer_(std::move(ex), Clock::time_point::max()) {}

// Returns true when woken and false when the deadline passed; a default Deadline waits without
// limit. A wake-up that came before the wait is remembered and consumed here, so it may be stale,
// and callers test their condition again after each return.
Task<bool> Waker::Wait(net::Deadline deadline) {
    if (notified_) {
        notified_ = false;
        co_return true;
    }
    if (deadline != net::Deadline{} && deadline <= Clock::now()) co_return false;
    // Setting the expiry cancels a wait already pending on this timer, and that one then returns
    // as if woken. A second waiter therefore disturbs the first but does not leave it asleep.
    timer_.expires_at(deadline == net::Deadline{} ? Clock::time_point::max() : deadline);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    notified_ = false;
    co_return static_cast<bool>(ec);  // cancelled by Wake; a plain expiry is the deadline
}

void Waker::Wake() {
    notified_ = true;
    timer_.cancel();
}

// ---- ByteQueue

namespace {
constexpr size_t kChunk = 16384;
}

// Fills the free tail of the last chunk before taking another, so many small writes share one
// chunk of 16 KiB.
void ByteQueue::Append(std::span<const uint8_t> p) {
    while (!p.empty()) {
        if (chunks_.empty() || chunks_.back().FreeLen() == 0)
            chunks_.push_back(core::buf::Buffer::NewSize(kChunk));
        size_t n = chunks_.back().Write(p);
        p = p.subspan(n);
        size_ += n;
    }
}

// Copies without consuming. The range must lie inside the queue, or the end of out stays
// unwritten. With full chunks of 16384 bytes, offset 20000 skips the first chunk and starts 3616
// bytes into the second.
void ByteQueue::Peek(size_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    for (const auto& c : chunks_) {
        if (done == out.size()) break;
        size_t len = c.Len();
        if (offset >= len) {
            offset -= len;
            continue;
        }
        size_t n = std::min(len - offset, out.size() - done);
        std::memcpy(out.data() + done, c.Bytes().data() + offset, n);
        done += n;
        offset = 0;
    }
}

void ByteQueue::Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
        auto& c = chunks_.front();
        size_t take = std::min(n, c.Len());
        c.Advance(take);
        n -= take;
        if (c.IsEmpty()) chunks_.pop_front();
    }
    // The last chunk keeps filling in place; a drained one goes back to the pool.
    if (size_ == 0) chunks_.clear();
}

void ByteQueue::Clear() {
    chunks_.clear();
    size_ = 0;
}

// ---- TcpConn: the user's side

TcpConn::TcpConn(std::shared_ptr<StackImpl> stack, FlowKey key)
    : stack_(std::move(stack)),
      key_(key),
      localAddr_(net::TCPAddr(key.local)),
      remoteAddr_(net::TCPAddr(key.remote)),
      readWaker_(stack_->Executor()),
      writeWaker_(stack_->Executor()),
      connectWaker_(stack_->Executor()) {}

TcpConn::~TcpConn() = default;

core::runtime::Loop* TcpConn::Home() const { return &stack_->HomeLoop(); }

void TcpConn::OnHome(std::function<void()> fn) {
    if (core::runtime::OnLoop(stack_->HomeLoop())) {
        fn();
    } else {
        asio::post(stack_->Executor(), std::move(fn));
    }
}

// Says why no more data will come, or no error while some still may. The user's own close comes
// first, then a failure, then end of stream. Callers look in recvq_ before this, so data that
// arrived ahead of a FIN is still read.
Error TcpConn::ReadError() const {
    if (userClosed_) return net::ErrClosed;
    if (err_) return err_;
    if (remoteFin_ || state_ == TcpState::kClosed) return core::errors::ErrEOF;
    return Error();
}

Task<net::IoResult> TcpConn::Read(std::span<uint8_t> p) {
    if (core::runtime::OnLoop(stack_->HomeLoop())) co_return co_await ReadHome(p);
    co_return co_await asio::co_spawn(stack_->Executor(), ReadHome(p), asio::use_awaitable);
}

Task<net::IoResult> TcpConn::Write(std::span<const uint8_t> p) {
    if (core::runtime::OnLoop(stack_->HomeLoop())) co_return co_await WriteHome(p);
    co_return co_await asio::co_spawn(stack_->Executor(), WriteHome(p), asio::use_awaitable);
}

// Also returns success when the stream has ended or failed, since a read would not block then
// either; the following TryRead reports which it was. Works on the home loop only, as does
// TryRead.
Task<Error> TcpConn::WaitReadable() {
    if (!core::runtime::OnLoop(stack_->HomeLoop())) co_return net::ErrUnsupported;
    auto self = shared_from_this();
    while (recvq_.Size() == 0 && !ReadError()) {
        if (!co_await readWaker_.Wait(readDeadline_)) co_return net::ErrDeadlineExceeded;
    }
    co_return Error();
}

net::IoResult TcpConn::TryRead(std::span<uint8_t> p) {
    if (!core::runtime::OnLoop(stack_->HomeLoop())) return {0, net::ErrUnsupported};
    if (userClosed_) return {0, net::ErrClosed};
    if (recvq_.Size() == 0) {
        if (Error err = ReadError()) return {0, err};
        return {0, net::ErrWouldBlock};
    }
    return {TakeReceived(p), Error()};
}

size_t TcpConn::TakeReceived(std::span<uint8_t> p) {
    size_t n = std::min(p.size(), recvq_.Size());
    recvq_.Peek(0, p.first(n));
    recvq_.Consume(n);
    // Tell a sender held back by the window that room came free, once the window has at least
    // doubled: a reader slower than the sender otherwise sends an update on nearly every read,
    // while the acknowledgements of the data carry the window anyway.
    if (state_ == TcpState::kEstablished || state_ == TcpState::kFinWait1 || state_ == TcpState::kFinWait2) {
        // What the peer may still send under the last advertised window. With a buffer of 262144,
        // an old window of 40000 and an MSS of 1460, an update goes out once the room reaches
        // 80000; with an old window of 1000 the two-segment rule decides, at 3920.
        uint32_t old = rcvAdvertised_ - rcvNxt_;
        uint32_t room = ReceiveRoom();
        if (old < stack_->Opts().receiveBuffer / 2 && room >= old + 2 * mss_ && room >= 2 * old) SendAckNow();
    }
    return n;
}

Task<net::IoResult> TcpConn::ReadHome(std::span<uint8_t> p) {
    auto self = shared_from_this();
    for (;;) {
        if (userClosed_) co_return net::IoResult{0, net::ErrClosed};
        if (recvq_.Size() > 0 && !p.empty()) co_return net::IoResult{TakeReceived(p), Error()};
        if (Error err = ReadError()) co_return net::IoResult{0, err};
        // An empty read reports a pending error but otherwise returns at once, without waiting for
        // data it could not take.
        if (p.empty()) co_return net::IoResult{};
        bool woken = co_await readWaker_.Wait(readDeadline_);
        if (!woken) co_return net::IoResult{0, net::ErrDeadlineExceeded};
    }
}

// Success means the bytes were copied into sendq_, not that the peer has them. If a close, error
// or deadline interrupts a long write, done tells how much was accepted, and those bytes may still
// be sent.
Task<net::IoResult> TcpConn::WriteHome(std::span<const uint8_t> p) {
    auto self = shared_from_this();
    size_t done = 0;
    const size_t limit = stack_->Opts().sendBuffer;
    while (done < p.size()) {
        if (userClosed_ || finQueued_) co_return net::IoResult{done, net::ErrClosed};
        if (err_) co_return net::IoResult{done, err_};
        if (state_ != TcpState::kEstablished && state_ != TcpState::kCloseWait) {
            co_return net::IoResult{done, net::ErrClosed};
        }
        size_t room = sendq_.Size() < limit ? limit - sendq_.Size() : 0;
        if (room == 0) {
            bool woken = co_await writeWaker_.Wait(writeDeadline_);
            if (!woken) co_return net::IoResult{done, net::ErrDeadlineExceeded};
            continue;
        }
        size_t n = std::min(room, p.size() - done);
        sendq_.Append(p.subspan(done, n));
        done += n;
        Push();
    }
    co_return net::IoResult{done, Error()};
}

Error TcpConn::SetReadDeadline(net::Deadline t) {
    OnHome([self = shared_from_this(), t] {
        self->readDeadline_ = t;
        self->readWaker_.Wake();
    });
    return Error();
}

Error TcpConn::SetWriteDeadline(net::Deadline t) {
    OnHome([self = shared_from_this(), t] {
        self->writeDeadline_ = t;
        self->writeWaker_.Wake();
    });
    return Error();
}

Error TcpConn::Close() {
    OnHome([self = shared_from_this()] { self->DoClose(false); });
    return Error();
}

Error TcpConn::CloseWrite() {
    OnHome([self = shared_from_this()] { self->DoClose(true); });
    return Error();
}

// Half-closing queues a FIN and leaves reading open. The writer is woken because one blocked on a
// full queue has to notice finQueued_ and return ErrClosed.
void TcpConn::DoClose(bool writeOnly) {
    if (writeOnly) {
        if (state_ != TcpState::kClosed) QueueFin();
        writeWaker_.Wake();
        return;
    }
    if (userClosed_) return;
    userClosed_ = true;
    readWaker_.Wake();
    writeWaker_.Wake();
    connectWaker_.Wake();
    if (state_ == TcpState::kClosed) return;
    // The peer has not answered yet, so there is nothing to shut down and the connection ends
    // without sending a packet.
    if (state_ == TcpState::kSynSent) {
        Finish();
        return;
    }
    // Unread data means the application did not take all the peer sent: reset, as TCP asks.
    if (recvq_.Size() > 0 || !ooo_.empty()) {
        Abort(net::ErrClosed, true);
        return;
    }
    QueueFin();
    // After an earlier CloseWrite the FIN may already be acknowledged, and QueueFin then changes
    // nothing; the wait for the peer's FIN has to be limited from here. Otherwise ProcessAck sets
    // this limit when the FIN is acknowledged.
    if (state_ == TcpState::kFinWait2) closeAt_ = stack_->Now() + kFinWait2Timeout;
}

// The FIN takes its place after the bytes still in sendq_, and Push sends it once they have gone
// out. In states other than these two there is no FIN to send or one is already under way.
void TcpConn::QueueFin() {
    if (finQueued_) return;
    if (state_ == TcpState::kEstablished) {
        state_ = TcpState::kFinWait1;
    } else if (state_ == TcpState::kCloseWait) {
        state_ = TcpState::kLastAck;
    } else {
        return;
    }
    finQueued_ = true;
    Push();
}

Task<Error> TcpConn::WaitConnected(core::runtime::ContextPtr ctx) {
    auto self = shared_from_this();
    core::runtime::CancelRegistration reg;
    if (ctx) {
        reg = ctx->OnCancel([self] {
            asio::post(self->stack_->Executor(), [self] {
                // Cancellation may come from another thread, so it is posted to the home loop. By
                // the time it runs the handshake may have finished, and then it must leave the
                // connection alone.
                if (self->state_ == TcpState::kSynSent) {
                    self->err_ = core::runtime::ErrCanceled;
                    self->Finish();
                }
            });
        });
    }
    while (state_ == TcpState::kSynSent) co_await connectWaker_.Wait({});
    if (ctx && ctx->Err()) co_return ctx->Err();
    if (state_ == TcpState::kClosed || userClosed_) co_return err_ ? err_ : net::ErrClosed;
    co_return Error();
}

// ---- TcpConn: the stack's side

uint32_t TcpConn::ReceiveRoom() const {
    size_t buf = stack_->Opts().receiveBuffer;
    return recvq_.Size() >= buf ? 0 : uint32_t(buf - recvq_.Size());
}

// Computes the window to advertise and records its right edge in rcvAdvertised_, so it belongs to
// a packet that is about to be sent. The shift rounds down: with a scale of 3, room for 100005
// bytes becomes field 12500, which promises 100000.
uint16_t TcpConn::WindowField() {
    uint32_t room = ReceiveRoom();
    // Never move the right edge back: the peer may already be sending into it.
    if (SeqLT(rcvNxt_ + room, rcvAdvertised_)) room = rcvAdvertised_ - rcvNxt_;
    uint32_t field = std::min<uint32_t>(room >> rcvScale_, 65535);
    if (SeqGT(rcvNxt_ + (field << rcvScale_), rcvAdvertised_))
        rcvAdvertised_ = rcvNxt_ + (field << rcvScale_);
    return uint16_t(field);
}

void TcpConn::SendControl(uint8_t flags, uint32_t seq) {
    wire::TcpHeader h{
        key_.local.Port(), key_.remote.Port(), seq, (flags & wire::kAck) ? rcvNxt_ : 0, flags, 0};
    if (flags & wire::kSyn) {
        h.mss = uint16_t(stack_->LocalMss(key_.local.Address()));
        // Offered on our SYN; on a SYN-ACK only when the peer offered it.
        if (wscaleOn_ || state_ == TcpState::kSynSent) h.wscale = rcvScale_;
        h.sackPermitted = sackOn_ || state_ == TcpState::kSynSent;
        // The window in a SYN is never scaled, whatever scale is offered beside it, so it is
        // capped at 65535 and the edge is recorded from the plain value.
        h.window = uint16_t(std::min<uint32_t>(ReceiveRoom(), 65535));
        rcvAdvertised_ = rcvNxt_ + h.window;
    } else if (!(flags & wire::kRst) || (flags & wire::kAck)) {
        h.window = WindowField();
    }
    std::array<std::pair<uint32_t, uint32_t>, 4> blocks;
    // SACK ranges are worth sending only on an ordinary acknowledgement while segments are held
    // beyond a hole, and only if both sides agreed to them.
    if (sackOn_ && (flags & wire::kAck) && !(flags & (wire::kSyn | wire::kRst)) && !ooo_.empty()) {
        h.sack = std::span(blocks).first(SackBlocks(blocks));
    }
    size_t n = wire::WriteTcp(stack_->Scratch(), key_.local.Address(), key_.remote.Address(), h, 0,
                              stack_->NextId());
    stack_->Emit(n);
    // Whatever carries an ACK settles the delayed one, so Flush need not send it again.
    if (flags & wire::kAck) {
        ackPending_ = false;
        unacked_ = 0;
    }
}

// Relies on ooo_ being sorted by sequence number. Held segments 2000-3000, 3000-4000 and 6000-7000
// with lastHeld_ at 3000 join into two ranges, and 2000-4000 is written first because it holds the
// newest arrival, then 6000-7000.
size_t TcpConn::SackBlocks(std::array<std::pair<uint32_t, uint32_t>, 4>& out) const {
    // The held segments as ranges, lowest first; those that touch or overlap join.
    std::array<std::pair<uint32_t, uint32_t>, 4> top{};  // the highest ranges, highest first
    size_t nTop = 0;
    std::optional<std::pair<uint32_t, uint32_t>> latest, cur;
    auto close = [&](std::pair<uint32_t, uint32_t> r) {
        // Kept apart from top, because with more than four ranges the newest arrival may lie in a
        // low one that has been shifted out.
        if (SeqLE(r.first, lastHeld_) && SeqLT(lastHeld_, r.second)) latest = r;
        // Kept newest-highest first: shift the others down.
        for (size_t i = std::min<size_t>(nTop, top.size() - 1); i > 0; --i) top[i] = top[i - 1];
        top[0] = r;
        nTop = std::min(nTop + 1, top.size());
    };
    for (const OutOfOrder& o : ooo_) {
        const uint32_t end = o.seq + uint32_t(o.data.Len());
        // A FIN alone, or what the reader's room held back below the acknowledged edge.
        if (end == o.seq || SeqLE(end, rcvNxt_)) continue;
        // The part below rcvNxt_ is already covered by the acknowledgement number, so the range
        // starts at that edge.
        const uint32_t left = SeqLT(o.seq, rcvNxt_) ? rcvNxt_ : o.seq;
        if (cur && SeqLE(left, cur->second)) {
            if (SeqGT(end, cur->second)) cur->second = end;
            continue;
        }
        if (cur) close(*cur);
        cur = std::pair{left, end};
    }
    if (cur) close(*cur);
    size_t n = 0;
    if (latest) out[n++] = *latest;
    for (size_t i = 0; i < nTop && n < out.size(); ++i) {
        if (latest && top[i] == *latest) continue;
        out[n++] = top[i];
    }
    return n;
}

// In kSynSent the peer's sequence number is still unknown, so there is nothing valid to
// acknowledge.
void TcpConn::SendAckNow() {
    if (state_ == TcpState::kClosed || state_ == TcpState::kSynSent) return;
    SendControl(wire::kAck, sndNxt_);
}

void TcpConn::SendData(uint32_t seq, size_t len, bool fin) {
    wire::TcpHeader h{
        key_.local.Port(), key_.remote.Port(), seq, rcvNxt_, uint8_t(wire::kAck | wire::kPsh), 0};
    if (fin) h.flags |= wire::kFin;
    h.window = WindowField();
    // The payload is copied straight to its final place behind the IP header and 20 bytes of TCP
    // header, where WriteTcp expects it; data segments therefore carry no options. The front of
    // sendq_ is always sndUna_, so seq - sndUna_ is the offset to read from.
    size_t off = wire::IpHeaderLen(key_.local.Address()) + 20;
    sendq_.Peek(seq - sndUna_, {stack_->Scratch() + off, len});
    size_t n = wire::WriteTcp(stack_->Scratch(), key_.local.Address(), key_.remote.Address(), h, len,
                              stack_->NextId());
    stack_->Emit(n);
    ackPending_ = false;
    unacked_ = 0;
}

void TcpConn::ArmRto(Clock::time_point now) { rtoAt_ = now + rto_; }

void TcpConn::Push() {
    switch (state_) {
        case TcpState::kEstablished:
        case TcpState::kCloseWait:
        case TcpState::kFinWait1:
        case TcpState::kClosing:
        case TcpState::kLastAck:
            break;
        default:
            return;
    }
    auto now = stack_->Now();
    for (;;) {
        uint32_t inflight = sndNxt_ - sndUna_;
        size_t queued = sendq_.Size();
        if (FinSent()) break;
        // Once a FIN is in flight it takes a sequence number with no byte in sendq_, so inflight
        // can exceed queued, and the plain difference would wrap.
        size_t avail = inflight < queued ? queued - inflight : 0;
        uint32_t wnd = std::min(sndWnd_, cc_->Window());
        if (avail > 0) {
            if (inflight >= wnd) {
                // A closed window with nothing in flight: only the persist timer can reopen it.
                if (sndWnd_ == 0 && inflight == 0 && persistAt_ == Clock::time_point::max()) {
                    persistBackoff_ = std::max<Clock::duration>(rto_, stack_->Opts().minRto);
                    persistAt_ = now + persistBackoff_;
                }
                break;
            }
            // At most one segment, what is left to send, or what the window still allows. With an
            // MSS of 1460, a window of 10000 and 8760 in flight, n is 1240; if more than that is
            // waiting, the check below holds it until an acknowledgement makes room.
            size_t n = std::min<size_t>({avail, mss_, wnd - inflight});
            // Sender-side silly-window avoidance: no runt while the window, not the data, is short.
            if (n < mss_ && n < avail && inflight > 0) break;
            if (Paced(now, n)) break;
            // The FIN rides on the segment that empties the queue; if the window cuts that segment
            // short, it waits for the last one.
            bool fin = finQueued_ && n == avail;
            if (rates_) rates_->OnSend(sndNxt_, uint32_t(n), now, inflight);
            SendData(sndNxt_, n, fin);
            // One round trip is timed at a time, and only on bytes sent for the first time. After
            // OnRto has moved sndNxt_ back, an acknowledgement could belong to either copy and
            // would give a false sample.
            if (!rttTiming_ && sndNxt_ == sndMax_) {
                rttTiming_ = true;
                rttSeq_ = sndNxt_ + uint32_t(n);
                rttStart_ = now;
            }
            sndNxt_ += uint32_t(n) + (fin ? 1 : 0);
            if (SeqGT(sndNxt_, sndMax_)) sndMax_ = sndNxt_;
            // A running timer is left alone so that steady sending cannot keep putting it off;
            // ProcessAck restarts it when data is acknowledged.
            if (rtoAt_ == Clock::time_point::max()) ArmRto(now);
            continue;
        }
        // Ran dry with room in the window: rate samples until this flight is delivered show the
        // application, not the path.
        if (rates_ && inflight < wnd) rates_->MarkAppLimited(inflight);
        if (finQueued_ && !FinSent()) {
            SendControl(wire::kFin | wire::kAck, sndNxt_);
            sndNxt_ += 1;
            if (SeqGT(sndNxt_, sndMax_)) sndMax_ = sndNxt_;
            if (rtoAt_ == Clock::time_point::max()) ArmRto(now);
        }
        break;
    }
}

// A byte budget refilled by elapsed time: at 1000000 bytes per second, 5 ms add 5000. A segment
// may go while the budget is above zero, even if it takes it below: with 100 left, 1460 bytes pass
// and leave -1360 to be earned back. A held connection is resumed by OnTick.
bool TcpConn::Paced(Clock::time_point now, size_t n) {
    uint64_t rate = cc_->PacingRate();
    if (rate == 0) return false;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - paceStamp_).count();
    paceStamp_ = now;
    // The budget saved up while idle is limited to one tick's worth or two segments, whichever is
    // more, so a pause does not turn into a large burst.
    const int64_t cap = std::max<int64_t>(int64_t(rate * kTickInterval.count() / 1000), 2 * mss_);
    paceBudget_ = std::min<int64_t>(paceBudget_ + int64_t(double(rate) * double(elapsed) / 1e9), cap);
    if (paceBudget_ <= 0) {
        paceHeld_ = true;
        return true;
    }
    paceBudget_ -= int64_t(n);
    return false;
}

// Needs the final mss_, so both handshakes call it after reading the peer's options.
void TcpConn::StartCongestion() {
    cc_ = NewCongestionControl(stack_->Opts().congestion, mss_);
    if (cc_->WantsRateSamples()) rates_ = std::make_unique<RateSampler>(mss_);
    paceStamp_ = stack_->Now();
}

// Resends one segment from sndUna_ and leaves sndNxt_ where it is, unlike OnRto, which goes back
// and sends everything again from there. The running round-trip measurement is dropped, as its
// acknowledgement could now answer either copy.
void TcpConn::RetransmitFirst() {
    size_t len = std::min<size_t>(mss_, sendq_.Size());
    stack_->MutableStats().retransmits++;
    rttTiming_ = false;
    if (rates_) rates_->OnSend(sndUna_, uint32_t(len), stack_->Now(), uint32_t(FlightSize()));
    if (len > 0) {
        SendData(sndUna_, len, finQueued_ && len == sendq_.Size() && FinSent());
    } else if (FinSent()) {
        SendControl(wire::kFin | wire::kAck, sndUna_);
    }
}

// A first sample of 100 ms gives srtt 100, rttvar 50 and a timeout of 300 ms. A second of 60 ms
// gives rttvar (150 + 40) / 4 = 47.5, srtt (700 + 60) / 8 = 95 and a timeout of 285 ms, before the
// clamp. The deviation must be updated first, as it is measured against the old srtt.
void TcpConn::Sample(Clock::duration r) {
    if (srtt_ == Clock::duration{}) {
        srtt_ = r;
        rttvar_ = r / 2;
    } else {
        auto diff = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = (rttvar_ * 3 + diff) / 4;
        srtt_ = (srtt_ * 7 + r) / 8;
    }
    auto rto = srtt_ + std::max<Clock::duration>(10ms, 4 * rttvar_);
    rto_ = std::clamp<Clock::duration>(rto, stack_->Opts().minRto, kMaxRto);
}

void TcpConn::OnRto(Clock::time_point now) {
    // Disarmed first, so that Push can tell that the timer needs arming when it sends.
    rtoAt_ = Clock::time_point::max();
    if (state_ == TcpState::kSynReceived || state_ == TcpState::kSynSent) {
        if (++retries_ > kSynRetries) {
            err_ = core::errors::FromErrno(ETIMEDOUT);
            Finish();
            return;
        }
        rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRto);
        stack_->MutableStats().retransmits++;
        SendControl(state_ == TcpState::kSynSent ? wire::kSyn : (wire::kSyn | wire::kAck), iss_);
        ArmRto(now);
        return;
    }
    if (sndMax_ == sndUna_) return;
    if (++retries_ > kDataRetries) {
        Abort(core::errors::FromErrno(ETIMEDOUT), true);
        return;
    }
    // Go back to the first unacknowledged byte with a window of one segment.
    cc_->OnRto(now, uint32_t(FlightSize()));
    inRecovery_ = false;
    dupAcks_ = 0;
    rttTiming_ = false;
    rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRto);
    stack_->MutableStats().retransmits++;
    // sndMax_ stays as it was, so late acknowledgements of the earlier flight are still recognised
    // as valid and move sndNxt_ forward again.
    sndNxt_ = sndUna_;
    Push();
    // Push may have sent nothing, held by the window or by pacing; the timer must run all the same
    // while data is unacknowledged.
    if (rtoAt_ == Clock::time_point::max()) ArmRto(now);
}

void TcpConn::OnTick(Clock::time_point now) {
    if (state_ == TcpState::kClosed) return;
    if (rtoAt_ <= now) {
        OnRto(now);
        if (state_ == TcpState::kClosed) return;
    }
    if (persistAt_ <= now) {
        if (sndWnd_ == 0 && sendq_.Size() > 0) {
            // A probe the peer must answer with its current window.
            SendControl(wire::kAck, sndUna_ - 1);
            // The time between probes doubles up to 60 seconds. Probes are not counted, so a peer
            // that keeps its window shut is not dropped on their account.
            persistBackoff_ = std::min<Clock::duration>(persistBackoff_ * 2, kMaxRto);
            persistAt_ = now + persistBackoff_;
        } else {
            persistAt_ = Clock::time_point::max();
        }
    }
    const auto& o = stack_->Opts();
    if (o.keepAliveIdle.count() > 0 && (state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait)) {
        // With an idle time of 60 s, an interval of 10 s and a count of 3, probes go out 60, 70
        // and 80 s after the last segment heard, and the connection is reset at 90 s. Segment
        // clears the count on anything that arrives.
        auto due = lastHeard_ + o.keepAliveIdle + keepAliveSent_ * o.keepAliveInterval;
        if (now >= due) {
            if (keepAliveSent_ >= o.keepAliveCount) {
                Abort(core::errors::FromErrno(ETIMEDOUT), true);
                return;
            }
            ++keepAliveSent_;
            SendControl(wire::kAck, sndUna_ - 1);
        }
    }
    // Ends both the TIME_WAIT period and the limited wait for a peer's FIN.
    if (closeAt_ <= now) {
        Finish();
        return;
    }
    if (paceHeld_) {
        paceHeld_ = false;
        Push();
    }
    // An idle connection keeps no send records.
    if (rates_ && FlightSize() == 0) rates_->Release();
    if (ackPending_) SendAckNow();
}

// Answers a SYN with a SYN-ACK. A SYN takes up one sequence number, so rcvNxt_ starts one past the
// peer's and sndNxt_ one past iss_, while sndUna_ stays on iss_ until the handshake's last ACK.
void TcpConn::StartPassive(const wire::TcpSegment& syn) {
    state_ = TcpState::kSynReceived;
    irs_ = syn.seq;
    rcvNxt_ = syn.seq + 1;
    iss_ = stack_->NewIss();
    sndUna_ = iss_;
    sndNxt_ = sndMax_ = iss_ + 1;
    // Without an MSS option the protocol's defaults apply, 536 for IPv4 and 1220 for IPv6. The
    // smaller of the peer's and our own limit is used, but never less than 64, however small an
    // offer the peer makes.
    uint32_t peerMss = syn.mss ? syn.mss : (key_.local.Address().Is4() ? 536 : 1220);
    mss_ = std::max<uint32_t>(64, std::min(peerMss, stack_->LocalMss(key_.local.Address())));
    // A negative value means the peer did not offer scaling; it works only if both sides do, so
    // the shifts are then left alone.
    if (syn.wscale >= 0) {
        wscaleOn_ = true;
        sndScale_ = syn.wscale;
        rcvScale_ = ScaleFor(stack_->Opts().receiveBuffer);
    }
    sackOn_ = syn.sackPermitted;
    sndWnd_ = syn.window;
    StartCongestion();
    lastHeard_ = stack_->Now();
    SendControl(wire::kSyn | wire::kAck, iss_);
    ArmRto(lastHeard_);
}

void TcpConn::StartActive() {
    state_ = TcpState::kSynSent;
    iss_ = stack_->NewIss();
    sndUna_ = iss_;
    sndNxt_ = sndMax_ = iss_ + 1;
    rcvScale_ = ScaleFor(stack_->Opts().receiveBuffer);
    // Only a placeholder until the SYN-ACK brings the peer's value.
    mss_ = key_.local.Address().Is4() ? 536 : 1220;
    lastHeard_ = stack_->Now();
    SendControl(wire::kSyn, iss_);
    ArmRto(lastHeard_);
}

// Completes a passive handshake only: it takes the connection off the half-open count, which a
// dialled one was never in. The handler is called last because it may close or write at once and
// has to find the connection fully set up.
void TcpConn::Established() {
    state_ = TcpState::kEstablished;
    stack_->HalfOpenDone();
    retries_ = 0;
    rtoAt_ = Clock::time_point::max();
    rto_ = std::chrono::seconds(1);
    handedOut_ = true;
    if (auto h = stack_->HandlerRef()) h->NewConnection(shared_from_this(), key_.remote, key_.local);
}

// Safe to call again. Data already received stays readable unless the user has closed, so a reader
// can drain it before seeing the end of the stream. Remove comes last because it drops the table's
// reference, and the caller must hold another.
void TcpConn::Finish() {
    if (state_ == TcpState::kClosed) return;
    if (state_ == TcpState::kSynReceived) stack_->HalfOpenDone();
    state_ = TcpState::kClosed;
    sendq_.Clear();
    ooo_.clear();
    oooBytes_ = 0;
    if (userClosed_) recvq_.Clear();
    rtoAt_ = persistAt_ = closeAt_ = Clock::time_point::max();
    readWaker_.Wake();
    writeWaker_.Wake();
    connectWaker_.Wake();
    stack_->Remove(*this);
}

// Ends the connection with an error, keeping an earlier one if there is one, and discards unread
// data, which Finish alone would leave. No reset is sent from kSynSent, where the peer has not
// confirmed a connection.
void TcpConn::Abort(Error err, bool sendReset) {
    if (state_ == TcpState::kClosed) return;
    if (sendReset && state_ != TcpState::kSynSent) {
        SendControl(wire::kRst | wire::kAck, sndNxt_);
        stack_->MutableStats().resetsSent++;
    }
    if (!err_) err_ = std::move(err);
    recvq_.Clear();
    Finish();
}

void TcpConn::Segment(const wire::TcpSegment& seg) {
    auto now = stack_->Now();
    lastHeard_ = now;
    keepAliveSent_ = 0;

    if (state_ == TcpState::kSynSent) {
        bool ackOk = (seg.flags & wire::kAck) && seg.ack == iss_ + 1;
        if ((seg.flags & wire::kAck) && !ackOk) {
            // An ACK of something else (a peer still in TIME_WAIT of an earlier connection on this
            // four-tuple answers our SYN so): a reset ends that state, and the next SYN gets through.
            if (!(seg.flags & wire::kRst)) {
                SendControl(wire::kRst, seg.ack);
                stack_->MutableStats().resetsSent++;
            }
            return;
        }
        if (seg.flags & wire::kRst) {
            // A reset counts only if it acknowledges our SYN exactly; one without that proof may
            // belong to something else and is ignored.
            if (ackOk) {
                err_ = core::errors::FromErrno(ECONNREFUSED);
                Finish();
            }
            return;
        }
        if (!(seg.flags & wire::kSyn) || !ackOk) return;  // no simultaneous open
        // Our SYN's window was reckoned from before the peer's first number was known: it now
        // starts there (left stale, it made the window checks wrap for numbers near 2^31).
        const uint32_t offered = rcvAdvertised_ - rcvNxt_;
        irs_ = seg.seq;
        rcvNxt_ = seg.seq + 1;
        rcvAdvertised_ = rcvNxt_ + offered;
        sndUna_ = seg.ack;
        if (seg.wscale >= 0) {
            sndScale_ = seg.wscale;
        } else {
            // The peer offered no scaling, so our own window must go unscaled too, although the
            // SYN offered a shift.
            rcvScale_ = 0;
        }
        sackOn_ = seg.sackPermitted;
        uint32_t peerMss = seg.mss ? seg.mss : (key_.local.Address().Is4() ? 536 : 1220);
        mss_ = std::max<uint32_t>(64, std::min(peerMss, stack_->LocalMss(key_.local.Address())));
        sndWnd_ = seg.window;
        StartCongestion();
        // Must come before SendAckNow, which sends nothing in kSynSent. Established() is not used
        // here, because it would lower the half-open count and announce a dialled connection to
        // the handler.
        state_ = TcpState::kEstablished;
        handedOut_ = true;
        retries_ = 0;
        rtoAt_ = Clock::time_point::max();
        rto_ = std::chrono::seconds(1);
        SendAckNow();
        connectWaker_.Wake();
        return;
    }

    // Is the segment inside what we let the peer send?
    uint32_t len = uint32_t(seg.payload.size()) + ((seg.flags & wire::kSyn) ? 1 : 0) +
                   ((seg.flags & wire::kFin) ? 1 : 0);
    uint32_t wnd = std::max<uint32_t>(ReceiveRoom(), rcvAdvertised_ - rcvNxt_);
    bool ok;
    if (len == 0) {
        ok = wnd == 0 ? seg.seq == rcvNxt_ : (SeqGE(seg.seq, rcvNxt_) && SeqLT(seg.seq, rcvNxt_ + wnd));
    } else {
        // A segment is acceptable if its first or last byte falls in the window. With rcvNxt_ at
        // 1000 and a window of 500, bytes 900 to 1099 pass on their last byte, and ProcessData
        // trims the first 100.
        uint32_t last = seg.seq + len - 1;
        ok = wnd > 0 && ((SeqGE(seg.seq, rcvNxt_) && SeqLT(seg.seq, rcvNxt_ + wnd)) ||
                         (SeqGE(last, rcvNxt_) && SeqLT(last, rcvNxt_ + wnd)));
        // Old retransmissions are answered with an ACK below, like any unacceptable segment.
    }
    if (seg.seq == rcvNxt_ && len == 0) ok = true;
    if (!ok) {
        // This also answers the peer's keep-alives and window probes, which come empty at one
        // below rcvNxt_. In TIME_WAIT such a segment suggests our last ACK was lost, so the period
        // starts again.
        if (!(seg.flags & wire::kRst)) {
            SendAckNow();
            if (state_ == TcpState::kTimeWait) closeAt_ = now + stack_->Opts().timeWait;
        }
        return;
    }
    if (seg.flags & wire::kRst) {
        // Only a reset at the exact next sequence number ends the connection; one elsewhere in the
        // window gets a challenge ACK (RFC 5961), so a blind guess cannot tear it down.
        if (seg.seq != rcvNxt_) {
            SendAckNow();
            return;
        }
        if (state_ == TcpState::kSynReceived && !handedOut_) {
            Finish();
        } else {
            Abort(core::errors::FromErrno(ECONNRESET), false);
        }
        return;
    }
    if (seg.flags & wire::kSyn) {
        if (state_ == TcpState::kSynReceived && seg.seq == irs_) {
            SendControl(wire::kSyn | wire::kAck, iss_);
        } else {
            SendAckNow();  // a SYN inside a connection gets a challenge ACK, not a reset
        }
        return;
    }
    if (!(seg.flags & wire::kAck)) return;
    if (state_ == TcpState::kSynReceived) {
        // The acknowledgement does not fit our SYN-ACK. The sender is reset, but the half-open
        // connection stays for the genuine answer.
        if (seg.ack != iss_ + 1) {
            stack_->MutableStats().resetsSent++;
            SendControl(wire::kRst, seg.ack);
            return;
        }
        sndUna_ = seg.ack;
        // The shift applies from here on, as the windows in SYN segments are unscaled: with a
        // shift of 7, a field of 512 means 65536 bytes.
        sndWnd_ = uint32_t(seg.window) << sndScale_;
        Established();
        // The handler called by Established may have aborted the connection already.
        if (state_ == TcpState::kClosed) return;
    } else {
        ProcessAck(seg);
        if (state_ == TcpState::kClosed) return;
    }
    if (state_ == TcpState::kEstablished || state_ == TcpState::kFinWait1 || state_ == TcpState::kFinWait2) {
        if (userClosed_ && !seg.payload.empty()) {
            // Nobody will read it.
            Abort(core::errors::FromErrno(ECONNRESET), true);
            return;
        }
        ProcessData(seg);
    } else if (!seg.payload.empty() || (seg.flags & wire::kFin)) {
        SendAckNow();
    }
}

void TcpConn::ProcessAck(const wire::TcpSegment& seg) {
    auto now = stack_->Now();
    if (SeqGT(seg.ack, sndMax_)) {
        SendAckNow();  // acknowledges what was never sent
        return;
    }
    uint32_t prevWnd = sndWnd_;
    // An acknowledgement older than sndUna_ was overtaken on the way, and its window is out of
    // date.
    if (SeqGE(seg.ack, sndUna_)) sndWnd_ = uint32_t(seg.window) << sndScale_;
    if (SeqGT(seg.ack, sndUna_)) {
        uint32_t acked = seg.ack - sndUna_;
        bool finAcked = false;
        size_t dataAcked = acked;
        // The FIN has a sequence number but no byte in sendq_. With 100 bytes queued and 101
        // acknowledged, 100 are consumed and the extra one is the FIN.
        if (finQueued_ && acked > sendq_.Size()) {
            finAcked = true;
            dataAcked = sendq_.Size();
        }
        sendq_.Consume(dataAcked);
        sndUna_ = seg.ack;
        // Happens after a timeout moved sndNxt_ back and the original flight turns out to have
        // arrived; what is acknowledged now need not be sent again.
        if (SeqLT(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
        retries_ = 0;
        AckEvent e{now, acked};
        if (rttTiming_ && SeqGE(seg.ack, rttSeq_)) {
            e.rtt = now - rttStart_;
            Sample(e.rtt);
            rttTiming_ = false;
        }
        if (inRecovery_) {
            // recover_ is the highest sequence sent when the loss was noticed. An acknowledgement
            // below it shows that something else from that same flight is missing; one at or above
            // it ends the recovery.
            if (SeqGE(seg.ack, recover_)) {
                e.recovery = AckEvent::Recovery::kEnded;
                inRecovery_ = false;
            } else {
                e.recovery = AckEvent::Recovery::kPartial;
            }
        }
        // Taken after sndUna_ has moved, so congestion control sees what remains in flight.
        e.inflight = uint32_t(FlightSize());
        if (rates_) rates_->OnAck(seg.ack, now, e);
        if (e.recovery == AckEvent::Recovery::kPartial) {
            // A partial acknowledgement: the next hole is lost too.
            uint32_t tx = rates_ ? rates_->TxInflight(sndUna_) : 0;
            RetransmitFirst();
            cc_->OnLoss(now, uint32_t(std::min<size_t>(mss_, sendq_.Size())), tx);
        }
        cc_->OnAck(e);
        dupAcks_ = 0;
        if (FlightSize() == 0) {
            rtoAt_ = Clock::time_point::max();
        } else {
            ArmRto(now);
        }
        writeWaker_.Wake();
        if (finAcked) {
            if (state_ == TcpState::kFinWait1) {
                state_ = TcpState::kFinWait2;
                if (userClosed_) closeAt_ = now + kFinWait2Timeout;
            } else if (state_ == TcpState::kClosing) {
                state_ = TcpState::kTimeWait;
                closeAt_ = now + stack_->Opts().timeWait;
            } else if (state_ == TcpState::kLastAck) {
                Finish();
                return;
            }
        }
    } else if (seg.ack == sndUna_ && seg.payload.empty() && !(seg.flags & (wire::kSyn | wire::kFin)) &&
               FlightSize() > 0 && sndWnd_ == prevWnd) {
        // Only an empty segment that repeats sndUna_, leaves the window unchanged and comes while
        // data is in flight gets here. A window update or a data segment with the same number says
        // nothing about a loss.
        ++dupAcks_;
        // Each one stands for a segment that arrived beyond the hole.
        if (rates_) rates_->OnDupAck(uint32_t(FlightSize()));
        if (dupAcks_ == 3 && !inRecovery_) {
            recover_ = sndMax_;
            inRecovery_ = true;
            stack_->MutableStats().fastRetransmits++;
            // Read before RetransmitFirst, which records a new send at the same sequence number.
            uint32_t tx = rates_ ? rates_->TxInflight(sndUna_) : 0;
            cc_->OnRecoveryStart(now, uint32_t(FlightSize()));
            RetransmitFirst();
            cc_->OnLoss(now, uint32_t(std::min<size_t>(mss_, sendq_.Size())), tx);
        } else if (inRecovery_ && dupAcks_ > 3) {
            cc_->OnDupAck(now);
        }
    }
    // An open window ends probing before Push runs, and Push can then send the waiting data at
    // once.
    if (sndWnd_ > 0) persistAt_ = Clock::time_point::max();
    Push();
}

void TcpConn::ProcessData(const wire::TcpSegment& seg) {
    uint32_t seq = seg.seq;
    auto data = seg.payload;
    bool fin = seg.flags & wire::kFin;
    if (SeqLT(seq, rcvNxt_)) {
        // Cuts off what was already received. With rcvNxt_ at 1000, a segment of 300 bytes from
        // 900 loses 100 and continues with 200 at 1000. If nothing new is left it is acknowledged
        // again, as our earlier ACK may have been lost.
        uint32_t d = rcvNxt_ - seq;
        if (d > data.size() || (d == data.size() && !fin)) {
            if (!data.empty() || fin) SendAckNow();
            return;
        }
        data = data.subspan(d);
        seq = rcvNxt_;
    }
    if (data.empty() && !fin) return;
    if (remoteFin_) {
        SendAckNow();
        return;
    }
    if (seq != rcvNxt_) {
        // Ahead of a hole: keep it (bounded) and tell the sender where the hole is.
        uint32_t ahead = seq - rcvNxt_;
        if (ooo_.size() < stack_->Opts().maxOutOfOrder && ahead + data.size() <= ReceiveRoom() + 65536 &&
            oooBytes_ + data.size() <= stack_->Opts().receiveBuffer) {
            // Segments beyond a hole mostly arrive in order: most go at the end.
            auto it = ooo_.empty() || SeqGT(seq, ooo_.back().seq)
                          ? ooo_.end()
                          : std::find_if(ooo_.begin(), ooo_.end(),
                                         [&](const OutOfOrder& o) { return SeqGE(o.seq, seq); });
            if (it != ooo_.end() && it->seq == seq && it->data.Len() >= data.size()) {
                // a duplicate
            } else {
                OutOfOrder o{seq, fin, core::buf::Buffer::NewSize(std::max<size_t>(data.size(), 1))};
                o.data.Write(data);
                // Marks the newest arrival for SackBlocks, which reports its range first.
                lastHeld_ = seq;
                oooBytes_ += data.size();
                // A longer segment at the same start replaces the held one, so the byte count
                // loses the old length after gaining the new.
                if (it != ooo_.end() && it->seq == seq) {
                    oooBytes_ -= it->data.Len();
                    *it = std::move(o);
                } else {
                    ooo_.insert(it, std::move(o));
                }
            }
        } else {
            stack_->MutableStats().outOfOrderDropped++;
        }
        // Sent at once, not delayed: the repeated acknowledgement number is what lets the peer
        // notice the hole and retransmit early.
        SendAckNow();
        return;
    }
    size_t room = std::max<uint32_t>(ReceiveRoom(), rcvAdvertised_ - rcvNxt_);
    bool cut = false;
    if (data.size() > room) {
        data = data.first(room);
        // The FIN stands after bytes that were just cut off, so it cannot be taken yet; the peer
        // sends both again.
        fin = false;
        cut = true;
    }
    recvq_.Append(data);
    rcvNxt_ += uint32_t(data.size());
    bool filled = false;
    // The segments a filled hole releases go at once: one erase, not one per segment, since a
    // window's worth may wait behind a single loss.
    size_t taken = 0;
    while (taken < ooo_.size() && SeqLE(ooo_[taken].seq, rcvNxt_)) {
        auto& o = ooo_[taken];
        // How far the held segment has been overtaken. With rcvNxt_ at 3000 and a segment of 500
        // bytes from 2800, d is 200 and the last 300 bytes are new. At 500 or more there is
        // nothing to add, and the entry is simply dropped.
        uint32_t d = rcvNxt_ - o.seq;
        if (d < o.data.Len()) {
            auto rest = o.data.Bytes().subspan(d);
            size_t r = std::max<uint32_t>(ReceiveRoom(), rcvAdvertised_ - rcvNxt_);
            if (rest.size() > r) break;  // waits until the reader makes room
            recvq_.Append(rest);
            rcvNxt_ += uint32_t(rest.size());
            filled = true;
        }
        // The FIN is valid only if it stands at or beyond the received edge, after all of this
        // segment's data.
        if (o.fin && d <= o.data.Len()) fin = true;
        oooBytes_ -= o.data.Len();
        ++taken;
    }
    ooo_.erase(ooo_.begin(), ooo_.begin() + ptrdiff_t(taken));
    if (!data.empty() || filled) readWaker_.Wake();
    if (fin) {
        RemoteFin();
        return;
    }
    // Sixteen segments in order, a segment that was cut, a filled hole or one still open is
    // acknowledged at once, since the sender is waiting for that news. Otherwise the stack is
    // asked once to send the ACK at its next Flush.
    if (++unacked_ >= kAckEvery || cut || filled || !ooo_.empty()) {
        SendAckNow();
    } else if (!ackPending_) {
        ackPending_ = true;
        stack_->WantAck(this);
    }
}

void TcpConn::RemoteFin() {
    // The FIN takes one sequence number, which the acknowledgement below must cover. Nothing can
    // follow a FIN, so any segments still held are discarded.
    rcvNxt_ += 1;
    remoteFin_ = true;
    ooo_.clear();
    oooBytes_ = 0;
    readWaker_.Wake();
    auto now = stack_->Now();
    switch (state_) {
        case TcpState::kEstablished:
            state_ = TcpState::kCloseWait;
            break;
        // Both sides have sent a FIN but ours is not acknowledged yet; ProcessAck moves on from
        // kClosing to TIME_WAIT when it is.
        case TcpState::kFinWait1:
            state_ = TcpState::kClosing;
            break;
        case TcpState::kFinWait2:
            state_ = TcpState::kTimeWait;
            closeAt_ = now + stack_->Opts().timeWait;
            break;
        default:
            break;
    }
    SendAckNow();
}

}  // namespace platform::netstack::detail
