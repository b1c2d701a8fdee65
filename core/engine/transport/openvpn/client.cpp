/*
 * Runs an OpenVPN client session over one packet link, TCP or datagram. A multiplexer task reads
 * the link and sorts packets by their first byte into a control and a data queue. The control
 * channel adds ordering, acknowledgement and replay checks to the first and serves TLS as a byte
 * stream. Each TLS session yields a data key, with which the data path encrypts and decrypts IP
 * packets. Handshake has to succeed before packets can flow; it then starts a watcher that carries
 * out the rekeys the server asks for. Keys, pushed options and their deadlines are shared under
 * dataLock_.
 */
#include "core/engine/transport/openvpn/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/openvpn/keymethod.h"

namespace core::openvpn {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kControlChunk = 1100;  // a control packet's TLS bytes: fits one datagram
// Reaches the code through rekeyWaitDeadline: it is the limit set on a renegotiation's control
// stream, and the limit for the remaining parts of a push reply that announced a continuation.
constexpr auto kRekeyTimeout = std::chrono::seconds(30);

// Monotonic, so the idle times computed from it do not jump when the wall clock is set. UnixNanos
// below is wall time; the control channel takes its replay clock and its packet timestamp from
// that one.
int64_t SteadyNanos() { return SteadyClock::now().time_since_epoch().count(); }
int64_t UnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One error value for both directions: a received frame length of 0 and an attempt to send an
// empty packet.
const Error kEmptyTCPPacket = errors::Sentinel("empty openvpn tcp packet");

// One direction's deadline of the link's socket: each operation applies its context's deadline
// (none clears one left by an earlier operation), and the end of the context sets it to now, so a
// blocked read or write returns at once.
class DeadlineSlot {
  public:
    DeadlineSlot(bool write) : state_(std::make_shared<State>(write)) {}

    // The socket call is skipped when the wanted deadline equals the last one applied. An
    // interrupt records its own moment in applied, so the next operation sees a difference and
    // replaces it; without that record, a cancelled read would make the later ones time out at
    // once.
    Error Apply(net::Conn& conn, const ContextPtr& ctx) {
        const net::Deadline d = ctx && ctx->Deadline() ? *ctx->Deadline() : net::Deadline{};
        std::lock_guard lock(state_->mu);
        if (d == state_->applied) return Error();
        state_->applied = d;
        return state_->Set(conn, d);
    }

    // Interrupts the operation in progress when ctx ends; stops doing so when destroyed. The end
    // may come on another thread just after: it holds the state, not the link.
    class Interrupt {
      public:
        Interrupt(DeadlineSlot& slot, const ContextPtr& ctx, const net::ConnPtr& conn) {
            // A context that cannot end needs no callback, and reg_ stays empty.
            if (!ctx || !ctx->CanEnd()) return;
            // Weak, so that a callback still registered does not keep the connection alive; if the
            // connection is gone there is nothing left to interrupt.
            std::weak_ptr<net::Conn> weak = conn;
            reg_ = ctx->OnCancel([state = slot.state_, weak] {
                if (auto c = weak.lock()) {
                    std::lock_guard lock(state->mu);
                    state->applied = SteadyClock::now();
                    (void)state->Set(*c, state->applied);
                }
            });
        }
        ~Interrupt() { reg_.Stop(); }

      private:
        runtime::CancelRegistration reg_;
    };

  private:
    struct State {
        explicit State(bool w) : write(w) {}
        Error Set(net::Conn& conn, net::Deadline d) {
            return write ? conn.SetWriteDeadline(d) : conn.SetReadDeadline(d);
        }
        const bool write;
        std::mutex mu;  // guards applied and the socket's deadline calls
        // The value last handed to the socket. It starts as the empty deadline, so a first
        // operation without a deadline makes no socket call.
        net::Deadline applied{};
    };
    std::shared_ptr<State> state_;
};

// The common part of the stream and the datagram link. Each direction has its own deadline slot,
// so interrupting a read leaves a write in progress alone.
class ConnPacketIO : public PacketIO {
  public:
    explicit ConnPacketIO(net::ConnPtr conn) : conn_(std::move(conn)) {}
    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }

  protected:
    // A time-out caused by the end of the context is the context's own error.
    Error ContextError(const ContextPtr& ctx, const Error& err) const {
        // The interrupt works by moving the socket's deadline, so a cancelled call comes back as a
        // time-out. Other errors, such as a connection reset, pass through unchanged even when ctx
        // has ended too.
        if (err && errors::IsTimeout(err) && ctx && ctx->Err()) return ctx->Err();
        return err;
    }
    // Writes every byte; a write that makes no progress and reports nothing is a short write.
    Task<Error> WriteAll(ByteView b) {
        size_t done = 0;
        // A partial write is resumed at done: if 600 of 1000 bytes were taken, the next call
        // offers the last 400. An error counts before the byte count that came with it.
        while (done < b.size()) {
            net::IoResult r = co_await conn_->Write(b.subspan(done));
            if (r.err) co_return r.err;
            if (r.n == 0) co_return errors::ErrShortWrite;
            done += r.n;
        }
        co_return Error();
    }
    net::ConnPtr conn_;
    runtime::AsyncMutex writeMu_;  // one write on the connection at a time
    DeadlineSlot readDeadline_{false}, writeDeadline_{true};
};

// Puts a two-byte big-endian length before each packet on the stream, so a packet of 300 bytes
// goes out as 01 2C and then its bytes.
class TCPPacketIO final : public ConnPacketIO {
  public:
    using ConnPacketIO::ConnPacketIO;
    // A call that fails or is interrupted inside a frame keeps what arrived; the next call goes
    // on with the same frame.
    Task<Result<Packet>> ReadPacket(ContextPtr ctx) override {
        auto guard = co_await runtime::Acquire(readMu_);
        if (Error err = readDeadline_.Apply(*conn_, ctx)) co_return err;
        // Armed after Apply. In the other order, Apply could overwrite the deadline an interrupt
        // had just set, and a cancelled read could stay blocked.
        DeadlineSlot::Interrupt interrupt(readDeadline_, ctx, conn_);
        // havePacket_ separates the two stages of a frame: false while the length bytes are
        // collected, true once packet_ has its size and is being filled. A call that resumes in
        // the second stage skips the length.
        if (!havePacket_) {
            if (Error err = co_await readSome(std::span(hdr_), hdrN_)) co_return ContextError(ctx, err);
            Result<size_t> n = ParseTCPFrameLength(hdr_);
            if (!n) {
                hdrN_ = 0;  // the next call reads a new length
                co_return n.Err();
            }
            packet_ = Packet::Make(*n);
            packetN_ = 0;
            havePacket_ = true;
        }
        if (Error err = co_await readSome(packet_.span(), packetN_)) co_return ContextError(ctx, err);
        // The frame's state is cleared only once the body is complete, so a body read that fails
        // returns above with everything still in place for the next call.
        hdrN_ = 0;
        packetN_ = 0;
        havePacket_ = false;
        co_return std::move(packet_);
    }
    Task<Error> WritePacket(ContextPtr ctx, ByteView packet) override {
        auto guard = co_await runtime::Acquire(writeMu_);
        // Looked at after the wait for the lock, because ctx may have ended meanwhile. Nothing of
        // this frame is on the stream yet, so giving up here leaves the framing intact.
        if (ctx && ctx->Err()) co_return ctx->Err();
        // The length field has 16 bits: 65535 still fits, while 65536 would be written as 0.
        if (packet.size() > 0xFFFF)
            co_return gofmt::Errorf("openvpn tcp packet too large: %d", packet.size());
        if (packet.empty()) co_return kEmptyTCPPacket;
        if (Error err = writeDeadline_.Apply(*conn_, ctx)) co_return err;
        DeadlineSlot::Interrupt interrupt(writeDeadline_, ctx, conn_);
        Packet frame = Packet::Make(2 + packet.size());
        frame[0] = uint8_t(packet.size() >> 8);
        frame[1] = uint8_t(packet.size());
        std::memcpy(frame.data() + 2, packet.data(), packet.size());
        co_return ContextError(ctx, co_await WriteAll(frame.span()));
    }

  private:
    // Fills p from got on; got counts across calls. An error with the last bytes still completes.
    Task<Error> readSome(std::span<uint8_t> p, size_t& got) {
        while (got < p.size()) {
            net::IoResult r = co_await conn_->Read(p.subspan(got));
            got += r.n;
            if (got == p.size()) break;
            if (r.err) {
                // The end of the stream between two frames is a plain EOF. After one length byte,
                // or with a body outstanding, a frame was cut off, and the caller gets
                // ErrUnexpectedEOF instead.
                const bool inside = hdrN_ > 0 || havePacket_;
                co_return inside&& errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
            }
            // Zero bytes without an error could otherwise keep this loop turning forever.
            if (r.n == 0) co_return errors::ErrNoProgress;
        }
        co_return Error();
    }

    runtime::AsyncMutex readMu_;  // the mux reads alone; this keeps a second reader out of the frame
    // The frame being read, under readMu_.
    uint8_t hdr_[2] = {};
    size_t hdrN_ = 0;
    Packet packet_;
    size_t packetN_ = 0;
    bool havePacket_ = false;
};

// One read of the socket is one packet, so there is no framing and no half-read state to carry
// from call to call.
class DatagramPacketIO final : public ConnPacketIO {
  public:
    using ConnPacketIO::ConnPacketIO;
    Task<Result<Packet>> ReadPacket(ContextPtr ctx) override {
        if (Error err = readDeadline_.Apply(*conn_, ctx)) co_return err;
        DeadlineSlot::Interrupt interrupt(readDeadline_, ctx, conn_);
        net::IoResult r;
        for (;;) {
            r = co_await conn_->Read(buf_);
            // A refused datagram (the server is away for now) is not the end of the link: the
            // ping-restart watchdog decides that.
            const errors::SysError* sys = errors::As<errors::SysError>(r.err);
            // Reads again only if no bytes came, the error is ECONNREFUSED and ctx has not ended;
            // the last test lets a cancelled call out of the loop. The multiplexer passes no
            // context, so for it only a datagram or some other error ends the loop.
            if (r.n == 0 && sys && sys->Code() == ECONNREFUSED && !(ctx && ctx->Done())) continue;
            break;
        }
        // Bytes that arrive together with an error are still delivered. A datagram of length zero
        // without an error becomes an empty packet, which PacketMux::Run skips.
        if (r.err && r.n == 0) co_return ContextError(ctx, r.err);
        // Copied because the next read overwrites buf_, while the packet may still be waiting in a
        // queue.
        co_return Packet::Copy(ByteView(buf_.data(), r.n));
    }
    Task<Error> WritePacket(ContextPtr ctx, ByteView packet) override {
        auto guard = co_await runtime::Acquire(writeMu_);
        if (ctx && ctx->Err()) co_return ctx->Err();
        if (Error err = writeDeadline_.Apply(*conn_, ctx)) co_return err;
        DeadlineSlot::Interrupt interrupt(writeDeadline_, ctx, conn_);
        net::IoResult r = co_await conn_->Write(packet);
        // The rest of a datagram cannot be sent later, so a partial send is an error here, unlike
        // on the stream, where WriteAll goes on.
        if (!r.err && r.n < packet.size()) r.err = errors::ErrShortWrite;
        co_return ContextError(ctx, r.err);
    }

