/*
 * Runs HTTP/3 over a QUIC connection: nghttp3 does the framing and header compression, and this
 * code moves bytes between it and the streams. Received bytes go from readLoop through feed into
 * nghttp3, whose callbacks fill that stream's Strm; pump pulls outgoing bytes into each Strm's
 * queue, which writeLoop drains. The nghttp3 state and the stream map have no lock, so work on
 * them stays on the session's loop and stream operations called elsewhere hop or post to it. Init
 * comes first, then Start, then requests or Serve.
 */
#include "core/engine/common/http3/http3.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/waker.h"
#include "core/engine/common/textcase/textcase.h"

namespace core::http3 {

const Error ErrHeaderTooLarge = errors::Sentinel("http3: header section too large");
const Error ErrBodyTooLarge = errors::Sentinel("http3: message body too large");
const Error ErrInvalidHeader = errors::Sentinel("http3: invalid header field");
const Error ErrSessionClosed = errors::Sentinel("http3: session closed");
const Error ErrIncompleteReply = errors::Sentinel("http3: stream ended before the response was complete");

// Compares names without regard to case and returns the first match, or null. The pointer leads
// into headers and lasts as long as that entry does.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
    for (const Header& h : headers) {
        if (h.Name.size() == name.size() &&
            std::equal(name.begin(), name.end(), h.Name.begin(),
                       [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); }))
            return &h.Value;
    }
    return nullptr;
}

// Writes v high byte first and puts the length code in the top two bits of the first byte, which
// are free for values below 2^62. For 256, two bytes are needed: 01 and 00, and the first becomes
// 0x41.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
    size_t n = VarintLen(v);
    uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
    for (size_t i = 0; i < n; i++) {
        auto b = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
        out.push_back(i == 0 ? static_cast<uint8_t>(b | prefix) : b);
    }
}

// Two bits of the first byte are taken by the length code, so one byte holds 6 bits of value: 63
// fits in one byte and 64 needs two.
size_t VarintLen(uint64_t v) {
    if (v < (1ULL << 6)) return 1;
    if (v < (1ULL << 14)) return 2;
    if (v < (1ULL << 30)) return 4;
    return 8;
}

// Returns the value and the bytes it took, or nullopt when b ends too early. For 41 00 the top
// bits 01 give a length of 2, the rest of the first byte is 1, and the value is 1 * 256 + 0 = 256.
std::optional<std::pair<uint64_t, size_t>> ParseVarint(std::span<const uint8_t> b) {
    if (b.empty()) return std::nullopt;
    size_t n = size_t(1) << (b[0] >> 6);
    if (b.size() < n) return std::nullopt;
    uint64_t v = b[0] & 0x3F;
    for (size_t i = 1; i < n; i++) v = (v << 8) | b[i];
    return std::make_pair(v, n);
}

Task<Result<uint64_t>> ReadVarint(net::Conn& c) {
    uint8_t b[8];
    net::IoResult r = co_await net::ReadFull(c, std::span<uint8_t>(b, 1));
    if (r.err) co_return r.err;
    size_t n = size_t(1) << (b[0] >> 6);
    if (n > 1) {
        r = co_await net::ReadFull(c, std::span<uint8_t>(b + 1, n - 1));
        // An end of stream before the first byte is passed on as ErrEOF, so a caller can tell a
        // finished stream from one cut off inside a number.
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
    }
    co_return ParseVarint(std::span<const uint8_t>(b, n))->first;
}

namespace {

// Gives back bytes that were already taken from a stream before reading on from it. The other
// operations shown here go straight to the wrapped stream.
class ReplayStream final : public quic::Stream {
  public:
    ReplayStream(quic::StreamPtr s, std::vector<uint8_t> prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // The prefix is served alone, even when p has room for more, so a read does not wait on
        // the network while saved bytes are at hand.
        if (off_ < prefix_.size()) {
            size_t n = std::min(p.size(), prefix_.size() - off_);
            std::memcpy(p.data(), prefix_.data() + off_, n);
            off_ += n;
            // Swapping with an empty vector frees the memory, which clear() would keep for the
            // stream's life. With size and offset both 0, later reads take the path below.
            if (off_ == prefix_.size()) std::vector<uint8_t>().swap(prefix_), off_ = 0;
            co_return net::IoResult{n, {}};
        }
        co_return co_await s_->Read(p);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return s_->Write(p); }
    Error Close() override { return s_->Close(); }
    Error CloseWrite() override { return s_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return s_->Home(); }
    int64_t StreamID() const override { return s_->StreamID(); }
    void CancelRead(uint64_t code) override { s_->CancelRead(code); }
    void CancelWrite(uint64_t code) override { s_->CancelWrite(code); }

  private:
    quic::StreamPtr s_;
    std::vector<uint8_t> prefix_;
    size_t off_ = 0;
};

// Queued output of one stream past which nghttp3 is told the stream is blocked.
constexpr size_t kHighWater = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// A stream's first reads go into its reader's own frame; a read that fills it moves the stream to a
// kReadChunk buffer. Most messages (DNS, control streams) never need one.
constexpr size_t kFirstRead = 768;
// This side's control and QPACK streams, kept among the streams nghttp3 writes to.
constexpr size_t kOwnStreams = 3;

// Byte pieces in order. Unlike a deque it allocates nothing until the first piece, and most streams
// carry one or two. A piece keeps its bytes where they are while it is queued.
class Pieces {
  public:
    bool empty() const { return head_ == v_.size(); }
    size_t size() const { return v_.size() - head_; }
    // Needs a non-empty queue, as pop_front does.
    std::vector<uint8_t>& front() { return v_[head_]; }
    std::vector<uint8_t>& operator[](size_t i) { return v_[head_ + i]; }
    void push_back(std::vector<uint8_t> p) { v_.push_back(std::move(p)); }
    template <class It>
    void emplace_back(It first, It last) {
        v_.emplace_back(first, last);
    }
    // Frees the piece's bytes at once but leaves its empty slot, so a pop does not shift the rest.
    // Slots are dropped when the queue runs empty, or when at least 32 are used up and they make
    // up half of the vector: with 64 pieces that happens at the 32nd pop, leaving 32.
    void pop_front() {
        std::vector<uint8_t>().swap(v_[head_++]);
        if (head_ == v_.size()) {
            v_.clear();
            head_ = 0;
        } else if (head_ >= 32 && head_ * 2 >= v_.size()) {
            // Moves the remaining inner vectors, not their bytes, so pointers into them that
            // nghttp3 holds stay valid.
            v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
    }
    void clear() {
        v_.clear();
        head_ = 0;
    }

  private:
    std::vector<std::vector<uint8_t>> v_;
    // Index of the first piece still queued; the slots before it are emptied vectors.
    size_t head_ = 0;
};

// State of one stream, shared by its reader, its writer, the nghttp3 callbacks and a caller's
// stream object. Which fields are in use depends on the stream's role: a whole message uses
// sendBody and req or resp, while a streamed one uses sendQ, recvBuf and the three wakers.
struct Strm {
    int64_t id = -1;
    quic::StreamPtr s;
    // What nghttp3 gave for this stream, waiting for the stream's writer.
    Pieces out;
    // Includes the chunk being written at the moment, since it is subtracted after the write
    // returns.
    size_t outBytes = 0;
    bool fin = false;
    bool blocked = false;
    bool writeDone = false;
    bool writer = false;                   // its writer runs as a task of its own
    std::unique_ptr<runtime::Waker> wake;  // made when the writer first waits
    bool peerUni = false;                  // the peer's control, QPACK or other unidirectional stream
    // The message: the request on a server, the response on a client.
    Request req;
    Response resp;
    size_t headerBytes = 0;
    Error err;
    bool recvDone = false;
    bool ended = false;     // the peer's end of the message came in whole
    bool request = false;   // a client's request stream
    bool finished = false;  // the client's exchange ended (response or error)
    // The body this side sends.
    std::string sendBody;
    // How much of sendBody nghttp3 was given. The string must not change after that, because
    // nghttp3 holds pointers into it.
    size_t sendOff = 0;
    // A streamed request (client): the body as written, each piece handed to nghttp3 once and
    // dropped when nghttp3 has let it go; the response body as it arrives, until it is read.
    bool streaming = false;
    Pieces sendQ;
    size_t sendHanded = 0;  // pieces of sendQ handed to nghttp3
    size_t sendAcked = 0;   // bytes of sendQ's front that nghttp3 let go
    size_t sendQueued = 0;  // bytes in sendQ
    bool sendEnd = false;
    bool sendDeferred = false;  // nghttp3 waits for more of the body
    std::vector<uint8_t> recvBuf;
    size_t recvOff = 0;
    bool headDone = false;
    std::optional<runtime::Signal> head;
    // A streamed request on the server: its response head went out; its handler let the body go.
    bool responded = false;
    bool dropBody = false;
    std::unique_ptr<runtime::Waker> writerWake, readerWake, feedWake;
};
using StrmPtr = std::shared_ptr<Strm>;

// One HTTP/3 connection, client or server. Its coroutines hold a shared_ptr to it, so it outlives
// the tasks that still use h3_ after a shutdown.
class Session : public std::enable_shared_from_this<Session>, public ClientConn {
  public:
    Session(quic::ConnectionPtr conn, bool server, Limits limits, runtime::Executor ex)
        : conn_(std::move(conn)), server_(server), limits_(limits), ex_(std::move(ex)), home_(runtime::CurrentLoop()) {}
    // The null test covers a session whose Init did not succeed. Shutdown does not free the
    // nghttp3 state, so a task that wakes late still finds it.
    ~Session() override {
        if (h3_) nghttp3_conn_del(h3_);
    }

