/*
 * Frames many streams onto one connection and takes them apart again, for both the client and the
 * server end. Outgoing data, SYN and FIN frames meet in writeConn, where one mutex keeps frames
 * whole and where early client bytes are held back, joined and padded. Incoming frames are handled
 * by a single read loop, which feeds streams, answers control frames and ends the session when it
 * returns. The stream wrapper turns the multiplexer's errors into one lasting error per stream and
 * reports handshake results to peers of version 2 or later. A client has to queue its settings
 * before its first SYN, because a server that sees a SYN first sends an alert and ends.
 */
#include "core/engine/transport/anytls/session/session.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/mux/session.h"

namespace core::anytls::session {

const Error ErrClosedPipe = errors::Sentinel("io: read/write on closed pipe");

namespace {

namespace asio = boost::asio;
using mux::detail::Be16;
using mux::detail::Be32;
using mux::detail::PutBe16;
using mux::detail::PutBe32;

const Error errControlTooLong = errors::Sentinel("anytls: control payload does not fit a frame");

// Needs headerSize (7) writable bytes at p. A data frame of 300 bytes on stream 5 gives 2, then 00
// 00 00 05, then 01 2C.
void putHeader(uint8_t* p, uint8_t cmd, uint32_t sid, uint16_t len) {
    p[0] = cmd;
    PutBe32(p + 1, sid);
    PutBe16(p + 5, len);
}

// A data write of more than the allocator's largest class goes out as one buffer of frames too (one
// connection write per stream write). Each loop thread keeps one such buffer for the next write,
// as a bulk transfer would otherwise map and unmap one per write; it belongs to no connection.
constexpr size_t kMaxWriteFrames = 3;
// 3 * (65535 + 7) = 196626 bytes, the size of a MaxPayload write with its three headers.
constexpr size_t kMaxWriteSize = kMaxWriteFrames * (maxFramePayload + headerSize);
thread_local std::vector<uint8_t> spareFrames;

// Swapping leaves the thread's spare empty, so a second write that starts while the first is
// suspended gets a vector of its own. Reserving the full size whatever is asked for keeps the
// capacity at the value giveFrames looks for.
std::vector<uint8_t> takeFrames(size_t size) {
    std::vector<uint8_t> b;
    b.swap(spareFrames);
    b.reserve(kMaxWriteSize);
    b.resize(size);
    return b;
}

// Keeps the buffer when the thread has no spare and the capacity is the standard one; otherwise it
// is freed on return, so a thread holds at most one.
void giveFrames(std::vector<uint8_t> b) {
    if (spareFrames.capacity() == 0 && b.capacity() == kMaxWriteSize) spareFrames.swap(b);
}

// The value of "v" as a decimal integer, kept in 8 bits; false when absent or not a number.
bool versionOf(const padding::StringMap& m, int64_t& v) {
    auto it = m.find("v");
    if (it == m.end()) return false;
    const std::string& s = it->second;
    // The whole string has to be consumed: "2" is accepted, "2x" is not, and a number beyond 64
    // bits fails through ec.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Declared ahead because the stream holds its session; the stream methods that need the full class
// are defined after it.
class Impl;

// Wraps a multiplexer stream for the caller. It holds a strong reference to the session, so the
// session object outlives its streams. The first lasting error is stored in dieErr_ and repeated
// by later calls, and closing takes effect once.
class AnyStream final : public Stream {
  public:
    AnyStream(std::shared_ptr<Impl> sess, mux::detail::StreamPtr inner, std::function<void()> onClose)
        : sess_(std::move(sess)), inner_(std::move(inner)), onClose_(std::move(onClose)) {}
    // Dropping the last reference counts as closing, so onClose still runs for a stream nobody
    // closed explicitly.
    ~AnyStream() override { (void)Close(); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (closed_) co_return net::IoResult{0, dieErr()};
        net::IoResult r = co_await inner_->Read(p);
        // An error that comes along with data is passed on untouched; the translation applies when
        // nothing was read.
        if (r.n == 0 && r.err) r.err = ended(r.err);
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (closed_) co_return net::IoResult{0, dieErr()};
        // Checked before the write so that data for a stream the peer has finished fails here with
        // the stored error.
        if (Error err = knownEnd()) co_return net::IoResult{0, err};
        net::IoResult r = co_await inner_->Write(p);
        if (r.err && errors::Is(r.err, mux::ErrSessionClosed)) r.err = ended(r.err);
        co_return r;
    }
    // After the peer's FIN or the session's end: the closed-connection error, and no FIN.
    Error Close() override {
        if (closed_.exchange(true)) return dieErr();
        // Has to be read before ErrClosedPipe is stored below, or every close would look like a
        // stream that had already ended.
        Error known = knownEnd();
        {
            std::lock_guard lock(errMu_);
            // An earlier cause is kept, so reads after closing a stream the peer ended still
            // report the closed connection.
            if (!dieErr_) dieErr_ = ErrClosedPipe;
        }
        Error err = inner_->Close();
        // Runs after the inner stream is closed. The exchange also drops whatever the callback
        // captured, which could otherwise live as long as this stream object.
        if (onClose_) std::exchange(onClose_, nullptr)();
        return known ? known : err;
    }
    Error CloseWrite() override { return net::ErrUnsupported; }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
    Task<Error> WaitReadable() override { return inner_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return inner_->TryRead(p); }
    runtime::Loop* Home() const override { return inner_->Home(); }

    Task<Error> HandshakeSuccess() override;
    Task<Error> HandshakeFailure(Error err) override;

  private:
    Error dieErr() {
        std::lock_guard lock(errMu_);
        // The fallback covers a call that sees closed_ set in the moment before Close has stored
        // its error.
        return dieErr_ ? dieErr_ : ErrClosedPipe;
    }
    // The error that ended the stream, once a read or write ran into the end: the peer's FIN and
    // the session's end read as the closed connection, the first one seen stays.
    Error ended(const Error& err) {
        std::lock_guard lock(errMu_);
        if (dieErr_) return dieErr_;
        // A deadline does not end the stream, so it is returned without being stored; a later read
        // under a new deadline can succeed.
        if (errors::Is(err, net::ErrDeadlineExceeded)) return err;
        const bool closedConn = errors::Is(err, errors::ErrEOF) || errors::Is(err, mux::ErrSessionClosed) ||
                                errors::Is(err, net::ErrClosed) || IsSessionClosed();
        dieErr_ = closedConn ? net::ErrClosed : err;
        return dieErr_;
    }
    // What ended the stream already, as far as this task can see without its session's loop.
    Error knownEnd() {
        {
            std::lock_guard lock(errMu_);
            if (dieErr_) return dieErr_;
        }
        // The remote state is looked at only from the stream's own loop. On another thread the
        // answer is "not known", and the end shows up through the read or write itself.
        const bool peerDone = runtime::OnLoop(*inner_->Home()) && inner_->RemoteDone();
        if (!peerDone && !IsSessionClosed()) return Error();
        std::lock_guard lock(errMu_);
        // Tested again because the lock was released in between and another task may have stored
        // an error.
        if (!dieErr_) dieErr_ = net::ErrClosed;
        return dieErr_;
    }
    bool IsSessionClosed() const;

    std::shared_ptr<Impl> sess_;
    mux::detail::StreamPtr inner_;
    std::function<void()> onClose_;
    std::atomic<bool> closed_{false};
    // Shared by both handshake reports: whichever comes first takes it, even if it then sends
    // nothing.
    std::atomic<bool> reported_{false};
    std::mutex errMu_;  // guards dieErr_
    Error dieErr_;
};

// The session for both roles, on top of the multiplexer's base class. The client_ flag selects the
// role: the client buffers its opening, pads and arms the watchdog, while the server checks
// settings and answers them. Coroutines here keep a local self so that the object survives their
// suspensions.
class Impl final : public mux::detail::SessionBase, public Session {
  public:
    Impl(net::ConnPtr conn, bool client, padding::SchemeRefPtr padding, std::string clientMetadata)
        : SessionBase(std::move(conn), client),
          padding_(std::move(padding)),
          clientMetadata_(std::move(clientMetadata)),
          synTimer_(Executor()) {
        // Ids count up from 1. SendOpen relies on this to tell the first stream, whose SYN is
        // buffered, from later ones.
        nextId_ = 1;
        sendPadding_ = client;
    }

    std::shared_ptr<Impl> self() { return std::static_pointer_cast<Impl>(shared_from_this()); }

    // ---- Session
    Task<Result<StreamPtr>> OpenStream(std::function<void()> onClose) override {
        if (IsClosed()) co_return ErrClosedPipe;
        Result<net::ConnPtr> s = co_await Open();
        if (!s) co_return s.Err();
        auto inner = std::static_pointer_cast<mux::detail::Stream>(*s);
        co_return StreamPtr(std::make_shared<AnyStream>(self(), std::move(inner), std::move(onClose)));
    }
    bool IsClosed() const override { return SessionBase::IsClosed(); }
    // Has its own flag instead of using IsClosed, since the session may already have died from a
    // connection error; the first Close after that still tidies up and succeeds. The deadline of
    // now makes pending connection operations time out.
    Error Close() override {
        if (closeCalled_.exchange(true)) return ErrClosedPipe;
        (void)conn_->SetDeadline(Clock::now());
        SessionBase::Close();
        runDieHook();
        return Error();
    }
    void SetDieHook(std::function<void()> hook) override {
        std::lock_guard lock(hookMu_);
        dieHook_ = std::move(hook);
    }
    uint8_t PeerVersion() const override { return peerVersion_.load(std::memory_order_acquire); }

    // ---- framing
    mux::detail::StreamWindow Window() const override { return {}; }
    // The peer's streams are synchronous pipes: a lagging reader holds the session's reads.
    bool HoldsSession() const override { return true; }
    size_t QueueLimit() const override { return mux::detail::kMaxQueued; }
    // 3 * 65535 = 196605 bytes, which SendData turns into three full frames that exactly fill a
    // spare buffer.
    size_t MaxPayload() const override { return kMaxWriteFrames * maxFramePayload; }
    uint32_t NextId() override { return nextId_++; }

    // Nothing reaches the wire here: with buffering_ set, the settings frame lands in pending_.
    // The guard's scope ends before writeControl because writeConn takes the same mutex. The
    // digest lets the server see whether the client's padding scheme matches its own.
    Task<Error> Handshake() override {
        if (!client_) co_return Error();
        auto self = this->self();
        {
            runtime::AsyncLockGuard guard = co_await runtime::Acquire(WriteMutex());
            buffering_ = true;
        }
        padding::StringMap settings{{"v", "2"},
                                    {"client", clientMetadata_},
                                    {"padding-md5", padding_->Load()->Md5}};
        std::string text = padding::ToBytes(settings);
        co_return co_await writeControl(cmdSettings, 0, std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                                                   text.size()));
    }

    Task<Error> SendOpen(mux::detail::Stream& s) override {
        auto self = this->self();
        // Armed before the SYN is written, so an answer arriving while that write is suspended
        // finds a timer to cancel. Stream 1 has no watchdog, as its SYN waits in pending_ for the
        // first data.
        if (s.Id() >= 2 && PeerVersion() >= 2) armSynWatchdog();
        if (Error err = co_await writeControl(cmdSYN, s.Id(), {})) co_return err;
        runtime::AsyncLockGuard guard = co_await runtime::Acquire(WriteMutex());
        // Clearing the flag sends nothing by itself. For the first stream, settings and SYN stay
        // in pending_ until the next writeConn call puts them in front of its own bytes; for later
        // streams the flag is already false and the SYN has gone out.
        buffering_ = false;
        co_return Error();
    }

    Task<Error> SendData(mux::detail::Stream& s, std::span<const uint8_t> p) override {
        if (p.empty()) co_return Error();
        if (s.RemoteDone()) co_return net::ErrClosed;
        auto self = this->self();
        // Rounds up: 70000 bytes need 2 frames, of 65535 and 4465 bytes, so size is 70000 + 14 =
        // 70014.
        const size_t frames = (p.size() + maxFramePayload - 1) / maxFramePayload;
        const size_t size = p.size() + frames * headerSize;
        auto fill = [&](uint8_t* out) {
            for (size_t off = 0; off < p.size(); off += maxFramePayload) {
                const size_t n = std::min(maxFramePayload, p.size() - off);
                putHeader(out, cmdPSH, s.Id(), uint16_t(n));
                std::memcpy(out + headerSize, p.data() + off, n);
                out += headerSize + n;
            }
        };
        if (size <= pool::kMaxClass) {
            buf::Buffer frame = buf::Buffer::NewSize(size);
            fill(frame.Extend(size).data());
            co_return co_await writeConn(frame.Bytes());
        }
        std::vector<uint8_t> frame = takeFrames(size);
        fill(frame.data());
        Error err = co_await writeConn(frame);
        // Returned after a failed write as well, since the write has finished with the bytes by
        // then.
        giveFrames(std::move(frame));
        co_return err;
    }

    Task<Error> SendFin(mux::detail::Stream& s) override {
        if (s.RemoteDone()) co_return Error();  // the peer ended it: nothing to tell
        co_return co_await writeControl(cmdFIN, s.Id(), {});
    }

    Task<Error> ReadLoop() override {
        auto self = this->self();
        Error err = co_await readLoop();
        // Wakes the watchdog task, which holds a reference to the session and would otherwise keep
        // it until the timer ran out.
        synTimer_.cancel();
        Die(err);
        runDieHook();
        co_return err;
    }

    // Sends one frame under a 5 second write deadline and lifts the deadline afterwards so that
    // data writes are not bound by it. A failed control write closes the whole session, because
    // the peer's view of its streams can no longer be relied on.
    Task<Error> writeControl(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload) {
        // The length field has 16 bits; a longer payload would be cut by the cast and the peer
        // would lose the frame boundaries.
        if (payload.size() > maxFramePayload) co_return errControlTooLong;
        auto self = this->self();
        buf::Buffer frame = buf::Buffer::NewSize(headerSize + payload.size());
        putHeader(frame.Extend(headerSize).data(), cmd, sid, uint16_t(payload.size()));
        frame.Write(payload);
        (void)conn_->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
        Error err = co_await writeConn(frame.Bytes());
        if (err) {
            (void)Close();
            co_return err;
        }
        (void)conn_->SetWriteDeadline({});
        co_return Error();
    }
    // The task reads through the view, so the caller keeps the text alive until the task has been
    // awaited.
    Task<Error> writeControlText(uint8_t cmd, uint32_t sid, std::string_view text) {
        return writeControl(cmd, sid, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

  private:
    // Called with the write mutex held. An error ends the session, since part of a frame may have
    // gone out and the peer could not find the next header.
    Task<Error> writeRaw(std::span<const uint8_t> b) {
        net::IoResult r = co_await conn_->Write(b);
        if (r.err) Die(r.err);
        co_return r.err;
    }

    // Every write to the connection: collected while buffering, cut and padded in the first
    // packets, plain after.
    Task<Error> writeConn(std::span<const uint8_t> b) {
        auto self = this->self();
        runtime::AsyncLockGuard guard = co_await runtime::Acquire(WriteMutex());
        // Checked after the lock is held, as the session may have ended while this write was
        // waiting.
        if (IsClosed()) co_return ErrClosedPipe;
        if (buffering_) {
            pending_.insert(pending_.end(), b.begin(), b.end());
            co_return Error();
        }
        std::vector<uint8_t> joined;
        if (!pending_.empty()) {
            joined = std::move(pending_);
            pending_.clear();
            joined.insert(joined.end(), b.begin(), b.end());
            // b now points into joined, which therefore has to live until the write below is done.
            b = joined;
        }
        if (sendPadding_) {
            // Counts calls that reach the wire, not frames: the joined settings, SYN and first
            // data are packet 1. With a Stop of 8, packets 1 to 7 are padded, and packet 8
            // switches padding off and goes out plain.
            const uint32_t pkt = ++pktCounter_;
            // Loaded for each packet, so a scheme replaced in the meantime applies from the next
            // one.
            padding::FactoryPtr scheme = padding_->Load();
            if (pkt < scheme->Stop) co_return co_await writePadded(b, scheme->GenerateRecordPayloadSizes(pkt));
            sendPadding_ = false;
        }
        co_return co_await writeRaw(b);
    }

    // Cuts b to the listed sizes and fills up with waste frames, one connection write per size.
    // For 100 bytes and sizes 30, CheckMark, 200: 30 bytes go out, the mark sees 70 left and lets
    // the list go on, then 70 data bytes, a 7-byte header and 123 zeros make up 200. Cuts may fall
    // inside a frame, as the reader sees one continuous byte stream.
    Task<Error> writePadded(std::span<const uint8_t> b, std::vector<int64_t> sizes) {
        size_t off = 0;
        for (int64_t l : sizes) {
            const size_t r = b.size() - off;
            if (l == padding::CheckMark) {
                // The mark stops the list once the data is used up, so the sizes after it produce
                // no packets of pure waste.
                if (r == 0) break;
                continue;
            }
            const size_t size = size_t(l);
            if (r == 0) {
                if (size > maxFramePayload) co_return errControlTooLong;  // refused by the scheme's check
                // In a packet of pure waste the size counts the payload alone: a size of 200 puts
                // 207 bytes on the wire.
                buf::Buffer waste = buf::Buffer::NewSize(headerSize + size);
                std::span<uint8_t> w = waste.Extend(headerSize + size);
                std::memset(w.data(), 0, w.size());
                putHeader(w.data(), cmdWaste, 0, uint16_t(size));
                if (Error err = co_await writeRaw(w)) co_return err;
            } else if (size < r) {
                if (Error err = co_await writeRaw(b.subspan(off, size))) co_return err;
                off += size;
            } else {
                // Signed, because the result can be negative: with 70 bytes left and a size of 75
                // it is -2. There is then no room for a waste header and a payload, so the data
                // goes out short of the listed size.
                const int64_t pad = int64_t(size) - int64_t(r) - int64_t(headerSize);
                if (pad <= 0) {
                    if (Error err = co_await writeRaw(b.subspan(off))) co_return err;
                } else {
                    if (size_t(pad) > maxFramePayload) co_return errControlTooLong;
                    buf::Buffer out = buf::Buffer::NewSize(size);
                    out.Write(b.subspan(off));
                    std::span<uint8_t> w = out.Extend(headerSize + size_t(pad));
                    std::memset(w.data(), 0, w.size());
                    putHeader(w.data(), cmdWaste, 0, uint16_t(pad));
                    if (Error err = co_await writeRaw(out.Bytes())) co_return err;
                }
                off = b.size();
            }
        }
        // Data beyond the last listed size goes out in one piece.
        if (off < b.size()) co_return co_await writeRaw(b.subspan(off));
        co_return Error();
    }

    Task<Result<std::string>> readText(size_t n) {
        std::string s(n, '\0');
        net::IoResult r = co_await net::ReadFull(*conn_, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
        // The header promised n bytes, so an end of the connection here is a broken frame and not
        // an orderly finish.
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
        co_return s;
    }

    // One timer serves the whole session: arming it again ends the earlier wait with an error
    // code, and that task leaves without closing. If 3 seconds pass with no SYN-ACK, the session
    // is closed with all its streams.
    void armSynWatchdog() {
        synTimer_.expires_after(std::chrono::seconds(3));  // replaces the one running
        // The session is passed as a parameter, which the coroutine keeps; a capture would die
        // with the temporary lambda.
        runtime::Spawn(Executor(), [](std::shared_ptr<Impl> self) -> Task<void> {
            auto [ec] = co_await self->synTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!ec) (void)self->Close();
        }(self()));
    }

    void runDieHook() {
        std::function<void()> hook;
        {
            std::lock_guard lock(hookMu_);
            // Close and the end of ReadLoop can both get here; taking the hook out under the lock
            // lets it run once. It is called after the lock is released, so it may call back into
            // the session.
            hook = std::exchange(dieHook_, nullptr);
        }
        if (hook) hook();
    }

    // Handles one frame per round. Each command that reads its payload has to take exactly len
    // bytes, as the next header follows directly. Returning ends the session; an empty error marks
    // an end by alert.
    Task<Error> readLoop() {
        bool settingsReceived = false;
        uint8_t header[headerSize];
        for (;;) {
            if (IsClosed()) co_return ErrClosedPipe;
            net::IoResult r = co_await net::ReadFull(*conn_, header);
            if (r.err) co_return r.err;
            const uint8_t cmd = header[0];
            const uint32_t sid = Be32(header + 1);
            const size_t len = Be16(header + 5);
            switch (cmd) {
                case cmdWaste:
                    if (len > 0)
                        if (Error err = co_await Discard(len)) co_return err;
                    break;
                case cmdSYN:
                    if (!client_ && !settingsReceived) {
                        (void)co_await writeControlText(cmdAlert, 0, "client did not send its settings");
                        co_return Error();
                    }
                    if (client_) {
                        // A client opens no stream for the server: refuse it at once.
                        if (Error err = co_await writeControl(cmdFIN, sid, {})) co_return err;
                    } else {
                        (void)Accepted(sid);  // an id already open is ignored
                    }
                    break;
                case cmdPSH:
                    if (len > 0) {
                        // Null when the id is unknown or the stream was already forgotten; the
                        // payload is still handed to ReadPayload, since it sits in front of the
                        // next header.
                        const mux::detail::StreamPtr target = Find(sid);
                        // A frame is handed over once the reader has taken the one before: a
                        // stream holds at most one frame, and a reader that stops stops the session.
                        while (target && target->Buffered() > 0 && !target->LocalDone() && !IsClosed()) {
                            // The conditions are tested again after each wake. A stream closed on
                            // this side ends the wait, because no reader is left to empty it and
                            // the session would stall.
                            co_await DrainWaker().Wait({});
                        }
                        if (IsClosed()) co_return ErrClosedPipe;
                        if (Error err = co_await ReadPayload(target, len)) co_return err;
                    }
                    break;
                case cmdFIN:
                    if (mux::detail::StreamPtr s = Find(sid)) {
                        // Forgotten first, so later frames with this id no longer find the stream.
                        // A FIN for an unknown id is dropped without an answer.
                        Forget(sid);
                        s->RemoteFin();
                    }
                    break;
                case cmdSettings: {
                    // An empty frame does not count as settings: settingsReceived stays false and
                    // a following SYN is refused.
                    if (len == 0) break;
                    Result<std::string> text = co_await readText(len);
                    if (!text) co_return text.Err();
                    if (client_) break;
                    padding::StringMap m = padding::StringMapFromBytes(*text);
                    padding::FactoryPtr scheme = padding_->Load();
                    auto md5 = m.find("padding-md5");
                    if ((md5 == m.end() ? std::string() : md5->second) != scheme->Md5)
                        if (Error err = co_await writeControlText(cmdUpdatePaddingScheme, 0, scheme->RawScheme))
                            co_return err;
                    int64_t v = 0;
                    // A client below version 2 gets no server settings, and peerVersion_ stays 0,
                    // which silences the handshake reports.
                    if (versionOf(m, v) && v >= 2) {
                        peerVersion_.store(uint8_t(v), std::memory_order_release);
                        if (Error err = co_await writeControlText(cmdServerSettings, 0, "v=2")) co_return err;
                    }
                    settingsReceived = true;
                    break;
                }
                case cmdAlert: {
                    if (len == 0) break;
                    Result<std::string> text = co_await readText(len);
                    if (!text) co_return text.Err();
                    if (client_) log::Errorln("[Alert from server] %s", *text);
                    // An alert ends the session on either side, without an error.
                    co_return Error();
                }
                case cmdUpdatePaddingScheme: {
                    if (len == 0) break;
                    Result<std::string> text = co_await readText(len);
                    if (!text) co_return text.Err();
                    if (!client_) break;
                    // The digest is for the log lines; the update itself works on the raw text.
                    const std::string digest = utils::MakeHash(std::string_view(*text)).String();
                    if (padding::UpdatePaddingScheme(*text, *padding_)) {
                        log::Debugln("[Update padding succeed] %s\n", digest);
                    } else {
                        log::Warnln("[Update padding failed] %s\n", digest);
                    }
                    break;
                }
                case cmdSYNACK: {
                    // Any SYN-ACK stops the watchdog, whichever stream it names, as it shows that
                    // the peer still answers.
                    synTimer_.cancel();
                    if (len == 0) break;
                    Result<std::string> text = co_await readText(len);
                    if (!text) co_return text.Err();
                    if (mux::detail::StreamPtr s = Find(sid)) {
                        // An empty payload means success and has left above; text here is the
                        // server's reason, which the stream's user sees after "remote: ". The FIN
                        // then tells the server that the id is finished.
                        Forget(sid);
                        s->Fail(errors::New("remote: " + *text));
                        if (Error err = co_await writeControl(cmdFIN, sid, {})) co_return err;
                    }
                    break;
                }
                case cmdHeartRequest:
                    if (Error err = co_await writeControl(cmdHeartResponse, sid, {})) co_return err;
                    break;
                case cmdServerSettings: {
                    if (len == 0) break;
                    Result<std::string> text = co_await readText(len);
                    if (!text) co_return text.Err();
                    int64_t v = 0;
                    // From here on SendOpen arms the watchdog if the version is 2 or higher. A
                    // server reads the text and drops it.
                    if (client_ && versionOf(padding::StringMapFromBytes(*text), v))
                        peerVersion_.store(uint8_t(v), std::memory_order_release);
                    break;
                }
                default:
                    break;  // heart responses and unknown commands carry nothing to read
            }
        }
    }

    // The reference is also held by whoever created the session, and UpdatePaddingScheme acts on
    // it rather than on a private copy.
    padding::SchemeRefPtr padding_;
    std::string clientMetadata_;
    asio::steady_timer synTimer_;  // the SYN-ACK watchdog, on the session's loop
    // 0 until the peer's settings announce a version, so features of version 2 stay off till then.
    std::atomic<uint8_t> peerVersion_{0};
    // Makes a second Close fail; a session that died by itself leaves it false.
    std::atomic<bool> closeCalled_{false};
    std::mutex hookMu_;
    std::function<void()> dieHook_;
    // Under the write mutex.
    bool buffering_ = false;
    bool sendPadding_ = false;
    uint32_t pktCounter_ = 0;
    // The client's frames held back while buffering_ is set, in wire order.
    std::vector<uint8_t> pending_;
};

bool AnyStream::IsSessionClosed() const { return sess_->IsClosed(); }

Task<Error> AnyStream::HandshakeSuccess() {
    if (reported_.exchange(true) || sess_->PeerVersion() < 2) co_return Error();
    co_return co_await sess_->writeControl(cmdSYNACK, inner_->Id(), {});
}

Task<Error> AnyStream::HandshakeFailure(Error err) {
    // A call without an error sends nothing, since an empty SYN-ACK would read as success at the
    // client. It still uses up the one report.
    if (reported_.exchange(true) || sess_->PeerVersion() < 2 || !err) co_return Error();
    const std::string text = err.Message();
    co_return co_await sess_->writeControlText(cmdSYNACK, inner_->Id(), text);
}

}  // namespace

SessionPtr NewClientSession(net::ConnPtr conn, padding::SchemeRefPtr padding, std::string clientMetadata) {
    auto s = std::make_shared<Impl>(std::move(conn), true, std::move(padding), std::move(clientMetadata));
    // Started after construction, because self() needs a shared_ptr that already owns the object.
    s->Start();
    return s;
}

Task<Error> ServeSession(net::ConnPtr conn, padding::SchemeRefPtr padding, StreamHandler onNewStream) {
    auto s = std::make_shared<Impl>(std::move(conn), false, std::move(padding), std::string());
    s->Start();
    for (;;) {
        Result<net::ConnPtr> accepted = co_await s->Accept();
        // A failed Accept ends the loop; streams already handed out hold the session themselves.
        if (!accepted) break;
        auto inner = std::static_pointer_cast<mux::detail::Stream>(*accepted);
        StreamPtr stream = std::make_shared<AnyStream>(s, std::move(inner), nullptr);
        // Read before the stream is moved into the task below.
        runtime::Loop& home = *stream->Home();
        // Each task gets its own copy of the handler, so it does not depend on this coroutine's
        // frame, and runs on the stream's loop, where knownEnd can see the peer's FIN.
        runtime::Spawn(runtime::LoopExecutor(home), [](StreamHandler h, StreamPtr st) -> Task<void> {
            co_await h(std::move(st));
        }(onNewStream, std::move(stream)));
    }
    co_await s->Wait();
    (void)s->Close();
    co_return Error();
}

}  // namespace core::anytls::session
