// HTTP/2 client sessions for DNS over HTTPS: nghttp2 keeps the protocol state, this file moves its
// frames over a net::Conn. Everything that touches the nghttp2 session runs on the loop of the
// connection below. The reader waits for readability without a buffer and drains the socket into a
// pooled one; frames to send are copied into a pooled buffer that lives only while a flush runs,
// so an idle session holds no payload buffer.

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/doh_http.h"

namespace core::dns {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds one read, not one frame: nghttp2 keeps partial frames between Receive calls, so a frame
// may span several chunks.
constexpr size_t kH2ReadChunk = 16 * 1024;
constexpr size_t kWriteChunk = 16 * 1024;
// Time the server has to acknowledge a ping before the session is given up with errConnLost.
constexpr auto kPingTimeout = std::chrono::seconds(15);

const Error errConnLost = errors::Sentinel("http2: client connection lost");
const Error errIdleClosed = errors::Sentinel("http2: idle connection closed");
const Error errGoAway = errors::Sentinel("http2: server sent GOAWAY");
const Error errH2HeaderTooLarge = errors::Sentinel(
    gofmt::Sprintf("http2: response header larger than %d bytes", static_cast<int>(kMaxResponseHeader)));
const Error errH2BodyTooLarge = errors::Sentinel(
    gofmt::Sprintf("http2: response body larger than %d bytes", static_cast<int>(kMaxResponseBody)));

// Takes nghttp2's own negative library codes; streamError below takes the error codes that travel
// in HTTP/2 frames. The two number ranges have separate text functions and must not be mixed.
Error nghttp2Error(std::string_view what, int code) {
    return errors::New(gofmt::Sprintf("http2: %s: %s", what, nghttp2_strerror(code)));
}

Error streamError(uint32_t code) {
    return errors::New(gofmt::Sprintf("http2: stream error: %s", nghttp2_http2_strerror(code)));
}

// The state of one request's stream; the session's table holds it until the stream ends.
struct h2Stream {
    std::optional<runtime::Signal> done;  // absent where nobody waits (the fuzz target)
    int status = 0;
    // Runs over the whole stream and is not reset between blocks, so interim responses, the final
    // header and trailers share one limit.
    size_t headerBytes = 0;
    std::vector<uint8_t> body;
    // The first error found on our side stays; onStreamClose and FailAll fill it only while it is
    // empty.
    Error err;
    bool retry = false;
    bool headerDone = false;  // the final response's header block is in
};

// The nghttp2 session and its stream table, without I/O: bytes in through Receive, bytes out
// through Send into a caller's buffer. The fuzz target drives it directly.
class h2Core {
  public:
    // The session gets this object's address as user data for its callbacks, so the object must
    // stay where it is; that is why copying is deleted. nghttp2 copies the callbacks and options,
    // so both are freed right after the session is created.
    h2Core() {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_send_callback(cb, &h2Core::onSend);
        nghttp2_session_callbacks_set_on_header_callback(cb, &h2Core::onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &h2Core::onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &h2Core::onStreamClose);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &h2Core::onFrame);
        nghttp2_session_callbacks_set_error_callback2(cb, &h2Core::onError);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        // Header blocks are bounded by frames too, not only by the bytes our callback counts.
        nghttp2_option_set_max_continuations(opt, 8);
        nghttp2_session_client_new2(&session_, cb, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxResponseHeader)},
        };
        // Only queues the SETTINGS frame. It leaves, after the client preface, with the first
        // Send.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    }
    ~h2Core() { nghttp2_session_del(session_); }
    h2Core(const h2Core&) = delete;
    h2Core& operator=(const h2Core&) = delete;

    // Submits the request; its stream id, or the error (retry set when another connection may
    // take it).
    Result<int32_t> Submit(const httpRequest& req, std::shared_ptr<h2Stream> st, bool& retry) {
        // The header entries below hold bare pointers, so these strings must live in named
        // variables until nghttp2_submit_request has copied them.
        const std::string scheme = req.url.scheme, authority = req.url.Host(), path = req.url.RequestURI();
        auto nv = [](std::string_view name, std::string_view value) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        // HTTP/2 requires the pseudo-headers, those starting with a colon, to come before ordinary
        // fields.
        const nghttp2_nv headers[] = {nv(":method", req.method), nv(":scheme", scheme),
                                      nv(":authority", authority), nv(":path", path),
                                      nv("accept", "application/dns-message")};
        // Without a data provider the HEADERS frame also ends our side of the stream, so the
        // request has no body.
        int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), nullptr, nullptr);
        if (id < 0) {
            // Client stream ids only grow and are never reused on a connection. When they run out
            // this session can take no more requests, but a new connection starts again at 1.
            retry = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
            return nghttp2Error("submitting the request", id);
        }
        // The request is only queued at this point, so no callback for the stream can run before
        // its entry is in the table.
        streams_.emplace(id, std::move(st));
        return id;
    }

    // Abandons a stream whose caller has gone.
    void Cancel(int32_t id) {
        // Erasing first makes late frames for this id find no entry, and the callbacks then ignore
        // them. An id already gone means the stream has ended, and no reset is sent.
        if (streams_.erase(id) == 0) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    Error Receive(std::span<const uint8_t> p) {
        // Runs the callbacks below, so streams can complete inside this call. No callback asks
        // nghttp2 to pause, so a result that is not negative needs no second pass over leftover
        // input.
        ssize_t n = nghttp2_session_mem_recv(session_, p.data(), p.size());
        if (n < 0) return nghttp2Error("reading frames", static_cast<int>(n));
        return Ended();
    }

    // Once nghttp2 neither reads nor writes, the session is over: a protocol error (after its
    // GOAWAY went out), or the server's GOAWAY once no stream is left.
    Error Ended() const {
        if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return Error();
        return lastError_.empty() ? errGoAway : errors::New("http2: " + lastError_);
    }

    bool WantWrite() const { return nghttp2_session_want_write(session_) != 0; }

    // Moves frames to send into out (from offset used); the new fill level.
    Result<size_t> Send(std::span<uint8_t> out) {
        // onSend writes into the caller's buffer through out_, which is cleared again after the
        // call so that no pointer to a pooled buffer remains.
        out_ = out;
        outLen_ = 0;
        int rv = nghttp2_session_send(session_);
        out_ = {};
        if (rv != 0) return nghttp2Error("sending frames", rv);
        // An empty result has two meanings: nothing to send for now, or a finished session. Ended
        // tells them apart, and in the second case the caller gets an error instead of 0.
        if (outLen_ == 0) {
            if (Error err = Ended()) return err;
        }
        return outLen_;
    }

    // Ends every stream with err. The server may have acted on them, so none is retried.
    void FailAll(const Error& err) {
        // The table is emptied before any waiter is woken, so Streams() is already 0 for whoever
        // runs next. The clear is needed because a moved-from map has no specified content.
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, st] : streams) {
            if (!st->err) st->err = err;
            if (st->done) st->done->Fire();
        }
    }

    void SubmitPing() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

    size_t Streams() const { return streams_.size(); }
    bool GoAway() const { return goAway_; }
    // Reading clears the flag, so one acknowledgement is reported once.
    bool PingAcked() {
        bool acked = pingAcked_;
        pingAcked_ = false;
        return acked;
    }

  private:
    // Null for a stream that was cancelled or has ended; callbacks must check for it.
    h2Stream* find(int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        auto* self = static_cast<h2Core*>(user);
        size_t room = self->out_.size() - self->outLen_;
        // A full buffer is no failure: nghttp2 keeps the rest for the next Send. With 4000 of 4096
        // bytes used, a 150-byte frame gets 96 bytes in, the next call lands here, and the
        // following Send starts with the remaining 54.
        if (room == 0) return NGHTTP2_ERR_WOULDBLOCK;
        size_t n = std::min(room, length);
        std::memcpy(self->out_.data() + self->outLen_, data, n);
        self->outLen_ += n;
        return static_cast<ssize_t>(n);
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        auto* self = static_cast<h2Core*>(user);
        h2Stream* st = self->find(frame->hd.stream_id);
        if (!st) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: 32 bytes of overhead per field.
        st->headerBytes += namelen + valuelen + 32;
        // This return value makes nghttp2 reset just this stream while the others go on. As an
        // example of the count, ":status" with "200" adds 7 + 3 + 32 = 42 bytes.
        if (st->headerBytes > kMaxResponseHeader) {
            st->err = errH2HeaderTooLarge;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        if (n == ":status") {
            int status = 0;
            auto v = reinterpret_cast<const char*>(value);
            auto [end, ec] = std::from_chars(v, v + valuelen, status);
            // The whole value must be a number: "200x" gives 0, which onStreamClose turns into an
            // error. A final status overwrites that of an earlier interim response.
            if (ec != std::errc() || end != v + valuelen) status = 0;
            st->status = status;
        }
        return 0;
    }

    static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void* user) {
        auto* self = static_cast<h2Core*>(user);
        h2Stream* st = self->find(id);
        if (!st || st->err) return 0;
        // Checked before the insert, so the stored body never exceeds the limit.
        if (st->body.size() + len > kMaxResponseBody) {
            st->err = errH2BodyTooLarge;
            // The entry stays in the table, and the waiter asleep, until the reset has been sent
            // and nghttp2 calls onStreamClose. Data arriving before that is dropped by the check
            // on err above.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            return 0;
        }
        st->body.insert(st->body.end(), data, data + len);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
        auto* self = static_cast<h2Core*>(user);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return 0;
        // Holds the state past the erase, as the table may have had the last reference.
        std::shared_ptr<h2Stream> st = std::move(it->second);
        self->streams_.erase(it);
        // An error of our own, such as a body over the limit, comes before the close code, which
        // would merely reflect our own reset.
        if (!st->err && code != NGHTTP2_NO_ERROR) {
            st->err = streamError(code);
            // A refused stream was not processed (RFC 9113, 8.7).
            st->retry = code == NGHTTP2_REFUSED_STREAM;
        }
        // A stream may close cleanly with no status or with just an interim one such as 103;
        // neither counts as a response.
        if (!st->err && (st->status < 200 || st->status > 999))
            st->err = errors::New("http2: response without a final status");
        // Fired last, because the woken waiter reads err, retry, status and body.
        if (st->done) st->done->Fire();
        return 0;
    }

    static int onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
        // Cut to 200 bytes; Ended puts the text into the session's error.
        static_cast<h2Core*>(user)->lastError_.assign(msg, std::min<size_t>(len, 200));
        return 0;
    }

    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<h2Core*>(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) self->goAway_ = true;
        if (frame->hd.type == NGHTTP2_HEADERS) {
            // The frame callback comes after onHeader has seen the whole block, so status is set
            // by now. With a 103 followed by a 200, only the second block sets headerDone.
            if (h2Stream* st = self->find(frame->hd.stream_id); st && st->status >= 200)
                st->headerDone = true;
        }
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) self->pingAcked_ = true;
        return 0;
    }

    nghttp2_session* session_ = nullptr;
    std::unordered_map<int32_t, std::shared_ptr<h2Stream>> streams_;
    std::span<uint8_t> out_;
    size_t outLen_ = 0;
    bool goAway_ = false;
    bool pingAcked_ = false;
    std::string lastError_;  // nghttp2's text for the last protocol error
};