    // Creates the nghttp3 state with this session as the callbacks' user pointer. It does no
    // network work; Start does that.
    Error Init() {
        nghttp3_callbacks cb{};
        cb.stream_close = &onStreamClose;
        cb.recv_data = &onRecvData;
        cb.begin_headers = &onBeginHeaders;
        cb.recv_header = &onRecvHeader;
        cb.end_stream = &onEndStream;
        cb.stop_sending = &onStopSending;
        cb.reset_stream = &onResetStream;
        cb.end_headers = &onEndHeaders;
        cb.acked_stream_data = &onAckedStreamData;
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        settings.max_field_section_size = limits_.maxHeaderBytes;
        // No dynamic table from the peer: no stream ever waits on the encoder stream.
        settings.qpack_max_dtable_capacity = 0;
        settings.qpack_blocked_streams = 0;
        int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this)
                         : nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
        if (rv != 0) return errors::New(std::string("http3: ") + nghttp3_strerror(rv));
        // Lifts nghttp3's own limit on client streams out of the way. The bound on requests in
        // progress is kept by takeStream.
        if (server_) nghttp3_conn_set_max_client_streams_bidi(h3_, uint64_t(1) << 60);
        return {};
    }

    // Opens and binds this side's control and QPACK streams, and starts reading the peer's.
    Task<Error> Start() {
        quic::StreamPtr uni[3];
        for (auto& s : uni) {
            auto r = co_await conn_->OpenUniStream();
            if (!r && errors::Is(r.Err(), quic::ErrTooManyStreams)) {
                // A server learns the client's stream limits from its whole ClientHello, which may
                // span packets that arrive apart (a browser's large key share does); until then no
                // stream can be opened, so the streams wait for the handshake.
                if (Error err = co_await conn_->HandshakeComplete(nullptr)) co_return err;
                r = co_await conn_->OpenUniStream();
            }
            if (!r) co_return r.Err();
            // The three streams are opened before one is bound, so a failure on the way leaves
            // nghttp3 without a half-made setup.
            s = *r;
        }
        // The streams must be in the map before nghttp3 has output for them: pump shuts down
        // writing on an id it does not find.
        for (auto& s : uni) addWriter(s);
        if (int rv = nghttp3_conn_bind_control_stream(h3_, uni[0]->StreamID()); rv != 0)
            co_return errors::New(std::string("http3: ") + nghttp3_strerror(rv));
        if (int rv = nghttp3_conn_bind_qpack_streams(h3_, uni[1]->StreamID(), uni[2]->StreamID()); rv != 0)
            co_return errors::New(std::string("http3: ") + nghttp3_strerror(rv));
        auto self = shared_from_this();
        runtime::Spawn(ex_, acceptUni(self));
        runtime::Spawn(ex_, watch(self));
        // Sends what binding the streams has queued, the SETTINGS frame among it, without waiting
        // for a first request.
        pump();
        co_return Error{};
    }

