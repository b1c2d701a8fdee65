#pragma once

// What the files of the HTTP tunnel share: the byte pipe between tasks of any loop, the half pipe,
// the replaying stream, and the small HTTP/1.1 readers and writers.

#include <atomic>
#include <deque>
#include <map>

#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"
#include "core/engine/transport/sudoku/obfs/sudoku/wrap.h"

namespace core::sudoku::httpmask {

std::string_view trimText(std::string_view s);
std::string lowerText(std::string_view s);
std::span<const uint8_t> bytesOf(std::string_view s);

using queryList = std::vector<std::pair<std::string, std::string>>;
queryList parseQuery(std::string_view raw);
// The first value of key, empty when absent.
std::string queryGet(std::string_view raw, std::string_view key);
// raw with key set to value (earlier values replaced), re-encoded with the keys sorted.
std::string querySet(std::string_view raw, std::string_view key, std::string_view value);
net::ConnPtr newEarlyHandshakeConn(net::ConnPtr c, std::string userHash);
// Close requests still on their way, each sent on its own after a connection's Close (a process
// that ends meanwhile leaves their sessions behind).
size_t SessionControlsInFlight();

// One direction between tasks of any loops: at most cap bytes wait in it, so a writer is held back
// by a slow reader. Reads end with EOF once the writer has closed and everything is read. With cap
// 0 nothing is buffered: a reader copies straight from the writer's bytes, and a write returns once
// readers have taken all of them.
class bytePipe {
  public:
    explicit bytePipe(size_t cap) : cap_(cap) {}
    // deadline is read again whenever the pipe is woken (Wake), so a new one takes effect at once.
    Task<net::IoResult> Read(std::span<uint8_t> p, const std::atomic<int64_t>* deadline);
    Task<net::IoResult> Write(ByteView p, const std::atomic<int64_t>* deadline);
    void CloseWrite();
    void CloseRead();
    bool WriteClosed() const;
    bool ReadClosed() const;
    void Wake();

  private:
    void fireLocked(std::vector<std::shared_ptr<runtime::Event>>& out);
    Task<net::IoResult> handOver(ByteView p, const std::atomic<int64_t>* deadline);
    const size_t cap_;
    // cap 0: the rest of the write being handed over (the writer's own bytes), and whether a
    // writer is at it.
    ByteView offered_;
    bool offering_ = false;
    mutable std::mutex mu_;  // guards everything below
    Bytes buf_;
    size_t head_ = 0;
    bool writeClosed_ = false, readClosed_ = false;
    std::shared_ptr<runtime::Event> readWait_, writeWait_;
};

// Deadlines as steady-clock nanoseconds; 0 means none.
int64_t deadlineValue(net::Deadline t);

// One end of an in-memory duplex connection whose directions close on their own.
class halfPipeConn final : public net::Conn {
  public:
    halfPipeConn(std::shared_ptr<bytePipe> rd, std::shared_ptr<bytePipe> wr) : rd_(rd), wr_(wr) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return rd_->Read(p, &readDeadline_); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return wr_->Write(p, &writeDeadline_); }
    Error Close() override {
        (void)CloseRead();
        return CloseWrite();
    }
    Error CloseWrite() override {
        wr_->CloseWrite();
        return Error();
    }
    Error CloseRead() {
        rd_->CloseRead();
        return Error();
    }
    net::AddrPtr LocalAddr() const override;
    net::AddrPtr RemoteAddr() const override { return LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override {
        readDeadline_ = deadlineValue(t);
        rd_->Wake();
        return Error();
    }
    Error SetWriteDeadline(net::Deadline t) override {
        writeDeadline_ = deadlineValue(t);
        wr_->Wake();
        return Error();
    }

  private:
    std::shared_ptr<bytePipe> rd_, wr_;
    std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
};
// (end A, end B)
std::pair<std::shared_ptr<halfPipeConn>, std::shared_ptr<halfPipeConn>> newHalfPipe();

class PreBufferedConn final : public obfs::wrapConn {
  public:
    PreBufferedConn(net::ConnPtr conn, Bytes buf, bool rejected = false)
        : wrapConn(std::move(conn)), buf_(buf), recorded_(std::move(buf)), rejected_(rejected) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    bool IsHTTPMaskRejected() const { return rejected_; }
    const Bytes& Recorded() const { return recorded_; }