// Both loops hold a shared pointer to the session, so it lives until they end, even if its users
// have dropped it. Public calls may come from other loops: RoundTrip moves to home_, Close posts
// to it, and the two queries read atomics.
class http2Session final : public http2Conn, public std::enable_shared_from_this<http2Session> {
  public:
    http2Session(net::ConnPtr conn, Clock::duration pingAfter, Clock::duration idleTimeout)
        : conn_(std::move(conn)),
          home_(conn_->Home() ? conn_->Home() : &runtime::HomeLoop()),
          pingAfter_(pingAfter),
          idleTimeout_(idleTimeout) {}

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object. The times are set first, as nextCheck reads them; the flush sends the preface and
    // SETTINGS.
    void Start() {
        lastRecv_ = idleSince_ = Clock::now();
        runtime::SpawnOn(*home_, readLoop(shared_from_this()));
        flush();
    }

    Task<roundTripResult> RoundTrip(ContextPtr ctx, const httpRequest& req) override {
        if (runtime::OnLoop(*home_)) co_return co_await roundTripHome(std::move(ctx), req);
        co_return co_await asio::co_spawn(runtime::LoopExecutor(*home_), roundTripHome(std::move(ctx), req),
                                          asio::use_awaitable);
    }

    // A hint for picking a connection. The session can end right after this returns true, so
    // roundTripHome checks again on the home loop.
    bool Usable() const override { return usable_.load(std::memory_order_acquire); }
    size_t ActiveStreams() const override { return active_.load(std::memory_order_relaxed); }

