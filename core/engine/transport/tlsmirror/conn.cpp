// The hidden connection: sealing our writes into inserted records, opening the peer's, and the
// sequence watermark over both record streams.

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/engine/common/runtime/cancel.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace core::tlsmirror {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kC2S = ":c2s", kS2C = ":s2c";

// A context that ends when any of the given ones does.
struct anyContext {
    explicit anyContext(const std::vector<runtime::ContextPtr>& ctxs) {
        std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
        for (const auto& c : ctxs)
            if (c) regs.push_back(c->OnCancel([cancel = cancel] { cancel(); }));
    }
    ~anyContext() { cancel(); }
    runtime::ContextPtr ctx;
    runtime::CancelFunc cancel;
    std::vector<runtime::CancelRegistration> regs;
};

class lockGuard {
  public:
    explicit lockGuard(runtime::AsyncMutex& mu) : mu_(mu) {}
    ~lockGuard() { mu_.Unlock(); }

  private:
    runtime::AsyncMutex& mu_;
};

}  // namespace

Result<std::shared_ptr<hiddenConn>> newHiddenConn(runtime::ContextPtr ctx, std::shared_ptr<mirrorConn> mirror,
                                                  Bytes primaryKey, bool isServer, Config config) {
    Result<std::chrono::nanoseconds> delay = config.DeferInstanceDerivedWrite.Duration();
    if (!delay) return delay.Err();
    return std::make_shared<hiddenConn>(std::move(ctx), std::move(mirror), std::move(primaryKey), isServer,
                                        std::move(config), *delay);
}

hiddenConn::hiddenConn(runtime::ContextPtr ctx, std::shared_ptr<mirrorConn> mirror, Bytes primaryKey,
                       bool isServer, Config config, std::chrono::nanoseconds firstWriteDelay)
    : mirror_(std::move(mirror)),
      primaryKey_(std::move(primaryKey)),
      isServer_(isServer),
      config_(std::move(config)),
      firstWriteDelay_(firstWriteDelay),
      readCh_(runtime::GetExecutor(), kReadQueue) {
    std::tie(ctx_, cancel_) = runtime::WithCancel(std::move(ctx));
}

hiddenConn::~hiddenConn() { (void)Close(); }

Error hiddenConn::Close() {
    if (closed_.exchange(true)) return Error();
    if (recallTrafficGenerator_) recallTrafficGenerator_();
    removeEnrollment();
    cancel_();
    mirror_->Close();
    readCh_.close();
    return Error();
}

void hiddenConn::removeEnrollment() {
    std::function<void()> remove;
    {
        std::lock_guard g(enrollmentMu_);
        if (enrollmentRemoved_) return;
        enrollmentRemoved_ = true;
        remove = std::move(enrollmentRemove_);
    }
    if (remove) remove();
}

void hiddenConn::setEnrollmentRemove(std::function<void()> remove) {
    {
        std::lock_guard g(enrollmentMu_);
        if (!enrollmentRemoved_) {
            enrollmentRemove_ = std::move(remove);
            return;
        }
    }
    if (remove) remove();
}

net::AddrPtr hiddenConn::LocalAddr() const {
    return (isServer_ ? mirror_->clientConn() : mirror_->serverConn())->LocalAddr();
}

net::AddrPtr hiddenConn::RemoteAddr() const {
    return (isServer_ ? mirror_->clientConn() : mirror_->serverConn())->RemoteAddr();
}

Error hiddenConn::SetReadDeadline(net::Deadline t) {
    readDeadline_.Set(t);
    return Error();
}

Error hiddenConn::SetWriteDeadline(net::Deadline t) {
    writeDeadline_.Set(t);
    return Error();
}

Error hiddenConn::ensureCryptoLocked(std::array<uint8_t, 2> version) {
    if (encryptor_ && decryptor_) return Error();
    Result<mirrorConn::randoms> r = mirror_->handshakeRandom();
    if (!r) return r.Err();
    Result<trafficKey> own = deriveEncryptionKey(primaryKey_, isServer_ ? kS2C : kC2S, r->client, r->server);
    if (!own) return own.Err();
    Result<trafficKey> peer = deriveEncryptionKey(primaryKey_, isServer_ ? kC2S : kS2C, r->client, r->server);
    if (!peer) return peer.Err();
    Result<xorNonceAEAD> enc = xorNonceAEAD::New(own->key, own->mask);
    if (!enc) return enc.Err();
    Result<xorNonceAEAD> dec = xorNonceAEAD::New(peer->key, peer->mask);
    if (!dec) return dec.Err();
    encryptor_.emplace(encryptor{{}, std::move(*enc)});
    decryptor_.emplace(decryptor{{}, std::move(*dec), std::nullopt});
    protocolVersion_ = version == std::array<uint8_t, 2>{} ? std::array<uint8_t, 2>{3, 3} : version;
    return Error();
}