    // Client.
    // Opens a stream and sends req's head on it; prepare sets up the stream's body and tells
    // whether one follows the head. With tasks the stream gets a writer and a reader task of its
    // own; without, the caller drains and reads it (RoundTrip).
    Task<Result<StrmPtr>> submitRequest(ContextPtr ctx, Request& req,
                                        const std::function<bool(Strm&)>& prepare, bool tasks) {
        // Keeps the session alive across the await below, even if the caller drops its reference
        // meanwhile.
        auto self = shared_from_this();
        if (closed_) co_return closeErr();
        auto opened = co_await conn_->OpenStreamSync(ctx);
        if (!opened) co_return opened.Err();
        // Checked again because the session may have closed while the stream was being opened. It
        // is not in the map yet, so shutdown could not have cancelled it.
        if (closed_) {
            (*opened)->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
            co_return closeErr();
        }
        StrmPtr st = addWriter(*opened, tasks);
        st->request = true;
        // Runs before the request is submitted, so the body is in place when nghttp3 first asks
        // for it.
        const bool body = prepare(*st);
        // The fields point into req (its names lowered in place); nghttp3 copies them.
        std::vector<nghttp3_nv> nva;
        nva.reserve(4 + req.Header.size());
        bool valid = addField(nva, ":method", req.Method);
        // A plain CONNECT names only its target (RFC 9114 section 4.4).
        if (req.Method == "CONNECT" && req.Path.empty()) {
            valid = valid && addField(nva, ":authority", req.Authority);
        } else {
            valid = valid && addField(nva, ":scheme", req.Scheme) &&
                    addField(nva, ":authority", req.Authority) && addField(nva, ":path", req.Path);
        }
        for (Header& h : req.Header) {
            // Names are lowered even after an invalid field was found; that only costs time, since
            // the request is then refused as a whole.
            for (char& ch : h.Name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            valid = valid && addField(nva, h.Name, h.Value);
        }
        if (!valid) {
            // The stream leaves the map and its writer is woken to end, then the peer is told.
            // Other requests on the session are not affected.
            forget(st);
            st->s->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
            co_return ErrInvalidHeader;
        }
        nghttp3_data_reader dr{&onReadData};
        // Without a data reader, nghttp3 ends the stream right after the head.
        if (int rv = nghttp3_conn_submit_request(h3_, st->id, nva.data(), nva.size(), body ? &dr : nullptr,
                                                 nullptr);
            rv != 0) {
            forget(st);
            st->s->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
            co_return errors::New(std::string("http3: ") + nghttp3_strerror(rv));
        }
        if (tasks) runtime::Spawn(ex_, readLoop(self, st, {}));
        // Moves the head, and as much of the body as the limit allows, into the stream's queue
        // before returning. RoundTrip relies on this when it tests fin.
        pump();
        co_return st;
    }

    // One coroutine on the session's loop (a caller elsewhere hops here once) opens the stream,
    // writes the request and reads the response: no task of its own, no wake-up between them. The
    // hop is returned as it is, with no frame of its own around it.
    Task<Result<Response>> RoundTrip(ContextPtr ctx, Request req) override {
        if (here()) return roundTripHere(std::move(ctx), std::move(req));
        return boost::asio::co_spawn(runtime::LoopExecutor(*home_),
                                     roundTripHere(std::move(ctx), std::move(req)),
                                     boost::asio::use_awaitable);
    }

    Task<Result<Response>> roundTripHere(ContextPtr ctx, Request req) {
        auto self = shared_from_this();
        const std::function<bool(Strm&)> whole = [&req](Strm& st) {
            st.sendBody = std::move(req.Body);
            // The return value tells whether a body follows. A POST or PUT with an empty body
            // still gets a data reader, which reports the end at its first call.
            return !st.sendBody.empty() || req.Method == "POST" || req.Method == "PUT";
        };
        Result<StrmPtr> submitted = co_await submitRequest(ctx, req, whole, false);
        if (!submitted) co_return submitted.Err();
        StrmPtr st = *submitted;
        // A caller who stops waiting ends the read, and so the exchange, at once.
        runtime::CancelRegistration onEnd;
        // The callback captures the stream and not the Strm. A deadline of now makes the pending
        // read fail, and onReadFailed then finishes the exchange.
        if (ctx)
            onEnd =
                ctx->OnCancel([s = st->s] { (void)s->SetReadDeadline(std::chrono::steady_clock::now()); });
        // Decides who drains the queue. With a 1 MiB body, pump stops once more than 256 KiB is
        // queued, so blocked is set and fin is not, and writing inline would hold back the reading
        // of an early response.
        if (st->fin && !st->blocked) {
            // All of the request is queued with its end: it leaves before the response is awaited.
            co_await writeLoop(self, st);
        } else {
            // A long body goes on from a writer of its own while the response is read.
            st->writer = true;
            runtime::Spawn(ex_, writeLoop(self, st));
        }
        // A failed write may already have finished the exchange, and then there is nothing left to
        // read.
        if (!st->finished) co_await readLoop(self, st, {});
        // Covers a read loop that returned without a callback finishing the exchange, such as
        // after a shutdown.
        if (!st->finished) finish(st, closed_ ? closeErr() : ErrIncompleteReply);
        // The deadline set by the cancel callback shows up as a read error; the caller gets the
        // context's own error in its place. A response that came in whole is still returned even
        // if the context ended meanwhile.
        if (st->err && ctx && ctx->Err()) {
            st->s->CancelRead(NGHTTP3_H3_REQUEST_CANCELLED);
            st->s->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
            co_return ctx->Err();
        }
        if (st->err) co_return st->err;
        co_return std::move(st->resp);
    }

    Task<Result<RequestStreamPtr>> OpenRequest(ContextPtr ctx, Request req, bool body) override;

    void Close() override {
        // On the loop the shutdown happens before Close returns. From elsewhere it is posted, with
        // a reference that keeps the session alive until it has run.
        if (here()) {
            shutdown(ErrSessionClosed);
            return;
        }
        boost::asio::post(ex_, [self = shared_from_this()] { self->shutdown(ErrSessionClosed); });
    }
    const quic::ConnectionPtr& Connection() const override { return conn_; }

    // A streamed request's operations, each on the session's loop.
    runtime::Loop* Home() const { return home_; }
    // True as well for a session made off the runtime's loops, which has no loop to hop to.
    bool here() const { return !home_ || runtime::OnLoop(*home_); }
    // Waits for the final response head. The signal also fires when the exchange ends early, so
    // headDone tells the two apart. Status and header are copied and the body is left empty, as it
    // comes through streamRead.
    Task<Result<Response>> streamHead(StrmPtr st, ContextPtr ctx) {
        Error waited = co_await st->head->Wait(ctx);
        if (waited) co_return waited;
        if (!st->headDone) co_return st->err ? st->err : ErrIncompleteReply;
        co_return Response{st->resp.StatusCode, st->resp.Header, {}};
    }

    // Hands out buffered bytes first, then an error, the end or a deadline, so data that arrived
    // before a failure is not lost. A wake-up is only a hint: the loop tests the conditions again
    // after it.
    Task<net::IoResult> streamRead(StrmPtr st, std::span<uint8_t> p, net::Deadline deadline) {
        for (;;) {
            const size_t avail = st->recvBuf.size() - st->recvOff;
            if (avail > 0) {
                const size_t n = std::min(avail, p.size());
                std::memcpy(p.data(), st->recvBuf.data() + st->recvOff, n);
                st->recvOff += n;
                if (st->recvOff == st->recvBuf.size()) {
                    // An idle request holds no body buffer.
                    std::vector<uint8_t>().swap(st->recvBuf);
                    st->recvOff = 0;
                }
                // The read loop may be paused on a full buffer, and room has just been made.
                st->feedWake->Wake();
                co_return net::IoResult{n, {}};
            }
            if (st->err) co_return net::IoResult{0, st->err};
            if (st->recvDone) co_return net::IoResult{0, errors::ErrEOF};
            if (closed_) co_return net::IoResult{0, closeErr()};
            if (deadline != net::Deadline{} && deadline <= std::chrono::steady_clock::now())
                co_return net::IoResult{0, net::ErrDeadlineExceeded};
            (void)co_await st->readerWake->Wait(deadline);
        }
    }

    // Waits until less than 256 KiB is queued, then takes the whole of p, so the total can pass
    // the mark: 255 KiB waiting plus a write of 64 KiB gives 319 KiB. Bytes nghttp3 has framed
    // move from sendQueued to outBytes, hence the sum.
    Task<net::IoResult> streamWrite(StrmPtr st, std::span<const uint8_t> p, net::Deadline deadline) {
        for (;;) {
            if (closed_) co_return net::IoResult{0, closeErr()};
            if (st->err) co_return net::IoResult{0, st->err};
            if (st->sendEnd || st->writeDone) co_return net::IoResult{0, net::ErrClosed};
            // Room below the high-water mark of what waits for nghttp3 and the QUIC stream.
            if (st->sendQueued + st->outBytes < kHighWater) break;
            if (deadline != net::Deadline{} && deadline <= std::chrono::steady_clock::now())
                co_return net::IoResult{0, net::ErrDeadlineExceeded};
            (void)co_await st->writerWake->Wait(deadline);
        }
        // An empty write still reports a closed or failed stream, but adds no piece.
        if (p.empty()) co_return net::IoResult{};
        // Copies the caller's bytes, as nghttp3 takes them later and p need not last beyond this
        // call.
        st->sendQ.emplace_back(p.begin(), p.end());
        st->sendQueued += p.size();
        resumeBody(st);
        co_return net::IoResult{p.size(), {}};
    }

    void streamCloseWrite(const StrmPtr& st) {
        // A second call changes nothing. Pieces already queued are still sent, because onReadData
        // reports the end after the last of them.
        if (st->sendEnd) return;
        st->sendEnd = true;
        resumeBody(st);
    }

    // Abandons the request both ways unless it is over.
    void streamCancel(const StrmPtr& st) {
        const bool reading = !st->recvDone;
        finish(st, net::ErrClosed);
        if (reading) {
            // The read loop's failure lets both directions go.
            st->s->CancelRead(NGHTTP3_H3_REQUEST_CANCELLED);
        } else if (!st->writeDone && !st->sendEnd && !closed_) {
            // The response is over, so no read is left to fail; the write side is cancelled here
            // and the stream let go directly.
            st->s->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
            st->writeDone = true;
            st->wake->Wake();
            nghttp3_conn_shutdown_stream_write(h3_, st->id);
            maybeClose(st);
        }
        std::vector<uint8_t>().swap(st->recvBuf);
        st->recvOff = 0;
        st->sendQ.clear();
        st->sendQueued = 0;
        wakeStream(st);
    }

    // Server.
    Task<void> Serve(ServerOptions options) {
        auto self = shared_from_this();
        options_ = std::move(options);
        while (!closed_) {
            auto s = co_await conn_->AcceptStream(nullptr);
            if (!s) break;
            runtime::Spawn(ex_, takeStream(self, *s));
        }
        // Does nothing if watch or a protocol failure has already shut the session down.
        shutdown(conn_->CloseError() ? conn_->CloseError() : ErrSessionClosed);
    }

  private:
    static Session& of(void* user) { return *static_cast<Session*>(user); }

    void resumeBody(const StrmPtr& st) {
        // The map must still hold this very Strm. Once a stream has been let go, nghttp3 may no
        // longer know its id.
        if (closed_ || find(st->id) != st) return;
        // After onReadData has answered "would block", nghttp3 does not ask again until the stream
        // is resumed. Clearing the flag first lets the pump below set it anew.
        if (st->sendDeferred) {
            st->sendDeferred = false;
            (void)nghttp3_conn_resume_stream(h3_, st->id);
        }
        pump();
    }

    // The wakers exist for streamed requests; on a stream that carries a whole message they are
    // null.
    static void wakeStream(const StrmPtr& st) {
        if (st->readerWake) st->readerWake->Wake();
        if (st->writerWake) st->writerWake->Wake();
        if (st->feedWake) st->feedWake->Wake();
    }

    Error closeErr() const { return closeErr_ ? closeErr_ : ErrSessionClosed; }

    StrmPtr find(int64_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    // A stream this side writes to; with task, its writer runs as a task of its own.
    StrmPtr addWriter(quic::StreamPtr s, bool task = true) {
        auto st = std::make_shared<Strm>();
        st->id = s->StreamID();
        st->s = std::move(s);
        // Entered before the writer task is spawned, so pump and the callbacks can find the stream
        // from the start.
        streams_[st->id] = st;
        if (task) {
            st->writer = true;
            runtime::Spawn(ex_, writeLoop(shared_from_this(), st));
        }
        return st;
    }

    static void wakeWriter(Strm& st) {
        if (st.wake) st.wake->Wake();
    }

    // Drops a stream whose request or response could not be submitted. Setting writeDone before
    // the wake makes its writer end and not wait again.
    void forget(const StrmPtr& st) {
        streams_.erase(st->id);
        st->writeDone = true;
        wakeWriter(*st);
    }

    // Adds a field that points into name and value; false when either may not go on the wire.
    static bool addField(std::vector<nghttp3_nv>& nva, std::string_view name, std::string_view value) {
        auto n = reinterpret_cast<const uint8_t*>(name.data());
        auto v = reinterpret_cast<const uint8_t*>(value.data());
        // The empty test comes first because name[0] is read after it.
        if (name.empty() || (name[0] != ':' && !nghttp3_check_header_name(n, name.size())) ||
            !nghttp3_check_header_value(v, value.size()))
            return false;
        nva.push_back(nghttp3_nv{const_cast<uint8_t*>(n), const_cast<uint8_t*>(v), name.size(), value.size(),
                                 NGHTTP3_NV_FLAG_NONE});
        return true;
    }

    bool makeNva(const std::vector<std::pair<std::string, std::string>>& fields, std::vector<nghttp3_nv>& nva) {
        for (const auto& [name, value] : fields)
            if (!addField(nva, name, value)) return false;
        return true;
    }

    // Moves what nghttp3 has to send into the streams' queues. Never awaits.
    void pump() {
        // pumping_ turns a nested call into a no-op. Nothing is lost by that, since the outer loop
        // goes on asking until nghttp3 has no more to send.
        if (closed_ || pumping_) return;
        pumping_ = true;
        for (;;) {
            int64_t sid = -1;
            int fin = 0;
            nghttp3_vec vec[16];
            // Returns a number of pieces and sets sid to the stream they belong to, or to -1 when
            // there is nothing to send. The pieces point into nghttp3's memory and into the queued
            // bodies.
            nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
            if (n < 0) {
                // Reset before fail, which shuts the session down and returns here.
                pumping_ = false;
                fail(static_cast<int>(n));
                return;
            }
            if (sid < 0) break;
            StrmPtr st = find(sid);
            std::vector<uint8_t> chunk;
            // Joins the pieces into one chunk of our own, so a frame header and its payload go out
            // in one write.
            for (nghttp3_ssize i = 0; i < n; i++) chunk.insert(chunk.end(), vec[i].base, vec[i].base + vec[i].len);
            size_t total = chunk.size();
            if (!st) {
                // A stream this side has let go: nghttp3 must not offer it again.
                nghttp3_conn_shutdown_stream_write(h3_, sid);
                continue;
            }
            if (total > 0) {
                st->outBytes += total;
                st->out.push_back(std::move(chunk));
            }
            // Set after the last chunk is queued. writeLoop looks at both to send the end together
            // with the final bytes.
            if (fin) st->fin = true;
            // The data is copied: nghttp3 may let it go at once.
            (void)nghttp3_conn_add_write_offset(h3_, sid, total);
            (void)nghttp3_conn_add_ack_offset(h3_, sid, total);
            // Stops nghttp3 from offering this stream until writeLoop has brought its queue down
            // to half the mark. Other streams go on.
            if (st->outBytes > kHighWater && !st->blocked) {
                st->blocked = true;
                nghttp3_conn_block_stream(h3_, sid);
            }
            wakeWriter(*st);
            // An offer with neither bytes nor an end makes no progress, and asking again could
            // loop for ever.
            if (total == 0 && !fin) break;
        }
        pumping_ = false;
    }

    // Drains one stream's queue until its end was sent, a write failed or the session closed.
    // Output is ordered because a stream has one writer: either its own task or the coroutine that
    // handles the exchange.
    static Task<void> writeLoop(std::shared_ptr<Session> self, StrmPtr st) {
        bool ended = false;  // the end went with the last chunk
        for (;;) {
            while (!st->out.empty() && !st->writeDone) {
                // Moved into this frame so that the bytes stay put during the write, while pump
                // may append to the queue.
                std::vector<uint8_t> chunk = std::move(st->out.front());
                st->out.pop_front();
                net::IoResult r;
                if (st->out.empty() && st->fin) {
                    // The last bytes: the end shares their packet.
                    r = co_await st->s->WriteAndCloseWrite(chunk);
                    ended = !r.err;
                } else {
                    r = co_await st->s->Write(chunk);
                }
                st->outBytes -= chunk.size();
                // Room was made below the high-water mark, so a waiting streamWrite may go on.
                if (st->writerWake) st->writerWake->Wake();
                if (r.err) {
                    // Set before onWriteFailed, whose maybeClose tests it.
                    st->writeDone = true;
                    self->onWriteFailed(st, r.err);
                    co_return;
                }
                // Unblocking at half the mark, 128 KiB, and not just below it avoids switching
                // back and forth with each chunk. The pump that follows refills the queue, and the
                // inner loop then goes on with it.
                if (st->blocked && st->outBytes <= kHighWater / 2 && !self->closed_) {
                    st->blocked = false;
                    (void)nghttp3_conn_unblock_stream(self->h3_, st->id);
                    self->pump();
                }
            }
            // Reached with an empty queue or a stream given up. These tests and the wait have no
            // await between them, so on a single loop no wake-up can slip in.
            if (st->writeDone || self->closed_) co_return;
            if (st->fin) {
                st->writeDone = true;
                // The end came after the last chunk had gone out, or there was no chunk at all, so
                // it is sent by itself.
                if (!ended) (void)st->s->CloseWrite();
                self->maybeClose(st);
                co_return;
            }
            if (!st->wake) st->wake = std::make_unique<runtime::Waker>(self->ex_);
            (void)co_await st->wake->Wait({});
        }
    }

    // Reads one stream to its end and feeds nghttp3. The prefix holds bytes the caller has already
    // taken from the stream, and they go in first.
    static Task<void> readLoop(std::shared_ptr<Session> self, StrmPtr st, std::vector<uint8_t> prefix) {
        if (!prefix.empty() && !self->feed(st->id, prefix, false)) co_return;
        uint8_t first[kFirstRead];
        std::unique_ptr<uint8_t[]> chunk;
        std::span<uint8_t> buf(first);
        for (;;) {
            net::IoResult r = co_await st->s->Read(buf);
            // The session may have shut down during the read, and nghttp3 must not be fed after
            // that.
            if (self->closed_) co_return;
            bool fin = r.err && errors::Is(r.err, errors::ErrEOF);
            // Bytes that come together with an error are still fed, and an end with no bytes is
            // passed on so that nghttp3 can complete the message.
            if (r.n > 0 || fin) {
                if (!self->feed(st->id, std::span<const uint8_t>(buf.data(), r.n), fin)) co_return;
            }
            if (r.err) {
                if (!fin) self->onReadFailed(st, r.err);
                co_return;
            }
            // A streamed response is read on as its reader takes it.
            while (st->streaming && st->recvBuf.size() - st->recvOff >= kHighWater && !self->closed_ &&
                   !st->finished && !st->dropBody)
                (void)co_await st->feedWake->Wait({});
            if (self->closed_) co_return;
            // The exchange ended before the stream did, for instance because its reader closed it.
            // Treating this as a failed read cancels the other direction too and lets nghttp3
            // forget the stream.
            if (st->streaming && st->finished) {
                self->onReadFailed(st, net::ErrClosed);
                co_return;
            }
            // A read that fills the 768 bytes suggests more to come. The switch happens once, as
            // chunk is set from then on.
            if (!chunk && r.n == buf.size()) {
                // More than a small message: read on in larger pieces.
                chunk = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
                buf = std::span<uint8_t>(chunk.get(), kReadChunk);
            }
        }
    }

    // Hands received bytes to nghttp3; false once the session failed.
    bool feed(int64_t sid, std::span<const uint8_t> p, bool fin) {
        // Runs the on... callbacks inside this call, so the stream's state may have changed, or
        // its entry may be gone, when it returns.
        nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, sid, p.data(), p.size(), fin ? 1 : 0);
        if (rv < 0) {
            fail(static_cast<int>(rv));
            return false;
        }
        // What was received may have given nghttp3 something to send.
        pump();
        // The pump can fail the session as well, so closed_ is tested after it.
        return !closed_;
    }

    // The peer's unidirectional streams: control, QPACK and any it adds.
    static Task<void> acceptUni(std::shared_ptr<Session> self) {
        while (!self->closed_) {
            auto s = co_await self->conn_->AcceptUniStream(nullptr);
            if (!s || self->closed_) break;
            auto st = std::make_shared<Strm>();
            st->id = (*s)->StreamID();
            st->s = *s;
            // These streams stay out of streams_: nothing is written to them, they do not count as
            // requests, and a read that fails on one is ignored by onReadFailed.
            st->peerUni = true;
            runtime::Spawn(self->ex_, readLoop(self, st, {}));
        }
    }

    static Task<void> watch(std::shared_ptr<Session> self) {
        // Ends the session when the connection goes, even if no stream is being read or written at
        // that time.
        Error err = co_await self->conn_->Done();
        self->shutdown(err ? err : ErrSessionClosed);
    }

    // A server's new bidirectional stream: claimed by the hijacker, or a request. A whole request is
    // read, answered and written from here; a streamed one has a writer task beside it.
    static Task<void> takeStream(std::shared_ptr<Session> self, quic::StreamPtr s) {
        uint8_t first[8];
        size_t have = 0;
        net::IoResult r = co_await s->Read(std::span<uint8_t>(first, 1));
        have = r.n;
        if (have == 1) {
            // The first byte tells how long the stream's leading number is: 0x40 means two bytes,
            // so one more is read. The hijacker needs the whole number to decide.
            size_t need = size_t(1) << (first[0] >> 6);
            if (need > 1) {
                r = co_await net::ReadFull(*s, std::span<uint8_t>(first + 1, need - 1));
                have += r.n;
            }
        }
        const std::span<const uint8_t> prefix(first, have);
        if (self->closed_) co_return;
        if (prefix.empty()) {
            // Ended or reset before its first byte: nothing to answer.
            (void)s->Close();
            co_return;
        }
        // Empty when the stream ended inside the number; the hijacker is then skipped and nghttp3
        // judges the bytes.
        auto type = ParseVarint(prefix);
        if (type && self->options_.hijacker &&
            self->options_.hijacker(type->first,
                                    NewReplayStream(s, std::vector<uint8_t>(prefix.begin(), prefix.end()))))
            co_return;
        // Requests in progress are bounded; more wait for the client's retry.
        if (self->streams_.size() >= self->limits_.maxConcurrentRequests + kOwnStreams) {
            // The map also holds this side's three streams, so with a limit of 100 requests
            // refusal starts at 103 entries. The rejection code tells the client that the request
            // was not processed, so it may send it again.
            s->CancelRead(NGHTTP3_H3_REQUEST_REJECTED);
            s->CancelWrite(NGHTTP3_H3_REQUEST_REJECTED);
            co_return;
        }
        auto st = std::make_shared<Strm>();
        st->id = s->StreamID();
        st->s = s;
        // Must come before the bytes are fed, because the callbacks look the stream up by its id.
        self->streams_[st->id] = st;
        if (self->options_.streamHandler) {
            // The response may go out while the request body still comes in.
            st->writer = true;
            runtime::Spawn(self->ex_, writeLoop(self, st));
        }
        // The bytes taken for the type test belong to the first frame, so nghttp3 must see them
        // before the rest.
        if (!self->feed(st->id, prefix, r.err && errors::Is(r.err, errors::ErrEOF))) co_return;
        if (r.err) {
            if (!errors::Is(r.err, errors::ErrEOF)) self->onReadFailed(st, r.err);
        } else {
            co_await readLoop(self, st, {});
        }
        // Not set for a streamed request, which runStream answers, nor for one that broke off.
        if (!st->ended) co_return;
        co_await answer(self, st);
        // A whole request has no writer task, so the response is written from here. The lookup
        // skips a stream that was dropped because its response could not be submitted.
        if (!st->writer && !self->closed_ && self->find(st->id) == st) co_await writeLoop(self, st);
    }

    static Task<void> runStream(std::shared_ptr<Session> self, StrmPtr st);

    // Answers a request that was read in full. One that went over a limit does not reach the
    // handler: 413 for the body, 400 for the header.
    static Task<void> answer(std::shared_ptr<Session> self, StrmPtr st) {
        RequestInfo info{self->conn_->RemoteAddr(), self->conn_};
        Response resp;
        if (st->err) {
            resp.StatusCode = errors::Is(st->err, ErrBodyTooLarge) ? 413 : 400;
        } else if (!self->options_.handler) {
            resp.StatusCode = 404;
        } else {
            resp = co_await self->options_.handler(std::move(st->req), info);
        }
        // The handler may have taken long; by now the session can be closed or the stream let go.
        if (self->closed_ || self->find(st->id) != st) co_return;
        // Stored in the Strm because nghttp3 reads the body after this coroutine has moved on.
        st->sendBody = std::move(resp.Body);
        (void)self->submitResponse(st, resp.StatusCode, std::move(resp.Header), !st->sendBody.empty());
    }

    // Sends the response head; the body follows from sendBody, or from sendQ when streaming.
    Error submitResponse(const StrmPtr& st, int status, Headers headers, bool body) {
        // The status has to be the first field: pseudo-fields go before the others, and the
        // fallback below keeps just entry 0.
        std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(status)}};
        for (Header& h : headers) {
            std::string name = textcase::ToLower(h.Name);
            // Connection-specific fields have no place in HTTP/3.
            if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade" ||
                name == "proxy-connection")
                continue;
            fields.emplace_back(std::move(name), std::move(h.Value));
        }
        // Built after the last change to fields, since its entries point into those strings and a
        // growing vector could move them.
        std::vector<nghttp3_nv> nva;
        if (!makeNva(fields, nva)) {
            // A field that may not go on the wire turns the response into a bare 500.
            nva.clear();
            fields.resize(1);
            fields[0].second = "500";
            st->sendBody.clear();
            // A streamed response keeps its data reader, so what the handler still writes is taken
            // up and its end closes the stream.
            body = st->streaming;
            (void)makeNva(fields, nva);
        }
        nghttp3_data_reader dr{&onReadData};
        if (int rv = nghttp3_conn_submit_response(h3_, st->id, nva.data(), nva.size(), body ? &dr : nullptr);
            rv != 0) {
            // nghttp3 did not take the response, so the client is told by a reset and the stream
            // is let go.
            st->s->CancelWrite(NGHTTP3_H3_INTERNAL_ERROR);
            forget(st);
            return errors::New(std::string("http3: ") + nghttp3_strerror(rv));
        }
        pump();
        return {};
    }

  public:
    // A streamed request's operations on the server, each on the session's loop.
    Error streamRespond(const StrmPtr& st, int status, Headers headers) {
        if (closed_) return closeErr();
        if (st->responded) return errors::New("http3: response already sent");
        if (find(st->id) != st) return net::ErrClosed;
        st->responded = true;
        return submitResponse(st, status, std::move(headers), true);
    }

    // The handler is done: the response ends (a 500 when none was sent) and the rest of the request
    // body is let go.
    void streamFinishServer(const StrmPtr& st) {
        // Makes onRecvData discard what still arrives, and the wake frees a read loop paused on
        // the full buffer, so the request can be read to its end.
        st->dropBody = true;
        std::vector<uint8_t>().swap(st->recvBuf);
        st->recvOff = 0;
        if (st->feedWake) st->feedWake->Wake();
        if (closed_ || find(st->id) != st) return;
        if (!st->responded) {
            st->responded = true;
            st->sendEnd = true;
            (void)submitResponse(st, 500, {}, false);
            return;
        }
        streamCloseWrite(st);
    }

  private:
    // A client's exchange ends with the write error. The stream stays in the map until the
    // receiving side is over too.
    void onWriteFailed(const StrmPtr& st, const Error& err) {
        if (st->request && !st->finished) finish(st, err);
        if (closed_) return;
        nghttp3_conn_shutdown_stream_write(h3_, st->id);
        maybeClose(st);
    }

    // Ends both directions, since a message that broke off cannot be answered sensibly. recvDone
    // and writeDone are set before maybeClose, which needs them both.
    void onReadFailed(const StrmPtr& st, const Error& err) {
        if (st->peerUni) return;
        if (st->request && !st->finished) finish(st, err);
        if (closed_) return;
        (void)nghttp3_conn_shutdown_stream_read(h3_, st->id);
        st->recvDone = true;
        st->s->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
        st->writeDone = true;
        wakeWriter(*st);
        maybeClose(st);
    }

    // Lets nghttp3 forget a request stream both of whose directions are over.
    void maybeClose(const StrmPtr& st) {
        if (closed_ || !st->recvDone || !st->writeDone) return;
        if (find(st->id) != st) return;
        // Erased before nghttp3 closes the stream, so the onStreamClose this sets off finds no
        // entry and does not finish the exchange a second time.
        streams_.erase(st->id);
        (void)nghttp3_conn_close_stream(h3_, st->id, NGHTTP3_H3_NO_ERROR);
    }

    // The first call decides the outcome, and an error recorded earlier, such as one for a body
    // that is too large, is kept. Waiters are woken after the state is set, so they see it.
    void finish(const StrmPtr& st, Error err) {
        if (st->finished) return;
        st->finished = true;
        if (err && !st->err) st->err = std::move(err);
        if (st->head) st->head->Fire();
        wakeStream(st);
    }

    // For an nghttp3 error that breaks the whole connection. The peer gets the matching HTTP/3
    // code, and requests in progress end with the same text.
    void fail(int liberr) {
        if (closed_) return;
        (void)conn_->CloseWithError(nghttp3_err_infer_quic_app_error_code(liberr), nghttp3_strerror(liberr));
        shutdown(errors::New(std::string("http3: ") + nghttp3_strerror(liberr)));
    }

    void shutdown(Error why) {
        if (closed_) return;
        // Set first, so that what is woken below stops using nghttp3.
        closed_ = true;
        closeErr_ = why;
        // Works on a moved-out map, so nothing called from the loop can disturb the iteration, and
        // find returns null from now on.
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, st] : streams) {
            st->writeDone = true;
            wakeWriter(*st);
            wakeStream(st);
            if (st->request && !st->finished) {
                // Makes a pending read return, so the stream's read loop does not linger.
                st->s->CancelRead(NGHTTP3_H3_REQUEST_CANCELLED);
                finish(st, why);
            }
        }
    }

    // Reached with an entry in the map when nghttp3 closes a stream on its own account. For a
    // client, a stream closed before the message was complete is an error.
    static int onStreamClose(nghttp3_conn*, int64_t sid, uint64_t, void* user, void*) {
        Session& s = of(user);
        StrmPtr st = s.find(sid);
        if (st && !s.server_) s.finish(st, st->recvDone ? Error{} : ErrIncompleteReply);
        if (st) s.streams_.erase(sid);
        return 0;
    }

    static int onBeginHeaders(nghttp3_conn*, int64_t sid, void* user, void*) {
        Session& s = of(user);
        StrmPtr st = s.find(sid);
        // A final response after interim ones replaces them.
        if (st && !s.server_) {
            // The header byte count is not reset along with the fields, so interim responses use
            // up the same limit as the final one.
            st->resp.StatusCode = 0;
            st->resp.Header.clear();
        }
        return 0;
    }

    static int onRecvHeader(nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                            uint8_t, void* user, void*) {
        Session& s = of(user);
        StrmPtr st = s.find(sid);
        if (!st || st->err) return 0;
        nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
        nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
        std::string_view nv(reinterpret_cast<const char*>(n.base), n.len);
        std::string_view vv(reinterpret_cast<const char*>(v.base), v.len);
        // Counts 32 bytes on top of each name and value: ":status" with "200" is 7 + 3 + 32 = 42.
        // This charges for many tiny fields as well.
        st->headerBytes += n.len + v.len + 32;
        if (st->headerBytes > s.limits_.maxHeaderBytes) {
            // Returning 0 keeps the connection going; just this message is marked. Its further
            // fields and data are ignored by the test of err above.
            st->err = ErrHeaderTooLarge;
            return 0;
        }
        if (s.server_) {
            if (nv == ":method") st->req.Method = vv;
            else if (nv == ":scheme") st->req.Scheme = vv;
            else if (nv == ":authority") st->req.Authority = vv;
            else if (nv == ":path") st->req.Path = vv;
            else if (!nv.starts_with(":")) st->req.Header.push_back({std::string(nv), std::string(vv)});
        } else if (nv == ":status") {
            int code = 0;
            // A character that is no digit makes the value negative, and later digits keep it so:
            // "2x4" goes 2, -1000, -9996. onEndStream takes a status of 0 or less as an incomplete
            // reply.
            for (char c : vv) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
            st->resp.StatusCode = code;
        } else if (!nv.starts_with(":")) {
            st->resp.Header.push_back({std::string(nv), std::string(vv)});
        }
        return 0;
    }

    static int onRecvData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* user, void*) {
        Session& s = of(user);
        StrmPtr st = s.find(sid);
        if (!st || st->err) return 0;
        if (st->streaming) {
            if (st->finished || st->dropBody) return 0;  // abandoned by its reader
            // Not bounded here. The read loop stops reading while 256 KiB or more is waiting, so
            // the buffer passes that mark by at most what one read brings.
            st->recvBuf.insert(st->recvBuf.end(), data, data + len);
            st->readerWake->Wake();
            return 0;
        }
        std::string& body = s.server_ ? st->req.Body : st->resp.Body;
        // Tested before appending, so the stored body does not exceed the limit. What was
        // collected is freed at once, and err makes later data be dropped.
        if (body.size() + len > s.limits_.maxBodyBytes) {
            st->err = ErrBodyTooLarge;
            std::string().swap(body);
            return 0;
        }
        body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int onEndStream(nghttp3_conn*, int64_t sid, void* user, void*) {
        Session& s = of(user);
        StrmPtr st = s.find(sid);
        if (!st) return 0;
        // Set before maybeClose and the wake-ups, which rely on it. A stream whose sending side is
        // done as well is let go right here.
        st->recvDone = true;
        if (s.server_ && st->streaming) {
            wakeStream(st);
            s.maybeClose(st);
        } else if (s.server_) {
            st->ended = true;  // answered by the task that reads the stream
        } else {
            // A stream that ended without a usable status is an incomplete reply. An error noted
            // earlier stays, because finish does not overwrite it.
            s.finish(st, st->resp.StatusCode <= 0 && !st->err ? ErrIncompleteReply : Error{});
            s.maybeClose(st);
        }
        return 0;
    }

    static int onEndHeaders(nghttp3_conn*, int64_t sid, int, void* user, void*) {
        Session& s = of(user);
        StrmPtr st = s.find(sid);
        if (st && s.server_ && s.options_.streamHandler && !st->streaming) {
            if (st->err) return 0;  // answered as a whole request at its end
            st->streaming = true;
            st->headDone = true;
            // The wakers exist before runStream starts, because the stream object uses them
            // without a null test.
            st->writerWake = std::make_unique<runtime::Waker>(s.ex_);
            st->readerWake = std::make_unique<runtime::Waker>(s.ex_);
            st->feedWake = std::make_unique<runtime::Waker>(s.ex_);
            // Starts the handler as a task, since a callback cannot await and the body is still to
            // be read by the loop that led here.
            runtime::Spawn(s.ex_, runStream(s.shared_from_this(), st));
            return 0;
        }
        // Interim answers (1xx) are followed by the final one.
        if (st && !s.server_ && st->head && !st->headDone && st->resp.StatusCode >= 200 && !st->err) {
            // Releases streamHead while the body is still arriving.
            st->headDone = true;
            st->head->Fire();
        }
        return 0;
    }

    // Frees body pieces nghttp3 has finished with. With pieces of 10 and 20 bytes handed over, 15
    // bytes let go remove the first piece and set sendAcked to 5; sendQueued falls from 30 to 15.
    // As pump reports data right after copying it, this happens long before the peer confirms it.
    static int onAckedStreamData(nghttp3_conn*, int64_t sid, uint64_t datalen, void* user, void*) {
        StrmPtr st = of(user).find(sid);
        if (!st || !st->streaming) return 0;
        while (datalen > 0 && st->sendHanded > 0) {
            std::vector<uint8_t>& front = st->sendQ.front();
            const size_t take = size_t(std::min<uint64_t>(front.size() - st->sendAcked, datalen));
            st->sendAcked += take;
            st->sendQueued -= take;
            datalen -= take;
            if (st->sendAcked == front.size()) {
                st->sendQ.pop_front();
                st->sendAcked = 0;
                st->sendHanded--;
            }
        }
        st->writerWake->Wake();
        return 0;
    }

    static int onStopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
        // nghttp3 asks this side to stop the peer's sending, which on the QUIC stream is a
        // cancelled read.
        if (StrmPtr st = of(user).find(sid)) st->s->CancelRead(code);
        return 0;
    }

    static int onResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
        if (StrmPtr st = of(user).find(sid)) st->s->CancelWrite(code);
        return 0;
    }

    // Lends nghttp3 pointers to body bytes without copying them. They must stay put until
    // onAckedStreamData reports them done, or for a whole body as long as the Strm lives.
    static nghttp3_ssize onReadData(nghttp3_conn*, int64_t sid, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                    void* user, void*) {
        StrmPtr st = of(user).find(sid);
        // Nothing can be supplied, so the body is ended rather than left open.
        if (!st || veccnt == 0) {
            *flags |= NGHTTP3_DATA_FLAG_EOF;
            return 0;
        }
        if (st->streaming) {
            size_t used = 0;
            while (used < veccnt && st->sendHanded < st->sendQ.size()) {
                // Moves on over pieces already given, so none is sent twice. They stay queued
                // until they are let go.
                std::vector<uint8_t>& piece = st->sendQ[st->sendHanded++];
                vec[used].base = piece.data();
                vec[used].len = piece.size();
                used++;
            }
            // The end can be flagged together with the last pieces, or with none when sendEnd came
            // later.
            if (st->sendEnd && st->sendHanded == st->sendQ.size()) {
                *flags |= NGHTTP3_DATA_FLAG_EOF;
            } else if (used == 0) {
                // Remembered so that resumeBody knows it has to resume the stream when more is
                // written.
                st->sendDeferred = true;
                return NGHTTP3_ERR_WOULDBLOCK;
            }
            return nghttp3_ssize(used);
        }
        // Hands out at most 16 KiB at a time, so large bodies share the connection: 40000 bytes go
        // as 16384, 16384 and 7232, the last with the end flag.
        size_t n = std::min<size_t>(st->sendBody.size() - st->sendOff, kReadChunk);
        nghttp3_ssize used = 0;
        if (n > 0) {
            vec[0].base = reinterpret_cast<uint8_t*>(st->sendBody.data() + st->sendOff);
            vec[0].len = n;
            st->sendOff += n;
            used = 1;
        }
        if (st->sendOff == st->sendBody.size()) *flags |= NGHTTP3_DATA_FLAG_EOF;
        return used;
    }

    quic::ConnectionPtr conn_;
    bool server_;
    Limits limits_;
    runtime::Executor ex_;
    nghttp3_conn* h3_ = nullptr;
    ServerOptions options_;
    // Guarded by running on ex_'s loop only.
    std::unordered_map<int64_t, StrmPtr> streams_;
    bool closed_ = false;
    bool pumping_ = false;
    Error closeErr_;
    runtime::Loop* home_;  // null off the runtime's loops
};

