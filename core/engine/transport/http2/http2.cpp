// nghttp2 keeps the protocol state; this file moves its frames over a net::Conn and turns its
// streams into byte streams. Everything that touches an nghttp2 session runs on the loop of the
// connection below. Received DATA waits in pooled buffers until the stream's reader takes it, and
// only then is the flow-control window given back, so a slow reader holds at most one window per
// stream. A write hands its bytes to nghttp2 through the stream's data source and returns once
// they are framed.

#include "core/engine/transport/http2/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/task.h"

namespace core::http2 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Comparison is exact and case-sensitive and the first match wins, so a repeated name yields its
// first value. The view points into fields and lives no longer than they do. A missing name and an
// empty value both come back empty.
std::string_view Get(const Fields& fields, std::string_view name) {
    for (const Field& f : fields) {
        if (f.name == name) return f.value;
    }
    return {};
}

namespace {

// The stream window is 1 MiB and the connection window 16 MiB, so sixteen streams with full,
// unread windows use up the connection's allowance and hold back DATA on the others until a reader
// takes bytes.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr uint32_t kMaxHeaderList = 64 * 1024;
constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;

const Error errConnLost = errors::Sentinel("http2: client connection lost");
const Error errGoAway = errors::Sentinel("http2: server sent GOAWAY and closed the connection");
const Error errNoResponse = errors::Sentinel("http2: stream ended without a response");
const Error errWriteBeforeResponse = errors::Sentinel("http2: response body before its head");

Error nghttp2Error(std::string_view what, int code) {
    return errors::New(gofmt::Sprintf("http2: %s: %s", what, nghttp2_strerror(code)));
}

Error streamError(uint32_t code) {
    return errors::New(gofmt::Sprintf("http2: stream error: %s", nghttp2_http2_strerror(code)));
}

// A one-waiter wake-up with a deadline, on the session's loop.
class h2Waker {
  public:
    // The timer serves as a condition variable: waiting is an async_wait, and waking cancels it.
    // Another Wait begun while one is pending would re-arm the timer and cancel the first, hence
    // one waiter per waker.
    explicit h2Waker(runtime::Executor ex) : timer_(std::move(ex), Clock::time_point::max()) {}
    // False when the deadline passed first.
    Task<bool> Wait(net::Deadline deadline) {
        // A Wake that came before anybody waited is kept in notified_ and used up here, so it is
        // not lost. Several early wakes collapse into one, which is why callers test their own
        // condition again in a loop.
        if (notified_) {
            notified_ = false;
            co_return true;
        }
        // A default-constructed deadline means no deadline. One already in the past fails here
        // without touching the timer.
        if (deadline != net::Deadline{} && deadline <= Clock::now()) co_return false;
        timer_.expires_at(deadline == net::Deadline{} ? Clock::time_point::max() : deadline);
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        notified_ = false;
        // A cancelled wait carries an error code and means woken, hence true; an expired timer
        // carries none and means the deadline passed, hence false. as_tuple delivers that code as
        // a value where a plain use_awaitable would throw.
        co_return static_cast<bool>(ec);
    }
    void Wake() {
        notified_ = true;
        timer_.cancel();
    }