  private:
    // The multiplexer's one reader reuses it; each packet leaves in a pooled buffer of its size class.
    Bytes buf_ = Bytes(65536);
};

bool IsNetTimeout(const Error& err) { return errors::IsTimeout(err); }

}  // namespace

PacketIOPtr NewTCPPacketIO(net::ConnPtr conn) { return std::make_shared<TCPPacketIO>(std::move(conn)); }
PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn) {
    return std::make_shared<DatagramPacketIO>(std::move(conn));
}

Result<size_t> ParseTCPFrameLength(ByteView h) {
    // Both length bytes are needed. With 05 DC the result is 5 * 256 + 220 = 1500.
    if (h.size() < 2) return errors::ErrUnexpectedEOF;
    const size_t n = size_t(h[0]) << 8 | h[1];
    if (n == 0) return kEmptyTCPPacket;
    return n;
}

// ---- the queues and the multiplexer -------------------------------------------------------------

Task<bool> PacketQueue::Push(ContextPtr ctx, Packet packet) {
    // Each turn either stores the packet or copies the current room signal under the same lock
    // that found the ring full. A Pop that makes room in between fires that very signal, so the
    // wait cannot miss it. After waking the test is made again, since another sender may have
    // taken the slot.
    for (;;) {
        std::optional<runtime::Signal> room;
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return false;
            if (count_ < ring_.size()) {
                // The free slot follows the newest packet: in a ring of 64 with head_ 62 and
                // count_ 3 it is (62 + 3) % 64 = 1.
                ring_[(head_ + count_) % ring_.size()] = std::move(packet);
                ++count_;
                // Fired only when a Pop has said that it waits. The fired signal is then replaced,
                // so that later waiters get one that has not fired yet.
                if (popWaits_) {
                    popWaits_ = false;
                    wake_.Fire();
                    wake_ = runtime::Signal();
                }
                co_return true;
            }
            pushWaits_ = true;
            room = room_;
        }
        // False covers both a closed queue and a wait that ended with its context; the packet was
        // passed by value and is dropped with this call.
        if (Error err = co_await room->Wait(ctx)) co_return false;
    }
}

// Takes the oldest packet, and waits on wake_ in the same way as Push waits on room_. Because
// Close empties the ring, a reader that comes after it gets ErrClosed and no leftover packets.
Task<Result<Packet>> PacketQueue::Pop(ContextPtr ctx) {
    for (;;) {
        std::optional<runtime::Signal> wake;  // made only to wait: a signal costs an allocation
        {
            std::lock_guard lock(mu_);
            if (count_ > 0) {
                Packet p = std::move(ring_[head_]);
                head_ = (head_ + 1) % ring_.size();
                --count_;
                if (pushWaits_) {
                    pushWaits_ = false;
                    room_.Fire();
                    room_ = runtime::Signal();
                }
                co_return p;
            }
            if (closed_) co_return net::ErrClosed;
            popWaits_ = true;
            wake = wake_;
        }
        if (Error err = co_await wake->Wait(ctx)) co_return err;
    }
}

// Releases the queued buffers at once and wakes the waiters of both sides, which loop, find
// closed_ and return. The signals are not replaced here, since no later Push or Pop gets as far as
// waiting.
void PacketQueue::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (; count_ > 0; --count_) {
        ring_[head_] = Packet();
        head_ = (head_ + 1) % ring_.size();
    }
    wake_.Fire();
    room_.Fire();
}

PacketMux::PacketMux(PacketIOPtr io, size_t controlQueue, size_t dataQueue)
    : io_(std::move(io)), control_(controlQueue), data_(dataQueue) {}

// Reads until the link fails, ctx ends or Close is called, and then closes both queues, which
// wakes their readers. When one queue is full, reading stops until its consumer takes a packet,
// and this holds up the other queue too.
Task<void> PacketMux::Run(ContextPtr ctx) {
    // The end of ctx closes the link once, rather than each read arming its own interrupt.
    std::weak_ptr<PacketIO> weak = io_;
    runtime::CancelRegistration reg = ctx->OnCancel([weak] {
        if (auto io = weak.lock()) io->Close();
    });
    while (!ctx->Done() && !closed_.load()) {
        // With a null context the link applies no deadline and arms no interrupt, so a blocked
        // read relies on the closing of io_ to end.
        Result<Packet> p = co_await io_->ReadPacket(nullptr);
        if (!p) break;
        // The first byte chooses the queue, so an empty packet cannot be sorted. Readers of the
        // queues may therefore look at byte 0 without a test.
        if (p->empty()) continue;
        PacketQueue& q = IsControlByte((*p)[0]) ? control_ : data_;
        if (!co_await q.Push(ctx, std::move(*p))) break;
    }
    Close();
}

Task<Result<Packet>> PacketMux::ReadPacket(ContextPtr ctx) { return control_.Pop(std::move(ctx)); }
Task<Result<Packet>> PacketMux::ReadDataPacket(ContextPtr ctx) { return data_.Pop(std::move(ctx)); }
Task<Error> PacketMux::WritePacket(ContextPtr ctx, ByteView packet) {
    // This function is not a coroutine and hands on the link's own task, so the early error has to
    // be wrapped in a small coroutine to become a task as well.
    if (closed_.load()) return [](Error e) -> Task<Error> { co_return e; }(net::ErrClosed);
    return io_->WritePacket(std::move(ctx), packet);
}

Error PacketMux::Close() {
    // Run closes at its end and the client closes on its side; the exchange lets only the first
    // caller do the work.
    if (closed_.exchange(true)) return Error();
    control_.Close();
    data_.Close();
    io_->Close();
    return Error();
}

// ---- the control replay window --------------------------------------------------------------------

void replayState::reap(int64_t now) {
    // A slot holds the time its packet arrived, 0 for an id not seen, or 1 for expired, from the
    // newest id to older ones. The first slot older than 15 seconds takes all behind it along: if
    // slot 3 was filled 16 seconds ago, slots 3 to 63 become 1, and a gap among them can no longer
    // be filled.
    constexpr int64_t kExpire = int64_t(15) * 1000000000;
    for (int i = 0; i < 64; ++i) {
        // Expired slots form an unbroken run up to the end, also after the window has been
        // shifted, so the scan can stop at the first one.
        if (slots[i] == 1) return;
        if (slots[i] != 0 && now - slots[i] > kExpire) {
            for (int j = i; j < 64; ++j) slots[j] = 1;
            return;
        }
    }
}

// slots[k] stands for packet id highID - k. Id 0 and an earlier timestamp are refused; a later
// timestamp starts a new window at whatever id comes with it. Success records the id at once, so a
// packet must be checked exactly once: a second check of it would report a replay.
Error replayState::check(uint32_t p, uint32_t t, int64_t now) {
    if (p == 0) return errors::New("openvpn control replay: packet id 0");
    if (!seen || t > time) {
        std::fill(std::begin(slots), std::end(slots), 0);
        time = t;
        highID = p;
        seen = true;
        slots[0] = now;
        return Error();
    }
    if (t < time) return gofmt::Errorf("openvpn control replay: timestamp backtrack %d < %d", t, time);
    reap(now);
    if (p > highID) {
        // With highID 100, packet 103 gives d = 3: the slots move up three places, slots 1 and 2
        // become 0 for the unseen 102 and 101, and slot 0 takes 103. From a distance of 64 on,
        // nothing of the old window remains.
        const uint32_t d = p - highID;
        if (d >= 64) {
            std::fill(std::begin(slots), std::end(slots), 0);
        } else {
            // Runs from the top down, so that no slot is overwritten before it has been copied.
            for (int i = 63; i >= int(d); --i) slots[i] = slots[i - d];
            for (uint32_t i = 0; i < d; ++i) slots[i] = 0;
        }
        highID = p;
        slots[0] = now;
        return Error();
    }
    // Lets reordered packets in: with highID 100, id 95 belongs to slot 5 and is accepted if that
    // slot is still 0. Anything else there means a packet already seen or one too old.
    const uint32_t d = highID - p;
    if (d >= 64) return gofmt::Errorf("openvpn control replay: stale packet id %d", p);
    if (slots[d] != 0) return gofmt::Errorf("openvpn control replay: replayed or expired packet id %d", p);
    slots[d] = now;
    return Error();
}

// ---- the control channel --------------------------------------------------------------------------

ControlChannel::ControlChannel(PacketMuxPtr io, ControlCryptorPtr crypt, SessionID local, bool udp)
    : replayClock(UnixNanos),
      clock([] { return uint32_t(UnixNanos() / 1000000000); }),
      io_(std::move(io)),
      crypt_(std::move(crypt)),
      local_(local),
      transientWriteIsLoss_(udp) {}

std::optional<SessionID> ControlChannel::RemoteSessionID() const {
    std::lock_guard lock(mu_);
    return remote_;
}
uint8_t ControlChannel::KeyID() const {
    std::lock_guard lock(mu_);
    return keyID_;
}
// Starts message numbering again at 0 and drops what was queued, unacknowledged or waiting to be
// acknowledged. The sending packet id and the replay window are left alone, because they run on
// across key ids.
void ControlChannel::AdoptKeyID(uint8_t k) {
    std::lock_guard lock(mu_);
    // Only a real change of key id makes the current key the previous one. Its expected message id
    // is saved, so that read can go on taking its late messages in order.
    if ((k & 7) != keyID_) {
        prevKeyID_ = keyID_;
        prevRecvMessage_ = recvMessage_;
        prevParked_.clear();
    }
    keyID_ = k & 7;
    sendMessage_ = recvMessage_ = 0;
    ackPending_.clear();
    lruAcks_.clear();
    pending_.clear();
    recvPending_.clear();
    // A soft reset parked for the key id now adopted is answered already (the server repeats
    // one that is not yet acknowledged).
    if (pendingSoftReset_ && pendingSoftReset_->KeyID != NextKeyID(keyID_)) pendingSoftReset_.reset();
}
uint8_t ControlChannel::RotateKeyID() {
    const uint8_t next = NextKeyID(KeyID());
    AdoptKeyID(next);
    return next;
}
void ControlChannel::QueueAck(uint32_t id) {
    std::lock_guard lock(mu_);
    if (std::find(ackPending_.begin(), ackPending_.end(), id) == ackPending_.end()) ackPending_.push_back(id);
}
void ControlChannel::MarkReceived(uint32_t id) {
    std::lock_guard lock(mu_);
    // An unsigned distance, so that the comparison holds when ids wrap. With recvMessage_ 5, id 7
    // gives 3 and moves the mark to 8; id 4 gives 0 and id 2 a huge number, and neither moves it
    // back.
    const uint32_t ahead = id + 1 - recvMessage_;
    if (ahead != 0 && ahead < 0x80000000u) recvMessage_ = id + 1;
    recvPending_.erase(id);
}
size_t ControlChannel::PendingMessages() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