// What a streamed request's two ends share: every operation runs on the session's loop.
template <class Iface>
class streamBase : public Iface {
  public:
    // Holds both the session and the stream state, so a caller may keep the object after the
    // exchange or the connection has ended.
    streamBase(std::shared_ptr<Session> s, StrmPtr st) : s_(std::move(s)), st_(std::move(st)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // Off the loop, the same method is started again on it, where here() holds and the work is
        // done directly.
        if (!s_->here())
            co_return co_await boost::asio::co_spawn(runtime::LoopExecutor(*s_->Home()), Read(p), boost::asio::use_awaitable);
        co_return co_await s_->streamRead(st_, p, readDeadline_.load());
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (!s_->here())
            co_return co_await boost::asio::co_spawn(runtime::LoopExecutor(*s_->Home()), Write(p), boost::asio::use_awaitable);
        co_return co_await s_->streamWrite(st_, p, writeDeadline_.load());
    }
    Error CloseWrite() override {
        post([](Session& s, const StrmPtr& st) { s.streamCloseWrite(st); });
        return {};
    }
    net::AddrPtr LocalAddr() const override { return s_->Connection()->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return s_->Connection()->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override {
        readDeadline_ = t;
        post([](Session&, const StrmPtr& st) { st->readerWake->Wake(); });
        return {};
    }
    Error SetWriteDeadline(net::Deadline t) override {
        writeDeadline_ = t;
        post([](Session&, const StrmPtr& st) { st->writerWake->Wake(); });
        return {};
    }
    runtime::Loop* Home() const override { return s_->Home(); }

  protected:
    // Runs f on the session's loop: now when this is it.
    void post(void (*f)(Session&, const StrmPtr&)) {
        // Running in place keeps the order for callers already on the loop: a CloseWrite takes
        // effect before it returns.
        if (s_->here()) {
            f(*s_, st_);
            return;
        }
        // Copies both pointers into the posted call, which may run after this object is gone; the
        // destructors post through here too. f carries no state of its own.
        boost::asio::post(runtime::LoopExecutor(*s_->Home()), [s = s_, st = st_, f] { f(*s, st); });
    }

    std::shared_ptr<Session> s_;
    StrmPtr st_;
    std::atomic<bool> closed_{false};
    std::atomic<net::Deadline> readDeadline_{}, writeDeadline_{};
};

class requestStream final : public streamBase<RequestStream> {
  public:
    using streamBase::streamBase;
    // Dropping the stream without closing it abandons the request, so no exchange is left running
    // without an owner.
    ~requestStream() override { (void)Close(); }