  private:
    asio::steady_timer timer_;
    bool notified_ = false;
};

// nghttp2 wants mutable pointers but does not write through them, so the casts are for its
// signature. With no NO_COPY flags it copies name and value when they are submitted, so the
// strings need to live only until the submit call returns.
nghttp2_nv nvOf(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

class h2Session;

// One HTTP/2 stream, for both the client and the server role. The session's callbacks fill it
// through Append, RemoteFin, ResponseReady and Fail, and each of these wakes whichever coroutine
// may be parked on the change. The stream owns the session and the session's map owns the stream;
// the cycle is broken when the stream leaves the map, in onStreamClose, die or Forget.
class h2Stream final : public Stream, public std::enable_shared_from_this<h2Stream> {
  public:
    h2Stream(std::shared_ptr<h2Session> session, runtime::Executor ex, bool server)
        : server_(server), session_(std::move(session)), readWaker_(ex), writeWaker_(ex), respWaker_(ex) {}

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

    Task<Result<Response>> WaitResponse() override;
    const Request& Req() const override { return req_; }
    Error Respond(int status, Fields headers) override;
    void SetTrailers(Fields trailers) override;
    const Fields& ResponseTrailers() const override { return respTrailers_; }

    // ---- the session's side, on its loop
    void Append(const uint8_t* data, size_t len) {
        size_t done = 0;
        while (done < len) {
            if (queue_.empty() || queue_.back().FreeLen() == 0) queue_.push_back(buf::Buffer::New());
            buf::Buffer& b = queue_.back();
            size_t n = std::min(len - done, b.FreeLen());
            std::memcpy(b.Extend(n).data(), data + done, n);
            done += n;
        }
        buffered_ += len;
        readWaker_.Wake();
    }
    void RemoteFin() {
        remoteFin_ = true;
        readWaker_.Wake();
        respWaker_.Wake();
    }
    void ResponseReady() {
        respReady_ = true;
        respWaker_.Wake();
        readWaker_.Wake();
    }
    void Fail(Error err) {
        // The first failure is kept. A later, more general one cannot hide the reason the stream
        // broke.
        if (!err_) err_ = std::move(err);
        readWaker_.Wake();
        writeWaker_.Wake();
        respWaker_.Wake();
    }
    void Finish();  // the handler returned

    static ssize_t onRead(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*);

    // Stays -1 until nghttp2 assigns the number in openHome or onBeginHeaders.
    int32_t id = -1;
    Request req_;
    Response resp_;
    Fields respTrailers_;  // client: set on the session's loop before the end of the body
    bool respReady_ = false;
    bool streamClosed_ = false;  // nghttp2 is done with it
    bool finSent_ = false;       // our END_STREAM went out
    bool closed_ = false;        // Close was called
    bool remoteFin_ = false;

  private:
    const bool server_;
    template <class Fn>
    void onHome(Fn fn);
    Task<net::IoResult> readHome(std::span<uint8_t> p);
    Task<net::IoResult> writeHome(std::span<const uint8_t> p);
    Task<Result<Response>> waitResponseHome();
    Task<Error> waitReadableHome();
    size_t take(std::span<uint8_t> p);
    // Tells why a read cannot go on, or empty if it has data or should wait. The order matters:
    // buffered bytes come before the end, and a clean end comes before err_. If the peer sends 10
    // bytes with END_STREAM and the stream then closes normally, onStreamClose sets err_ to
    // ErrClosed, yet the reader gets its 10 bytes and then EOF.
    Error readError() const {
        if (closed_) return net::ErrClosed;
        if (buffered_ > 0) return Error();
        if (remoteFin_) return errors::ErrEOF;
        if (err_) return err_;
        if (streamClosed_) return errors::ErrEOF;
        return Error();
    }
    void doClose(bool writeOnly);
    void submitData();

    std::shared_ptr<h2Session> session_;
    std::deque<buf::Buffer> queue_;
    size_t buffered_ = 0;
    Error err_;
    // Set by CloseWrite and Finish. It only records the wish to end; END_STREAM follows when
    // onRead is next asked for data, and finSent_ records that it went out.
    bool localFin_ = false;  // no more writes
    // True after onRead had nothing to give. nghttp2 then stops asking about this stream until
    // submitData resumes it.
    bool deferred_ = false;  // nghttp2 waits for resume_data
    bool responded_ = false;
    // The part of the current Write not yet framed. It views the caller's memory rather than a
    // copy, so writeHome empties it before it returns. There is one slot, so writes on a stream
    // must not overlap.
    std::span<const uint8_t> pending_;
    Fields trailers_;
    net::Deadline readDeadline_{}, writeDeadline_{};
    h2Waker readWaker_, writeWaker_, respWaker_;
};

// One connection in either role. readLoop feeds received bytes to nghttp2, whose callbacks update
// the streams; writeLoop drains what nghttp2 wants to send; Flush starts the writer when there is
// something to send. Both loops hold a shared_ptr to the session, so it outlives its creator's
// reference until they stop.
class h2Session final : public ClientConn, public std::enable_shared_from_this<h2Session> {
  public:
    h2Session(net::ConnPtr conn, bool server, Handler handler, ClientOptions options)
        : conn_(std::move(conn)),
          home_(conn_->Home() ? conn_->Home() : &runtime::HomeLoop()),
          server_(server),
          handler_(std::move(handler)),
          options_(options),
          doneWaker_(Executor()) {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_send_callback(cb, &h2Session::onSend);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &h2Session::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cb, &h2Session::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &h2Session::onFrame);
        nghttp2_session_callbacks_set_on_frame_send_callback(cb, &h2Session::onFrameSent);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &h2Session::onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &h2Session::onStreamClose);
        nghttp2_session_callbacks_set_error_callback2(cb, &h2Session::onError);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        // Turns off nghttp2's own WINDOW_UPDATEs, so credit returns only through
        // nghttp2_session_consume. Each path that takes or discards received DATA has to account
        // for it, as Consumed and onData do.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        // Bounds how many CONTINUATION frames may follow one HEADERS frame, so a header block
        // cannot be stretched without end.
        nghttp2_option_set_max_continuations(opt, 8);
        if (server) {
            nghttp2_session_server_new2(&session_, cb, this, opt);
        } else {
            nghttp2_session_client_new2(&session_, cb, this, opt);
        }
        // The session has taken what it needs from the options and the callback table, so both can
        // be freed here.
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        std::vector<nghttp2_settings_entry> settings = {
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
        };
        if (server) {
            settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams});
        } else {
            // Pushed streams are refused up front, so on a client the map holds just the streams
            // openHome created.
            settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
        }
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        // The INITIAL_WINDOW_SIZE setting covers streams alone. The connection's window, addressed
        // as stream 0, has to be raised by this separate call.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    }
    ~h2Session() override { nghttp2_session_del(session_); }

    runtime::Executor Executor() const { return runtime::LoopExecutor(*home_); }
    runtime::Loop* HomeLoop() const { return home_; }
    nghttp2_session* Raw() const { return session_; }
    bool Dead() const { return bool(dead_); }

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // session. lastRecv_ is set before the read loop starts, since the first ping deadline is
    // counted from it, and the Flush sends the settings queued in the constructor.
    void Start() {
        lastRecv_ = Clock::now();
        runtime::SpawnOn(*home_, readLoop(shared_from_this()));
        Flush();
    }

    Task<Error> WaitDone() {
        auto self = shared_from_this();
        const net::Deadline never{};
        while (!dead_) (void)co_await doneWaker_.Wait(never);
        co_return dead_;
    }

    // ---- ClientConn
    Task<Result<StreamPtr>> Open(Request request) override {
        // Off the loop, the work is spawned onto it and the caller resumes with the result. On the
        // loop it is awaited directly, which saves the hop.
        if (runtime::OnLoop(*home_)) co_return co_await openHome(std::move(request));
        co_return co_await asio::co_spawn(Executor(), openHome(std::move(request)), asio::use_awaitable);
    }
    bool Usable() const override { return usable_.load(std::memory_order_acquire); }
    // usable_ drops at once, so other threads stop choosing this connection, while the teardown
    // itself is posted because it touches loop-only state. Streams therefore fail a little after
    // Close returns.
    void Close() override {
        usable_.store(false, std::memory_order_release);
        asio::post(Executor(), [self = shared_from_this()] { self->die(net::ErrClosed); });
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }

    // Cheap to call after anything that may have queued a frame. writing_ keeps it to one
    // writeLoop at a time; two would interleave bytes on the connection and share out_.
    void Flush() {
        if (writing_ || dead_ || !nghttp2_session_want_write(session_)) return;
        writing_ = true;
        runtime::SpawnOn(*home_, writeLoop(shared_from_this()));
    }

    // The reader took n bytes of stream id: give the window back.
    void Consumed(int32_t streamId, size_t n) {
        if (dead_ || n == 0) return;
        // Credits both the stream's and the connection's window. That may queue a WINDOW_UPDATE,
        // which is why a flush follows.
        nghttp2_session_consume(session_, streamId, n);
        Flush();
    }

    void Forget(int32_t streamId) { streams_.erase(streamId); }

    // Ends the session once, and the first reason sticks. dead_ is set before anything else, so
    // the loops and later calls see it. The map is moved to a local before the streams are failed;
    // when that local goes, the session's references to them go too, which undoes the ownership
    // cycle.
    void die(Error err) {
        if (dead_) return;
        dead_ = err;
        usable_.store(false, std::memory_order_release);
        (void)conn_->Close();
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, st] : streams) st->Fail(err);
        doneWaker_.Wake();
    }

    // Drives the server session on bytes without I/O (fuzzing).
    void FeedForFuzzing(std::span<const uint8_t> p) {
        uint8_t out[4096];
        size_t off = 0, step = 1;
        while (off < p.size() && !dead_) {
            size_t n = std::min(step, p.size() - off);
            ssize_t r = nghttp2_session_mem_recv(session_, p.data() + off, n);
            if (r < 0) break;
            off += n;
            step = step * 3 + 1;
            for (;;) {
                out_ = out;
                outLen_ = 0;
                if (nghttp2_session_send(session_) != 0 || outLen_ == 0) break;
            }
        }
        // out_ pointed at the local array, which is about to go out of scope.
        out_ = {};
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, st] : streams) st->Fail(net::ErrClosed);
    }

  private:
    Task<Result<StreamPtr>> openHome(Request request) {
        if (dead_) co_return dead_;
        // After GOAWAY the peer takes no new streams, though those already open may still finish.
        if (goAway_) co_return errGoAway;
        auto st = std::make_shared<h2Stream>(shared_from_this(), Executor(), false);
        st->req_ = std::move(request);
        // The header views below point into the request stored in the stream, not into the
        // moved-from parameter. Pseudo-headers go first, as HTTP/2 requires, and the ordinary
        // fields are appended after them.
        const Request& r = st->req_;
        std::vector<nghttp2_nv> nv = {nvOf(":method", r.method), nvOf(":scheme", r.scheme),
                                      nvOf(":authority", r.authority), nvOf(":path", r.path)};
        // A plain CONNECT names only its target (RFC 9113 section 8.5).
        if (r.method == "CONNECT" && r.path.empty())
            nv = {nvOf(":method", r.method), nvOf(":authority", r.authority)};
        for (const Field& f : r.headers) nv.push_back(nvOf(f.name, f.value));
        nghttp2_data_provider provider;
        // nghttp2 keeps this raw pointer for as long as it may ask for data. The entry in streams_
        // keeps the object alive until onStreamClose; die drops the entries too, but writeLoop
        // does not call nghttp2_session_send once dead_ is set.
        provider.source.ptr = st.get();
        provider.read_callback = &h2Stream::onRead;
        // Because a data provider is passed, the HEADERS frame does not carry END_STREAM. Even a
        // request without a body stays open on our side until CloseWrite or Close. The call just
        // queues the frame; Flush sends it.
        int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, nullptr);
        if (id < 0) co_return nghttp2Error("submitting the request", id);
        st->id = id;
        streams_.emplace(id, st);
        Flush();
        co_return StreamPtr(st);
    }

    h2Stream* find(int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // Gathers nghttp2's output in out_ instead of writing to the connection. With 100 bytes of
    // room and 16393 offered, it takes 100, nghttp2 offers the other 16293, and WOULDBLOCK makes
    // nghttp2_session_send return with a full buffer. The remainder comes on the next call.
    static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        auto* self = static_cast<h2Session*>(user);
        size_t room = self->out_.size() - self->outLen_;
        if (room == 0) return NGHTTP2_ERR_WOULDBLOCK;
        size_t n = std::min(room, length);
        std::memcpy(self->out_.data() + self->outLen_, data, n);
        self->outLen_ += n;
        return static_cast<ssize_t>(n);
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<h2Session*>(user);
        // Only a new request creates a stream here. Client streams are already in the map from
        // openHome, and a client's trailers belong to an existing stream.
        if (!self->server_ || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        auto st = std::make_shared<h2Stream>(self->shared_from_this(), self->Executor(), true);
        st->id = frame->hd.stream_id;
        self->streams_.emplace(st->id, std::move(st));
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        auto* self = static_cast<h2Session*>(user);
        h2Stream* st = self->find(frame->hd.stream_id);
        if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (self->server_) {
            // Trailers on a request are dropped; only its opening head is kept.
            if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
            Request& r = st->req_;
            if (n == ":method") {
                r.method = std::move(v);
            } else if (n == ":scheme") {
                r.scheme = std::move(v);
            } else if (n == ":authority") {
                r.authority = std::move(v);
            } else if (n == ":path") {
                r.path = std::move(v);
            } else if (!n.starts_with(':')) {
                r.headers.push_back({std::string(n), std::move(v)});
            }
            return 0;
        }
        if (frame->headers.cat != NGHTTP2_HCAT_RESPONSE && frame->headers.cat != NGHTTP2_HCAT_HEADERS)
            return 0;
        // respReady_ is set by onFrame once the final head is complete, so any header field after
        // that belongs to the trailers.
        if (st->respReady_) {  // trailers
            if (!n.starts_with(':')) st->respTrailers_.push_back({std::string(n), std::move(v)});
            return 0;
        }
        if (n == ":status") {
            int status = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
            // The whole value must parse as a number: "200" gives 200, while "20x" gives 0.
            // onFrame announces a response only from 200 up, so a 0 is never taken for a head.
            st->resp_.status = ec == std::errc() && end == v.data() + v.size() ? status : 0;
            st->resp_.headers.clear();  // a 1xx head before the final one
        } else if (!n.starts_with(':')) {
            st->resp_.headers.push_back({std::string(n), std::move(v)});
        }
        return 0;
    }

    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<h2Session*>(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            // Marks the connection as closed to new requests only. Open streams carry on, and
            // ended() reports the end once nghttp2 has nothing left to read or write.
            self->goAway_ = true;
            self->usable_.store(false, std::memory_order_release);
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto it = self->streams_.find(frame->hd.stream_id);
        if (it == self->streams_.end()) return 0;
        // A counted copy, so the stream stays alive for the rest of this callback whatever happens
        // to its map entry.
        std::shared_ptr<h2Stream> st = it->second;
        if (frame->hd.type == NGHTTP2_HEADERS) {
            if (self->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                if (self->handler_) runtime::SpawnOn(*self->home_, runHandler(self->shared_from_this(), st));
            } else if (!self->server_ && !st->respReady_ && st->resp_.status >= 200) {
                st->ResponseReady();
            }
        }
        // The end may sit on a HEADERS frame, for a message without a body or with trailers, as
        // well as on DATA. nghttp2 reports the frame after its data chunks, so the end is marked
        // behind the last byte.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->RemoteFin();
        return 0;
    }

    static int onFrameSent(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<h2Session*>(user);
        // Tests the flag rather than the frame type, because with trailers END_STREAM travels on
        // the trailing HEADERS frame and not on the last DATA.
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        h2Stream* st = self->find(frame->hd.stream_id);
        if (!st) return 0;
        st->finSent_ = true;
        // Closed before our end went out: the peer's rest is not wanted.
        if (st->closed_ && !st->remoteFin_)
            nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        auto* self = static_cast<h2Session*>(user);
        h2Stream* st = self->find(id);
        if (!st || st->closed_) {
            // Nobody will read these bytes, so their credit is returned right away. Otherwise
            // every discarded byte would shrink the window that all streams share. readLoop
            // flushes the resulting update.
            nghttp2_session_consume(s, id, len);
            return 0;
        }
        st->Append(data, len);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
        auto* self = static_cast<h2Session*>(user);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return 0;
        // Takes the reference out of the map before erasing it, so the stream survives until this
        // function has failed it. streamClosed_ then keeps later calls from naming an id that
        // nghttp2 no longer knows.
        std::shared_ptr<h2Stream> st = std::move(it->second);
        self->streams_.erase(it);
        st->streamClosed_ = true;
        if (code != NGHTTP2_NO_ERROR) {
            st->Fail(streamError(code));
        } else if (!self->server_ && !st->respReady_) {
            st->Fail(errNoResponse);
        } else {
            st->Fail(net::ErrClosed);  // reported only to a writer; readers see the end first
        }
        return 0;
    }

    static int onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
        // Keeps nghttp2's latest message, cut at 200 bytes, as a clearer reason for die than the
        // bare error code.
        static_cast<h2Session*>(user)->lastError_.assign(msg, std::min<size_t>(len, 200));
        return 0;
    }

    // The shared pointers are taken by value so that the coroutine frame owns session and stream
    // while the handler runs. Finish closes the stream afterwards, whether or not the handler did
    // so itself.
    static Task<void> runHandler(std::shared_ptr<h2Session> self, std::shared_ptr<h2Stream> st) {
        co_await self->handler_(st);
        st->Finish();
    }

    // Returns a reason once nghttp2 wants neither to read nor to write, and empty before that.
    // Since pending output counts, a final GOAWAY queued by nghttp2 after a protocol error is
    // still handed to the writer before the session is ended.
    Error ended() const {
        if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return Error();
        if (!lastError_.empty()) return errors::New("http2: " + lastError_);
        return goAway_ && !server_ ? errGoAway : errors::ErrEOF;
    }

    // Reads in one of two ways. Normally it waits without a buffer and then drains the connection
    // with TryRead, so an idle connection holds no pooled memory. If the connection reports either
    // call as unsupported, plainReads switches for good to one blocking Read per round.
    static Task<void> readLoop(std::shared_ptr<h2Session> self) {
        const bool pings = !self->server_ && self->options_.pingInterval > Clock::duration::zero();
        std::optional<Clock::time_point> pingSent;
        // A connection that cannot wait without a buffer (some TLS layers) is read with one.
        bool plainReads = false;
        while (!self->dead_) {
            // Both deadlines count from the last bytes received. With an interval of 15 s, silence
            // brings a ping at 15 s and the loss of the connection at 30 s. Any received bytes
            // reset this, not just the ping's answer.
            if (pings)
                (void)self->conn_->SetReadDeadline(self->lastRecv_ +
                                                   self->options_.pingInterval * (pingSent ? 2 : 1));
            pool::Bytes held;
            net::IoResult first;
            Error err;
            if (!plainReads) {
                err = co_await self->conn_->WaitReadable();
                if (errors::Is(err, net::ErrUnsupported)) {
                    plainReads = true;
                    continue;
                }
            } else {
                held = pool::Get(kReadChunk);
                first = co_await self->conn_->Read(held.span());
                // A read may return bytes together with an error. The bytes are parsed first; the
                // error is still in first and is handled inside the loop below.
                err = first.n > 0 ? Error() : first.err;
            }
            // The session may have died while this coroutine was suspended, and nghttp2 should not
            // be driven after that.
            if (self->dead_) break;
            if (err && pings && errors::Is(err, net::ErrDeadlineExceeded)) {
                if (pingSent) {
                    self->die(errConnLost);
                    break;
                }
                pingSent = Clock::now();
                nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
                self->Flush();
                continue;
            }
            if (err) {
                self->die(err);
                break;
            }
            pool::Bytes buf = plainReads ? std::move(held) : pool::Get(kReadChunk);
            bool gotAny = false;
            // once is fixed when the loop starts, so a switch of plainReads inside it affects the
            // next round alone. In plain mode the single pass uses the bytes already read;
            // otherwise TryRead repeats until it would block, fails or returns nothing.
            for (bool once = plainReads;;) {
                net::IoResult r = once ? first : self->conn_->TryRead(buf.span());
                if (r.n > 0) {
                    gotAny = true;
                    // The stream callbacks run synchronously inside this call, so streams have
                    // their data and their wake-ups by the time it returns.
                    ssize_t n = nghttp2_session_mem_recv(self->session_, buf.span().data(), r.n);
                    if (n < 0) {
                        // die and the break leave just the inner loop, so the buffer still goes
                        // back to the pool before dead_ ends the outer one.
                        self->die(self->lastError_.empty() ? nghttp2Error("reading frames", int(n))
                                                           : errors::New("http2: " + self->lastError_));
                        break;
                    }
                }
                if (r.err) {
                    if (errors::Is(r.err, net::ErrUnsupported)) {
                        plainReads = true;
                    } else if (!errors::Is(r.err, net::ErrWouldBlock)) {
                        self->die(r.err);
                    }
                    break;
                }
                if (r.n == 0 || once) break;
            }
            (void)pool::Put(std::move(buf));
            if (self->dead_) break;
            if (gotAny) {
                self->lastRecv_ = Clock::now();
                pingSent.reset();
            }
            if (Error e = self->ended()) {
                self->die(e);
                break;
            }
            // Parsing may have queued answers such as SETTINGS or PING acknowledgements and window
            // updates; this sends them.
            self->Flush();
        }
    }

    // Alternates between letting nghttp2 fill one 64 KiB buffer and writing it out. The next batch
    // is produced only after the previous write completes, so a slow connection holds back framing
    // and, through onRead, the streams' writers.
    static Task<void> writeLoop(std::shared_ptr<h2Session> self) {
        pool::Bytes out = pool::Get(kWriteChunk);
        while (!self->dead_) {
            self->out_ = out.span();
            self->outLen_ = 0;
            int rv = nghttp2_session_send(self->session_);
            // Cleared before the write suspends. The bytes in flight stay untouched, as onSend has
            // no room outside nghttp2_session_send.
            self->out_ = {};
            if (rv != 0) {
                self->die(nghttp2Error("sending frames", rv));
                break;
            }
            const size_t n = self->outLen_;
            // Nothing came out: the queue is empty or the rest waits for flow control or more
            // data. The loop ends, and a later Flush starts a new one.
            if (n == 0) {
                if (Error e = self->ended()) self->die(e);
                break;
            }
            net::IoResult w = co_await self->conn_->Write(out.span().first(n));
            if (w.err) {
                self->die(w.err);
                break;
            }
        }
        (void)pool::Put(std::move(out));
        self->writing_ = false;
        // Frames queued while the last write was in flight.
        if (!self->dead_ && nghttp2_session_want_write(self->session_)) self->Flush();
    }

    net::ConnPtr conn_;
    runtime::Loop* const home_;
    const bool server_;
    Handler handler_;
    const ClientOptions options_;
    std::atomic<bool> usable_{true};
    // The rest is touched on home_ only.
    nghttp2_session* session_ = nullptr;
    std::unordered_map<int32_t, std::shared_ptr<h2Stream>> streams_;
    std::span<uint8_t> out_;
    size_t outLen_ = 0;
    // Serves as flag and reason in one: empty while the session lives, set once by die.
    Error dead_;
    bool writing_ = false;
    bool goAway_ = false;
    std::string lastError_;
    Clock::time_point lastRecv_;
    h2Waker doneWaker_;
};