Error ControlChannel::checkReplayLocked(uint32_t id, uint32_t t) {
    return recReplay_.check(id, t, replayClock());
}

// Moves up to m waiting ids to the front of the recently acknowledged ones and returns the first m
// of that list. A packet with room to spare thus repeats earlier acknowledgements, which helps
// when the packet that carried them was lost. The caller holds mu_.
std::vector<uint32_t> ControlChannel::takeAcksLocked(size_t m) {
    const size_t n = std::min(m, ackPending_.size());
    // Goes backwards so that the oldest waiting id ends up in front: with 5, 6 and 7 waiting and m
    // = 2 the list begins 5, 6, and 7 stays for the next packet.
    for (size_t i = n; i-- > 0;) {
        const uint32_t id = ackPending_[i];
        auto it = std::find(lruAcks_.begin(), lruAcks_.end(), id);
        if (it != lruAcks_.end()) lruAcks_.erase(it);
        lruAcks_.insert(lruAcks_.begin(), id);
        // Eight is also the largest m that a caller asks for.
        if (lruAcks_.size() > 8) lruAcks_.pop_back();
    }
    ackPending_.erase(ackPending_.begin(), ackPending_.begin() + n);
    return std::vector<uint32_t>(lruAcks_.begin(), lruAcks_.begin() + std::min(m, lruAcks_.size()));
}

void ControlChannel::applyAcksLocked(const ControlPacket& p) {
    // Once erased, a message is no longer sent by RetransmitPending. An id that is not pending
    // changes nothing.
    for (uint32_t id : p.AckIDs) pending_.erase(id);
}

// Gives each transmission a new packet id, a repeated one included, while the message id inside
// stays the same. A repeat therefore passes a replay window like the one above and is still
// recognised as the same message by its order.
Task<Error> ControlChannel::writeControlPacket(ContextPtr ctx, const ControlPacket& p) {
    if (ctx && ctx->Err()) co_return ctx->Err();
    uint32_t packetID = 0, time = 0;
    {
        std::lock_guard lock(mu_);
        if (crypt_) {
            // Stops before the counter wraps, since the id after 0xFFFFFFFF would be 0, which the
            // replay check refuses. Without crypt_ there is no such limit.
            if (sendPacketID_ == 0xFFFFFFFF)
                co_return errors::New("openvpn control packet id exhausted; new session required");
            // Taken once and kept for the life of the channel. A replay window reads a later
            // timestamp as the start of a new sequence, so it must not change while the packet ids
            // run on.
            if (sendPacketTime_ == 0) sendPacketTime_ = clock();
        }
        packetID = ++sendPacketID_;
        time = sendPacketTime_;
    }
    Result<Bytes> wire = Encode(p, crypt_.get(), packetID, time);
    if (!wire) co_return wire.Err();
    // The wrapped client key goes behind the encoded packet, outside what Encode produced. Repeats
    // of this reset keep message id 0 and so carry it again.
    if (crypt_ && p.Opcode == Opcode::P_CONTROL_HARD_RESET_CLIENT_V3 && p.MessageID == 0) {
        const Bytes wkc = crypt_->WrappedClientKey();
        wire->insert(wire->end(), wkc.begin(), wkc.end());
    }
    Error err = co_await io_->WritePacket(ctx, *wire);
    // On UDP a write that timed out counts as a lost datagram: a reliable message is still in
    // pending_ and goes out again with the next retransmission. If ctx itself has ended, the error
    // is reported.
    if (err && transientWriteIsLoss_ && errors::IsTimeout(err) && !(ctx && ctx->Err())) co_return Error();
    co_return err;
}

Task<Result<uint32_t>> ControlChannel::Send(ContextPtr ctx, Opcode op, ByteView payload) {
    if (!HasMessageID(op)) co_return gofmt::Errorf("opcode %s cannot carry a reliable message", String(op));
    ControlPacket p;
    {
        std::lock_guard lock(mu_);
        p.Opcode = op;
        p.KeyID = keyID_;
        p.LocalSession = local_;
        p.AckIDs = takeAcksLocked(4);
        if (remote_) p.AckRemoteSession = *remote_;
        p.MessageID = sendMessage_++;
        p.Payload.assign(payload.begin(), payload.end());
        // Stored before the write, so that an acknowledgement that comes back quickly finds an
        // entry to erase. If the write fails, the entry stays and can still be retransmitted.
        pending_[p.MessageID] = p;
    }
    if (Error err = co_await writeControlPacket(ctx, p)) co_return err;
    co_return p.MessageID;
}

Task<Error> ControlChannel::SendReset(ContextPtr ctx) {
    // Only a cryptor that holds a wrapped client key leads to the V3 reset, the one opcode to
    // which writeControlPacket appends that key.
    const bool v3 = crypt_ && !crypt_->WrappedClientKey().empty();
    Result<uint32_t> r = co_await Send(
        ctx, v3 ? Opcode::P_CONTROL_HARD_RESET_CLIENT_V3 : Opcode::P_CONTROL_HARD_RESET_CLIENT_V2, {});
    co_return r.Err();
}

// An acknowledgement has no message id and is not kept in pending_, so it is never repeated by
// itself. If it is lost, the server sends its message again, and read queues the id once more.
Task<Error> ControlChannel::SendAck(ContextPtr ctx) {
    ControlPacket p;
    {
        std::lock_guard lock(mu_);
        // Nothing waiting is a success without a packet: a message sent in the meantime may have
        // carried the acknowledgements already.
        if (ackPending_.empty()) co_return Error();
        p.Opcode = Opcode::P_ACK_V1;
        p.KeyID = keyID_;
        p.LocalSession = local_;
        p.AckIDs = takeAcksLocked(crypt_ ? 8 : 4);
        if (remote_) p.AckRemoteSession = *remote_;
    }
    co_return co_await writeControlPacket(ctx, p);
}

Task<Error> ControlChannel::RetransmitPending(ContextPtr ctx) {
    // Copied so that the writes can run without the lock. The copies carry today's
    // acknowledgements and remote session, not those of the first sending, and the entries in
    // pending_ stay as they are.
    std::vector<ControlPacket> copies;
    {
        std::lock_guard lock(mu_);
        if (pending_.empty()) co_return Error();
        // Taken once for the whole batch, because taking removes the ids from the waiting list.
        const std::vector<uint32_t> acks = takeAcksLocked(4);
        for (const auto& [id, p] : pending_) {
            ControlPacket c = p;
            c.AckIDs = acks;
            if (remote_) c.AckRemoteSession = *remote_;
            copies.push_back(std::move(c));
        }
    }
    for (const ControlPacket& c : copies) {
        if (Error err = co_await writeControlPacket(ctx, c)) co_return err;
    }
    co_return Error();
}

// The TLS stream reads through this one: a soft reset that comes in is parked, as TLS could do
// nothing with it. The watcher uses waitForSoftReset below, which returns the parked or the newly
// arrived reset along with messages of the previous key.
Task<Result<ControlPacket>> ControlChannel::Read(ContextPtr ctx) { return read(std::move(ctx), false); }
Task<Result<ControlPacket>> ControlChannel::waitForSoftReset(ContextPtr ctx) {
    return read(std::move(ctx), true);
}

void ControlChannel::takePreviousKeyLocked(ControlPacket& p, bool softResetMode,
                                           std::optional<ControlPacket>& deliver) {
    // In order only: one past a gap is dropped, and so is the gap when the server sends it again.
    // Nothing is acknowledged: a server takes control packets only under its newest key id and
    // ends the session over any other.
    if (p.Opcode != Opcode::P_CONTROL_V1 || p.MessageID != prevRecvMessage_) return;
    // Counts the message as taken whether it is handed to the watcher now or parked, so a repeat
    // of it falls out at the test above.
    ++prevRecvMessage_;
    if (softResetMode) {
        deliver = std::move(p);
    } else {
        prevParked_.push_back(std::move(p));
    }
}

std::vector<ControlPacket> ControlChannel::TakePreviousKeyMessages() {
    std::lock_guard lock(mu_);
    // Leaves an empty list behind, so that each parked message is processed once.
    return std::exchange(prevParked_, {});
}

// Returns what is ready without reading the link, up to the first gap: expecting 5 with 5, 6 and 8
// stored, it gives 5 and 6, and 8 stays.
std::vector<ControlPacket> ControlChannel::ReadAll() {
    std::lock_guard lock(mu_);
    std::vector<ControlPacket> out;
    for (auto it = recvPending_.find(recvMessage_); it != recvPending_.end();
         it = recvPending_.find(recvMessage_)) {
        out.push_back(std::move(it->second));
        recvPending_.erase(it);
        ++recvMessage_;
    }
    return out;
}