    Task<Result<Response>> WaitResponse(ContextPtr ctx) override {
        if (!s_->here())
            co_return co_await boost::asio::co_spawn(runtime::LoopExecutor(*s_->Home()), WaitResponse(ctx),
                                                     boost::asio::use_awaitable);
        co_return co_await s_->streamHead(st_, std::move(ctx));
    }
    Error Close() override {
        // The exchange makes the cancel run once, also when an explicit Close is followed by the
        // destructor or two threads close together.
        if (closed_.exchange(true)) return {};
        post([](Session& s, const StrmPtr& st) { s.streamCancel(st); });
        return {};
    }
};

class serverStream final : public streamBase<ServerStream> {
  public:
    serverStream(std::shared_ptr<Session> s, StrmPtr st, RequestInfo info)
        : streamBase(std::move(s), std::move(st)), info_(std::move(info)) {}
    ~serverStream() override { (void)Close(); }

    // Refers into the Strm this object holds, so it is valid as long as the object is. A streamed
    // request is not moved out, unlike one given to the whole-request handler.
    const Request& Req() const override { return st_->req; }
    const RequestInfo& Info() const override { return info_; }
    Error Respond(int status, Headers headers) override {
        if (s_->here()) return s_->streamRespond(st_, status, std::move(headers));
        // Off the loop the call returns before the response is submitted, so an error such as
        // "response already sent" is reported only to callers on the loop.
        boost::asio::post(runtime::LoopExecutor(*s_->Home()),
                          [s = s_, st = st_, status, h = std::move(headers)]() mutable {
                              (void)s->streamRespond(st, status, std::move(h));
                          });
        return {};
    }
    Error Close() override {
        if (closed_.exchange(true)) return {};
        post([](Session& s, const StrmPtr& st) { s.streamFinishServer(st); });
        return {};
    }