  private:
    Bytes buf_;
    size_t off_ = 0;
    Bytes recorded_;
    bool rejected_;
};

// An HTTP/1.1 request or answer head as read.
struct httpHead {
    std::string first;                          // the request or status line without its end
    std::map<std::string, std::string> header;  // lower-case name -> first value
    std::string get(std::string_view name) const;
};

struct TunnelServer::request {
    bufReader r;
    httpHead head;
    std::string method, target, proto;
    std::string path, rawQuery;
    Bytes recorded;  // the header as read

    // The header and whatever the reader holds beyond it, in order.
    Bytes replay() const {
        Bytes out = recorded;
        out.insert(out.end(), r.buf.begin() + long(r.off), r.buf.end());
        return out;
    }
};

// The path and query of a request target; false when it is no request URI.
bool parseTarget(std::string_view target, std::string* path, std::string* query);

// Dials the tunnel server's address, with TLS (server name, the core's roots) for https and wss.
Task<Result<net::ConnPtr>> dialTunnelConn(runtime::ContextPtr ctx, const DialFunc& dial,
                                          const httpDialTarget& target, bool tls, std::vector<std::string> alpn);

inline std::vector<std::string> httpOnly() { return {"http/1.1"}; }
inline std::vector<std::string> h2OrHTTP1() { return {"h2", "http/1.1"}; }

// Reads one line up to and including its line feed; fails past max bytes.
Task<Result<std::string>> readLine(bufReader& r, size_t max);

// A body: chunked (trailers collected), a length, or up to the end.
class bodyReader {
  public:
    enum class Kind { Chunked, Length, ToEOF };
    bodyReader(bufReader* r, Kind k, int64_t length) : r_(r), kind_(k), left_(length) {}
    Task<net::IoResult> Read(std::span<uint8_t> p);
    bool Ended() const { return ended_; }
    const std::map<std::string, std::string>& Trailers() const { return trailers_; }

  private:
    bufReader* r_;
    Kind kind_;
    int64_t left_;
    bool ended_ = false, inChunk_ = false;
    std::map<std::string, std::string> trailers_;
};
// The framing the headers name: chunked, a length, or the rest of the stream.
Result<bodyReader> newBodyReader(bufReader* r, const httpHead& h);

// One chunk: the size line, the bytes and the line end, in one write.
Task<Error> writeChunk(net::Conn& c, ByteView p);

inline constexpr size_t kMaxBodyBytes = 1048576;

// The tunnel connection of a client: what the caller reads and writes, and the wait for both
// directions' first request.
class readyTunnelConn final : public obfs::wrapConn {
  public:
    using WaitFunc = std::function<Task<Error>(runtime::ContextPtr)>;
    readyTunnelConn(net::ConnPtr conn, WaitFunc wait) : wrapConn(std::move(conn)), wait_(std::move(wait)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> waitHTTPMaskReady(runtime::ContextPtr ctx);

  private:
    WaitFunc wait_;
};

// Applies the early handshake's WrapConn when it is ready, else the upgrade, else nothing.
Task<Result<net::ConnPtr>> applyEarlyHandshakeOrUpgrade(net::ConnPtr conn, const TunnelDialOptions& opts);

Task<Result<net::ConnPtr>> dialWS(runtime::ContextPtr ctx, std::string serverAddress,
                                  const TunnelDialOptions& opts);
bool looksLikeWebSocketUpgrade(const httpHead& h);
std::string wsAcceptKey(std::string_view key);

// Stream over WebSocket binary frames; the client masks its frames.
class wsStreamConn final : public obfs::wrapConn {
  public:
    wsStreamConn(net::ConnPtr conn, bool client) : wrapConn(std::move(conn)), client_(client) {
        r_.conn = conn_.get();
        r_.size = 16384;
    }
    // Bytes the upgrade read past its head: read first.
    void Preload(Bytes b) { r_.buf = std::move(b); }
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;

  private:
    Task<Error> writeFrame(uint8_t opcode, ByteView payload);
    bool client_;
    bufReader r_;
    uint64_t left_ = 0;  // of the current data frame
    std::array<uint8_t, 4> mask_{};
    bool masked_ = false;
    uint64_t maskPos_ = 0;
    runtime::AsyncMutex writeMu_;  // keeps frames whole between the writer and the reader's answers
    std::atomic<bool> closed_{false};
};

// ---- preconnected carriers ----

// Bounds the preconnected carriers of the whole process (dials in flight and ready ones alike).
class preconnectLimiter {
  public:
    explicit preconnectLimiter(int slots) : slots_(slots) {}
    // A release (runs at most once), or an empty function when every slot is taken: never waits.
    std::function<void()> acquire();
    int inUse() const { return used_.load(); }

