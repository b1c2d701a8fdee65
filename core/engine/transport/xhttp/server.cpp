// The server handler: pairs the requests of one proxied connection (by session id), puts packet
// uploads back in order, and hands each assembled connection to the connection handler.

#include <charconv>
#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/xhttp/internal.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::xhttp {

namespace {
const Error ErrQueueTooLarge = errors::Sentinel("packet queue is too large");
// The bytes held for one address's unanswered sessions reached their cap.
const Error ErrSourceQueuesFull = errors::Sentinel("xhttp: upload queues are full");
const Error ErrReaderExists = errors::Sentinel("uploadQueue.reader already exists");
}  // namespace

Error CollectMetaPayload(const Config& c, const ServerRequest& r, int64_t limit, std::vector<uint8_t>& payload) {
    const std::string placement = c.GetNormalizedUplinkDataPlacement();
    const std::string& key = c.UplinkDataKey;
    auto collect = [&](auto next) -> bool {
        std::string joined;
        for (size_t i = 0;; ++i) {
            std::optional<std::string> part = next(i);
            if (!part || part->empty()) break;
            joined += *part;
            if (int64_t(joined.size()) > limit * 4 / 3 + 4) break;  // already too large
        }
        base64::Decoded d = base64::Decode(base64::Encoding::kRawURL, joined);
        if (d.err) {
            payload.clear();
            return false;
        }
        payload.insert(payload.end(), d.bytes.begin(), d.bytes.end());
        return true;
    };
    if (placement == "header" || placement == "auto") {
        auto header = [&](size_t i) -> std::optional<std::string> {
            std::string name = key + "-" + std::to_string(i);
            if (!r.Header.Has(name)) return std::nullopt;
            return r.Header.Get(name);
        };
        if (!collect(header)) return errors::New("invalid base64 in header's payload");
    }
    if (placement == "cookie" || placement == "auto") {
        if (!collect([&](size_t i) { return CookieGet(r.Header, key + "_" + std::to_string(i)); }))
            return errors::New("invalid base64 in cookies' payload");
    }
    return {};
}

const Error ErrQueuesFull = errors::Sentinel("xhttp: upload queues are full");
namespace {

using internal::bytesOf;
}  // namespace

Task<Error> ServerExchange::WaitBodyReadable() { co_return net::ErrUnsupported; }
net::IoResult ServerExchange::TryReadBody(std::span<uint8_t>) { return net::IoResult{0, net::ErrUnsupported}; }

Task<void> WriteError(ServerExchange& x, Header h, int status, std::string_view text) {
    const std::string body = std::string(text) + "\n";
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Length", std::to_string(body.size()));
    if (x.WriteHeader(status, h)) co_return;
    (void)co_await x.Write(bytesOf(body));
}

// ---- upload queue

void UploadQueue::wake(std::vector<std::function<void()>>& w) {
    std::vector<std::function<void()>> all;
    all.swap(w);
    for (auto& f : all) f();
}

size_t UploadQueue::WaitingPushes() const {
    std::lock_guard lock(mu_);
    return popped_.size();
}

size_t UploadQueue::Held() const {
    std::lock_guard lock(mu_);
    return packets_.size();
}

void UploadQueue::released(int64_t n) {
    if (!source_) return;
    n = std::min(n, sourceCounted_);
    source_->fetch_sub(n);
    sourceCounted_ -= n;
}

void UploadQueue::Unbind() {
    std::lock_guard lock(mu_);
    released(sourceCounted_);
    source_.reset();
}

Task<Error> UploadQueue::Push(Packet p) {
    for (;;) {
        std::optional<runtime::Signal> wait;
        std::vector<std::function<void()>> wakeReaders;
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return ErrClosedPipe;
            if (reader_) co_return ErrReaderExists;
            if (p.Reader) {
                reader_ = std::move(p.Reader);
                wakeReaders.swap(pushed_);
            } else if (int64_t(packets_.size()) > maxPackets_) {
                wait.emplace();
                popped_.push_back([w = *wait] { w.Fire(); });
            } else {
                const int64_t add = int64_t(p.Payload.size());
                if (held_ && held_->fetch_add(add) + add > cap_) {
                    held_->fetch_sub(add);
                    co_return ErrQueuesFull;
                }
                if (source_ && source_->fetch_add(add) + add > sourceCap_) {
                    source_->fetch_sub(add);
                    if (held_) held_->fetch_sub(add);
                    co_return ErrSourceQueuesFull;
                }
                if (source_) sourceCounted_ += add;
                auto [it, fresh] = packets_.try_emplace(p.Seq);
                if (!fresh) {
                    if (held_) held_->fetch_sub(int64_t(it->second.size()));
                    released(int64_t(it->second.size()));
                }
                it->second = std::move(p.Payload);
                wakeReaders.swap(pushed_);
            }
        }
        for (auto& f : wakeReaders) f();
        if (!wait) co_return Error();
        co_await wait->Wait();
    }
}

