// The UDP underlay: every datagram sealed on its own under a fresh nonce; each session's segments
// numbered per direction, held until acknowledged, sent again on a timer, and served in order.

#include "core/engine/transport/mieru/udp_underlay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include <cstring>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"

namespace core::mieru::detail {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const Error ErrPeerGone = errors::Sentinel("mieru peer stopped acknowledging");
const Error ErrIdle = errors::Sentinel("mieru underlay idle");

// Serves two purposes: how often tick looks for overdue segments, and how long a sender without
// window room sleeps before it looks again.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kMaxRTO = congestionWindow::kMaxRTO;
// Counts resends of one segment. With a 200 ms timeout, the waits 200, 400, 800 and 1600 ms, then
// 2 s each, end the underlay after about 47 s; under the unheard limit of 5 they end it after
// about 7 s.
constexpr int kMaxTries = 25;
constexpr int kMaxTriesUnheard = 5;  // a peer that never answered is given up sooner
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr uint32_t kRecvWindow = 512;       // segments a session keeps ahead of the one it waits for
constexpr size_t kSendWindow = 128 * 1024;  // bytes a session has unacknowledged at most
constexpr size_t kMaxTombstones = 4096;

}  // namespace

// Each acknowledgement first frees its bytes, then feeds the round-trip estimate, then grows the
// window. The subtraction is clamped because inflight_ is unsigned and would wrap.
void congestionWindow::Acked(size_t n, std::optional<Clock::duration> rtt) {
    inflight_ -= std::min(n, inflight_);
    if (rtt) {
        // The first sample stands as the mean with half of it as the deviation: 100 ms gives a
        // timeout of 100 + 4 * 50 = 300 ms. A second sample of 180 ms gives a deviation of (150 +
        // 80) / 4 = 57.5, a mean of 110, and so a timeout of 340 ms.
        if (!srtt_) {
            srtt_ = *rtt;
            rttvar_ = *rtt / 2;
        } else {
            const Clock::duration d = *rtt > *srtt_ ? *rtt - *srtt_ : *srtt_ - *rtt;
            // The deviation is updated before the mean, since d was measured against the old mean.
            rttvar_ = (3 * rttvar_ + d) / 4;
            srtt_ = (7 * *srtt_ + *rtt) / 8;
        }
    }
    // ssthresh_ starts at kMax, so growth stays in this branch until the first loss lowers it.
    if (cwnd_ < ssthresh_) {
        cwnd_ = std::min(cwnd_ + n, kMax);
        return;
    }
    // Past the threshold, a whole window must be acknowledged for one datagram of growth: at 48000
    // bytes, the next 48000 acknowledged bytes make it 49200. What is left over counts toward the
    // next step.
    avoidance_ += n;
    while (avoidance_ >= cwnd_ && cwnd_ < kMax) {
        avoidance_ -= cwnd_;
        cwnd_ += kMaxUDPPayload;
    }
}

// From the initial 38400 bytes, successive cuts give 19200, 9600 and 4800, where kMin holds it.
// Several losses from one burst count as one, because a second cut within a round trip is refused;
// until a round trip is measured, 200 ms stands in for it.
bool congestionWindow::Lost(Clock::time_point now) {
    const Clock::duration round = srtt_ ? *srtt_ : kMinRTO;
    if (lastCut_ != Clock::time_point{} && now - lastCut_ < round) return false;
    lastCut_ = now;
    ssthresh_ = std::max(cwnd_ / 2, kMin);
    // With the window equal to the threshold, growth goes on in the slow, datagram-per-window
    // branch of Acked.
    cwnd_ = ssthresh_;
    avoidance_ = 0;
    return true;
}

// On a fast path the floor decides: a mean of 20 ms and a deviation of 10 ms give 60 ms, which is
// raised to 200 ms.
congestionWindow::Clock::duration congestionWindow::RTO() const {
    if (!srtt_) return kMinRTO;
    return std::clamp<Clock::duration>(*srtt_ + 4 * rttvar_, kMinRTO, kMaxRTO);
}