  private:
    RequestInfo info_;
};

// Runs the stream handler for one request and closes the stream when it returns, even if the
// handler kept a reference to it. A handler that did not respond thus leads to a 500.
Task<void> Session::runStream(std::shared_ptr<Session> self, StrmPtr st) {
    auto stream =
        std::make_shared<serverStream>(self, st, RequestInfo{self->conn_->RemoteAddr(), self->conn_});
    co_await self->options_.streamHandler(stream);
    (void)stream->Close();
}

// Opens a request whose body is written and whose response is read piece by piece. With body false
// the request ends after req.Body; with true it stays open until CloseWrite.
Task<Result<RequestStreamPtr>> Session::OpenRequest(ContextPtr ctx, Request req, bool body) {
    if (!here())
        co_return co_await boost::asio::co_spawn(runtime::LoopExecutor(*home_), OpenRequest(ctx, std::move(req), body),
                                          boost::asio::use_awaitable);
    const runtime::Executor ex = ex_;
    // Called by submitRequest once the stream exists and before nghttp3 sees the request. It
    // captures locals by reference, which holds because this coroutine waits for that call.
    const std::function<bool(Strm&)> streamed = [&req, body, &ex](Strm& st) {
        st.streaming = true;
        st.head.emplace();
        st.writerWake = std::make_unique<runtime::Waker>(ex);
        st.readerWake = std::make_unique<runtime::Waker>(ex);
        st.feedWake = std::make_unique<runtime::Waker>(ex);
        if (!req.Body.empty()) {
            // Bytes given with the request become the first queued piece, ahead of later writes.
            st.sendQ.emplace_back(req.Body.begin(), req.Body.end());
            st.sendQueued = req.Body.size();
            std::string().swap(req.Body);
        }
        st.sendEnd = !body;
        // With no bytes and no open body there is no data reader, so the request ends with its
        // head.
        return body || st.sendQueued > 0;
    };
    Result<StrmPtr> st = co_await submitRequest(ctx, req, streamed, true);
    if (!st) co_return st.Err();
    co_return RequestStreamPtr(std::make_shared<requestStream>(shared_from_this(), *st));
}

}  // namespace