// ---- h2Stream

template <class Fn>
void h2Stream::onHome(Fn fn) {
    if (runtime::OnLoop(*session_->HomeLoop())) {
        fn();
    } else {
        asio::post(session_->Executor(), std::move(fn));
    }
}

// nghttp2 asks here for a stream's next DATA payload. It gets bytes of the current write, the end
// of the stream, or DEFERRED. If 20000 bytes are pending and it asks for 16384 at a time, the
// first call gives 16384, the second 3616 and wakes the writer, and the third defers unless more
// was written.
ssize_t h2Stream::onRead(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto* st = static_cast<h2Stream*>(source->ptr);
    // The stream was closed without a clean end. This error makes nghttp2 reset this one stream
    // and leaves the session running.
    if (st->closed_ && !st->localFin_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!st->pending_.empty()) {
        size_t n = std::min(length, st->pending_.size());
        std::memcpy(buf, st->pending_.data(), n);
        st->pending_ = st->pending_.subspan(n);
        if (st->pending_.empty()) st->writeWaker_.Wake();
        return static_cast<ssize_t>(n);
    }
    // Checked after pending_, so bytes already handed over go out before the end does.
    if (st->localFin_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!st->trailers_.empty()) {
            std::vector<nghttp2_nv> nv;
            for (const Field& f : st->trailers_) nv.push_back(nvOf(f.name, f.value));
            // EOF ends the body, and NO_END_STREAM leaves END_STREAM to the trailing HEADERS
            // frame. If the trailers cannot be submitted, the flag stays off and the body's last
            // frame ends the stream.
            if (nghttp2_submit_trailer(s, id, nv.data(), nv.size()) == 0)
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return 0;
    }
    st->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
}