    void Close() override {
        // New callers are turned away at once, while the actual teardown waits for its turn on the
        // home loop.
        usable_.store(false, std::memory_order_release);
        asio::post(runtime::LoopExecutor(*home_), [self = shared_from_this()] { self->die(net::ErrClosed); });
    }

  private:
    Task<roundTripResult> roundTripHome(ContextPtr ctx, httpRequest req) {
        // Nothing of this request has been sent, so another connection may take it; hence retry is
        // true here and on GOAWAY.
        if (dead_) co_return roundTripResult{dead_, true};
        if (core_.GoAway()) co_return roundTripResult{errGoAway, true};
        auto st = std::make_shared<h2Stream>();
        st->done.emplace(*home_);
        bool retry = false;
        Result<int32_t> id = core_.Submit(req, st, retry);
        if (!id) co_return roundTripResult{id.Err(), retry};
        active_.store(core_.Streams(), std::memory_order_relaxed);
        flush();
        auto self = shared_from_this();  // the session outlives the wait
        Error waited = co_await st->done->Wait(ctx);
        // The wait ended without the stream's signal. If the stream closed in the meantime, Cancel
        // finds no entry and does nothing; otherwise the flush carries its reset out.
        if (waited) {
            core_.Cancel(*id);
            streamsChanged();
            flush();
            co_return roundTripResult{waited, false};
        }
        streamsChanged();
        // Once the final header is in, a failure is reported as a body error and is not retried,
        // even if the stream's own retry flag is set.
        if (st->err && st->headerDone) co_return roundTripResult{errors::Make<bodyError>(st->err), false};
        if (st->err) co_return roundTripResult{st->err, st->retry};
        co_return roundTripResult{httpResponse{st->status, std::move(st->body)}, false};
    }

