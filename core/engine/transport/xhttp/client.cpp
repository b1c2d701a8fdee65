// The client: one proxied connection as one request (stream-one), a download plus one streamed
// upload (stream-up), or a download plus numbered packet uploads (packet-up).

#include <charconv>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::xhttp {

const Error ErrClosedPipe = errors::Sentinel("io: read/write on closed pipe");

struct Client::Impl {
    runtime::ContextPtr ctx;
    runtime::CancelFunc cancel;
    std::string mode;
    Config cfg;
    Range scMaxEachPostBytes, scMinPostsIntervalMs;
    SessionIDGenerator generateSessionID;
    TransportMaker makeTransport, makeDownloadTransport;
    std::shared_ptr<ReuseManager> uploadManager, downloadManager;
};

namespace {

// Reads an answer's body to its end and closes it.
Task<void> drain(ExchangePtr x) {
    uint8_t b[512];
    for (;;) {
        net::IoResult r = co_await x->Read(b);
        if (r.err) break;
    }
    (void)x->Close();
}

// A refused request: err goes to the log with the first line of a short answer (the server's
// reason), so that the user learns why; the answer is closed. An answer of unknown or larger
// length is not waited for.
Task<void> logRefusal(ExchangePtr x, const Response& resp, const Error& err) {
    constexpr size_t kMaxReason = 256;
    size_t length = kMaxReason + 1;
    const std::string declared = resp.Header.Get("Content-Length");
    (void)std::from_chars(declared.data(), declared.data() + declared.size(), length);
    std::string text;
    if (length <= kMaxReason) {
        uint8_t b[kMaxReason];
        while (text.size() < length) {
            net::IoResult r = co_await x->Read({b, length - text.size()});
            text.append(reinterpret_cast<const char*>(b), r.n);
            if (r.err) break;
        }
    }
    (void)x->Close();
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty())
        log::Warnln("[XHTTP] %s", err.Message());
    else
        log::Warnln("[XHTTP] %s: %s", err.Message(), text);
}

// Packets of the upload: data gathered for a drawn delay (or up to the size limit) goes as one
// request; one request is in flight at a time.
class packetWriter final : public std::enable_shared_from_this<packetWriter> {
  public:
    packetWriter(runtime::ContextPtr ctx, runtime::CancelFunc cancel, const Config& cfg, int64_t limit,
                 Range interval, std::string sessionID, RoundTripperPtr transport)
        : ctx_(std::move(ctx)),
          cancel_(std::move(cancel)),
          cfg_(cfg),
          limit_(size_t(std::max<int64_t>(limit, 1))),  // a limit drawn as 0 would never progress
          interval_(interval),
          sessionID_(std::move(sessionID)),
          transport_(std::move(transport)) {}

    Task<net::IoResult> Write(std::span<const uint8_t> p) {
        size_t done = 0;
        while (done < p.size()) {
            std::optional<runtime::Signal> wait;
            bool start = false;
            {
                std::lock_guard lock(mu_);
                if (flushErr_) co_return net::IoResult{done, flushErr_};
                if (closed_) co_return net::IoResult{done, net::ErrClosed};
                const size_t n = std::min(p.size() - done, limit_ - std::min(limit_, buf_.size()));
                buf_.insert(buf_.end(), p.begin() + ptrdiff_t(done), p.begin() + ptrdiff_t(done + n));
                done += n;
                start = !std::exchange(pending_, true);
                if (buf_.size() >= limit_ && done < p.size()) {
                    wait.emplace();
                    waiters_.push_back(*wait);
                }
            }
            // Started outside the lock: the task may run at once.
            if (start) runtime::Spawn(flushLoop(shared_from_this()));
            if (wait) co_await wait->Wait();
        }
        co_return net::IoResult{p.size(), Error()};
    }