// What a read finds: bytes taken into p (n), the streamed upload to read from, an error, or
// nothing yet (with wait set when the caller waits for a push). Under mu_.
void UploadQueue::take(std::span<uint8_t> p, Taken& t, bool waiting) {
    while (bufOff_ == buf_.size()) {
        auto it = packets_.find(nextSeq_);
        if (it == packets_.end()) break;
        buf_ = std::move(it->second);
        bufOff_ = 0;
        if (held_) held_->fetch_sub(int64_t(buf_.size()));
        released(int64_t(buf_.size()));
        packets_.erase(it);
        ++nextSeq_;
        t.wakePushers.swap(popped_);
    }
    if (bufOff_ < buf_.size()) {
        if (p.empty()) {
            t.ready = true;
            return;
        }
        t.n = std::min(p.size(), buf_.size() - bufOff_);
        std::memcpy(p.data(), buf_.data() + bufOff_, t.n);
        bufOff_ += t.n;
        if (bufOff_ == buf_.size()) {
            buf_ = {};  // an idle session holds no payload
            bufOff_ = 0;
        }
    } else if (reader_) {
        t.reader = reader_;
    } else if (closed_) {
        t.err = errors::ErrEOF;
    } else if (int64_t(packets_.size()) > maxPackets_) {
        t.err = ErrQueueTooLarge;
    } else if (waiting) {
        t.wait.emplace();
        pushed_.push_back([w = *t.wait] { w.Fire(); });
    }
}

Task<Error> UploadQueue::WaitReadable() {
    for (;;) {
        Taken t;
        {
            std::lock_guard lock(mu_);
            take({}, t, true);
        }
        for (auto& f : t.wakePushers) f();
        if (t.reader) co_return co_await t.reader->WaitReadable();
        if (!t.wait) co_return Error();  // bytes, the end or an error: a read does not wait
        co_await t.wait->Wait();
    }
}

net::IoResult UploadQueue::TryRead(std::span<uint8_t> p) {
    Taken t;
    {
        std::lock_guard lock(mu_);
        take(p, t, false);
    }
    for (auto& f : t.wakePushers) f();
    if (t.n > 0) return net::IoResult{t.n, Error()};
    if (t.reader) return t.reader->TryRead(p);
    if (t.err) return net::IoResult{0, t.err};
    return net::IoResult{0, net::ErrWouldBlock};
}

Task<net::IoResult> UploadQueue::Read(std::span<uint8_t> p) {
    for (;;) {
        Taken t;
        {
            std::lock_guard lock(mu_);
            take(p, t, true);
        }
        for (auto& f : t.wakePushers) f();
        if (t.n > 0 || t.ready) co_return net::IoResult{t.n, Error()};
        if (t.reader) co_return co_await t.reader->Read(p);
        if (t.err) co_return net::IoResult{0, t.err};
        co_await t.wait->Wait();
    }
}

Error UploadQueue::Close() {
    std::shared_ptr<net::Conn> reader;
    std::vector<std::function<void()>> all;
    {
        std::lock_guard lock(mu_);
        reader = reader_;
        closed_ = true;
        all.swap(pushed_);
        for (auto& f : popped_) all.push_back(std::move(f));
        popped_.clear();
        if (held_)
            for (auto& [seq, payload] : packets_) held_->fetch_sub(int64_t(payload.size()));
        released(sourceCounted_);
        packets_.clear();
        buf_ = {};
    }
    for (auto& f : all) f();
    return reader ? reader->Close() : Error();
}

namespace {

// The answer of one request as a stream, every write flushed by the exchange.
class httpServerConn final : public net::Conn {
  public:
    explicit httpServerConn(std::shared_ptr<ServerExchange> x) : x_(std::move(x)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return x_->ReadBody(p); }
    Task<Error> WaitReadable() override { return x_->WaitBodyReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return x_->TryReadBody(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (closed_.load()) co_return net::IoResult{0, ErrClosedPipe};
        co_return co_await x_->Write(p);
    }
    Error Close() override {
        if (!closed_.exchange(true)) done_.Fire();
        return x_->CloseBody();
    }
    net::AddrPtr LocalAddr() const override { return x_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return x_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }
    // Until closed, or the client has gone.
    Task<void> Wait() { (void)co_await done_.Wait(x_->Done()); }
    // True once closed; false after d.
    Task<bool> Closed(std::chrono::seconds d) {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), d);
        Error err = co_await done_.Wait(ctx);
        cancel();
        co_return !err;
    }