// Gives out stored messages first and then reads the link. A packet has to decode, belong to this
// session and a known key id and, with crypt_, pass the replay check before its acknowledgements
// or its payload have an effect. One that fails is dropped and the loop reads the next.
Task<Result<ControlPacket>> ControlChannel::read(ContextPtr ctx, bool softResetMode) {
    for (;;) {
        if (ctx && ctx->Err()) co_return ctx->Err();
        {
            std::lock_guard lock(mu_);
            // Messages of the previous key come before a parked soft reset: they may bring a token
            // that the rekey started by that reset has to sign in with.
            if (softResetMode && !prevParked_.empty()) {
                ControlPacket p = std::move(prevParked_.front());
                prevParked_.erase(prevParked_.begin());
                co_return p;
            }
            if (softResetMode && pendingSoftReset_) {
                ControlPacket p = std::move(*pendingSoftReset_);
                pendingSoftReset_.reset();
                co_return p;
            }
            auto it = recvPending_.find(recvMessage_);
            if (it != recvPending_.end()) {
                ControlPacket p = std::move(it->second);
                recvPending_.erase(it);
                ++recvMessage_;
                co_return p;
            }
        }
        Result<Packet> raw = co_await io_->ReadPacket(ctx);
        if (!raw) co_return raw.Err();
        Result<DecodedControl> dec = DecodeControlPacket(crypt_.get(), *raw);
        if (!dec) continue;  // a packet that fails to decode or authenticate is dropped
        ControlPacket& p = dec->packet;
        if (std::all_of(p.LocalSession.begin(), p.LocalSession.end(), [](uint8_t b) { return b == 0; }))
            continue;
        // Acknowledgements name the session they are meant for. Message ids start at 0 in every
        // session, so those of another one would erase the wrong entries from pending_.
        if (!p.AckIDs.empty() && p.AckRemoteSession != local_) continue;
        bool ackQueued = false;
        std::optional<ControlPacket> deliver;
        {
            std::lock_guard lock(mu_);
            bool checked = false;
            const bool serverReset = p.Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V2 ||
                                     p.Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V1;
            // The server's session id is learned once, from a hard reset under the current key id
            // with message id 0, and only after the replay check. The flag checked then keeps the
            // same packet from a second check further down, which would refuse it as a replay.
            if (!remote_ && serverReset && p.KeyID == keyID_ && p.MessageID == 0) {
                if (crypt_ && checkReplayLocked(dec->packetID, dec->time)) continue;
                checked = true;
                remote_ = p.LocalSession;
            }
            // Drops packets of any other session and, while no server session is known, everything
            // but the reset handled above.
            if (!remote_ || *remote_ != p.LocalSession) continue;
            const bool nextSoftReset = p.Opcode == Opcode::P_CONTROL_SOFT_RESET_V1 &&
                                       p.KeyID == NextKeyID(keyID_) && p.MessageID == 0;
            if (nextSoftReset) {
                if (crypt_ && checkReplayLocked(dec->packetID, dec->time)) continue;
                if (softResetMode) co_return p;
                // Only the first copy is kept. No acknowledgement is queued here: renegotiate does
                // that after AdoptKeyID, which would have emptied the queue.
                if (!pendingSoftReset_) pendingSoftReset_ = p;
                applyAcksLocked(p);
                continue;
            }
            if (p.KeyID != keyID_) {
                if (!prevKeyID_ || p.KeyID != *prevKeyID_) continue;
                if (crypt_ && checkReplayLocked(dec->packetID, dec->time)) continue;
                takePreviousKeyLocked(p, softResetMode, deliver);
                if (!deliver) continue;
            } else {
                if (!checked && crypt_ && checkReplayLocked(dec->packetID, dec->time)) continue;
                // The server's soft reset for the current key again (one already answered, whose
                // acknowledgement it has not seen): only acknowledged once more below.
                if (p.Opcode == Opcode::P_CONTROL_SOFT_RESET_V1 && int32_t(p.MessageID - recvMessage_) >= 0)
                    continue;
                applyAcksLocked(p);
                if (p.Opcode == Opcode::P_ACK_V1) continue;
                if (HasMessageID(p.Opcode)) {
                    // A signed distance, which also holds when ids wrap. Expecting 5, message 3
                    // gives -2 and is only acknowledged again, since the earlier acknowledgement
                    // may have been lost; 5 gives 0 and is delivered; 7 gives 2 and is stored
                    // until 5 and 6 have come.
                    const int32_t d = int32_t(p.MessageID - recvMessage_);
                    const uint32_t id = p.MessageID;
                    auto queue = [&] {
                        if (std::find(ackPending_.begin(), ackPending_.end(), id) == ackPending_.end())
                            ackPending_.push_back(id);
                        ackQueued = true;
                    };
                    if (d < 0) {
                        queue();
                    } else if (d == 0) {
                        queue();
                        ++recvMessage_;
                        deliver = std::move(p);
                    } else if (recvPending_.count(id)) {
                        queue();
                    } else if (d <= 11 && recvPending_.size() <= 11) {
                        // Only ids up to 11 ahead are stored. One further ahead is neither stored
                        // nor acknowledged, so the server has to send it again.
                        recvPending_[id] = std::move(p);
                        queue();
                    }
                } else {
                    // An opcode without a message id has no place in the order and is handed over
                    // as it is.
                    deliver = std::move(p);
                }
            }
        }
        // A packet taken into the window is delivered even when its acknowledgement could not go
        // out (the read's deadline passed meanwhile): later packets carry the acknowledgement.
        Error ackErr;
        // Sent after the block because SendAck takes mu_ itself.
        if (ackQueued) ackErr = co_await SendAck(ctx);
        if (deliver) co_return std::move(*deliver);
        if (ackErr) co_return ackErr;
    }
}

// ---- the control channel as a stream for TLS ------------------------------------------------------

class ControlConn final : public net::Conn {
  public:
    ControlConn(ControlChannel* ch, PacketMuxPtr mux, runtime::Loop* home)
        : ch_(ch), mux_(std::move(mux)), home_(home) {
        Reset();
    }
    ~ControlConn() override { cancel_(); }

    // A fresh stream for the next TLS session over the same channel.
    void Reset() {
        std::lock_guard lock(mu_);
        // Ends the reads and writes still waiting for the old session before the new context takes
        // its place.
        if (cancel_) cancel_();
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        opCtx_ = ctx;
        cancel_ = cancel;
        readBuf_.clear();
        closed_ = false;
    }
    void UnsafeFeed(ByteView b) {
        std::lock_guard lock(mu_);
        readBuf_.insert(readBuf_.end(), b.begin(), b.end());
    }
    // The stream of the previous key's session once a rekey replaced it: it reads only what is fed
    // (the channel now reads for the new key) and writes nothing, so that nothing of the old
    // session, not even an alert, reaches the new key's stream.
    void Detach() {
        std::lock_guard lock(mu_);
        detached_ = true;
    }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // Hands out buffered bytes first; otherwise it takes one message from the channel, appends
        // its payload and goes round again. The loop is needed because a message with another
        // opcode or an empty payload adds no bytes.
        for (;;) {
            ContextPtr op;
            {
                std::lock_guard lock(mu_);
                if (!readBuf_.empty()) co_return takeLocked(p);
                if (closed_) co_return net::IoResult{0, net::ErrClosed};
                // As a passed deadline, which leaves the session readable for the next feed.
                if (detached_) co_return net::IoResult{0, net::ErrDeadlineExceeded};
                op = opCtx_;
            }
            ContextPtr dl = readDl_.Wait();
            if (dl->Done()) co_return net::IoResult{0, net::ErrDeadlineExceeded};
            // Two events can end the channel read: Close or Reset cancels op, and a passed
            // deadline cancels through reg. Both look the same to the channel, so dl and op are
            // asked afterwards which one it was, the deadline first.
            auto [ctx, cancel] = runtime::WithCancel(op);
            runtime::CancelRegistration reg = dl->OnCancel([cancel = cancel] { cancel(); });
            Result<ControlPacket> pkt = co_await ch_->Read(ctx);
            reg.Stop();
            cancel();
            if (!pkt) {
                if (dl->Done()) co_return net::IoResult{0, net::ErrDeadlineExceeded};
                if (op->Done()) co_return net::IoResult{0, net::ErrClosed};
                co_return net::IoResult{0, pkt.Err()};
            }
            if (pkt->Opcode == Opcode::P_CONTROL_V1) UnsafeFeed(pkt->Payload);
        }
    }
    // Looks only at the buffer and does not read the channel, so ErrWouldBlock says just that
    // nothing has been fed yet.
    net::IoResult TryRead(std::span<uint8_t> p) override {
        std::lock_guard lock(mu_);
        if (!readBuf_.empty()) return takeLocked(p);
        if (closed_) return {0, net::ErrClosed};
        return {0, net::ErrWouldBlock};
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        auto guard = co_await runtime::Acquire(writeMu_);
        ContextPtr op;
        {
            std::lock_guard lock(mu_);
            if (closed_ || detached_) co_return net::IoResult{0, net::ErrClosed};
            op = opCtx_;
        }
        ContextPtr dl = writeDl_.Wait();
        auto [ctx, cancel] = runtime::WithCancel(op);
        runtime::CancelRegistration reg = dl->OnCancel([cancel = cancel] { cancel(); });
        size_t done = 0;
        while (done < p.size()) {
            // Cuts the TLS bytes into messages that each fit a datagram: 3000 bytes become 1100,
            // 1100 and 800.
            const size_t n = std::min(kControlChunk, p.size() - done);
            Result<uint32_t> id = co_await ch_->Send(ctx, Opcode::P_CONTROL_V1, p.subspan(done, n));
            if (!id) {
                cancel();
                // done counts only the bytes of messages the channel accepted, so the caller sees
                // how far the write got.
                if (dl->Done()) co_return net::IoResult{done, net::ErrDeadlineExceeded};
                co_return net::IoResult{done, id.Err()};
            }
            done += n;
        }
        cancel();
        co_return net::IoResult{done, Error()};
    }
    Error Close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        if (cancel_) cancel_();
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return mux_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return mux_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override {
        readDl_.Set(t);
        return Error();
    }
    Error SetWriteDeadline(net::Deadline t) override {
        writeDl_.Set(t);
        return Error();
    }
    runtime::Loop* Home() const override { return home_; }

  private:
    net::IoResult takeLocked(std::span<uint8_t> p) {
        // A short p takes only what fits; the rest moves to the front of readBuf_ for the next
        // read.
        const size_t n = std::min(p.size(), readBuf_.size());
        std::memcpy(p.data(), readBuf_.data(), n);
        readBuf_.erase(readBuf_.begin(), readBuf_.begin() + n);
        return {n, Error()};
    }

    // Not owned: the client's channel has to outlive every read and write on this stream.
    ControlChannel* ch_;
    PacketMuxPtr mux_;
    runtime::Loop* home_;
    deadline::PipeDeadline readDl_, writeDl_;
    runtime::AsyncMutex writeMu_;  // whole writes, so that records are not interleaved
    std::mutex mu_;                // guards the fields below
    Bytes readBuf_;
    bool closed_ = false, detached_ = false;
    ContextPtr opCtx_;
    runtime::CancelFunc cancel_;
};

// ---- the client -------------------------------------------------------------------------------------

Result<ClientPtr> NewClient(const ClientConfig* cfg, PacketIOPtr io) {
    if (!cfg) return errors::New("nil openvpn client config");
    if (!io) return errors::New("nil openvpn packet io");
    ControlCryptorPtr crypt;
    // The first kind of key found wins: tls-crypt-v2, for which either of its two fields is
    // enough, then tls-crypt, then tls-auth. With none of them crypt stays null, and control
    // packets travel without wrapping and without the replay check.
    if (!cfg->TLSCryptV2Key.empty() || !cfg->TLSCryptV2WrappedKey.empty()) {
        Result<std::shared_ptr<TLSCryptV2>> c = NewTLSCryptV2(cfg->TLSCryptV2Key, cfg->TLSCryptV2WrappedKey);
        if (!c) return c.Err();
        crypt = *c;
    } else if (!cfg->TLSCryptKey.empty()) {
        Result<std::shared_ptr<TLSCrypt>> c = NewTLSCrypt(cfg->TLSCryptKey, true);
        if (!c) return c.Err();
        crypt = *c;
    } else if (!cfg->TLSAuthKey.empty()) {
        Result<std::shared_ptr<TLSAuth>> c = NewTLSAuth(cfg->TLSAuthKey, cfg->KeyDirection);
        if (!c) return c.Err();
        crypt = *c;
    }
    ClientPtr c(new Client());
    // Kept as a pointer, so the caller's configuration has to live as long as the client and its
    // tasks.
    c->config_ = cfg;
    // The loop on which the client's background tasks run: the caller's own if there is one,
    // otherwise the home loop.
    c->home_ = runtime::CurrentLoop() ? runtime::CurrentLoop() : &runtime::HomeLoop();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    c->runCtx_ = ctx;
    c->cancel_ = cancel;
    c->mux_ = std::make_shared<PacketMux>(std::move(io), 64, 256);
    // The task holds the multiplexer and not the client, so a running reader does not keep the
    // client alive. It ends with runCtx_ or when the multiplexer is closed.
    runtime::SpawnOn(*c->home_, [](PacketMuxPtr mux, ContextPtr ctx) -> Task<void> {
        co_await mux->Run(ctx);
    }(c->mux_, c->runCtx_));
    c->control_ = std::make_unique<ControlChannel>(c->mux_, crypt, NewSessionID(), cfg->Proto == "udp");
    c->authUser_ = TrimSpace(cfg->Username);
    c->authPass_ = cfg->Password;
    // A window set explicitly counts even if it is zero. A zero that was not set leaves the
    // member's default in place.
    if (cfg->TransitionWindowSet || cfg->TransitionWindow > Duration(0))
        c->transitionWindow_ = cfg->TransitionWindow;
    // Both idle times start at creation, so a caller asking early does not see an enormous one.
    c->touchSend();
    c->touchReceive();
    return c;
}