// The mirror of transmit: one cipher object opens the metadata and then the payload, in the order
// they were sealed, so a change to the layout or the order must be made in both.
std::optional<OpenedDatagram> OpenDatagram(const Key& key, std::span<const uint8_t> d) {
    // Checked before anything is read, as the copy and the subspan below need these bytes to
    // exist.
    if (d.size() < kNonceSize + kSealedMetadataSize) return std::nullopt;
    Nonce n{};
    std::memcpy(n.data(), d.data(), kNonceSize);
    BlockCipher c(key, n);
    uint8_t plain[kMetadataSize];
    if (!c.Open(d.subspan(kNonceSize, kSealedMetadataSize), plain)) return std::nullopt;
    Result<Metadata> m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain, kMetadataSize));
    if (!m) return std::nullopt;
    // Where the sealed payload begins. Only data segments carry a prefix, so for other protocols
    // the field is not counted.
    size_t at = kNonceSize + kSealedMetadataSize + (IsDataProtocol(m->Protocol) ? m->PrefixLen : 0);
    OpenedDatagram out{*m, {}};
    if (m->PayloadLen > 0) {
        const size_t sealed = size_t(m->PayloadLen) + kTagSize;
        if (d.size() < at + sealed) return std::nullopt;
        // Sized with the tag included, then truncated to the plain length once the payload has
        // opened.
        out.Payload = buf::Buffer::NewSize(sealed);
        std::span<uint8_t> p = out.Payload.Extend(sealed);
        if (!c.Open(d.subspan(at, sealed), p.data())) return std::nullopt;
        out.Payload.Truncate(m->PayloadLen);
        at += sealed;
    }
    // Padding is checked for its length only. With no payload, this also covers the prefix, which
    // is already counted in at.
    if (d.size() < at + m->SuffixLen) return std::nullopt;
    return out;
}

DatagramPeer::DatagramPeer(net::PacketConnPtr pc, net::AddrPtr remote, runtime::Loop& home)
    : pc_(std::move(pc)), remote_(std::move(remote)), home_(&home), waker_(runtime::LoopExecutor(home)) {}

// Must run on the home loop, since queue_ has no lock. The bytes are copied, so the caller may
// reuse its buffer at once; a numbered segment dropped here stays unacknowledged at its sender and
// is sent again.
void DatagramPeer::Push(std::span<const uint8_t> d) {
    if (Closed() || queue_.size() >= kMaxWaiting) return;
    buf::Buffer b = buf::Buffer::NewSize(d.size());
    b.Write(d);
    queue_.push_back(std::move(b));
    waker_.Wake();
}

Task<net::IoResult> DatagramPeer::Read(std::span<uint8_t> p) {
    // Holds the object for as long as the coroutine may be suspended.
    auto self = shared_from_this();
    for (;;) {
        if (Closed()) co_return net::IoResult{0, net::ErrClosed};
        if (!queue_.empty()) {
            // One read takes one datagram: what does not fit in p goes with the popped buffer, so
            // callers pass room for a whole one, as readLoop does with kMaxDatagram.
            const size_t n = std::min(p.size(), queue_.front().Len());
            std::memcpy(p.data(), queue_.front().Bytes().data(), n);
            queue_.pop_front();
            co_return net::IoResult{n, Error()};
        }
        (void)co_await waker_.Wait({});
    }
}

// Also returns without an error when the peer closes; the Read that follows then reports
// ErrClosed.
Task<Error> DatagramPeer::WaitReadable() {
    auto self = shared_from_this();
    while (!Closed() && queue_.empty()) (void)co_await waker_.Wait({});
    co_return Error();
}

// May be called from any thread, and more than once: the exchange lets only the first call
// through. pc_ is left open, because it is the server's socket and other peers write through it.
Error DatagramPeer::Close() {
    if (closed_.exchange(true)) return Error();
    // The waker belongs to the home loop.
    if (runtime::OnLoop(*home_)) {
        queue_.clear();
        waker_.Wake();
        return Error();
    }
    // Until this runs, the closed flag already makes Push drop and Read fail, so the queue can
    // wait for its own loop. The captured pointer keeps the object alive until then.
    asio::post(runtime::LoopExecutor(*home_), [self = shared_from_this()] {
        self->queue_.clear();
        self->waker_.Wake();
    });
    return Error();
}