  private:
    const int slots_;
    std::atomic<int> used_{0};
};
preconnectLimiter& processPreconnectLimiter();  // 64 slots

// Carriers dialled ahead of the requests that will want them, each kept a few seconds.
class preparedConnPool : public std::enable_shared_from_this<preparedConnPool> {
  public:
    using dialFn = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr)>;
    explicit preparedConnPool(preconnectLimiter* limiter,
                              std::chrono::steady_clock::duration life = std::chrono::seconds(4))
        : limiter_(limiter), life_(life) {}
    // Dials up to target - ready - pending more at once; done (when set) runs after those dials.
    void fill(runtime::ContextPtr ctx, int target, dialFn dial, std::function<void()> done);
    // The oldest live carrier; none when nothing is ready or pending (the caller dials afresh).
    // While dials are pending it waits for them; fails only with the context's error.
    Task<Result<net::ConnPtr>> take(runtime::ContextPtr ctx);
    // Until at least min carriers are ready; ctx's end (the caller ties the connection's close to
    // it) fails the wait.
    Task<Error> waitReady(runtime::ContextPtr ctx, int min);
    // Until a carrier left the pool (taken or expired) or ctx ends.
    Task<void> waitRefill(runtime::ContextPtr ctx);
    void close();
    size_t readyCount();
    int pendingCount();

  private:
    struct entry {
        uint64_t id;
        net::ConnPtr conn;
        std::chrono::steady_clock::time_point expiresAt;
        std::function<void()> release;
    };
    std::shared_ptr<runtime::Event> broadcastLocked();
    void refillLocked() { refill_->Fire(); }
    Task<void> dialOne(runtime::ContextPtr ctx, dialFn dial);
    Task<void> expire(uint64_t id, std::chrono::steady_clock::time_point at);

    preconnectLimiter* limiter_;
    const std::chrono::steady_clock::duration life_;
    std::mutex mu_;  // guards everything below; no dial or close under it
    std::deque<entry> ready_;
    int pending_ = 0;
    uint64_t nextId_ = 1;
    bool closed_ = false;
    std::shared_ptr<runtime::Event> changed_ = std::make_shared<runtime::Event>();
    std::shared_ptr<runtime::Event> refill_ = std::make_shared<runtime::Event>();
};

// The dial hook of a tunnel client: a preconnected carrier when one is there, else a fresh dial.
class preconnectDialer : public std::enable_shared_from_this<preconnectDialer> {
  public:
    preconnectDialer(httpDialTarget target, DialFunc dial, std::shared_ptr<preparedConnPool> pool)
        : target_(std::move(target)), dial_(std::move(dial)), pool_(std::move(pool)) {}
    bool tls() const { return target_.scheme == "https"; }
    const std::shared_ptr<preparedConnPool>& pool() const { return pool_; }
    // A burst of count dials living 4 s (or to ctx's deadline when sooner), apart from ctx; the
    // result stops it.
    std::function<void()> preconnect(runtime::ContextPtr ctx, int count);
    // Keeps target carriers ready until ctx ends (a tick every 500 ms and on every take or expiry).
    Task<void> maintainPreconnect(runtime::ContextPtr ctx, int target);
    Task<Result<net::ConnPtr>> dial(runtime::ContextPtr ctx);
    Task<Result<net::ConnPtr>> dialFresh(runtime::ContextPtr ctx);
    void close() {
        if (pool_) pool_->close();
    }

  private:
    preparedConnPool::dialFn freshDial();
    httpDialTarget target_;
    DialFunc dial_;
    std::shared_ptr<preparedConnPool> pool_;
};

// 4 with multiplex "on", else 3.
int sessionPreconnectCount(std::string_view multiplex);

// ---- the tunnel client's HTTP ----

std::string randomBrowserHeaders();
using headerList = std::vector<std::pair<std::string, std::string>>;
// Replaces every value of name (compared without regard to case).
void setHeader(headerList& h, std::string_view name, std::string value);
void applyTunnelHeaders(std::vector<std::pair<std::string, std::string>>& h, std::string_view host,
                        std::string_view mode);

}  // namespace core::sudoku::httpmask