namespace {
std::atomic<size_t> liveClients{0};
}  // namespace

size_t LiveClients() { return liveClients.load(); }

Client::Client() { liveClients.fetch_add(1); }

Client::~Client() {
    Close();
    liveClients.fetch_sub(1);
}

// Can be called at any stage and runs again from the destructor, hence the null tests: before the
// handshake there is neither a TLS session nor a control stream. The run context is cancelled
// first, so that the watcher takes the errors that follow for an intended end and not for a failed
// link.
void Client::Close() {
    if (cancel_) cancel_();
    if (std::shared_ptr<stdtls::Conn> tls = currentTLS()) {
        tls->SetDeadline(SteadyClock::now());
        tls->Close();
    }
    if (controlConn_) controlConn_->Close();
    if (prevControlConn_) prevControlConn_->Close();
    if (mux_) mux_->Close();
}

// Copies the pointer under tlsMu_, because startTLSEpoch may exchange the session while Close or a
// cancellation callback uses it on another thread. The copy keeps the session alive for the
// caller.
std::shared_ptr<stdtls::Conn> Client::currentTLS() const {
    std::lock_guard lock(tlsMu_);
    return tlsConn_;
}

runtime::CancelRegistration Client::interruptTLSOnDone(const ContextPtr& ctx) {
    if (!ctx || !ctx->CanEnd()) return {};
    // Weak, so that a callback registered on a long-lived context does not keep the client alive.
    std::weak_ptr<Client> weak = weak_from_this();
    return ctx->OnCancel([weak] {
        if (auto self = weak.lock()) {
            if (std::shared_ptr<stdtls::Conn> tls = self->currentTLS()) tls->SetDeadline(SteadyClock::now());
        }
    });
}

// Moves the messages that are already in order from the channel to the stream without waiting, so
// that the next TLS read finds them.
void Client::consumeQueuedControl() {
    if (!controlConn_) return;
    for (ControlPacket& p : control_->ReadAll()) {
        if (p.Opcode == Opcode::P_CONTROL_V1) controlConn_->UnsafeFeed(p.Payload);
    }
}

// A deadline stays in force until it is replaced. One left from a rekey would make the watcher's
// later TLS reads time out.
void Client::clearControlOperationDeadline() {
    if (std::shared_ptr<stdtls::Conn> tls = currentTLS()) tls->SetDeadline({});
    if (controlConn_) controlConn_->SetDeadline({});
}

// A notice that authentication is pending replaces the usual time limit. Its deadline is anchored
// to the moment the control channel was established and stored with the key id, so that it does
// not carry over to the next key.
void Client::applyAuthPendingTimeout(PushReply& r) {
    if (!r.HasAuthPendingNotice()) return;
    anchorAuthPendingDeadline(r, controlEstablishedAt_);
    const uint8_t key = control_->KeyID();
    {
        std::lock_guard lock(dataLock_);
        authDeadline_ = std::make_pair(key, r.authPendingUntil);
    }
    if (std::shared_ptr<stdtls::Conn> tls = currentTLS()) tls->SetDeadline(r.authPendingUntil);
}

std::optional<SteadyTime> Client::effectiveControlDeadline(std::optional<SteadyTime> d) const {
    const uint8_t key = control_->KeyID();
    std::lock_guard lock(dataLock_);
    // The pending-authentication deadline replaces d even when it is later than d. One stored for
    // a different key id is passed over.
    if (authDeadline_ && authDeadline_->first == key) return authDeadline_->second;
    return d;
}

SteadyTime Client::rekeyWaitDeadline(SteadyTime now) const { return now + kRekeyTimeout; }

void Client::touchSend() { lastSendNano_.store(SteadyNanos()); }
void Client::touchReceive() { lastReceiveNano_.store(SteadyNanos()); }
std::chrono::nanoseconds Client::SinceSend() const {
    return std::chrono::nanoseconds(SteadyNanos() - lastSendNano_.load());
}
std::chrono::nanoseconds Client::SinceReceive() const {
    return std::chrono::nanoseconds(SteadyNanos() - lastReceiveNano_.load());
}
Error Client::LastRekeyError() const {
    std::lock_guard lock(dataLock_);
    return lastRekeyErr_;
}
uint8_t Client::DataKeyID() const {
    std::lock_guard lock(dataLock_);
    // The key used for sending, which stays behind NewestKeyID until sendKey makes the switch. A
    // result of 0 can also mean that there is no key yet.
    const DataChannelPtr& k = outboundKey_ ? outboundKey_ : data_;
    return k ? k->KeyID() : 0;
}
uint8_t Client::NewestKeyID() const {
    std::lock_guard lock(dataLock_);
    return data_ ? data_->KeyID() : 0;
}
PushReply Client::Push() const {
    std::lock_guard lock(dataLock_);
    return push_;
}
std::optional<SteadyTime> Client::AuthPendingDeadline() const {
    std::lock_guard lock(dataLock_);
    if (!authDeadline_) return std::nullopt;
    return authDeadline_->second;
}

Task<Error> Client::waitServerReset(ContextPtr ctx) {
    const bool udp = config_->Proto == "udp";
    int retransmits = 0;
    for (;;) {
        ContextPtr readCtx = ctx;
        runtime::CancelFunc cancel;
        // A datagram can get lost, so on UDP each read waits one second and the reset is then sent
        // again; on TCP one read waits for as long as ctx allows.
        if (udp) std::tie(readCtx, cancel) = runtime::WithTimeout(ctx, std::chrono::seconds(1));
        Result<ControlPacket> p = co_await control_->Read(readCtx);
        if (cancel) cancel();
        if (!p) {
            // The test of ctx tells the one-second limit from the caller's own deadline, which has
            // to end the wait.
            if (udp && errors::Is(p.Err(), runtime::ErrDeadlineExceeded) && !ctx->Done()) {
                Error err = co_await control_->RetransmitPending(ctx);
                if (err && !IsNetTimeout(err)) co_return gofmt::Errorf("retransmit hard reset: %w", err);
                ++retransmits;
                continue;
            }
            co_return gofmt::Errorf("read hard reset response after %d retransmits: %w", retransmits,
                                    p.Err());
        }
        if (p->Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V1) {
            co_return errors::New("openvpn server replied with unsupported key method 1 reset");
        }
        if (p->Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V2) co_return co_await control_->SendAck(ctx);
    }
}

// Sends again each second whatever is not yet acknowledged. The end of ctx stops it without a
// report, a time-out is left to the next round, and any other error goes to fail, if there is one,
// and ends the loop.
Task<void> Client::retransmitLoop(ContextPtr ctx, std::function<void(Error)> fail) {
    for (;;) {
        Error slept = co_await runtime::Sleep(ctx, std::chrono::seconds(1));
        if (slept) break;
        Error err = co_await control_->RetransmitPending(ctx);
        if (!err || IsNetTimeout(err)) continue;
        if (ctx->Done()) break;
        if (fail) fail(gofmt::Errorf("retransmit openvpn control packet: %w", err));
        break;
    }
}

// Starts the loop as its own task and returns the function that stops it. The task holds the
// client by shared pointer, so the client lives at least until the loop has ended.
std::function<void()> Client::retransmitControl(ContextPtr ctx, std::function<void(Error)> fail) {
    auto [tctx, cancel] = runtime::WithCancel(ctx);
    runtime::SpawnOn(
        *home_,
        [](std::shared_ptr<Client> self, ContextPtr ctx, std::function<void(Error)> fail) -> Task<void> {
            co_await self->retransmitLoop(std::move(ctx), std::move(fail));
        }(shared_from_this(), tctx, std::move(fail)));
    return [cancel = cancel] { cancel(); };
}