    void Close() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
        }
        runtime::Spawn([](std::shared_ptr<packetWriter> self) -> Task<void> {
            // The last data gets a second to go out; then whatever is in flight is aborted.
            auto [ctx, cancel] = runtime::WithTimeout(self->ctx_, std::chrono::seconds(1));
            (void)co_await self->flushed_.Wait(ctx);
            cancel();
            self->cancel_();
            auto* reuse = dynamic_cast<ReuseTransport*>(self->transport_.get());
            if (reuse)
                reuse->Close();
            else
                self->transport_->CloseIdleConnections();
        }(shared_from_this()));
        std::lock_guard lock(mu_);
        if (!pending_) flushed_.Fire();
    }

  private:
    // One flush task at a time (pending_), which ends when nothing is left to send.
    static Task<void> flushLoop(std::shared_ptr<packetWriter> self) {
        for (;;) {
            bool closing = false;
            {
                std::lock_guard lock(self->mu_);
                closing = self->closed_;
            }
            if (!closing)
                (void)co_await runtime::Sleep(self->ctx_, std::chrono::milliseconds(self->interval_.Rand()));
            std::vector<uint8_t> data;
            uint64_t seq = 0;
            {
                std::lock_guard lock(self->mu_);
                data.swap(self->buf_);
                seq = self->seq_;
                if (!data.empty() && !self->flushErr_) ++self->seq_;
            }
            Error err;
            if (!data.empty()) err = co_await self->send(seq, std::move(data));
            std::vector<runtime::Signal> waiters;
            bool again = false;
            {
                std::lock_guard lock(self->mu_);
                if (err && !self->flushErr_) self->flushErr_ = err;
                waiters.swap(self->waiters_);
                again = !self->buf_.empty() && !self->flushErr_ && !self->ctx_->Err();
                if (!again) {
                    self->pending_ = false;
                    if (self->closed_) self->flushed_.Fire();
                }
            }
            for (auto& w : waiters) w.Fire();
            if (!again) co_return;
        }
    }

    Task<Error> send(uint64_t seq, std::vector<uint8_t> data) {
        if (Error err = ctx_->Err()) co_return err;
        Request r;
        r.Method = cfg_.GetNormalizedUplinkHTTPMethod();
        r.Host = cfg_.Host;
        r.Path = cfg_.NormalizedPath();
        if (Error err = FillPacketRequest(cfg_, r, sessionID_, std::to_string(seq), std::move(data)))
            co_return err;
        Result<ExchangePtr> x = co_await transport_->Open(ctx_, std::move(r));
        if (!x) co_return x.Err();
        Result<Response> resp = co_await (*x)->WaitResponse();
        if (!resp) {
            (void)(*x)->Close();
            co_return resp.Err();
        }
        if (resp->Status != 200) {
            Error err = gofmt::Errorf("xhttp packet-up bad status: %s", resp->StatusText);
            co_await logRefusal(*x, *resp, err);
            co_return err;
        }
        co_await drain(*x);
        co_return Error();
    }

    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    const Config cfg_;
    const size_t limit_;
    const Range interval_;
    const std::string sessionID_;
    RoundTripperPtr transport_;
    runtime::Signal flushed_;  // nothing is pending any more after Close
    std::mutex mu_;            // guards the fields below; never held across I/O
    std::vector<uint8_t> buf_;
    uint64_t seq_ = 0;
    bool pending_ = false;  // a flush task runs
    bool closed_ = false;
    Error flushErr_;
    std::vector<runtime::Signal> waiters_;
};

void releaseTransport(const RoundTripperPtr& t) {
    if (!t) return;
    if (auto* reuse = dynamic_cast<ReuseTransport*>(t.get()))
        reuse->Close();
    else
        t->CloseIdleConnections();
}