    void streamsChanged() {
        active_.store(core_.Streams(), std::memory_order_relaxed);
        if (core_.Streams() == 0) idleSince_ = Clock::now();
        // After the server's GOAWAY no new requests are taken, but streams already open may still
        // finish.
        if (core_.GoAway()) usable_.store(false, std::memory_order_release);
    }

    void die(Error err) {
        // The first cause wins; later calls change nothing. dead_ is set before the connection is
        // closed, so a loop that resumes afterwards sees it and leaves.
        if (dead_) return;
        dead_ = err;
        usable_.store(false, std::memory_order_release);
        conn_->Close();
        core_.FailAll(err);
        streamsChanged();
    }

    // When the reader must look again without news from the server: the ping's answer is due,
    // a ping is due, or the connection has been idle too long.
    Clock::time_point nextCheck() const {
        // Example with a pingAfter_ of 30 s and an idleTimeout_ of 20 s: last data at 100 s, idle
        // since 105 s and no ping out gives min(130, 125) = 125 s. With a stream open it would be
        // 130 s.
        Clock::time_point t = pingSent_ ? *pingSent_ + kPingTimeout : lastRecv_ + pingAfter_;
        if (core_.Streams() == 0) t = std::min(t, idleSince_ + idleTimeout_);
        return t;
    }

    static Task<void> readLoop(std::shared_ptr<http2Session> self) {
        while (!self->dead_) {
            self->conn_->SetReadDeadline(self->nextCheck());
            Error err = co_await self->conn_->WaitReadable();
            // The session may have died while this coroutine was suspended.
            if (self->dead_) break;
            // The deadline serves as the timer here and is not a connection failure. It may be out
            // of date: if a stream opened during the wait, no branch may apply, and the loop sets
            // a new deadline.
            if (err && errors::Is(err, net::ErrDeadlineExceeded)) {
                Clock::time_point now = Clock::now();
                if (self->core_.Streams() == 0 && now >= self->idleSince_ + self->idleTimeout_) {
                    self->die(errIdleClosed);
                } else if (self->pingSent_ && now >= *self->pingSent_ + kPingTimeout) {
                    self->die(errConnLost);
                } else if (!self->pingSent_ && now >= self->lastRecv_ + self->pingAfter_) {
                    self->pingSent_ = now;
                    self->core_.SubmitPing();
                    self->flush();
                }
                continue;
            }
            if (err) {
                self->die(err);
                break;
            }
            pool::Bytes buf = pool::Get(kH2ReadChunk);
            bool gotAny = false;
            for (;;) {
                net::IoResult r = self->conn_->TryRead(buf.span());
                if (r.n > 0) {
                    gotAny = true;
                    // Data is handed over before r.err is looked at, since one read can bring
                    // both.
                    if (Error e = self->core_.Receive(buf.span().first(r.n))) {
                        self->die(e);
                        break;
                    }
                }
                if (r.err) {
                    // ErrWouldBlock just means the socket is drained. End of input is reported as
                    // unexpected, so waiting streams fail with an error rather than look finished.
                    if (!errors::Is(r.err, net::ErrWouldBlock))
                        self->die(errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err);
                    break;
                }
                if (r.n == 0) break;
            }
            (void)pool::Put(std::move(buf));
            if (self->dead_) break;
            if (gotAny) {
                // Any data postpones the next ping, but only an acknowledgement clears one already
                // sent; other traffic does not stop its 15 s from running out.
                self->lastRecv_ = Clock::now();
                if (self->core_.PingAcked()) self->pingSent_.reset();
            }
            self->streamsChanged();
            // Receive may have queued answers of its own, such as a SETTINGS or PING
            // acknowledgement.
            self->flush();
        }
    }