void h2Stream::submitData() {
    // Resuming is needed only after onRead deferred; otherwise nghttp2 still has the stream
    // scheduled and will ask by itself.
    if (deferred_ && !streamClosed_ && !session_->Dead()) {
        deferred_ = false;
        nghttp2_session_resume_data(session_->Raw(), id);
    }
    session_->Flush();
}

// Copies across buffer boundaries: with 4 and 20 bytes queued, a request for 10 empties and drops
// the first buffer and leaves 14 in the second. The count taken is then credited to the
// flow-control window.
size_t h2Stream::take(std::span<uint8_t> p) {
    size_t n = 0;
    while (n < p.size() && !queue_.empty()) {
        buf::Buffer& b = queue_.front();
        size_t k = std::min(p.size() - n, b.Len());
        std::memcpy(p.data() + n, b.Bytes().data(), k);
        b.Advance(k);
        n += k;
        if (b.IsEmpty()) queue_.pop_front();
    }
    buffered_ -= n;
    if (!streamClosed_) session_->Consumed(id, n);
    return n;
}

Task<net::IoResult> h2Stream::Read(std::span<uint8_t> p) {
    if (runtime::OnLoop(*session_->HomeLoop())) co_return co_await readHome(p);
    co_return co_await asio::co_spawn(session_->Executor(), readHome(p), asio::use_awaitable);
}