class clientConn final : public net::Conn, public std::enable_shared_from_this<clientConn> {
  public:
    clientConn(std::shared_ptr<Client::Impl> keep, runtime::ContextPtr ctx, runtime::CancelFunc cancel)
        : keep_(std::move(keep)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    ~clientConn() override { (void)Close(); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        Error err = co_await check();
        if (err) co_return net::IoResult{0, err};
        co_return co_await down_->Read(p);
    }

    // An idle reader waits here without a buffer, where the download can tell.
    Task<Error> WaitReadable() override {
        Error err = co_await check();
        if (err) co_return Error();  // a Read gives it at once
        co_return co_await down_->WaitReadable();
    }
    net::IoResult TryRead(std::span<uint8_t> p) override {
        if (checkErr_) return net::IoResult{0, checkErr_};
        if (!checked_) return net::IoResult{0, net::ErrWouldBlock};
        return down_->TryRead(p);
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (packets_) co_return co_await packets_->Write(p);
        if (keep_->mode == "stream-one") co_return co_await down_->Write(p);
        if (!upReady_.Fired()) co_await upReady_.Wait();
        ExchangePtr up;
        {
            std::lock_guard lock(mu_);
            up = up_;
        }
        if (!up) co_return net::IoResult{0, ErrClosedPipe};
        net::IoResult w = co_await up->Write(p);
        if (w.err) w.err = ErrClosedPipe;
        co_return w;
    }

    Error Close() override {
        if (closed_.exchange(true)) return Error();
        if (packets_) packets_->Close();
        ExchangePtr up;
        {
            std::lock_guard lock(mu_);
            up = std::move(up_);
        }
        if (up) (void)up->Close();
        if (down_) (void)down_->Close();
        upReady_.Fire();
        if (!packets_) {
            releaseTransport(upload_);
            cancel_();
        }
        if (download_ != upload_) releaseTransport(download_);
        return Error();
    }

    net::AddrPtr LocalAddr() const override { return down_ ? down_->LocalAddr() : nullptr; }
    net::AddrPtr RemoteAddr() const override { return down_ ? down_->RemoteAddr() : nullptr; }
    Error SetReadDeadline(net::Deadline t) override { return down_ ? down_->SetReadDeadline(t) : Error(); }
    Error SetWriteDeadline(net::Deadline t) override {
        if (keep_->mode == "stream-one") return down_->SetWriteDeadline(t);
        std::lock_guard lock(mu_);
        return up_ ? up_->SetWriteDeadline(t) : Error();
    }
    Error CloseWrite() override {
        if (keep_->mode == "stream-one") return down_->CloseWrite();
        std::lock_guard lock(mu_);
        return up_ ? up_->CloseWrite() : Error();
    }
    runtime::Loop* Home() const override { return down_ ? down_->Home() : nullptr; }

    // Opens the streamed upload of stream-up once the download has its connection.
    static Task<void> upload(std::shared_ptr<clientConn> self, Request r) {
        Result<ExchangePtr> x = co_await self->upload_->Open(self->ctx_, std::move(r));
        if (x) {
            std::lock_guard lock(self->mu_);
            if (self->closed_.load())
                (void)(*x)->Close();
            else
                self->up_ = *x;
        }
        self->upReady_.Fire();
        if (!x) co_return;
        ExchangePtr up = *x;
        Result<Response> resp = co_await up->WaitResponse();
        if (resp && resp->Status / 100 == 2) {
            co_await drain(up);
            co_return;
        }
        if (resp)
            co_await logRefusal(up, *resp,
                                gofmt::Errorf("xhttp stream-up upload bad status: %s", resp->StatusText));
        std::lock_guard lock(self->mu_);
        if (self->up_ == up) self->up_.reset();
        (void)up->Close();
    }

    // The download's status, checked once before the first byte is read.
    Task<Error> check() {
        if (checked_) co_return checkErr_;
        Result<Response> r = co_await down_->WaitResponse();
        checked_ = true;
        if (!r) {
            checkErr_ = r.Err();
            co_return checkErr_;
        }
        const bool ok = keep_->mode == "stream-one" ? r->Status / 100 == 2 : r->Status == 200;
        if (!ok) {
            const char* what = keep_->mode == "stream-one"  ? "stream-one"
                               : keep_->mode == "stream-up" ? "stream-up download"
                                                            : "packet-up download";
            checkErr_ = gofmt::Errorf("xhttp %s bad status: %s", what, r->StatusText);
            co_await logRefusal(down_, *r, checkErr_);
        }
        co_return checkErr_;
    }

    std::shared_ptr<Client::Impl> keep_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    RoundTripperPtr upload_, download_;
    ExchangePtr down_;  // the download, or stream-one's only request
    std::shared_ptr<packetWriter> packets_;
    runtime::Signal upReady_;
    bool checked_ = false;  // the reader's, as is checkErr_
    Error checkErr_;
    std::atomic<bool> closed_{false};
    std::mutex mu_;  // guards up_
    ExchangePtr up_;
};

}  // namespace

Client::~Client() { (void)Close(); }

Error Client::Close() {
    if (!impl_) return Error();
    impl_->cancel();
    if (impl_->uploadManager) impl_->uploadManager->Close();
    if (impl_->downloadManager) impl_->downloadManager->Close();
    return Error();
}