// Start comes only once a shared_ptr owns the object: self() rests on shared_from_this, which does
// not work inside the constructor.
std::shared_ptr<UDPUnderlay> UDPUnderlay::New(net::ConnPtr conn, bool client, const Key& key,
                                              std::string user, TrafficPattern pattern) {
    auto u = std::make_shared<UDPUnderlay>(std::move(conn), client, key, std::move(user), std::move(pattern));
    u->Start();
    return u;
}

// lastRecv_ starts at the present, so the idle time is counted from construction even if the peer
// never sends anything.
UDPUnderlay::UDPUnderlay(net::ConnPtr conn, bool client, const Key& key, std::string user,
                         TrafficPattern pattern)
    : SegmentSession(std::move(conn), client),
      key_(key),
      user_(std::move(user)),
      pattern_(std::move(pattern)),
      ticker_(Executor()),
      lastRecv_(Clock::now()) {}

mux::detail::StreamWindow UDPUnderlay::Window() const { return {0, uint32_t(kSendWindow)}; }

// An id still in sessions_ would continue old numbering, and one in tombstones_ would get no
// state, so that its open fails with ErrSessionClosed. Both are skipped, as is zero.
uint32_t UDPUnderlay::NextId() {
    for (;;) {
        uint32_t id = 0;
        crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&id), sizeof id));
        if (id != 0 && !Find(id) && !sessions_.count(id) && !tombstones_.count(id)) return id;
    }
}

// Exchanges nothing with the peer; it only starts the timer. The task is given a shared_ptr, so
// the underlay lives at least as long as the task runs.
Task<Error> UDPUnderlay::Handshake() {
    runtime::Spawn(Executor(), tick(self()));
    co_return Error();
}

// First sends, resends and acknowledgements all pass here. Nonce, timestamp and padding are drawn
// anew each time, so a resent segment keeps its SessionID and Seq but shares no sealed bytes with
// the first copy.
Task<Error> UDPUnderlay::transmit(const Metadata& meta, std::span<const uint8_t> payload) {
    Metadata m = meta;
    m.Timestamp = NowMinutes();
    // The field has 16 bits and nothing here splits a payload; callers keep to MaxPayload.
    m.PayloadLen = uint16_t(payload.size());
    m.SuffixLen = uint8_t(RandomByte() & 31);
    m.PrefixLen = IsDataProtocol(m.Protocol) ? uint8_t(RandomByte() & 7) : 0;
    Nonce n = NewNonce(pattern_);
    // The hint goes in before the cipher is made, because the cipher is built from the finished
    // nonce.
    PutUserHint(user_, n);
    BlockCipher c(key_, n);
    buf::Buffer b = buf::Buffer::NewSize(kNonceSize + kSealedMetadataSize + m.PrefixLen + payload.size() +
                                         kTagSize + m.SuffixLen);
    b.Write(n);
    const auto plain = EncodeMetadata(m);
    c.Seal(plain, b.Extend(kSealedMetadataSize).data());
    if (m.PrefixLen) crypto::RandomBytes(b.Extend(m.PrefixLen));
    if (!payload.empty()) c.Seal(payload, b.Extend(payload.size() + kTagSize).data());
    if (m.SuffixLen) crypto::RandomBytes(b.Extend(m.SuffixLen));
    auto self = this->self();
    // The datagram is complete before this first suspension, so payload is not read after it.
    // Waiting writers may go out in another order than they were numbered; the receiver sorts them
    // by Seq.
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(WriteMutex());
    // Checked after the lock is held, as the session may have closed during the wait.
    if (IsClosed()) co_return mux::ErrSessionClosed;
    net::IoResult w = co_await conn_->Write(b.Bytes());
    // A datagram the socket cannot take now is one the timer sends again.
    if (w.err && !net::IsDatagramTooLarge(w.err)) {
        Die(w.err);
        co_return w.err;
    }
    co_return Error();
}