void hiddenConn::fail(Error err) {
    {
        std::lock_guard g(failMu_);
        if (!failure_) failure_ = std::move(err);
    }
    cancel_();
}

Error hiddenConn::errorOf(const runtime::ContextPtr& deadline) const {
    if (deadline && deadline->Done()) return net::ErrDeadlineExceeded;
    {
        std::lock_guard g(failMu_);
        if (failure_) return failure_;
    }
    if (Error err = mirror_->ctx()->Err()) return err;
    if (Error err = ctx_->Err()) return err;
    return runtime::ErrCanceled;
}

Task<net::IoResult> hiddenConn::Write(std::span<const uint8_t> p) {
    co_await writeMu_.Lock();
    lockGuard unlock(writeMu_);
    runtime::ContextPtr deadline = writeDeadline_.Wait();
    const std::vector<runtime::ContextPtr> ctxs{deadline, mirror_->ctx(), ctx_};
    const int ended = co_await waitEvent(mirror_->ready(!isServer_), ctxs);
    if (ended >= 0) co_return net::IoResult{0, errorOf(deadline)};
    if (firstWrite_) {
        firstWrite_ = false;
        if (firstWriteDelay_.count() > 0) {
            anyContext any(ctxs);
            Error slept = co_await runtime::Sleep(any.ctx, firstWriteDelay_);
            if (slept) co_return net::IoResult{0, errorOf(deadline)};
        }
    }
    std::array<uint8_t, 2> version;
    {
        std::lock_guard g(mu_);
        if (Error err = ensureCryptoLocked(protocolVersion_)) co_return net::IoResult{0, err};
        version = protocolVersion_;
    }
    const size_t explicitLen = co_await mirror_->explicitNonceOverhead();
    const bool padding = config_.TransportLayerPadding.Enabled;
    const int64_t room = int64_t(kMaxFragment) - int64_t(kTagLen) - int64_t(explicitLen) - (padding ? 4 : 0);
    if (room <= 0) co_return net::IoResult{0, errors::New("tlsmirror: invalid tls record overhead")};
    size_t done = 0;
    while (done < p.size()) {
        const size_t n = std::min(p.size() - done, size_t(room));
        const size_t plainLen = n + (padding ? 4 : 0);
        record rec;
        rec.recordType = kApplicationData;
        rec.version = version;
        rec.inserted = true;
        // Sealed in place: the explicit nonce (filled by the writer), the text, its length, the tag.
        rec.fragment = newFragment(explicitLen + plainLen + kTagLen);
        uint8_t* f = rec.fragment.Bytes().data();
        std::memset(f, 0, explicitLen);
        std::memcpy(f + explicitLen, p.data() + done, n);
        if (padding) {
            for (int i = 0; i < 4; ++i) f[explicitLen + n + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
        }
        {
            std::lock_guard g(mu_);
            encryptor_->aead.Seal(encryptor_->nonce.Next(), {f + explicitLen, plainLen}, f + explicitLen);
        }
        Error queued = co_await mirror_->insert(!isServer_, std::move(rec), ctxs);
        if (queued) co_return net::IoResult{done, errorOf(deadline)};
        done += n;
    }
    co_return net::IoResult{done, {}};
}

Task<net::IoResult> hiddenConn::Read(std::span<uint8_t> p) {
    co_await readMu_.Lock();
    lockGuard unlock(readMu_);
    for (;;) {
        if (!readBuffer_.IsEmpty()) {
            const size_t n = std::min(p.size(), readBuffer_.Len());
            std::memcpy(p.data(), readBuffer_.Bytes().data(), n);
            readBuffer_.Advance(n);
            if (readBuffer_.IsEmpty()) readBuffer_.Release();
            co_return net::IoResult{n, {}};
        }
        runtime::ContextPtr deadline = readDeadline_.Wait();
        if (deadline->Done() || mirror_->ctx()->Done() || ctx_->Done())
            co_return net::IoResult{0, errorOf(deadline)};
        buf::Buffer got;
        bool ok = readCh_.try_receive([&](boost::system::error_code ec, buf::Buffer b) {
            if (!ec) got = std::move(b);
        });
        if (!ok) {
            const std::vector<runtime::ContextPtr> ends{deadline, mirror_->ctx(), ctx_};
            anyContext any(ends);
            auto ex = co_await asio::this_coro::executor;
            runtime::ContextCancellation cancel(any.ctx, ex);
            auto [ec, b] = co_await readCh_.async_receive(cancel.Bind(asio::as_tuple(asio::use_awaitable)));
            if (ec) co_return net::IoResult{0, errorOf(deadline)};
            got = std::move(b);
        }
        readBuffer_ = std::move(got);
    }
}

Task<Result<bool>> hiddenConn::handleInboundRecord(record& rec) {
    if (watermarkRx_ && (rec.recordType == kAlert || rec.recordType == kApplicationData) &&
        rec.fragment.Len() >= 16)
        watermarkRx_->XorLast16(rec.fragment.Bytes());
    if (rec.recordType != kApplicationData) co_return false;
    {
        std::lock_guard g(mu_);
        if (ensureCryptoLocked(rec.version)) co_return false;
    }
    const size_t explicitLen = co_await mirror_->explicitNonceOverhead();
    if (rec.fragment.Len() < explicitLen + 8) co_return false;
    std::span<const uint8_t> sealed = std::span<const uint8_t>(rec.fragment.Bytes()).subspan(explicitLen);
    if (sealed.size() < kTagLen) co_return false;
    // Opened into a buffer of its own: a record that is not ours goes on unchanged.
    buf::Buffer plain = buf::Buffer::NewSize(sealed.size() - kTagLen);
    plain.Extend(sealed.size() - kTagLen);
    {
        std::lock_guard g(mu_);
        if (!decryptor_->nextNonce) decryptor_->nextNonce = decryptor_->nonce.Next();
        if (!decryptor_->aead.Open(*decryptor_->nextNonce, sealed, plain.Bytes().data())) co_return false;
        decryptor_->nextNonce.reset();
    }
    if (config_.SequenceWatermarkingEnabled && !watermarkRx_) {
        if (auto r = mirror_->handshakeRandom()) {
            if (auto k =
                    deriveSequenceWatermarkingKey(primaryKey_, isServer_ ? kC2S : kS2C, r->client, r->server))
                watermarkRx_.emplace(*k);
        }
    }
    if (config_.TransportLayerPadding.Enabled) {
        if (plain.Len() < 4) co_return true;
        const size_t t = plain.Len() - 4;
        const uint8_t* q = plain.Bytes().data();
        const size_t len = size_t(q[t]) << 24 | size_t(q[t + 1]) << 16 | size_t(q[t + 2]) << 8 | q[t + 3];
        if (len > t) co_return true;
        plain.Truncate(len);
    }
    if (plain.IsEmpty()) co_return true;
    if (readCh_.try_send(boost::system::error_code(), std::move(plain))) co_return true;
    if (Error err = ctx_->Err()) co_return err;
    auto ex = co_await asio::this_coro::executor;
    runtime::ContextCancellation cancel(ctx_, ex);
    auto [ec] = co_await readCh_.async_send(boost::system::error_code(), std::move(plain),
                                            cancel.Bind(asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return ctx_->Err() ? ctx_->Err() : runtime::ErrCanceled;
    co_return true;
}

Task<Result<bool>> hiddenConn::handleOutboundRecordTx(record& rec) {
    if (watermarkTx_ && (rec.recordType == kAlert || rec.recordType == kApplicationData) &&
        rec.fragment.Len() >= 16)
        watermarkTx_->XorLast16(rec.fragment.Bytes());
    if (rec.inserted && config_.SequenceWatermarkingEnabled && !watermarkTx_) {
        Result<mirrorConn::randoms> r = mirror_->handshakeRandom();
        if (!r) co_return true;
        Result<watermarkKey> k =
            deriveSequenceWatermarkingKey(primaryKey_, isServer_ ? kS2C : kC2S, r->client, r->server);
        if (!k) co_return true;
        watermarkTx_.emplace(*k);
    }
    co_return false;
}

}  // namespace core::tlsmirror