  private:
    std::shared_ptr<ServerExchange> x_;
    std::atomic<bool> closed_{false};
    runtime::Signal done_;
};

// The assembled connection: writes go to the download answer, reads come from the upload.
// onAnswer runs at the first write: the inner server has accepted the peer.
class splitConn final : public net::Conn {
  public:
    splitConn(std::shared_ptr<httpServerConn> writer, std::shared_ptr<UploadQueue> queue,
              std::function<void()> onClose, std::function<void()> onAnswer)
        : writer_(std::move(writer)),
          queue_(std::move(queue)),
          onClose_(std::move(onClose)),
          onAnswer_(std::move(onAnswer)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (queue_) return queue_->Read(p);
        return writer_->Read(p);
    }
    Task<Error> WaitReadable() override {
        if (queue_) return queue_->WaitReadable();
        return writer_->WaitReadable();
    }
    net::IoResult TryRead(std::span<uint8_t> p) override {
        if (queue_) return queue_->TryRead(p);
        return writer_->TryRead(p);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (onAnswer_ && !p.empty() && !answered_.exchange(true)) onAnswer_();
        return writer_->Write(p);
    }
    Error Close() override {
        if (closed_.exchange(true)) return Error();
        Error a = writer_->Close();
        Error b = queue_ ? queue_->Close() : Error();
        if (onClose_) onClose_();
        std::vector<Error> errs;
        if (a) errs.push_back(a);
        if (b) errs.push_back(b);
        return errors::Join(errs);
    }
    net::AddrPtr LocalAddr() const override { return writer_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return writer_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }

  private:
    std::shared_ptr<httpServerConn> writer_;
    std::shared_ptr<UploadQueue> queue_;
    std::function<void()> onClose_, onAnswer_;
    std::atomic<bool> closed_{false}, answered_{false};
};

struct httpSession {
    std::shared_ptr<UploadQueue> uploadQueue;
    runtime::Signal connected;
    netip::Addr source;      // the address that opened it
    bool unanswered = true;  // counted in its source's unanswered sessions; under the handler's mu_
};

// The peer's address without its port; unset when the exchange cannot tell.
netip::Addr sourceOf(const ServerExchange& x) {
    net::AddrPtr a = x.RemoteAddr();
    std::optional<netip::AddrPort> ap = a ? a->AddrPort() : std::nullopt;
    return ap ? ap->Address().Unmap() : netip::Addr();
}

class requestHandler final : public ServerHandler, public std::enable_shared_from_this<requestHandler> {
  public:
    Config config;
    ConnHandler connHandler;
    std::function<Task<void>(std::shared_ptr<ServerExchange>)> httpHandler;
    Range xPaddingBytes, scMaxEachPostBytes, scStreamUpServerSecs, scMaxBufferedPosts;
    ServerLimits limits;
    std::string path;

    const std::string& NormalizedPath() const override { return path; }
    bool Serves(std::string_view p) const override { return !httpHandler || p.starts_with(path); }
    std::shared_ptr<std::atomic<int64_t>> held = std::make_shared<std::atomic<int64_t>>(0);
    size_t Sessions() const override {
        std::lock_guard lock(mu_);
        return sessions_.size();
    }
    size_t WaitingPushes() const override {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& [id, s] : sessions_) n += s->uploadQueue->WaitingPushes();
        return n;
    }

    Task<void> ServeHTTP(std::shared_ptr<ServerExchange> x) override;

  private:
    // None when the server, or the source, holds as many sessions as it may.
    std::shared_ptr<httpSession> upsertSession(const std::string& id, const netip::Addr& source);
    void deleteSession(const std::string& id, const std::shared_ptr<httpSession>& s);
    void answered(const std::shared_ptr<httpSession>& s);
    void uncountLocked(httpSession& s);
    Task<void> expire(std::string id, std::shared_ptr<httpSession> s);
    Task<void> serveConn(std::shared_ptr<ServerExchange> x, std::shared_ptr<httpServerConn> w,
                         std::shared_ptr<UploadQueue> queue, std::function<void()> onClose,
                         std::function<void()> onAnswer);
    Task<void> keepAlive(std::shared_ptr<httpServerConn> w);

    mutable std::mutex mu_;  // guards sessions_, unanswered_, the sessions' unanswered flags, warned_*
    std::map<std::string, std::shared_ptr<httpSession>> sessions_;
    std::map<netip::Addr, size_t> unanswered_;  // per source, only sources that have some
    // The bytes the upload queues of those sessions hold, per source.
    std::map<netip::Addr, std::shared_ptr<std::atomic<int64_t>>> unansweredHeld_;
    bool warned_ = false, warnedSource_ = false;
    std::atomic<bool> warnedFull_{false}, warnedSourceFull_{false};
};

