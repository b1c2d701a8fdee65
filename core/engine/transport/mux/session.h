#pragma once

// The machinery the three framings share: streams with their receive queues, wake-ups, the session's
// stream table and its serialised writes. Private to the package (it includes Asio).

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/transport/mux/mux.h"

namespace core::mux::detail {

// The most a stream queues in a framing that holds its session for a lagging reader.
inline constexpr size_t kMaxQueued = 256 * 1024;
// The most a stream queues in a framing without windows before it is reset.
inline constexpr size_t kMaxUnread = 4 << 20;
// What the reader of a stream reset for lagging past its limit sees.
extern const Error ErrReceiveQueueFull;

// Wakes one waiting task of the loop; a Wake with nobody waiting is kept for the next Wait.
class Waker {
  public:
    explicit Waker(runtime::Executor ex);
    // False when the deadline passed first.
    Task<bool> Wait(net::Deadline deadline);
    void Wake();

  private:
    boost::asio::steady_timer timer_;
    bool notified_ = false;
};

class SessionBase;

// Session-wide knobs each framing sets.
struct StreamWindow {
    uint32_t receive = 0;  // what this side lets the peer send before it hears back; 0: no window
    uint32_t send = 0;     // what the peer allows at first
};

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
  public:
    Stream(std::shared_ptr<SessionBase> session, uint32_t id, StreamWindow window);
    ~Stream() override;

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    Error CloseWrite() override;
    net::AddrPtr LocalAddr() const override;
    net::AddrPtr RemoteAddr() const override;
    Error SetReadDeadline(net::Deadline t) override;
    Error SetWriteDeadline(net::Deadline t) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;
    runtime::Loop* Home() const override;

    uint32_t Id() const { return id_; }

    // Called by the session on its loop.
    size_t Buffered() const { return buffered_; }
    // Room in the receive queue for n more bytes (pooled buffers; a drained queue holds none).
    std::span<uint8_t> ReceiveRoom();
    void Received(size_t n);
    void RemoteFin();
    void Fail(Error err);  // reset by the peer, or the session ended
    // Its reader lagged past the stream's limit: drops what it holds, fails with err and resets
    // the stream alone.
    void Overflow(Error err);
    void AddSendWindow(int64_t delta);
    int64_t SendWindow() const { return sendWindow_; }
    bool LocalDone() const { return closed_; }
    void WakeWriter() { writeWaker_.Wake(); }
    bool RemoteDone() const { return remoteFin_ || err_; }

    // How much the reader took since the last window update this side sent.
    uint64_t consumedUnacked = 0;
    uint64_t consumedTotal = 0;  // for smux v2's update frames
    uint64_t peerConsumed = 0, written = 0;
    int64_t receiveWindow = 0;
    std::string destination;  // Mux.Cool server: the session's destination, "host:port"
    // Mux.Cool server: a UDP session's destination, each frame's data one datagram (null: a stream)
    std::shared_ptr<net::SocksAddr> datagramsTo;
    bool answered = false;  // h2mux client: the response status was read  // what the peer may still send,
                            // where the framing counts it

  private:
    Task<net::IoResult> ReadHome(std::span<uint8_t> p);
    Task<net::IoResult> WriteHome(std::span<const uint8_t> p);
    Task<Error> WaitReadableHome();
    Error ReadError() const;
    size_t TakeBuffered(std::span<uint8_t> p);
    void OnHome(std::function<void()> fn);
    void DoClose(bool writeOnly);

    std::shared_ptr<SessionBase> session_;
    const uint32_t id_;
    std::deque<buf::Buffer> queue_;
    size_t buffered_ = 0;
    Waker readWaker_, writeWaker_;
    net::Deadline readDeadline_{}, writeDeadline_{};
    int64_t sendWindow_;
    bool remoteFin_ = false;
    bool finSent_ = false;
    bool closed_ = false;
    bool receiving_ = false;  // the read loop is filling the queue's last buffer
    Error err_;
};
using StreamPtr = std::shared_ptr<Stream>;

class SessionBase : public Session, public std::enable_shared_from_this<SessionBase> {
  public:
    SessionBase(net::ConnPtr conn, bool client);
    ~SessionBase() override;

    Task<Result<net::ConnPtr>> Open() override;
    Task<Result<net::ConnPtr>> Accept() override;
    Task<Result<net::ConnPtr>> OpenHome();
    Task<Result<net::ConnPtr>> AcceptHome();
    // Both may be asked from any loop (the client's pool picks sessions from the dialler's loop).
    size_t NumStreams() const override { return numStreams_.load(std::memory_order_relaxed); }
    bool IsClosed() const override { return dead_.load(std::memory_order_acquire); }
    Error Close() override;
    Task<void> Wait() override;

    // Starts the read loop; called once the session is made.
    void Start();