Result<std::shared_ptr<const void>> Client::tlsConfig() {
    auto cfg = std::make_shared<stdtls::Config>();
    auto pool = std::make_shared<stdtls::CertPool>();
    if (!pool->AppendCertsFromPEM({reinterpret_cast<const char*>(config_->CA.data()), config_->CA.size()})) {
        return errors::New("parse openvpn ca certificate");
    }
    // The server's name is not checked (profiles name servers by address); its chain and its
    // server-authentication usage are.
    cfg->InsecureSkipVerify = true;
    // Takes the place of the check switched off above: a server without a certificate, or with a
    // chain that does not verify against the configured CA, fails the handshake here.
    cfg->VerifyConnection = [pool](const stdtls::ConnectionState& st) -> Error {
        if (st.PeerCertificates.empty()) return errors::New("openvpn server did not provide certificate");
        return pool->Verify(st.PeerCertificates, "", stdtls::Now(), stdtls::CertPool::Usage::kServerAuth,
                            nullptr);
    };
    auto view = [](const Bytes& b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    // A client certificate is offered only when both the certificate and the key hold more than
    // white space. With just one of them, the handshake goes on without a certificate.
    if (!TrimSpace(view(config_->Cert)).empty() && !TrimSpace(view(config_->Key)).empty()) {
        Result<stdtls::Certificate> pair = stdtls::X509KeyPair(view(config_->Cert), view(config_->Key));
        if (!pair) return gofmt::Errorf("parse client certificate/key: %w", pair.Err());
        cfg->Certificates.push_back(std::move(*pair));
    }
    return std::shared_ptr<const void>(
        std::static_pointer_cast<const void>(std::shared_ptr<const stdtls::Config>(cfg)));
}

// Sets up the TLS session for the channel's current key id and runs its handshake. On a rekey
// AdoptKeyID has to come first, as it empties the message queues the new stream reads from.
Task<Error> Client::startTLSEpoch(ContextPtr ctx, std::optional<SteadyTime> bound) {
    // Built for the first session and reused for each rekey.
    if (!tls_) {
        Result<std::shared_ptr<const void>> cfg = tlsConfig();
        if (!cfg) co_return cfg.Err();
        tls_ = *cfg;
    }
    std::shared_ptr<stdtls::Conn> replaced;
    {
        std::lock_guard lock(tlsMu_);
        replaced = std::move(tlsConn_);
        tlsConn_.reset();
    }
    // The replaced session keeps its stream, detached, for the previous key's messages; the one
    // before it is done.
    if (prevControlConn_) prevControlConn_->Close();
    prevTLS_.reset();
    prevControlConn_.reset();
    prevLeftoverTLS_.clear();
    if (replaced && controlConn_) {
        controlConn_->Detach();
        prevControlConn_ = std::move(controlConn_);
        prevTLS_ = std::move(replaced);
        // Unparsed plaintext stays with the session it came from; mixed with the new session's
        // bytes it could not be parsed.
        prevLeftoverTLS_ = std::move(leftoverTLS_);
    }
    if (controlConn_) {
        controlConn_->Reset();
    } else {
        controlConn_ = std::make_shared<ControlConn>(control_.get(), mux_, home_);
    }
    // Set on the stream itself, because a rekey's context has no deadline of its own that could
    // end the handshake.
    if (bound) controlConn_->SetDeadline(*bound);
    controlEstablishedAt_ = {};
    leftoverTLS_.clear();
    {
        // A deadline left from an earlier exchange under this key id does not bound this one.
        const uint8_t key = control_->KeyID();
        std::lock_guard lock(dataLock_);
        if (authDeadline_ && authDeadline_->first == key) authDeadline_.reset();
    }
    std::shared_ptr<stdtls::Conn> tls =
        stdtls::Client(controlConn_, std::static_pointer_cast<const stdtls::Config>(tls_));
    {
        std::lock_guard lock(tlsMu_);
        tlsConn_ = tls;
    }
    if (std::optional<SteadyClock::time_point> d = ctx->Deadline()) tlsConn_->SetDeadline(*d);
    if (Error err = co_await tlsConn_->Handshake(ctx))
        co_return gofmt::Errorf("openvpn tls handshake: %w", err);
    // Payloads that came in ahead of the session's first read.
    consumeQueuedControl();
    co_return Error();
}

Task<Result<KeyMethod2Record>> Client::readServerKeyMethod(ContextPtr ctx) {
    // One TLS read may bring the record together with the start of the next message. What an
    // earlier reader left is therefore taken first, and what follows the record is put back for
    // the next one.
    Bytes buf = std::move(leftoverTLS_);
    leftoverTLS_.clear();
    if (buf.size() > kTLSControlLimit)
        co_return gofmt::Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSControlLimit);
    Error readErr;
    Bytes chunk(4096);
    for (;;) {
        Result<std::pair<KeyMethod2Record, size_t>> r = ParseServerKeyMethod2RecordConsumed(buf);
        if (r) {
            leftoverTLS_.assign(buf.begin() + r->second, buf.end());
            co_return std::move(r->first);
        }
        const std::string m = r.Err().Message();
        // The parser reports an incomplete record only through its text, so these two phrases have
        // to match its messages exactly. Any other error is final.
        if (m.find("key method 2 packet too short") == std::string::npos &&
            m.find("openvpn string truncated") == std::string::npos) {
            co_return r.Err();
        }
        // An error from the last read waits until the bytes that came with it have been parsed, so
        // a complete record is still accepted when the stream ended right behind it.
        if (readErr) co_return gofmt::Errorf("read key method 2 server record: %w", readErr);
        if (std::optional<SteadyTime> d = effectiveControlDeadline(ctx->Deadline()))
            tlsConn_->SetDeadline(*d);
        if (ctx->Err()) co_return ctx->Err();
        net::IoResult n = co_await tlsConn_->Read(chunk);
        if (Error err = appendTLSControl(buf, ByteView(chunk.data(), n.n))) co_return err;
        readErr = n.err;
    }
}

Task<Result<PushReply>> Client::readPushReply(ContextPtr ctx) {
    Bytes buf = std::move(leftoverTLS_);
    leftoverTLS_.clear();
    if (buf.size() > kTLSControlLimit)
        co_return gofmt::Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSControlLimit);
    std::optional<SteadyTime> continuation;
    Error readErr;
    Bytes chunk(4096);
    for (;;) {
        // Looked at before any reply is taken, so that a failure message from the server ends the
        // exchange even if a reply stands in the same buffer.
        if (Error err = controlMessageError(buf)) co_return err;
        TakenPush t = takePushReply(buf);
        buf = std::move(t.rest);
        if (t.reply && t.complete) {
            leftoverTLS_ = std::move(buf);
            PushReply r = std::move(*t.reply);
            // Earlier parts are the base and the last part is merged onto them, so the caller
            // receives a single reply.
            if (pushPending_) {
                PushReply merged = std::move(*pushPending_);
                merged.Merge(r);
                r = std::move(merged);
                pushPending_.reset();
            }
            applyAuthPendingTimeout(r);
            co_return r;
        }
        if (t.reply) {
            applyAuthPendingTimeout(*t.reply);
            if (!pushPending_) pushPending_.emplace();
            pushPending_->Merge(*t.reply);
            // The first part marked 2 starts a limit of 30 seconds for the rest; later parts do
            // not extend it.
            if (t.reply->PushContinuation == 2 && !continuation)
                continuation = rekeyWaitDeadline(SteadyClock::now());
        }
        if (readErr) co_return gofmt::Errorf("read push reply: %w", readErr);
        std::optional<SteadyTime> d = effectiveControlDeadline(ctx->Deadline());
        // Of the two limits the earlier one holds for the next read.
        if (continuation && (!d || *continuation < *d)) d = continuation;
        if (d) tlsConn_->SetDeadline(*d);
        if (ctx->Err()) co_return ctx->Err();
        net::IoResult n = co_await tlsConn_->Read(chunk);
        if (Error err = appendTLSControl(buf, ByteView(chunk.data(), n.n))) co_return err;
        readErr = n.err;
    }
}

// Looks for a push message after a rekey, without knowing whether one will come. Each read waits
// 300 ms at most, and silence is a normal result with neither a reply nor an error. An announced
// continuation keeps the reading going until its limit.
Task<Client::TokenRead> Client::readTokenPushReply(SteadyTime continuation, SteadyTime established,
                                                   SteadyTime rekeyWait) {
    constexpr auto kReadWindow = std::chrono::milliseconds(300);
    // Stands for an unset time throughout this method. As long as continuation is unset, limit is
    // unset too, and the reads are bounded by the short window alone.
    const SteadyTime none{};
    TokenRead out;
    Bytes buf = std::move(leftoverTLS_);
    leftoverTLS_.clear();
    if (buf.size() > kTLSControlLimit) {
        out.err = gofmt::Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSControlLimit);
        co_return out;
    }
    std::shared_ptr<stdtls::Conn> tls = tlsConn_;
    SteadyTime limit = continuation, authDeadline{};
    // Adjusts the limits to each part as it comes in. A pending-authentication deadline can cut
    // the limit of a continuation short but never extends it.
    auto apply = [&](PushReply& r) {
        if (r.HasAuthPendingNotice()) {
            anchorAuthPendingDeadline(r, established);
            authDeadline = r.authPendingUntil;
            if (continuation != none) limit = std::min(continuation, authDeadline);
            tls->SetDeadline(authDeadline);
        }
        if (r.PushContinuation == 2 && continuation == none) {
            // Prefers the limit the caller fixed when it began to wait, so that a part arriving
            // late does not gain extra time.
            continuation = rekeyWait != none ? rekeyWait : SteadyClock::now() + kRekeyTimeout;
            limit = continuation;
            if (authDeadline != none && authDeadline < limit) limit = authDeadline;
            tls->SetDeadline(limit);
        }
    };
    auto found = [&](TakenPush& t) {
        buf = std::move(t.rest);
        if (!t.reply) return;
        apply(*t.reply);
        if (out.reply) {
            out.reply->Merge(*t.reply);
        } else {
            out.reply = std::move(*t.reply);
        }
    };
    if ((out.err = controlMessageError(buf))) {
        leftoverTLS_ = std::move(buf);
        co_return out;
    }
    TakenPush first = takePushReply(buf);
    const bool done = first.complete;
    found(first);
    if (done || (out.err = controlMessageError(buf))) {
        leftoverTLS_ = std::move(buf);
        co_return out;
    }
    Bytes chunk(4096);
    for (int pass = 0;; ++pass) {
        SteadyTime d = SteadyClock::now() + kReadWindow;
        if (limit != none && limit < d) d = limit;
        tls->SetReadDeadline(d);
        net::IoResult n = co_await tls->Read(chunk);
        if ((out.err = appendTLSControl(buf, ByteView(chunk.data(), n.n)))) break;
        if ((out.err = controlMessageError(buf))) break;
        TakenPush t = takePushReply(buf);
        const bool complete = t.complete;
        found(t);
        if (complete) break;
        if (n.err) {
            if (!errors::IsTimeout(n.err)) {
                out.err = n.err;
                break;
            }
            if (continuation != none && SteadyClock::now() < limit) continue;
            break;
        }
        // Without a continuation, two reads that bring bytes but no complete reply are enough;
        // with one, only the limit decides.
        if (continuation == none ? pass > 0 : SteadyClock::now() >= limit) break;
    }
    // The short window must not stay on the session, or its next read would time out at once.
    tls->SetReadDeadline({});
    leftoverTLS_ = std::move(buf);
    co_return out;
}

// Wraps the work so that the deadlines it sets are cleared on every way out, errors included.
Task<Error> Client::consumeRekeyPush() {
    Error err = co_await consumeRekeyPushInner();
    clearControlOperationDeadline();
    co_return err;
}

// Parses the plaintext already at hand and reads from the session only if that holds no complete
// reply. Parts are gathered in pushPending_, and only when they are complete are they merged onto
// a copy of the known options.
Task<Error> Client::consumeRekeyPushInner() {
    PushReply next = Push();
    next.Raw.clear();
    if (Error err = controlMessageError(leftoverTLS_)) co_return err;
    bool complete = false;
    auto pend = [this](PushReply& r) {
        applyAuthPendingTimeout(r);
        if (!pushPending_) pushPending_.emplace();
        pushPending_->Merge(r);
    };
    TakenPush t = takePushReply(leftoverTLS_);
    leftoverTLS_ = std::move(t.rest);
    if (t.reply) {
        pend(*t.reply);
        if (t.reply->PushContinuation == 2) pushContinuationPending_ = true;
    }
    if (t.complete) {
        pushContinuationPending_ = false;
        complete = true;
    }
    if (Error err = controlMessageError(leftoverTLS_)) co_return err;
    if (!complete && currentTLS()) {
        const SteadyTime now = SteadyClock::now();
        SteadyTime continuation{};
        // The flag is a member, so a reply begun in an earlier call is still waited for in this
        // one.
        if (pushContinuationPending_) continuation = rekeyWaitDeadline(now);
        const SteadyTime wait = rekeyWaitDeadline(now);
        TokenRead r = co_await readTokenPushReply(continuation, controlEstablishedAt_, wait);
        if (r.err) co_return r.err;
        if (r.reply) {
            pend(*r.reply);
            if (r.reply->HasPushReply) {
                pushContinuationPending_ = r.reply->PushContinuation == 2;
                complete = !pushContinuationPending_;
            }
        }
        if (pushContinuationPending_) co_return errors::New("openvpn continued push reply incomplete");
    }
    if (!complete) {
        // A bare notice without a reply is forgotten, while parts of a real reply are kept for the
        // next call.
        if (pushPending_ && !pushPending_->HasPushReply) pushPending_.reset();
    } else if (pushPending_) {
        next.Merge(*pushPending_);
        pushPending_.reset();
    }
    adoptPush(std::move(next));
    co_return Error();
}