Result<std::shared_ptr<Client>> NewClient(Config config, TransportMaker makeTransport,
                                          TransportMaker makeDownloadTransport, bool reality) {
    auto impl = std::make_shared<Client::Impl>();
    impl->mode = config.EffectiveMode(reality);
    if (impl->mode != "stream-one" && impl->mode != "stream-up" && impl->mode != "packet-up")
        return gofmt::Errorf("xhttp mode %s is not implemented yet", impl->mode);
    Result<Range> each = config.GetNormalizedScMaxEachPostBytes();
    if (!each) return each.Err();
    Result<Range> interval = config.GetNormalizedScMinPostsIntervalMs();
    if (!interval) return interval.Err();
    Result<SessionIDGenerator> gen = GetGenerateSessionID(config);
    if (!gen) return gen.Err();
    impl->scMaxEachPostBytes = *each;
    impl->scMinPostsIntervalMs = *interval;
    impl->generateSessionID = std::move(*gen);
    std::tie(impl->ctx, impl->cancel) = runtime::WithCancel(runtime::Context::Background());
    impl->makeTransport = std::move(makeTransport);
    impl->makeDownloadTransport = std::move(makeDownloadTransport);
    if (config.ReuseConfig) {
        Result<std::shared_ptr<ReuseManager>> m =
            NewReuseManager(config.ReuseConfig.get(), impl->makeTransport);
        if (!m) return m.Err();
        impl->uploadManager = *m;
        impl->makeTransport = [m = *m] { return m->GetTransport(); };
        if (config.DownloadConfig) {
            if (!impl->makeDownloadTransport)
                return errors::New("xhttp: download manager requires download transport maker");
            if (config.DownloadConfig->ReuseConfig) {
                Result<std::shared_ptr<ReuseManager>> d =
                    NewReuseManager(config.DownloadConfig->ReuseConfig.get(), impl->makeDownloadTransport);
                if (!d) return d.Err();
                impl->downloadManager = *d;
                impl->makeDownloadTransport = [d = *d] { return d->GetTransport(); };
            }
        }
    }
    impl->cfg = std::move(config);
    auto c = std::shared_ptr<Client>(new Client());
    c->mode_ = impl->mode;
    c->impl_ = std::move(impl);
    return c;
}

Task<Result<net::ConnPtr>> Client::Dial(runtime::ContextPtr dialCtx) {
    std::shared_ptr<Impl> impl = impl_;
    auto [ctx, cancel] = runtime::WithCancel(impl->ctx);
    // The dial's own context bounds the dial only.
    runtime::CancelRegistration link;
    if (dialCtx && dialCtx->CanEnd()) link = dialCtx->OnCancel([cancel = cancel] { cancel(); });
    auto c = std::make_shared<clientConn>(impl, ctx, cancel);
    c->upload_ = impl->makeTransport();
    c->download_ = impl->makeDownloadTransport ? impl->makeDownloadTransport() : c->upload_;
    const Config& cfg = impl->cfg;
    const Config& dcfg = cfg.DownloadConfig ? *cfg.DownloadConfig : cfg;

    auto fail = [&](Error err) -> Result<net::ConnPtr> {
        (void)c->Close();
        return err;
    };
    if (impl->mode == "stream-one") {
        Request r;
        r.Method = cfg.GetNormalizedUplinkHTTPMethod();
        r.Host = cfg.Host;
        r.Path = cfg.NormalizedPath();
        r.HasBody = true;
        if (Error err = FillStreamRequest(cfg, r, "")) co_return fail(err);
        Result<ExchangePtr> x = co_await c->upload_->Open(ctx, std::move(r));
        if (!x) co_return fail(x.Err());
        c->down_ = *x;
        c->upReady_.Fire();
        co_return net::ConnPtr(c);
    }
    const std::string sessionID = impl->generateSessionID();
    Request get;
    get.Method = "GET";
    get.Host = dcfg.Host;
    get.Path = dcfg.NormalizedPath();
    if (Error err = FillDownloadRequest(dcfg, get, sessionID)) co_return fail(err);
    Result<ExchangePtr> x = co_await c->download_->Open(ctx, std::move(get));
    if (!x) co_return fail(x.Err());
    c->down_ = *x;
    if (impl->mode == "stream-up") {
        Request up;
        up.Method = cfg.GetNormalizedUplinkHTTPMethod();
        up.Host = cfg.Host;
        up.Path = cfg.NormalizedPath();
        up.HasBody = true;
        if (Error err = FillStreamRequest(cfg, up, sessionID)) co_return fail(err);
        runtime::Spawn(clientConn::upload(c, std::move(up)));
    } else {
        c->packets_ = std::make_shared<packetWriter>(ctx, cancel, cfg, impl->scMaxEachPostBytes.Rand(),
                                                     impl->scMinPostsIntervalMs, sessionID, c->upload_);
        c->upReady_.Fire();
    }
    co_return net::ConnPtr(c);
}

}  // namespace core::xhttp