std::string hostOnly(std::string_view h) {
    if (h.starts_with('[')) {
        size_t close = h.find(']');
        return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && h.find(':') == colon) h = h.substr(0, colon);
    std::string out(h);
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
}

// Appends a packet's body to payload, stopping past limit; false when the body breaks off. Its
// buffer lives in this frame only, not in the frames of the requests that stay open.
Task<bool> readPacketBody(ServerExchange& x, int64_t limit, std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(16384);
    for (;;) {
        net::IoResult r = co_await x.ReadBody(b);
        payload.insert(payload.end(), b.begin(), b.begin() + ptrdiff_t(r.n));
        if (int64_t(payload.size()) > limit) co_return true;
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF);
    }
}

Header streamHeaders(const Config& c, Header h) {
    h.Set("X-Accel-Buffering", "no");
    h.Set("Cache-Control", "no-store");
    if (!c.NoSSEHeader) h.Set("Content-Type", "text/event-stream");
    return h;
}

std::shared_ptr<httpSession> requestHandler::upsertSession(const std::string& id, const netip::Addr& source) {
    std::shared_ptr<httpSession> s;
    bool warnAll = false, warnSource = false;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it != sessions_.end()) return it->second;
        auto counted = unanswered_.find(source);
        if (sessions_.size() >= limits.MaxSessions) {
            warnAll = !std::exchange(warned_, true);
        } else if (counted != unanswered_.end() && counted->second >= limits.MaxUnansweredPerSource) {
            warnSource = !std::exchange(warnedSource_, true);
        } else {
            s = std::make_shared<httpSession>();
            std::shared_ptr<std::atomic<int64_t>>& sourceHeld = unansweredHeld_[source];
            if (!sourceHeld) sourceHeld = std::make_shared<std::atomic<int64_t>>(0);
            s->uploadQueue =
                std::make_shared<UploadQueue>(scMaxBufferedPosts.Max, held, int64_t(limits.MaxHeldBytes),
                                              sourceHeld, int64_t(limits.MaxUnansweredHeldPerSource));
            s->source = source;
            ++unanswered_[source];
            sessions_[id] = s;
        }
    }
    if (warnAll) log::Warnln("[XHTTP] %d live sessions: new ones are refused", limits.MaxSessions);
    if (warnSource)
        log::Warnln("[XHTTP] %s holds %d sessions that were never answered: its new ones are refused",
                    source.String(), limits.MaxUnansweredPerSource);
    if (s) runtime::Spawn(expire(id, s));
    return s;
}

void requestHandler::uncountLocked(httpSession& s) {
    if (!std::exchange(s.unanswered, false)) return;
    s.uploadQueue->Unbind();
    auto it = unanswered_.find(s.source);
    if (it != unanswered_.end() && --it->second == 0) {
        unanswered_.erase(it);
        unansweredHeld_.erase(s.source);
    }
}

void requestHandler::answered(const std::shared_ptr<httpSession>& s) {
    std::lock_guard lock(mu_);
    uncountLocked(*s);
}

void requestHandler::deleteSession(const std::string& id, const std::shared_ptr<httpSession>& s) {
    std::shared_ptr<httpSession> gone;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() || (s && it->second != s)) return;
        gone = std::move(it->second);
        sessions_.erase(it);
        uncountLocked(*gone);
    }
    (void)gone->uploadQueue->Close();
}

Task<void> requestHandler::expire(std::string id, std::shared_ptr<httpSession> s) {
    auto self = shared_from_this();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    runtime::Spawn([](std::function<Task<void>()> expiry, runtime::CancelFunc cancel) -> Task<void> {
        if (expiry)
            co_await expiry();
        else
            co_await runtime::Sleep(std::chrono::seconds(30));
        cancel();
    }(limits.SessionExpiry, cancel));
    Error err = co_await s->connected.Wait(ctx);
    cancel();
    if (err) deleteSession(id, s);
}