Task<net::IoResult> h2Stream::readHome(std::span<uint8_t> p) {
    // Holds the stream while this coroutine is suspended, in case its user lets go of it.
    auto self = shared_from_this();
    for (;;) {
        if (closed_) co_return net::IoResult{0, net::ErrClosed};
        if (buffered_ > 0 && !p.empty()) co_return net::IoResult{take(p), Error()};
        if (Error err = readError()) co_return net::IoResult{0, err};
        if (p.empty()) co_return net::IoResult{};
        // A wake is only a hint. New data, an end, a close and a changed deadline all arrive this
        // way, so the loop checks everything again.
        const bool woken = co_await readWaker_.Wait(readDeadline_);
        if (!woken) co_return net::IoResult{0, net::ErrDeadlineExceeded};
    }
}

Task<Error> h2Stream::WaitReadable() {
    if (!runtime::OnLoop(*session_->HomeLoop())) co_return net::ErrUnsupported;
    co_return co_await waitReadableHome();
}

// Success means that TryRead will not block, which includes an end or an error waiting to be
// reported. The error itself is left for TryRead to return.
Task<Error> h2Stream::waitReadableHome() {
    auto self = shared_from_this();
    while (buffered_ == 0 && !readError()) {
        if (!co_await readWaker_.Wait(readDeadline_)) co_return net::ErrDeadlineExceeded;
    }
    co_return Error();
}