    void flush() {
        // At most one writeLoop runs at a time, which keeps the frames in order. Frames queued
        // while it writes are picked up by its next Send. The flag is set before the spawn, so a
        // second flush cannot start another loop.
        if (writing_ || dead_ || !core_.WantWrite()) return;
        writing_ = true;
        runtime::SpawnOn(*home_, writeLoop(shared_from_this()));
    }

    static Task<void> writeLoop(std::shared_ptr<http2Session> self) {
        pool::Bytes out = pool::Get(kWriteChunk);
        while (!self->dead_) {
            Result<size_t> n = self->core_.Send(out.span());
            if (!n) {
                self->die(n.Err());
                break;
            }
            // Sending a reset closes its stream inside Send, so the published count may have
            // changed.
            self->streamsChanged();
            // Nothing suspends between this empty Send and the clearing of writing_ below, so no
            // frame can be queued unnoticed in between.
            if (*n == 0) break;
            net::IoResult w = co_await self->conn_->Write(out.span().first(*n));
            if (w.err) {
                self->die(w.err);
                break;
            }
        }
        (void)pool::Put(std::move(out));
        self->writing_ = false;
    }

    net::ConnPtr conn_;
    runtime::Loop* const home_;
    const Clock::duration pingAfter_, idleTimeout_;
    // Copies of loop-owned state, kept atomic for readers on other threads.
    std::atomic<bool> usable_{true};
    std::atomic<size_t> active_{0};
    // The rest is touched on home_ only.
    h2Core core_;
    // Empty while the session lives; afterwards the reason it ended, given to later requests.
    Error dead_;
    bool writing_ = false;
    Clock::time_point lastRecv_, idleSince_;
    std::optional<Clock::time_point> pingSent_;
};

}  // namespace

http2ConnPtr newHTTP2Conn(net::ConnPtr conn, Clock::duration pingAfter, Clock::duration idleTimeout) {
    // The session is returned without waiting for the server's SETTINGS, so requests can be
    // submitted straight away.
    auto s = std::make_shared<http2Session>(std::move(conn), pingAfter, idleTimeout);
    s->Start();
    return s;
}

void http2FeedForFuzzing(std::span<const uint8_t> serverBytes) {
    h2Core core;
    bool retry = false;
    httpRequest req{"GET", dohURL{"https", "dns.example", "", "/dns-query", "dns=AAABAAABAAAAAAAAA"}};
    // done stays empty, so closing the stream signals nobody and no loop is needed.
    auto st = std::make_shared<h2Stream>();
    (void)core.Submit(req, st, retry);
    uint8_t out[4096];
    while (true) {
        // Drains the preface, SETTINGS and request first, so that stream 1 is open when the
        // server's bytes refer to it.
        Result<size_t> n = core.Send(out);
        if (!n || *n == 0) break;
    }
    // Fed in pieces of varying size, as the socket delivers them.
    size_t off = 0, step = 1;
    while (off < serverBytes.size()) {
        size_t n = std::min(step, serverBytes.size() - off);
        if (core.Receive(serverBytes.subspan(off, n))) break;
        off += n;
        // Piece sizes go 1, 4, 13, 40, 121 and so on, so frame headers and payloads are split at
        // varying places.
        step = step * 3 + 1;
        for (;;) {
            // Output is drained after each piece, because queued resets take effect, and close
            // their streams, only when sent.
            Result<size_t> w = core.Send(out);
            if (!w || *w == 0) break;
        }
    }
    core.FailAll(net::ErrClosed);
}

}  // namespace core::dns