Task<void> requestHandler::keepAlive(std::shared_ptr<httpServerConn> w) {
    auto self = shared_from_this();
    for (;;) {
        const std::string pad(size_t(std::max<int64_t>(xPaddingBytes.Rand(), 0)), 'X');
        if ((co_await w->Write(bytesOf(pad))).err) co_return;
        if (co_await w->Closed(std::chrono::seconds(scStreamUpServerSecs.Rand()))) co_return;
    }
}

Task<void> requestHandler::serveConn(std::shared_ptr<ServerExchange> x, std::shared_ptr<httpServerConn> w,
                                     std::shared_ptr<UploadQueue> queue, std::function<void()> onClose,
                                     std::function<void()> onAnswer) {
    auto conn = std::make_shared<splitConn>(w, std::move(queue), std::move(onClose), std::move(onAnswer));
    net::ConnPtr wrapped = net::NewDeadlineConn(conn);
    runtime::Spawn(connHandler(wrapped));
    co_await w->Wait();
    (void)conn->Close();
}

Task<void> requestHandler::ServeHTTP(std::shared_ptr<ServerExchange> x) {
    auto self = shared_from_this();
    const ServerRequest& req = x->Req();
    if (httpHandler && !req.Path.starts_with(path)) {
        co_await httpHandler(x);
        co_return;
    }
    if ((!config.Host.empty() && hostOnly(config.Host) != hostOnly(req.Host)) ||
        !req.Path.starts_with(path)) {
        Header none;
        co_await WriteError(*x, std::move(none), 404, "404 page not found");
        co_return;
    }
    Header h;
    WriteResponseHeader(config, h, req.Method, req.Header);
    XPaddingConfig pc;
    pc.Length = xPaddingBytes.Rand();
    if (config.XPaddingObfsMode) {
        pc.Placement = {config.XPaddingPlacement, config.XPaddingKey, config.XPaddingHeader, ""};
        pc.Method = config.XPaddingMethod;
    } else {
        pc.Placement = {"header", "", "X-Padding", ""};
        pc.Method = "repeat-x";
    }
    ApplyXPaddingToResponse(h, pc);
    if (req.Method == "OPTIONS") {
        h.Set("Content-Length", "0");
        (void)x->WriteHeader(200, h);
        co_return;
    }
    const std::string padding = ExtractXPaddingFromRequest(config, req, config.XPaddingObfsMode);
    if (!IsPaddingValid(config, padding, xPaddingBytes.Min, xPaddingBytes.Max, config.XPaddingMethod)) {
        co_await WriteError(*x, h, 400, "invalid xpadding");
        co_return;
    }
    const Meta meta = ExtractMetaFromRequest(config, req, path);
    std::shared_ptr<httpSession> session;
    if (!meta.SessionID.empty()) {
        session = upsertSession(meta.SessionID, sourceOf(*x));
        if (!session) {
            co_await WriteError(*x, h, 503, "too many sessions");
            co_return;
        }
    }
    const std::string mode = config.NormalizedMode();
    const bool get = req.Method == "GET";
    const bool hasSession = !meta.SessionID.empty(), hasSeq = !meta.Seq.empty();

    if (!get && hasSession && !hasSeq && (mode == "auto" || mode == "stream-up")) {
        auto w = std::make_shared<httpServerConn>(x);
        Packet upload{0, {}, w};
        if (Error err = co_await session->uploadQueue->Push(std::move(upload))) {
            const std::string text = err.Message();
            co_await WriteError(*x, h, 409, text);
            co_return;
        }
        if (x->WriteHeader(200, streamHeaders(config, h))) co_return;
        const bool padded = req.Header.Has("Referer") || (config.XPaddingObfsMode && !padding.empty());
        if (padded && scStreamUpServerSecs.Max > 0) runtime::Spawn(keepAlive(w));
        co_await w->Wait();
        (void)w->Close();
        co_return;
    }
    if (!get && hasSession && hasSeq && (mode == "auto" || mode == "packet-up")) {
        const int64_t limit = scMaxEachPostBytes.Max;
        const std::string placement = config.GetNormalizedUplinkDataPlacement();
        std::vector<uint8_t> payload;
        if (Error err = CollectMetaPayload(config, req, limit, payload)) {
            const std::string text = err.Message();
            co_await WriteError(*x, h, 400, text);
            co_return;
        }
        if (placement == "body" || placement == "auto") {
            if (req.ContentLength > limit) {
                co_await WriteError(*x, h, 413, "body too large");
                co_return;
            }
            if (!co_await readPacketBody(*x, limit, payload)) {
                co_await WriteError(*x, h, 400, "failed to read body");
                co_return;
            }
        } else if (placement != "header" && placement != "cookie") {
            payload.clear();
        }
        if (int64_t(payload.size()) > limit) {
            co_await WriteError(*x, h, 413, "body too large");
            co_return;
        }
        uint64_t seq = 0;
        const std::string& s = meta.Seq;
        if (s.starts_with('+') || std::from_chars(s.data(), s.data() + s.size(), seq).ec != std::errc() ||
            std::from_chars(s.data(), s.data() + s.size(), seq).ptr != s.data() + s.size()) {
            co_await WriteError(*x, h, 400, "invalid xhttp seq");
            co_return;
        }
        const bool empty = payload.empty();
        Packet packet{seq, std::move(payload), nullptr};
        if (Error err = co_await session->uploadQueue->Push(std::move(packet))) {
            const std::string text = err.Message();
            if (errors::Is(err, ErrQueuesFull)) {
                if (!warnedFull_.exchange(true))
                    log::Warnln("[XHTTP] upload queues hold %d bytes: packets are refused",
                                limits.MaxHeldBytes);
                co_await WriteError(*x, h, 503, text);
                co_return;
            }
            if (errors::Is(err, ErrSourceQueuesFull)) {
                if (!warnedSourceFull_.exchange(true))
                    log::Warnln(
                        "[XHTTP] %s holds %d bytes in sessions that were never answered: its packets "
                        "are refused",
                        session->source.String(), limits.MaxUnansweredHeldPerSource);
                co_await WriteError(*x, h, 503, text);
                co_return;
            }
            co_await WriteError(*x, h, 500, text);
            co_return;
        }
        if (empty) h.Set("Cache-Control", "no-store");
        h.Set("Content-Length", "0");
        (void)x->WriteHeader(200, h);
        co_return;
    }
    if (get && hasSession && !hasSeq && (mode == "auto" || mode == "packet-up" || mode == "stream-up")) {
        session->connected.Fire();
        if (x->WriteHeader(200, streamHeaders(config, h))) co_return;
        auto w = std::make_shared<httpServerConn>(x);
        const std::string id = meta.SessionID;
        std::function<void()> onClose = [weak = weak_from_this(), id, session] {
            if (auto me = weak.lock()) me->deleteSession(id, session);
        };
        std::function<void()> onAnswer = [weak = weak_from_this(), session] {
            if (auto me = weak.lock()) me->answered(session);
        };
        co_await serveConn(x, w, session->uploadQueue, std::move(onClose), std::move(onAnswer));
        co_return;
    }
    if (!get && !hasSession && !hasSeq && (mode == "auto" || mode == "stream-up" || mode == "stream-one")) {
        h.Set("X-Accel-Buffering", "no");
        h.Set("Cache-Control", "no-store");
        if (x->WriteHeader(200, h)) co_return;
        auto w = std::make_shared<httpServerConn>(x);
        std::shared_ptr<UploadQueue> noQueue;
        co_await serveConn(x, w, std::move(noQueue), nullptr, nullptr);
        co_return;
    }
    co_await WriteError(*x, h, 404, "404 page not found");
}

}  // namespace

Result<ServerHandlerPtr> NewServerHandler(Config config, ConnHandler handler,
                                          std::function<Task<void>(std::shared_ptr<ServerExchange>)> fallback,
                                          ServerLimits limits) {
    Result<Range> padding = config.GetNormalizedXPaddingBytes();
    if (!padding) return padding.Err();
    Result<Range> each = config.GetNormalizedScMaxEachPostBytes();
    if (!each) return each.Err();
    Result<Range> secs = config.GetNormalizedScStreamUpServerSecs();
    if (!secs) return secs.Err();
    Result<Range> posts = config.GetNormalizedScMaxBufferedPosts();
    if (!posts) return posts.Err();
    auto h = std::make_shared<requestHandler>();
    h->xPaddingBytes = *padding;
    h->scMaxEachPostBytes = *each;
    h->scStreamUpServerSecs = *secs;
    h->scMaxBufferedPosts = *posts;
    h->path = config.NormalizedPath();
    h->config = std::move(config);
    h->connHandler = std::move(handler);
    h->httpHandler = std::move(fallback);
    h->limits = limits;
    return ServerHandlerPtr(h);
}

}  // namespace core::xhttp