net::IoResult h2Stream::TryRead(std::span<uint8_t> p) {
    if (!runtime::OnLoop(*session_->HomeLoop())) return {0, net::ErrUnsupported};
    if (closed_) return {0, net::ErrClosed};
    if (buffered_ == 0) {
        if (Error err = readError()) return {0, err};
        return {0, net::ErrWouldBlock};
    }
    return {take(p), Error()};
}

Task<net::IoResult> h2Stream::Write(std::span<const uint8_t> p) {
    if (runtime::OnLoop(*session_->HomeLoop())) co_return co_await writeHome(p);
    co_return co_await asio::co_spawn(session_->Executor(), writeHome(p), asio::use_awaitable);
}

Task<net::IoResult> h2Stream::writeHome(std::span<const uint8_t> p) {
    auto self = shared_from_this();
    if (closed_ || localFin_) co_return net::IoResult{0, net::ErrClosed};
    if (err_) co_return net::IoResult{0, err_};
    if (session_->Dead()) co_return net::IoResult{0, net::ErrClosed};
    // DATA cannot precede the response's HEADERS, so a server has to call Respond before it
    // writes.
    if (server_ && !responded_) co_return net::IoResult{0, errWriteBeforeResponse};
    if (p.empty()) co_return net::IoResult{};
    pending_ = p;
    submitData();
    // onRead shrinks pending_ as nghttp2 frames the bytes. An empty span means they were framed,
    // not that the peer received them.
    while (!pending_.empty()) {
        Error err = closed_ ? net::ErrClosed : err_;
        // With an error already known the wait is skipped. If the wait times out, err is empty and
        // the deadline error is reported. For 100 bytes with 40 still pending, the result is 60
        // and the error.
        if (err || !co_await writeWaker_.Wait(writeDeadline_)) {
            size_t n = p.size() - pending_.size();
            // The memory belongs to the caller, who may reuse it after the return, so onRead must
            // not find it any more.
            pending_ = {};
            co_return net::IoResult{n, err ? err : net::ErrDeadlineExceeded};
        }
    }
    co_return net::IoResult{p.size(), Error()};
}