// Null means an unknown id without create, a session already ended here, or kMaxSessions reached.
// The pointer survives the insertion of other sessions but not the erase in tick, so look it up
// again after every co_await.
UDPUnderlay::SessionState* UDPUnderlay::state(uint32_t id, bool create) {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) return &it->second;
    if (!create || tombstones_.count(id) || sessions_.size() >= kMaxSessions) return nullptr;
    return &sessions_[id];
}

// Gives the segment its number, keeps a copy for resending, then sends it. The caller must keep
// the payload bytes valid until the task ends, since they are read after the wait for room.
Task<Error> UDPUnderlay::sendReliable(uint32_t id, Metadata m, std::span<const uint8_t> payload) {
    // Data waits for room in the window; opens, closes and answers never do.
    const size_t counted = IsDataProtocol(m.Protocol) ? payload.size() : 0;
    auto self = this->self();
    SessionState* st = state(id, true);
    // With 37800 bytes in flight and a window of 38400, a payload of 1200 waits, as 39000 would
    // exceed it.
    while (st && counted > 0 && !st->cc.CanSend(counted)) {
        if (IsClosed()) co_return mux::ErrSessionClosed;
        asio::steady_timer wait(Executor());
        wait.expires_after(kTick);  // woken by an acknowledgement, or looks again a tick later
        // The timer lives in this coroutine's frame, so its pointer must leave the list before the
        // loop turns or returns.
        ccWaiters_.push_back(&wait);
        (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        std::erase(ccWaiters_, &wait);
        st = state(id, false);  // the timer may have forgotten it meanwhile
    }
    if (!st) co_return mux::ErrSessionClosed;
    m.SessionID = id;
    // Nothing suspends between the last CanSend and the emplace, so two senders of one session
    // cannot take the same number or the same room.
    m.Seq = st->sendSeq++;
    st->cc.Sent(counted);
    Pending p{m, buf::Buffer::NewSize(payload.size()), Clock::now(), 0, counted};
    p.payload.Write(payload);
    // Stored before sending, so that an acknowledgement or the timer finds the entry however long
    // the write takes.
    st->unacked.emplace(m.Seq, std::move(p));
    co_return co_await transmit(m, payload);
}

// As the first segment of a new session it takes Seq 0, the only number at which a server's
// readLoop creates state for an open.
Task<Error> UDPUnderlay::SendOpen(mux::detail::Stream& s) {
    Metadata m;
    m.Protocol = openSessionRequest;
    co_return co_await sendReliable(s.Id(), m, {});
}

Task<Error> UDPUnderlay::SendData(mux::detail::Stream& s, std::span<const uint8_t> p) {
    if (p.empty()) co_return Error();
    Metadata m;
    m.Protocol = client_ ? dataClientToServer : dataServerToClient;
    co_return co_await sendReliable(s.Id(), m, p);
}

// Numbered after the data sent before it, so the peer serves all of that data before it acts on
// the close. SendReset differs only in its StatusCode of 1.
Task<Error> UDPUnderlay::SendFin(mux::detail::Stream& s) {
    Metadata m;
    m.Protocol = closeSessionRequest;
    co_return co_await sendReliable(s.Id(), m, {});
}

Task<Error> UDPUnderlay::SendReset(mux::detail::Stream& s) {
    Metadata m;
    m.Protocol = closeSessionRequest;
    m.StatusCode = 1;
    co_return co_await sendReliable(s.Id(), m, {});
}

// Cumulative: a recvNext of 5 acknowledges 0 to 4. It takes no number and is not kept for
// resending; a lost one is made good by the next.
Task<Error> UDPUnderlay::sendAck(uint32_t id, const SessionState& st) {
    Metadata m;
    m.Protocol = client_ ? ackClientToServer : ackServerToClient;
    m.SessionID = id;
    m.UnAckSeq = st.recvNext;
    m.WindowSize = uint16_t(kRecvWindow);
    co_return co_await transmit(m, {});
}

// Does not suspend, so st stays valid throughout; the resend it asks for is left to readLoop.
std::optional<uint32_t> UDPUnderlay::acked(uint32_t id, uint32_t unAck) {
    SessionState* st = state(id, false);
    if (!st) return std::nullopt;
    const auto now = Clock::now();
    size_t freed = 0, counted = 0;
    std::optional<Clock::duration> rtt;
    while (!st->unacked.empty() && st->unacked.begin()->first < unAck) {
        Pending& p = st->unacked.begin()->second;
        if (IsDataProtocol(p.meta.Protocol)) freed += p.payload.Len();
        counted += p.counted;
        // Only a datagram sent once tells its round trip.
        rtt = p.tries == 0 ? std::optional<Clock::duration>(now - p.sentAt) : std::nullopt;
        st->unacked.erase(st->unacked.begin());
    }
    std::optional<uint32_t> again;
    if (unAck != st->lastUnAck) {
        st->lastUnAck = unAck;
        // The count starts over only when unAck moves. After the first 7, three more 7s return
        // sequence 7 once; a fourth repeat returns nothing, and the timer takes over.
        st->repeats = 0;
    } else if (!st->unacked.empty() && st->unacked.begin()->first == unAck && ++st->repeats == 3) {
        // The peer holds later datagrams and still waits for this one: it was lost.
        (void)st->cc.Lost(now);
        again = unAck;
    }
    if (counted > 0) {
        st->cc.Acked(counted, rtt);
        wakeSenders();
    }
    if (freed > 0) {
        if (mux::detail::StreamPtr s = Find(id)) s->AddSendWindow(int64_t(freed));
    }
    return again;
}

// Wakes the waiting senders of every session; each checks its own window again. Cancelling only
// queues the completions, so no sender removes itself from the list during this loop.
void UDPUnderlay::wakeSenders() {
    for (asio::steady_timer* t : ccWaiters_) t->cancel();
}

Task<Error> UDPUnderlay::resend(uint32_t id, uint32_t seq) {
    // Looked up again: an acknowledgement may have come while another datagram went.
    SessionState* st = state(id, false);
    if (!st) co_return Error();
    auto p = st->unacked.find(seq);
    if (p == st->unacked.end()) co_return Error();
    p->second.sentAt = Clock::now();
    // A raised count lengthens the next timeout and keeps this segment out of the round-trip
    // estimate.
    ++p->second.tries;
    const Metadata m = p->second.meta;
    buf::Buffer copy = buf::Buffer::NewSize(p->second.payload.Len());
    copy.Write(p->second.payload.Bytes());
    co_return co_await transmit(m, copy.Bytes());
}

// Called by serveAhead once per sequence number, in order. Numbered segments without a case of
// their own still use up their place and do nothing more.
Task<Error> UDPUnderlay::serveInOrder(uint32_t id, const Metadata& m, std::span<const uint8_t> payload) {
    switch (m.Protocol) {
        case openSessionRequest: {
            mux::detail::StreamPtr s;
            // A refused open is answered by a close with status 1, sent reliably like any other
            // segment.
            if (NumStreams() < kMaxSessions) s = Accepted(id);
            Metadata answer;
            if (!s) {
                answer.Protocol = closeSessionRequest;
                answer.StatusCode = 1;
            } else {
                answer.Protocol = openSessionResponse;
            }
            co_return co_await sendReliable(id, answer, {});
        }
        case closeSessionRequest: {
            SessionState* st = state(id, false);
            // One of the conditions on which tick forgets the session.
            if (st) st->remoteClosed = true;
            closeSession(id, m.StatusCode);
            co_return Error();
        }
        case dataClientToServer:
        case dataServerToClient:
            co_return co_await deliver(Find(id), payload);
        default:
            co_return Error();
    }
}

// Wraps readLoop so that the timer and the waiting senders are released whichever way it returns.
Task<Error> UDPUnderlay::ReadLoop() {
    auto self = this->self();
    Error err = co_await readLoop();
    // The timer's task holds the underlay: it goes with the read loop, not a tick later.
    ticker_.cancel();
    wakeSenders();
    co_return err;
}

Task<Error> UDPUnderlay::readLoop() {
    // Idle, the underlay holds no buffer: a datagram socket hands over each datagram in a buffer
    // of its own, and other connections are waited on before one is taken from the pool (held
    // across the wait only where the connection cannot tell).
    auto* bound = dynamic_cast<net::BindPacketConn*>(conn_.get());
    bool waits = true;
    for (;;) {
        buf::Buffer d;
        std::span<const uint8_t> got;
        if (bound) {
            Result<buf::Buffer> b = co_await bound->WaitRead();
            if (!b) co_return b.Err();
            d = std::move(*b);
            got = d.Bytes();
        } else {
            if (waits) {
                Error w = co_await conn_->WaitReadable();
                if (errors::Is(w, net::ErrUnsupported)) {
                    // Remembered, so that later rounds go straight to Read with a buffer in hand.
                    waits = false;
                } else if (w) {
                    co_return w;
                }
            }
            d = buf::Buffer::NewSize(kMaxDatagram);
            net::IoResult r = co_await conn_->Read(d.FreeBytes().first(kMaxDatagram));
            if (r.err) co_return r.err;
            got = d.FreeBytes().first(r.n);
        }
        std::optional<OpenedDatagram> o = OpenDatagram(key_, got);
        // The opened payload has a buffer of its own, so this one goes back before anything below
        // suspends; got must not be used after it.
        d = buf::Buffer();
        if (!o || !AllowedFrom(o->Meta.Protocol, !client_)) continue;  // not ours: dropped
        // Only a datagram that opened and is allowed from the peer counts as a sign of life.
        // heard_ also raises the resend limit from 5 to 25.
        lastRecv_ = Clock::now();
        heard_ = true;
        const Metadata& m = o->Meta;
        // Copied out, because the datagram that m refers to may be moved into ahead below.
        const uint32_t id = m.SessionID;
        if (m.Protocol == ackClientToServer || m.Protocol == ackServerToClient) {
            if (std::optional<uint32_t> lost = acked(id, m.UnAckSeq)) {
                if (Error err = co_await resend(id, *lost)) co_return err;
            }
            continue;
        }
        if (m.Protocol == closeConnRequest || m.Protocol == closeConnResponse) co_return errors::ErrEOF;
        // A server learns of a session from its open; anything else for an unknown one is stale.
        const bool opens = !client_ && m.Protocol == openSessionRequest && m.Seq == 0;
        SessionState* st = state(id, opens);
        if (!st) continue;
        // With recvNext at 10, sequences 10 to 521 are kept, once each. The first comparison keeps
        // the unsigned subtraction from wrapping for older numbers.
        if (m.Seq >= st->recvNext && m.Seq - st->recvNext < kRecvWindow && !st->ahead.count(m.Seq)) {
            st->ahead.emplace(m.Seq, std::move(*o));
        }
        // Runs even when the segment was a duplicate or left a gap: the acknowledgement it sends
        // replaces a lost one, and its repeats tell the peer which segment is missing.
        if (Error err = co_await serveAhead(id)) co_return err;
    }
}

Task<Error> UDPUnderlay::serveAhead(uint32_t id) {
    SessionState* st = state(id, false);
    // The read loop and tick may both come here while a pass is suspended. The second leaves at
    // once, and the running pass picks up what arrived meanwhile, since it searches ahead again
    // each round.
    if (!st || st->serving) co_return Error();
    st->serving = true;
    for (;;) {
        auto it = st->ahead.find(st->recvNext);
        if (it == st->ahead.end()) break;
        // A session whose reader lags takes nothing more: it stays unacknowledged, so its sender
        // waits, and the other sessions go on. Only a payload that fits whole is delivered, or
        // the delivery would wait for that reader and hold the read loop of every session.
        if (IsDataProtocol(it->second.Meta.Protocol)) {
            mux::detail::StreamPtr s = Find(id);
            if (s && !s->LocalDone() && s->Buffered() + it->second.Payload.Len() > mux::detail::kMaxQueued) break;
        }
        OpenedDatagram next = std::move(it->second);
        st->ahead.erase(it);
        // Taken out and counted before it is served: serving may suspend, and a late copy must by
        // then look old.
        st->recvNext++;
        if (Error err = co_await serveInOrder(id, next.Meta, next.Payload.Bytes())) co_return err;
        st = state(id, false);  // the timer may have forgotten it meanwhile
        if (!st) co_return Error();
    }
    st->serving = false;
    // One acknowledgement covers the whole pass, and it is sent even when nothing could be served.
    co_return co_await sendAck(id, *st);
}

Task<void> UDPUnderlay::tick(std::shared_ptr<UDPUnderlay> self) {
    while (!self->IsClosed()) {
        self->ticker_.expires_after(kTick);
        auto [ec] = co_await self->ticker_.async_wait(asio::as_tuple(asio::use_awaitable));
        // An error here means the wait was cancelled, as ReadLoop does when it ends.
        if (ec || self->IsClosed()) co_return;
        const auto now = Clock::now();
        if (now - self->lastRecv_ > kIdleTimeout && self->NumStreams() == 0) {
            self->Die(ErrIdle);
            co_return;
        }
        // Segments past their time go again, no more than a window of them a tick (the rest wait
        // for the next), and the window is cut; what the peer never takes ends the underlay.
        std::vector<std::pair<uint32_t, uint32_t>> again;  // session, sequence
        for (auto it = self->sessions_.begin(); it != self->sessions_.end();) {
            SessionState& st = it->second;
            const Clock::duration baseRTO = st.cc.RTO();
            // A window of 38400 bytes lets 32 full datagrams of one session go again in one tick.
            size_t budget = std::max(st.cc.Window(), kMaxUDPPayload);
            bool lost = false;
            for (auto& [seq, p] : st.unacked) {
                // Doubles with each try up to the cap: a base of 300 ms gives 300, 600, 1200, then
                // 2000. The inner limit keeps the shift small at high counts.
                const auto rto = std::min<Clock::duration>(kMaxRTO, baseRTO * (1 << std::min(p.tries, 4)));
                if (now - p.sentAt < rto) continue;
                if (budget == 0) break;
                if (++p.tries > (self->heard_ ? kMaxTries : kMaxTriesUnheard)) {
                    self->Die(ErrPeerGone);
                    co_return;
                }
                p.sentAt = now;
                // An open or a close has no payload and costs one byte, so such segments use up
                // the budget too. The last one may cost more than is left, which the inner min
                // turns into zero.
                budget -= std::min(budget, std::max(p.payload.Len(), size_t(1)));
                again.emplace_back(it->first, seq);
                lost = true;
            }
            // One cut for the session, however many of its segments are overdue.
            if (lost) (void)st.cc.Lost(now);
            // A session both ends closed, with nothing left to acknowledge, is forgotten.
            if (st.unacked.empty() && st.remoteClosed && !self->Find(it->first)) {
                self->tombstones_.insert(it->first);
                self->tombstoneOrder_.push_back(it->first);
                // The set has no order, so the deque tells which id is oldest; past 4096, that one
                // is dropped from both.
                if (self->tombstoneOrder_.size() > kMaxTombstones) {
                    self->tombstones_.erase(self->tombstoneOrder_.front());
                    self->tombstoneOrder_.pop_front();
                }
                it = self->sessions_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [id, seq] : again) {
            // Looked up again each time: an acknowledgement may have come while sending.
            SessionState* st = self->state(id, false);
            if (!st) continue;
            auto p = st->unacked.find(seq);
            if (p == st->unacked.end()) continue;
            const Metadata m = p->second.meta;
            buf::Buffer copy = buf::Buffer::NewSize(p->second.payload.Len());
            copy.Write(p->second.payload.Bytes());
            // Any error returned here means that the underlay has closed or was just ended by
            // transmit.
            if (co_await self->transmit(m, copy.Bytes())) co_return;
        }
        // A session held up by a full reader gets no other call if its peer falls silent, so each
        // tick tries it again. The ids are gathered first because serveAhead suspends.
        std::vector<uint32_t> waiting;
        for (const auto& [id, st] : self->sessions_) {
            if (!st.serving && st.ahead.count(st.recvNext)) waiting.push_back(id);
        }
        for (uint32_t id : waiting) {
            if (co_await self->serveAhead(id)) co_return;
        }
    }
}

}  // namespace core::mieru::detail