void Client::adoptPush(PushReply next) {
    // Taken before next is moved into push_. A pushed token becomes the password for later key
    // exchanges, and the user name changes only if the push named one.
    auto [user, pass, has] = next.AuthToken();
    {
        std::lock_guard lock(dataLock_);
        push_ = std::move(next);
    }
    if (has) {
        authPass_ = pass;
        if (!user.empty()) authUser_ = user;
    }
}

Task<Error> Client::consumePreviousKeyMessage(ByteView payload) {
    // There is no previous session before the first rekey, and the message is then ignored.
    if (!prevTLS_ || !prevControlConn_) co_return Error();
    prevControlConn_->UnsafeFeed(payload);
    // The detached stream ends each read once what was fed is taken.
    Bytes chunk(4096);
    for (;;) {
        net::IoResult n = co_await prevTLS_->Read(chunk);
        if (Error err = appendTLSControl(prevLeftoverTLS_, ByteView(chunk.data(), n.n))) co_return err;
        // The time-out of the drained stream is the expected end of this loop and is not reported.
        // Its bytes, if any, were appended beforehand.
        if (n.err || n.n == 0) break;
    }
    if (Error err = controlMessageError(prevLeftoverTLS_)) co_return err;
    TakenPush t = takePushReply(prevLeftoverTLS_);
    prevLeftoverTLS_ = std::move(t.rest);
    // A whole reply only: its lists join the known ones, its token becomes the credentials.
    if (t.reply && t.complete) {
        PushReply next = Push();
        next.Merge(*t.reply);
        adoptPush(std::move(next));
    }
    co_return Error();
}

Task<Error> Client::consumePreviousKeyMessages() {
    for (ControlPacket& p : control_->TakePreviousKeyMessages()) {
        if (Error err = co_await consumePreviousKeyMessage(p.Payload)) co_return err;
    }
    co_return Error();
}

// Runs once in each TLS session, after startTLSEpoch: exchanges the key method records, derives
// the keys, agrees on the cipher and installs the data channel. The first handshake also requests
// the pushed options; a rekey goes on with those already known.
Task<Result<PushReply>> Client::doKeyExchange(ContextPtr ctx, bool rekey) {
    // The first entry of DataCiphers is offered; Cipher counts only when that list is empty.
    const std::string offered =
        config_->DataCiphers.empty() ? config_->Cipher : normalizeCipher(config_->DataCiphers[0]);
    const std::string options =
        InstallScriptOptionsString(config_->Proto, offered, config_->Auth, config_->CompLZO);
    const std::string peerInfo =
        InstallScriptPeerInfo(offered, config_->DataCiphers, config_->CompLZO, config_->PeerInfo);
    // A token the previous key brought while this rekey's session came up signs this rekey in.
    if (rekey) {
        if (Error err = co_await consumePreviousKeyMessages()) co_return err;
    }
    KeyMethod2Record mine = NewClientKeyMethod2Record(options, peerInfo, authUser_, authPass_);
    const Bytes record = mine.MarshalClient();
    net::IoResult w = co_await tlsConn_->Write(record);
    if (w.err) co_return gofmt::Errorf("write key method 2 client record: %w", w.err);
    Result<KeyMethod2Record> server = co_await readServerKeyMethod(ctx);
    if (!server) co_return server.Err();
    // The keys depend on the random material of both sides and on both session ids, so each part
    // has to go into the place where the server puts it too.
    KeySource2 src;
    src.Client = mine.Sources.Client;
    src.Server = server->Sources.Server;
    const std::optional<SessionID> remote = control_->RemoteSessionID();
    Result<KeyMaterial> km =
        DeriveClientKeyMaterial(32, src, control_->LocalSessionID(), remote.value_or(SessionID{}));
    if (!km) co_return gofmt::Errorf("derive data channel keys: %w", km.Err());
    // Time-outs of a pending authentication count from here, so this has to be set before any push
    // message is read.
    controlEstablishedAt_ = SteadyClock::now();

    PushReply reply;
    if (rekey) {
        reply = Push();
    } else {
        net::IoResult pr = co_await tlsConn_->Write(PushRequestMessage());
        if (pr.err) co_return gofmt::Errorf("write push request: %w", pr.err);
        Result<PushReply> got = co_await readPushReply(ctx);
        if (!got) co_return got.Err();
        PushReply merged = Push();
        merged.Merge(*got);
        if (merged.Prefixes.empty()) co_return errors::New("openvpn push reply missing ifconfig address");
        reply = std::move(merged);
    }
    Result<std::string> cipher = NegotiateCipher(*config_, reply.DataCiphers, reply.Cipher);
    if (!cipher) co_return gofmt::Errorf("negotiate data cipher: %w", cipher.Err());
    negotiatedCipher_ = *cipher;
    // The keys were derived for 32 bytes before the cipher was known. Cutting them keeps the
    // leading part, for example 16 bytes for a cipher with 128-bit keys.
    const size_t keyLen = CipherKeyLength(*cipher);
    km->SendCipherKey.resize(keyLen);
    km->RecvCipherKey.resize(keyLen);
    Result<std::unique_ptr<DataChannel>> dc =
        NewDataChannel(&*km, *cipher, config_->Auth, reply.PeerID, control_->KeyID());
    if (!dc) co_return dc.Err();
    {
        // Stored before the key is installed, so that whoever sees the new key finds the options
        // that go with it.
        std::lock_guard lock(dataLock_);
        push_ = reply;
    }
    installData(std::move(*dc));
    if (rekey) {
        // The server sends under the new key once its record is out, so the key is installed
        // before the window for what the server pushes after a rekey.
        if (Error err = co_await consumeRekeyPush()) co_return gofmt::Errorf("consume rekey push: %w", err);
        // The push just consumed may have changed the options, so they are read again for the
        // caller.
        reply = Push();
    } else {
        auto [user, pass, has] = reply.AuthToken();
        if (has) {
            authPass_ = pass;
            if (!user.empty()) authUser_ = user;
        }
    }
    touchSend();
    touchReceive();
    co_return reply;
}

// Decides when sending moves to the newest key: once the server has used it, after 60 seconds in
// any case, or sooner if the old key runs out first. If sending on the old key began at 0 s and
// that key expires at 40 s, the switch is due just after 40 s.
bool shouldSwitchOutbound(const OutboundSwitch& s, SteadyTime now) {
    constexpr auto kSwitchAfter = std::chrono::seconds(60);
    if (s.newestIsSendKey) return false;
    if (s.peerActive || now - s.outboundStart > kSwitchAfter) return true;
    return s.sendKeyRetiring && s.retiringExpiry != SteadyTime{} && now > s.retiringExpiry;
}

bool Client::switchDueLocked(SteadyTime now) const {
    OutboundSwitch s;
    // Without a separate outbound key, sendKey falls back to data_, so there is nothing to switch.
    s.newestIsSendKey = !outboundKey_ || outboundKey_ == data_;
    s.peerActive = data_ && data_->PeerActive();
    s.outboundStart = outboundStart_;
    s.sendKeyRetiring = outboundKey_ && outboundKey_ == retiring_;
    s.retiringExpiry = retiringExpiry_;
    return shouldSwitchOutbound(s, now);
}

// Called when the server's soft reset arrives, so that the old key's time counts from then and not
// from the moment the new key is ready. With a window of 3600 s staged at 100 s, the expiry is
// 3700 s and the start works out as 100 s again.
void Client::stageRetiringWindow(SteadyTime deadline) {
    std::lock_guard lock(dataLock_);
    pendingRetiringExpiry_ = deadline;
    pendingOutboundStart_ = deadline - transitionWindow_;
}

void Client::installData(std::unique_ptr<DataChannel> dc) {
    std::lock_guard lock(dataLock_);
    const SteadyTime now = SteadyClock::now();
    DataChannelPtr prev = std::move(data_);
    data_ = std::move(dc);
    // Sending stays on the previous key until the switch rule moves it (the server may not have
    // installed the new one yet); the previous key is still accepted until its retirement.
    outboundKey_ = prev ? prev : data_;
    // Takes the staged start and expiry if a rekey set them, and clears both. An unset
    // pendingRetiringExpiry_ is how sendKey and ReadIPPacket know that no rekey is under way.
    outboundStart_ = prev && pendingOutboundStart_ != SteadyTime{} ? pendingOutboundStart_ : now;
    pendingOutboundStart_ = {};
    // The key that was retiring until now is let go here, so the client holds two data keys at
    // most.
    retiring_ = prev;
    if (prev) {
        retiringExpiry_ =
            pendingRetiringExpiry_ != SteadyTime{} ? pendingRetiringExpiry_ : now + transitionWindow_;
    } else {
        retiringExpiry_ = {};
    }
    pendingRetiringExpiry_ = {};
    dataChanged_.Fire();
    dataChanged_ = runtime::Signal();
}

Task<Result<DataChannelPtr>> Client::sendKey(ContextPtr ctx) {
    for (;;) {
        std::optional<runtime::Signal> changed;
        {
            std::lock_guard lock(dataLock_);
            if (!data_) {
                // After a failed rekey its error tells the sender more than the general message
                // below.
                if (lastRekeyErr_) co_return lastRekeyErr_;
                co_return errors::New("openvpn data channel is not ready");
            }
            const SteadyTime now = SteadyClock::now();
            // The previous key's time is over and the new one is not installed yet.
            if (pendingRetiringExpiry_ == SteadyTime{} || now < pendingRetiringExpiry_) {
                // No timer makes the switch; it happens here, when a packet is about to be sent.
                if (switchDueLocked(now)) {
                    outboundKey_ = data_;
                    outboundStart_ = now;
                }
                co_return outboundKey_ ? outboundKey_ : data_;
            }
            // Copied under the lock under which installData fires it, so a key installed between
            // this test and the wait is not missed.
            changed = dataChanged_;
        }
        auto [wctx, wcancel] = runtime::WithCancel(ctx);
        // The wait has to end when the client closes as well as when the caller's context ends.
        // Both cancel wctx, so ctx is asked afterwards which error to return.
        runtime::CancelRegistration reg = runCtx_->OnCancel([c = wcancel] { c(); });
        Error err = co_await changed->Wait(wctx);
        wcancel();
        if (err) {
            if (ctx && ctx->Err()) co_return ctx->Err();
            co_return net::ErrClosed;
        }
    }
}