void h2Stream::doClose(bool writeOnly) {
    if (closed_) return;
    if (writeOnly) {
        if (localFin_) return;
        // A half-close: resuming lets onRead report the end, while reading goes on as before.
        localFin_ = true;
        submitData();
        return;
    }
    closed_ = true;
    // Keeps the number of unread bytes before clearing them, because their credit still has to be
    // returned below.
    const size_t dropped = std::exchange(buffered_, 0);
    queue_.clear();
    readWaker_.Wake();
    writeWaker_.Wake();
    respWaker_.Wake();
    if (session_->Dead() || streamClosed_) return;
    if (dropped > 0) session_->Consumed(id, dropped);
    if (localFin_ && !finSent_) {
        submitData();  // our end goes out first; onFrameSent resets what the peer still sends
        return;
    }
    // No reset is needed when both sides have ended. If only ours has, NO_ERROR tells the peer
    // that its remaining data is not wanted; if ours has not, CANCEL abandons the stream.
    if (!(finSent_ && remoteFin_)) {
        nghttp2_submit_rst_stream(session_->Raw(), NGHTTP2_FLAG_NONE, id,
                                  finSent_ ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    }
    session_->Flush();
}

void h2Stream::Finish() {
    if (responded_) localFin_ = true;  // an answered request ends cleanly, an unanswered one is reset
    doClose(false);
}

Error h2Stream::Close() {
    onHome([self = shared_from_this()] { self->doClose(false); });
    return Error();
}

Error h2Stream::CloseWrite() {
    onHome([self = shared_from_this()] { self->doClose(true); });
    return Error();
}

net::AddrPtr h2Stream::LocalAddr() const { return session_->LocalAddr(); }
net::AddrPtr h2Stream::RemoteAddr() const { return session_->RemoteAddr(); }
runtime::Loop* h2Stream::Home() const { return session_->HomeLoop(); }

Error h2Stream::SetReadDeadline(net::Deadline t) {
    onHome([self = shared_from_this(), t] {
        self->readDeadline_ = t;
        // Wakes a parked reader so that it waits again under the new deadline. One in the past
        // makes it fail at once.
        self->readWaker_.Wake();
    });
    return Error();
}

Error h2Stream::SetWriteDeadline(net::Deadline t) {
    onHome([self = shared_from_this(), t] {
        self->writeDeadline_ = t;
        self->writeWaker_.Wake();
    });
    return Error();
}

Task<Result<Response>> h2Stream::WaitResponse() {
    if (runtime::OnLoop(*session_->HomeLoop())) co_return co_await waitResponseHome();
    co_return co_await asio::co_spawn(session_->Executor(), waitResponseHome(), asio::use_awaitable);
}

Task<Result<Response>> h2Stream::waitResponseHome() {
    auto self = shared_from_this();
    // The head is tested before any error, so a response that arrived before the stream closed is
    // still delivered. It is returned as a copy, and a repeated call gets it again.
    while (!respReady_) {
        if (closed_) co_return net::ErrClosed;
        if (err_) co_return err_;
        if (streamClosed_) co_return errNoResponse;
        (void)co_await respWaker_.Wait(readDeadline_);
        if (!respReady_ && readDeadline_ != net::Deadline{} && readDeadline_ <= Clock::now())
            co_return net::ErrDeadlineExceeded;
    }
    co_return resp_;
}

Error h2Stream::Respond(int status, Fields headers) {
    // The result is returned directly, with no way to await a hop, so the call works only on the
    // session's loop.
    if (!runtime::OnLoop(*session_->HomeLoop())) return net::ErrUnsupported;
    if (responded_) return errors::New("http2: response head sent twice");
    if (closed_ || streamClosed_ || session_->Dead()) return net::ErrClosed;
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nv = {nvOf(":status", code)};
    for (const Field& f : headers) nv.push_back(nvOf(f.name, f.value));
    nghttp2_data_provider provider;
    // As for requests, a raw pointer kept valid by the map entry. Passing the provider also leaves
    // the stream open after the head, even for an empty body; the end comes from CloseWrite or
    // Finish.
    provider.source.ptr = this;
    provider.read_callback = &h2Stream::onRead;
    int rv = nghttp2_submit_response(session_->Raw(), id, nv.data(), nv.size(), &provider);
    if (rv != 0) return nghttp2Error("submitting the response", rv);
    // Set after a successful submit only. If the submit fails, Finish sees an unanswered request
    // and resets the stream.
    responded_ = true;
    session_->Flush();
    return Error();
}

// Replaces any earlier set. onRead looks at the trailers when it reports the end of the body, so
// they have to be set before CloseWrite or before the handler returns.
void h2Stream::SetTrailers(Fields trailers) {
    onHome(
        [self = shared_from_this(), t = std::move(trailers)]() mutable { self->trailers_ = std::move(t); });
}

}  // namespace