quic::StreamPtr NewReplayStream(quic::StreamPtr s, std::vector<uint8_t> prefix) {
    // With nothing to give back the stream itself is returned, without a wrapper.
    if (prefix.empty()) return s;
    return std::make_shared<ReplayStream>(std::move(s), std::move(prefix));
}

Task<Result<ClientConnPtr>> NewClientConn(quic::ConnectionPtr conn, Limits limits) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Uses the executor of the calling coroutine, and the constructor records the current loop, so
    // this call decides where the session lives.
    auto s = std::make_shared<Session>(std::move(conn), false, limits, ex);
    if (Error err = s->Init()) co_return err;
    if (Error err = co_await s->Start()) {
        // Start may have spawned stream writers before it failed; closing the session wakes them
        // to end.
        s->Close();
        co_return err;
    }
    co_return ClientConnPtr(s);
}

Task<void> ServeConn(quic::ConnectionPtr conn, ServerOptions options) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Takes the limits before options is moved into Serve below. conn is copied, as the failure
    // paths still need it.
    auto s = std::make_shared<Session>(conn, true, options.limits, ex);
    if (Error err = s->Init()) {
        (void)conn->CloseWithError(NGHTTP3_H3_INTERNAL_ERROR, "");
        co_return;
    }
    if (Error err = co_await s->Start()) {
        (void)conn->CloseWithError(NGHTTP3_H3_INTERNAL_ERROR, "");
        co_return;
    }
    co_await s->Serve(std::move(options));
}

}  // namespace core::http3