    // What the framings provide.
    virtual StreamWindow Window() const = 0;
    virtual Task<Error> Handshake() { co_return Error(); }
    virtual Task<Error> ReadLoop() = 0;
    virtual Task<Error> SendOpen(Stream& s) = 0;
    // Writes one chunk of at most MaxPayload bytes, within the stream's send window when the framing
    // has one; the caller takes it off the window.
    virtual Task<Error> SendData(Stream& s, std::span<const uint8_t> p) = 0;
    virtual Task<Error> SendFin(Stream& s) = 0;
    // Abandons the stream (a plain fin where the framing has no reset).
    virtual Task<Error> SendReset(Stream& s) { return SendFin(s); }
    // The reader took n bytes: true when the framing should tell the peer (SendUpdate), which a
    // framing with windows does once enough were taken.
    virtual bool Credit(Stream& s, size_t n) {
        (void)s;
        (void)n;
        return false;
    }
    virtual Task<Error> SendUpdate(Stream& s) {
        (void)s;
        co_return Error();
    }
    virtual size_t MaxPayload() const = 0;
    // How much stream s may send now (0: wait for a window update), and taking n off it.
    virtual int64_t SendAllowance(const Stream& s) const {
        return Window().send == 0 ? INT64_MAX : s.SendWindow();
    }
    virtual void Sent(Stream& s, size_t n) {
        if (Window().send != 0) s.AddSendWindow(-int64_t(n));
    }
    void WakeWriters();
    template <class F>
    void ForEachStream(F&& f) {
        for (auto& [id, s] : streams_) f(*s);
    }
    // A stream closed with n bytes its reader never took; a framing with a session-wide window
    // gives them back.
    virtual void Abandoned(size_t n) { (void)n; }
    // The most one stream holds unread. With windows the peer never sends past it; without, a
    // stream whose reader lags that far is reset alone, so that the others go on.
    virtual size_t QueueLimit() const { return Window().receive != 0 ? Window().receive : kMaxUnread; }
    // A framing whose peers expect a lagging stream to hold the whole connection (its read loop
    // waits for that reader instead of resetting the stream).
    virtual bool HoldsSession() const { return false; }
    // Resets stream s that went past its limit; the framing's reset, with a reason where it has one.
    virtual Task<Error> SendOverflowReset(Stream& s) { return SendReset(s); }
    // Streams, including those with unread data, end when the session goes.
    void Forget(uint32_t id);

    net::Conn& Conn() { return *conn_; }
    const net::ConnPtr& ConnPtr() const { return conn_; }
    runtime::Loop* HomeLoop() const { return home_; }
    runtime::Executor Executor() const;
    runtime::AsyncMutex& WriteMutex() { return writeMu_; }
    bool Client() const { return client_; }

  protected:
    // Helpers for the read loops.
    StreamPtr Find(uint32_t id);
    // A stream the peer opened; null when the id is taken (a protocol error for the caller) or the
    // session has ended.
    StreamPtr Accepted(uint32_t id);
    // Reads n payload bytes of stream s (null: discards them) into its queue; waits while a framing
    // without windows would queue too much.
    Task<Error> ReadPayload(const StreamPtr& s, size_t n);
    Task<Error> Discard(size_t n);
    // Writes bytes as one write, under the write mutex.
    Task<Error> WriteLocked(std::span<const uint8_t> b);
    // Writes header and payload as one write from a pooled scratch buffer, under the write mutex.
    Task<Error> WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload);
    // Ends the session with err: every stream fails, Accept and Wait return.
    void Die(Error err);
    virtual uint32_t NextId();
    Waker& DrainWaker() { return drainWaker_; }
    friend class Stream;

    net::ConnPtr conn_;
    runtime::Loop* home_;
    const bool client_;
    uint32_t nextId_;

  private:
    std::unordered_map<uint32_t, StreamPtr> streams_;
    std::deque<StreamPtr> accepted_;
    Waker acceptWaker_, drainWaker_;
    runtime::Signal ready_, done_;
    runtime::AsyncMutex writeMu_;
    std::atomic<bool> dead_{false};
    std::atomic<size_t> numStreams_{0};  // streams_.size(), for other loops
    Error err_;
};

// An error of ErrProtocol's kind that says what broke.
Error ProtocolError(std::string what);

// Reads the length bytes of a datagram from c into p, dropping those that do not fit; gives how
// many it kept. The end of c inside the datagram is an unexpected one.
Task<net::IoResult> ReadDatagram(net::Conn& c, size_t length, std::span<uint8_t> p);

// Little- and big-endian helpers for the frame headers.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void PutBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}

SessionPtr NewSmux(net::ConnPtr conn, bool client);
SessionPtr NewYamux(net::ConnPtr conn, bool client);
SessionPtr NewH2Mux(net::ConnPtr conn, bool client);
// datagrams: a server that serves UDP sessions too (else it ends them at once).
SessionPtr NewMuxCool(net::ConnPtr conn, bool client, bool datagrams);

}  // namespace core::mux::detail
