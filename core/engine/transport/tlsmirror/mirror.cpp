// The mirror relay: both directions of one carrier record by record, hidden records merged into the
// outgoing record streams, and a plain byte relay whenever the traffic does not look as expected.

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/engine/common/runtime/cancel.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace core::tlsmirror {

namespace asio = boost::asio;

const Error ErrRecordTooLarge = errors::Sentinel("tlsmirror: tls record is too large");
const Error ErrRandomNotReady = errors::Sentinel("tlsmirror: handshake random is not ready");

buf::Buffer newFragment(size_t n) {
    buf::Buffer b = buf::Buffer::NewSize(n);
    b.Extend(n);
    return b;
}

buf::Buffer fragmentOf(ByteView bytes) {
    buf::Buffer b = newFragment(bytes.size());
    if (!bytes.empty()) std::memcpy(b.Bytes().data(), bytes.data(), bytes.size());
    return b;
}

bufReader::bufReader(net::ConnPtr src, Bytes prefix) : src_(std::move(src)), buf_(std::move(prefix)) {
    len_ = buf_.size();
}

Task<net::IoResult> bufReader::Read(std::span<uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (off_ == len_) {
        // Large reads go straight through; small ones fill the buffer first.
        if (p.size() >= kCaptureBuffer) co_return co_await src_->Read(p);
        if (buf_.size() < kCaptureBuffer) buf_.resize(kCaptureBuffer);
        auto r = co_await src_->Read(buf_);
        off_ = 0;
        len_ = r.n;
        if (r.n == 0) co_return net::IoResult{0, r.err ? r.err : errors::ErrEOF};
    }
    const size_t n = std::min(p.size(), len_ - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == len_) {
        // Nothing held while the reader waits for more.
        off_ = len_ = 0;
        Bytes().swap(buf_);
    }
    co_return net::IoResult{n, {}};
}

Task<net::IoResult> bufReader::ReadFull(std::span<uint8_t> p) {
    size_t got = 0;
    while (got < p.size()) {
        auto r = co_await Read(p.subspan(got));
        got += r.n;
        if (r.err) {
            Error err = r.err;
            if (got > 0 && errors::Is(err, errors::ErrEOF)) err = errors::ErrUnexpectedEOF;
            co_return net::IoResult{got, err};
        }
    }
    co_return net::IoResult{got, {}};
}

Task<readResult> readRecord(bufReader& r) {
    readResult out;
    uint8_t h[kHeaderLen];
    auto hr = co_await r.ReadFull({h, kHeaderLen});
    if (hr.err) {
        out.raw.assign(h, h + hr.n);
        out.err = hr.err;
        co_return out;
    }
    const size_t len = size_t(h[3]) << 8 | h[4];
    if (len > kMaxCiphertext) {
        out.raw.assign(h, h + kHeaderLen);
        out.err = ErrRecordTooLarge;
        co_return out;
    }
    record rec;
    rec.recordType = h[0];
    rec.version = {h[1], h[2]};
    rec.fragment = newFragment(len);
    auto br = co_await r.ReadFull(rec.fragment.Bytes());
    if (br.err) {
        out.raw.assign(h, h + kHeaderLen);
        out.raw.insert(out.raw.end(), rec.fragment.Bytes().begin(), rec.fragment.Bytes().begin() + br.n);
        out.err = br.err;
        co_return out;
    }
    out.rec = std::move(rec);
    co_return out;
}

Task<Error> writeRecord(net::Conn& w, const record& rec, Bytes& out) {
    const size_t len = rec.fragment.Len();
    if (len > kMaxCiphertext) co_return ErrRecordTooLarge;
    // One write per record: header and fragment together, in the writer's own buffer.
    out.resize(kHeaderLen + len);
    out[0] = rec.recordType;
    out[1] = rec.version[0];
    out[2] = rec.version[1];
    out[3] = static_cast<uint8_t>(len >> 8);
    out[4] = static_cast<uint8_t>(len);
    if (len) std::memcpy(out.data() + kHeaderLen, rec.fragment.Bytes().data(), len);
    auto r = co_await w.Write(out);
    co_return r.err;
}

namespace {

Task<Error> writeRaw(net::Conn& w, ByteView b) {
    if (b.empty()) co_return Error();
    auto r = co_await w.Write(b);
    co_return r.err;
}

Task<Error> copyFlush(net::Conn& w, bufReader& r) {
    Bytes chunk(kCopyChunk);
    for (;;) {
        auto rr = co_await r.Read(chunk);
        if (rr.n) {
            if (Error err = co_await writeRaw(w, {chunk.data(), rr.n})) co_return err;
        }
        if (rr.err) co_return errors::Is(rr.err, errors::ErrEOF) ? Error() : rr.err;
    }
}

}  // namespace

int examineFirstRecord(ByteView buf, Error* why) {
    if (buf.size() < kHeaderLen) return 0;
    Error err;
    const uint8_t major = buf[1], minor = buf[2];
    const size_t len = size_t(buf[3]) << 8 | buf[4];
    if (buf[0] != kHandshake)
        err = errors::New("tlsmirror: unexpected first tls record type");
    else if (!(major == 1 || major == 2 || (major == 3 && minor <= 3)))
        err = errors::New("tlsmirror: unexpected first tls record version");
    else if (len > kMaxFragment)
        err = ErrRecordTooLarge;
    if (err) {
        if (why) *why = err;
        return -1;
    }
    return buf.size() >= kHeaderLen + len ? 1 : 0;
}

mirrorConn::mirrorConn(runtime::ContextPtr ctx, net::ConnPtr clientConn, net::ConnPtr serverConn,
                       const Config& config)
    : clientConn_(std::move(clientConn)),
      serverConn_(std::move(serverConn)),
      explicitSuites_(config.ExplicitNonceCipherSuites.begin(), config.ExplicitNonceCipherSuites.end()) {
    std::tie(ctx_, cancel_) = runtime::WithCancel(std::move(ctx));
    auto ex = runtime::GetExecutor();
    c2sInsert_ = std::make_unique<queue>(ex, kInsertQueue);
    s2cInsert_ = std::make_unique<queue>(ex, kInsertQueue);
}

mirrorConn::~mirrorConn() { cancel_(); }

void mirrorConn::start() {
    auto self = shared_from_this();
    runtime::Spawn(closer(self));
    runtime::Spawn(c2sWorker(self));
    runtime::Spawn(s2cWorker(self));
}

Task<void> mirrorConn::closer(std::shared_ptr<mirrorConn> self) {
    (void)co_await runtime::WaitDone(self->ctx_);
    if (self->onClose) self->onClose();
    self->c2sInsert_->close();
    self->s2cInsert_->close();
    (void)self->clientConn_->Close();
    (void)self->serverConn_->Close();
    // The hooks hold the hidden connection, which holds this mirror.
    self->onC2SMessage = self->onS2CMessage = self->onC2SMessageTx = self->onS2CMessageTx = nullptr;
    self->onClose = nullptr;
    self->onBroken = nullptr;
}

Result<mirrorConn::randoms> mirrorConn::handshakeRandom() const {
    std::lock_guard g(randomMu_);
    if (!clientRandomReady_ || !serverRandomReady_) return ErrRandomNotReady;
    return randoms{clientRandom_, serverRandom_};
}

Task<size_t> mirrorConn::explicitNonceOverhead() {
    if (!explicitReady_.Fired()) (void)co_await explicitReady_.Wait(ctx_);
    if (!explicitReady_.Fired()) co_return 0;
    std::lock_guard g(randomMu_);
    co_return tls12Explicit_ ? 8 : 0;
}

Task<int> waitEvent(runtime::Event& ev, const std::vector<runtime::ContextPtr>& ctxs) {
    if (ev.Fired()) co_return -1;
    for (size_t i = 0; i < ctxs.size(); ++i)
        if (ctxs[i] && ctxs[i]->Done()) co_return static_cast<int>(i);
    auto [any, cancel] = runtime::WithCancel(runtime::Context::Background());
    std::vector<runtime::CancelRegistration> regs;
    for (const auto& c : ctxs)
        if (c) regs.push_back(c->OnCancel([cancel = cancel] { cancel(); }));
    (void)co_await ev.Wait(any);
    cancel();
    if (ev.Fired()) co_return -1;
    for (size_t i = 0; i < ctxs.size(); ++i)
        if (ctxs[i] && ctxs[i]->Done()) co_return static_cast<int>(i);
    co_return -1;
}

Task<Error> mirrorConn::push(bool c2s, writeTask task) {
    queue& q = c2s ? *c2sInsert_ : *s2cInsert_;
    // A failed try_send leaves the task as it was.
    if (q.try_send(boost::system::error_code(), std::move(task))) co_return Error();
    if (Error err = ctx_->Err()) co_return err;
    auto ex = co_await asio::this_coro::executor;
    runtime::ContextCancellation cancel(ctx_, ex);
    auto [ec] = co_await q.async_send(boost::system::error_code(), std::move(task),
                                      cancel.Bind(asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return ctx_->Err() ? ctx_->Err() : runtime::ErrCanceled;
    co_return Error();
}

Task<Error> mirrorConn::insert(bool c2s, record rec, const std::vector<runtime::ContextPtr>& ctxs) {
    writeTask task;
    task.rec = std::move(rec);
    queue& q = c2s ? *c2sInsert_ : *s2cInsert_;
    if (q.try_send(boost::system::error_code(), std::move(task))) co_return Error();
    auto [any, cancelAny] = runtime::WithCancel(ctx_);
    std::vector<runtime::CancelRegistration> regs;
    for (const auto& c : ctxs)
        if (c) regs.push_back(c->OnCancel([cancel = cancelAny] { cancel(); }));
    auto ex = co_await asio::this_coro::executor;
    runtime::ContextCancellation cancel(any, ex);
    auto [ec] = co_await q.async_send(boost::system::error_code(), std::move(task),
                                      cancel.Bind(asio::as_tuple(asio::use_awaitable)));
    cancelAny();
    if (!ec) co_return Error();
    co_return runtime::ErrCanceled;  // the caller tells which context ended
}

Task<firstRecord> mirrorConn::captureFirst(const net::ConnPtr& src, net::Conn& dst) {
    firstRecord out;
    Bytes buf;
    buf.reserve(kCaptureBuffer);
    size_t relayed = 0;
    for (;;) {
        if (Error err = ctx_->Err()) {
            out.err = err;
            co_return out;
        }
        const size_t have = buf.size();
        buf.resize(kCaptureBuffer);
        auto r = co_await src->Read(std::span(buf).subspan(have));
        buf.resize(have + r.n);
        if (r.n == 0 && r.err) {
            out.err = r.err;
            cancel_();
            co_return out;
        }
        Error why;
        const int verdict = examineFirstRecord(buf, &why);
        if (verdict < 0) {
            // Not TLS: everything goes through as it came.
            (void)co_await writeRaw(dst, std::span(buf).subspan(relayed));
            bufReader rest(src, {});
            (void)co_await copyFlush(dst, rest);
            cancel_();
            out.err = why;
            co_return out;
        }
        if (verdict == 0) {
            // The first record is relayed as it arrives; only its last piece waits.
            if (Error err = co_await writeRaw(dst, std::span(buf).subspan(relayed))) {
                cancel_();
                out.err = err;
                co_return out;
            }
            relayed = buf.size();
            continue;
        }
        const size_t len = kHeaderLen + (size_t(buf[3]) << 8 | buf[4]);
        out.rec.recordType = buf[0];
        out.rec.version = {buf[1], buf[2]};
        out.rec.fragment = fragmentOf(std::span(buf).subspan(kHeaderLen, len - kHeaderLen));
        if (relayed < len) out.heldBack.assign(buf.begin() + relayed, buf.begin() + len);
        // Bytes past the record that were relayed already (a record cut mid-way) stay relayed.
        const size_t restFrom = std::max(len, relayed);
        out.rest.assign(buf.begin() + restFrom, buf.end());
        co_return out;
    }
}

Task<void> mirrorConn::directFallback(bufReader& reader, net::Conn& dst, const Bytes& heldBack) {
    if (Error err = co_await writeRaw(dst, heldBack)) {
        cancel_();
        co_return;
    }
    (void)co_await copyFlush(dst, reader);
    cancel_();
}

Task<void> mirrorConn::queuedFallback(bool c2s, std::optional<record> rec, Bytes raw,
                                      std::shared_ptr<bufReader> reader) {
    writeTask task;
    task.rec = std::move(rec);
    task.raw = std::move(raw);
    task.fallback = std::move(reader);
    (void)co_await push(c2s, std::move(task));
}

void mirrorConn::fillExplicitNonce(bool c2s, record& rec) {
    if (!rec.inserted || (rec.recordType != kAlert && rec.recordType != kApplicationData) ||
        rec.fragment.Len() < 8)
        return;
    if (!explicitReady_.Fired()) return;
    {
        std::lock_guard g(randomMu_);
        if (!tls12Explicit_) return;
    }
    uint64_t& counter = c2s ? c2sExplicitNonce_ : s2cExplicitNonce_;
    ++counter;
    uint8_t* nonce = rec.fragment.Bytes().data();
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

Task<void> mirrorConn::recordWriter(std::shared_ptr<mirrorConn> self, bool c2s) {
    queue& q = c2s ? *self->c2sInsert_ : *self->s2cInsert_;
    net::Conn& dst = c2s ? *self->serverConn_ : *self->clientConn_;
    Bytes out;  // reused while records keep coming, given back when the queue runs dry
    for (;;) {
        if (!q.ready()) Bytes().swap(out);
        if (self->ctx_->Done()) co_return;
        auto [ec, task] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (task.rec) {
            record& rec = *task.rec;
            self->fillExplicitNonce(c2s, rec);
            const messageHook& hook = c2s ? self->onC2SMessageTx : self->onS2CMessageTx;
            bool skip = false;
            if (hook) {
                Result<bool> consume = co_await hook(rec);
                if (!consume) {
                    self->cancel_();
                    co_return;
                }
                skip = *consume;
            }
            if (!skip) {
                if (Error err = co_await writeRecord(dst, rec, out)) {
                    self->cancel_();
                    co_return;
                }
                if (rec.recordType == kAlert) {
                    self->cancel_();
                    co_return;
                }
            }
        }
        if (!task.raw.empty()) {
            if (Error err = co_await writeRaw(dst, task.raw)) {
                self->cancel_();
                co_return;
            }
        }
        if (task.fallback) {
            (void)co_await copyFlush(dst, *task.fallback);
            self->cancel_();
            co_return;
        }
    }
}

Task<void> mirrorConn::recordLoop(bool c2s, std::shared_ptr<bufReader> reader) {
    runtime::Event& ready = c2s ? c2sReady_ : s2cReady_;
    for (;;) {
        bool afterCCS = false;
        for (;;) {
            if (ctx_->Done()) co_return;
            readResult rr = co_await readRecord(*reader);
            if (!rr.rec) {
                if (errors::Is(rr.err, ErrRecordTooLarge) && onBroken) onBroken(rr.err);
                co_await queuedFallback(c2s, std::nullopt, std::move(rr.raw), reader);
                co_return;
            }
            record& rec = *rr.rec;
            // The first encrypted TLS 1.2 record carries the sequence number 0 as explicit nonce.
            // Only our own carrier client is held to that: real sites draw theirs at random.
            if (c2s && rec.recordType == kHandshake && afterCCS) {
                static constexpr uint8_t zero[8] = {};
                if (rec.fragment.Len() < 8 || std::memcmp(rec.fragment.Bytes().data(), zero, 8) != 0) {
                    co_await queuedFallback(c2s, std::move(rec), {}, reader);
                    co_return;
                }
            }
            if (c2s && rec.recordType == kChangeCipherSpec && !explicitReady_.Fired()) {
                co_await queuedFallback(c2s, std::move(rec), {}, reader);
                co_return;
            }
            const messageHook& hook = c2s ? onC2SMessage : onS2CMessage;
            if (hook) {
                Result<bool> consume = co_await hook(rec);
                if (!consume) {
                    co_await queuedFallback(c2s, std::move(rec), {}, reader);
                    co_return;
                }
                if (*consume) continue;
            }
            const uint8_t type = rec.recordType;
            writeTask forward;
            forward.rec = std::move(rec);
            if (Error err = co_await push(c2s, std::move(forward))) {
                cancel_();
                co_return;
            }
            bool explicitSuite;
            {
                std::lock_guard g(randomMu_);
                explicitSuite = tls12Explicit_;
            }
            if (type == kChangeCipherSpec && explicitSuite) {
                afterCCS = true;
                continue;
            }
            if (type == kApplicationData || (type == kHandshake && afterCCS)) ready.Fire();
            break;
        }
    }
}

Task<void> mirrorConn::c2sWorker(std::shared_ptr<mirrorConn> self) {
    firstRecord first = co_await self->captureFirst(self->clientConn_, *self->serverConn_);
    if (first.err) co_return;
    auto reader = std::make_shared<bufReader>(self->clientConn_, std::move(first.rest));
    const std::span<const uint8_t> f = first.rec.fragment.Bytes();
    if (f.size() < 38 || f[0] != 1) {
        co_await self->directFallback(*reader, *self->serverConn_, first.heldBack);
        co_return;
    }
    {
        std::lock_guard g(self->randomMu_);
        self->clientRandom_.assign(f.begin() + 6, f.begin() + 38);
        self->clientRandomReady_ = true;
    }
    if (Error err = co_await writeRaw(*self->serverConn_, first.heldBack)) {
        self->cancel_();
        co_return;
    }
    runtime::Spawn(recordWriter(self, true));
    co_await self->recordLoop(true, std::move(reader));
}

Task<void> mirrorConn::s2cWorker(std::shared_ptr<mirrorConn> self) {
    firstRecord first = co_await self->captureFirst(self->serverConn_, *self->clientConn_);
    if (first.err) co_return;
    auto reader = std::make_shared<bufReader>(self->serverConn_, std::move(first.rest));
    const std::span<const uint8_t> f = first.rec.fragment.Bytes();
    const size_t s = f.size() > 38 ? f[38] : 0;
    if (f.size() < 41 || f[0] != 2 || f.size() < s + 41) {
        co_await self->directFallback(*reader, *self->clientConn_, first.heldBack);
        co_return;
    }
    {
        std::lock_guard g(self->randomMu_);
        self->serverRandom_.assign(f.begin() + 6, f.begin() + 38);
        self->serverRandomReady_ = true;
        const uint16_t suite = uint16_t(f[39 + s]) << 8 | f[40 + s];
        self->tls12Explicit_ = self->explicitSuites_.count(suite) > 0;
    }
    self->explicitReady_.Fire();
    if (self->onS2CMessage) {
        Result<bool> r = co_await self->onS2CMessage(first.rec);
        if (!r) {
            co_await self->directFallback(*reader, *self->clientConn_, first.heldBack);
            co_return;
        }
    }
    if (Error err = co_await writeRaw(*self->clientConn_, first.heldBack)) {
        self->cancel_();
        co_return;
    }
    runtime::Spawn(recordWriter(self, false));
    co_await self->recordLoop(false, std::move(reader));
}

}  // namespace core::tlsmirror