// Returns as soon as the loops are started, without waiting for the peer's settings. A connection
// that turns out broken shows up through Usable and the calls on its streams.
ClientConnPtr NewClientConn(net::ConnPtr conn, ClientOptions options) {
    auto s = std::make_shared<h2Session>(std::move(conn), false, nullptr, options);
    s->Start();
    return s;
}

// Completes when the session dies, with the reason; an orderly end gives EOF rather than an empty
// error. Handlers still running are not waited for, but they hold their own references to the
// session.
Task<Error> ServeConn(net::ConnPtr conn, Handler handler) {
    auto s = std::make_shared<h2Session>(std::move(conn), true, std::move(handler), ClientOptions{});
    s->Start();
    co_return co_await s->WaitDone();
}

void ServerFeedForFuzzing(std::span<const uint8_t> clientBytes) {
    // A session whose connection is never used: frames go through nghttp2 alone.
    class nullConn final : public net::Conn {
      public:
        Task<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, errors::ErrEOF}; }
        Task<net::IoResult> Write(std::span<const uint8_t> p) override {
            co_return net::IoResult{p.size(), {}};
        }
        Error Close() override { return Error(); }
        net::AddrPtr LocalAddr() const override { return nullptr; }
        net::AddrPtr RemoteAddr() const override { return nullptr; }
        Error SetReadDeadline(net::Deadline) override { return Error(); }
        Error SetWriteDeadline(net::Deadline) override { return Error(); }
        runtime::Loop* Home() const override { return &runtime::HomeLoop(); }
    };
    // Start is not called, so neither loop runs, and the null handler means requests spawn no
    // coroutine. The connection supplies little more than the loop that the constructor asks for.
    auto s = std::make_shared<h2Session>(std::make_shared<nullConn>(), true, nullptr, ClientOptions{});
    s->FeedForFuzzing(clientBytes);
}

}  // namespace core::http2