// Sends the hard reset, waits for the server's answer, then runs TLS and the key exchange. On
// success the watcher takes over the control channel, and from then on it is the one that reads
// it.
Task<Result<PushReply>> Client::Handshake(ContextPtr ctx) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await control_->SendReset(ctx)) co_return gofmt::Errorf("send hard reset: %w", err);
    if (Error err = co_await waitServerReset(ctx)) co_return err;
    auto [hctx, hcancel] = runtime::WithCancel(ctx);
    runtime::CancelRegistration runReg = runCtx_->OnCancel([c = hcancel] { c(); });
    runtime::CancelRegistration interrupt = interruptTLSOnDone(hctx);
    // Shared with the retransmission task, whose callback may still run after this method has
    // returned.
    auto cause = std::make_shared<Error>();
    auto causeMu = std::make_shared<std::mutex>();
    std::function<void()> stop;
    if (config_->Proto == "udp") {
        stop = retransmitControl(hctx, [cause, causeMu, c = hcancel](Error err) {
            {
                std::lock_guard lock(*causeMu);
                // Keeps the first failure. Cancelling hctx below makes the exchange fail with a
                // mere cancellation, and this error then explains it.
                if (!*cause) *cause = err;
            }
            c();
        });
    }
    Result<PushReply> reply = Error();
    if (Error err = co_await startTLSEpoch(hctx)) {
        reply = err;
    } else {
        reply = co_await doKeyExchange(hctx, false);
    }
    if (stop) stop();
    interrupt.Stop();
    hcancel();
    Error why;
    {
        std::lock_guard lock(*causeMu);
        why = *cause;
    }
    // The most telling error is returned: first the failed retransmission, then the end of the
    // caller's context, and the exchange's own error last.
    if (!reply) {
        if (why) co_return why;
        if (ctx->Err()) co_return ctx->Err();
        co_return reply.Err();
    }
    if (why) co_return why;
    // The deadline taken from the caller's context was meant for the handshake and must not end
    // reads of the running session.
    tlsConn_->SetDeadline({});
    watcherDone_ = std::make_shared<runtime::Event>();
    // The watcher holds the client by shared pointer, so dropping the last outside reference does
    // not destroy the client while it runs. Close cancels runCtx_, and the watcher ends with it.
    runtime::SpawnOn(*home_, [](std::shared_ptr<Client> self) -> Task<void> {
        co_await self->watchControl();
    }(shared_from_this()));
    co_return reply;
}

void Client::failControl(Error err) {
    {
        std::lock_guard lock(dataLock_);
        // Recorded before the shutdown, so that senders and readers woken by the closed link find
        // the cause through LastRekeyError.
        lastRekeyErr_ = err;
    }
    if (cancel_) cancel_();
    mux_->Close();
}

// Waits for what the server sends between rekeys and handles one message at a time. After each
// wait runCtx_ is looked at before the error: an ended context means the client is closing, and
// any other failure shuts down the whole link through failControl.
Task<void> Client::watchControl() {
    std::shared_ptr<runtime::Event> done = watcherDone_;
    for (;;) {
        Result<ControlPacket> p = co_await control_->waitForSoftReset(runCtx_);
        if (runCtx_->Done()) break;
        if (!p) {
            failControl(gofmt::Errorf("wait for soft reset: %w", p.Err()));
            break;
        }
        if (p->Opcode == Opcode::P_CONTROL_V1 && p->KeyID != control_->KeyID()) {
            // The previous key's: a token renewed just before the server's soft reset.
            Error err = co_await consumePreviousKeyMessage(p->Payload);
            if (runCtx_->Done()) break;
            if (err) {
                failControl(gofmt::Errorf("consume parked rekey push: %w", err));
                break;
            }
            continue;
        }
        if (p->Opcode == Opcode::P_CONTROL_V1) {
            // A pushed message between rekeys (a new token, or an authentication failure).
            controlConn_->UnsafeFeed(p->Payload);
            // One TLS record may be spread over several control messages, so those already in
            // order are added before the session is read.
            consumeQueuedControl();
            Error err = co_await consumeRekeyPush();
            if (runCtx_->Done()) break;
            if (err) {
                failControl(gofmt::Errorf("consume parked rekey push: %w", err));
                break;
            }
            continue;
        }
        if (p->Opcode != Opcode::P_CONTROL_SOFT_RESET_V1) continue;
        stageRetiringWindow(SteadyClock::now() + transitionWindow_);
        // What the current session still has waiting must be used up now, because AdoptKeyID in
        // renegotiate empties the channel's queues.
        consumeQueuedControl();
        if (Error err = co_await consumeRekeyPush()) {
            if (!runCtx_->Done()) failControl(gofmt::Errorf("consume queued rekey push: %w", err));
            break;
        }
        if (runCtx_->Done()) break;
        Error err = co_await renegotiate(std::move(*p));
        if (runCtx_->Done()) break;
        if (err) {
            failControl(gofmt::Errorf("renegotiate: %w", err));
            break;
        }
    }
    done->Fire();
}

Task<Error> Client::renegotiate(ControlPacket softReset) {
    if (!tlsConn_ && !controlConn_)
        co_return errors::New("cannot renegotiate: tls connection not established");
    // The rekey ends with the client; its control reads and writes are bounded by the rekey time
    // (or an AUTH_PENDING deadline), not its context.
    auto [rctx, rcancel] = runtime::WithCancel(runCtx_);
    runtime::CancelRegistration interrupt = interruptTLSOnDone(rctx);
    const SteadyTime bound = rekeyWaitDeadline(SteadyClock::now());
    // The order matters: AdoptKeyID sets the counters back and empties the acknowledgements, so
    // the server's reset can be marked as received and acknowledged only afterwards. The
    // acknowledgement then travels with the client's own soft reset, message 0 under the new key
    // id.
    control_->AdoptKeyID(softReset.KeyID);
    control_->MarkReceived(softReset.MessageID);
    control_->QueueAck(softReset.MessageID);
    Result<uint32_t> sent = co_await control_->Send(rctx, Opcode::P_CONTROL_SOFT_RESET_V1, {});
    if (!sent) {
        interrupt.Stop();
        rcancel();
        clearControlOperationDeadline();
        co_return gofmt::Errorf("send soft reset: %w", sent.Err());
    }
    std::function<void()> stop;
    // No callback is given: a failed retransmission just ends the loop, and the exchange then
    // fails by its own error or at its time limit, unless it still completes.
    if (config_->Proto == "udp") stop = retransmitControl(rctx, nullptr);
    Error err = co_await startTLSEpoch(rctx, bound);
    if (err) err = gofmt::Errorf("tls epoch handshake: %w", err);
    if (!err) {
        Result<PushReply> r = co_await doKeyExchange(rctx, true);
        if (!r) err = gofmt::Errorf("rekey exchange: %w", r.Err());
    }
    if (stop) stop();
    interrupt.Stop();
    rcancel();
    clearControlOperationDeadline();
    co_return err;
}

// ---- the data path ----------------------------------------------------------------------------------

Task<Error> Client::WriteIPPacket(ContextPtr ctx, ByteView packet) {
    // May wait while a rekey is overdue, until the new key is installed or the client closes.
    Result<DataChannelPtr> dc = co_await sendKey(ctx);
    if (!dc) co_return dc.Err();
    Packet wire;
    // With LZO framing the packet goes behind the uncompressed-packet marker.
    if (Error err = (*dc)->Encrypt(packet, wire, config_->CompLZO == "yes" ? 0xFA : -1)) co_return err;
    Error err = co_await mux_->WritePacket(ctx, wire);
    if (err) {
        // A link closed by a failed rekey reports only that it is closed, so the rekey's error is
        // added to it.
        if (Error rekey = LastRekeyError()) co_return gofmt::Errorf("%w: %w", err, rekey);
        co_return err;
    }
    touchSend();
    co_return Error();
}

Task<Error> Client::WritePing(ContextPtr ctx) {
    Result<DataChannelPtr> dc = co_await sendKey(ctx);
    if (!dc) co_return dc.Err();
    Packet wire;
    // Sent without the LZO marker; ReadIPPacket likewise looks for a ping before it decompresses.
    if (Error err = (*dc)->Encrypt(ByteView(kPingPayload, 16), wire)) co_return err;
    Error err = co_await mux_->WritePacket(ctx, wire);
    // A ping that failed does not count as traffic, so the idle time for sending keeps growing.
    if (!err) touchSend();
    co_return err;
}

Task<Result<Packet>> Client::ReadIPPacket(ContextPtr ctx) {
    for (;;) {
        Result<Packet> p = co_await mux_->ReadDataPacket(ctx);
        if (!p) {
            if (Error rekey = LastRekeyError()) co_return gofmt::Errorf("%w: %w", p.Err(), rekey);
            co_return p.Err();
        }
        // The low three bits of the first byte hold the key id, so 0x31 gives key 1. The
        // multiplexer queues no empty packet, so the byte exists.
        const uint8_t key = (*p)[0] & 7;
        DataChannelPtr dc;
        bool newest = false;
        {
            std::lock_guard lock(dataLock_);
            const SteadyTime now = SteadyClock::now();
            // Past an overdue rekey's deadline nothing is accepted; a retired key no longer is.
            const bool overdue = pendingRetiringExpiry_ != SteadyTime{} && now >= pendingRetiringExpiry_;
            if (!overdue && data_ && data_->KeyID() == key) {
                dc = data_;
                newest = true;
            } else if (!overdue && retiring_ && retiring_->KeyID() == key &&
                       (retiringExpiry_ == SteadyTime{} || now < retiringExpiry_)) {
                dc = retiring_;
            }
        }
        if (!dc) continue;  // an unknown or retired key id: dropped
        // Another name for the same buffer: the packet is decrypted and decompressed in place and
        // then moved out to the caller.
        Packet& plain = *p;
        if (Error err = dc->Decrypt(plain)) continue;  // fails authentication or replays: dropped
        // A packet that decrypts under the newest key shows that the server has installed it,
        // which lets sending move to that key.
        if (newest) dc->MarkPeerActive();
        // Comes after decryption, so that only an authentic packet counts as a sign of life. A
        // ping counts too, although it is not passed on.
        touchReceive();
        if (IsPingPacket(plain)) continue;
        // A packet that decrypted but does not decode ends the reading: the link is not what
        // both sides agreed on.
        if (config_->CompLZO == "yes" && !plain.empty()) {
            if (Error err = lzo1xDecompressPacket(plain)) co_return err;
        }
        if (plain.empty()) continue;
        co_return std::move(plain);
    }
}

}  // namespace core::openvpn
