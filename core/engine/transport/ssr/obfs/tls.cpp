#include <atomic>
#include <chrono>
#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/ssr/obfs/internal.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace core::ssr::obfs {

const Error ErrTLS12TicketAuthTooShortData = errors::Sentinel("tls1.2_ticket_auth too short data");
const Error ErrTLS12TicketAuthHMACError = errors::Sentinel("tls1.2_ticket_auth hmac verifying failed");
const Error ErrTLS12TicketAuthIncorrectMagicNumber =
    errors::Sentinel("tls1.2_ticket_auth incorrect magic number");

using tools::Bytes;

std::vector<uint8_t> RandomHead() {
    Bytes head;
    tools::AppendRandBytes(head, tools::RandIntn(96) + 4);
    const uint32_t crc = ~tools::CRC32(head);
    tools::AppendLE32(head, crc);
    return head;
}

std::vector<uint8_t> TicketHMAC(std::span<const uint8_t> key, std::span<const uint8_t> clientID,
                                std::span<const uint8_t> data) {
    Bytes k(key.begin(), key.end());
    k.insert(k.end(), clientID.begin(), clientID.end());
    Bytes mac = tools::HmacSHA1(k, data);
    mac.resize(10);
    return mac;
}

namespace {

// Client data held until the server answers, at most.
constexpr size_t kMaxHeld = 65536;

class randomHeadConn final : public PassConn {
  public:
    explicit randomHeadConn(net::ConnPtr inner) : PassConn(std::move(inner)) {}

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (rawTransSent_) co_return co_await inner_->Write(p);
        // What waits for the server is bounded: past that, the writer waits for its answer.
        if (hasSentHeader_ && !rawTransRecv_ && buf_.size() + p.size() > kMaxHeld) {
            (void)co_await answered_.Wait();
            if (closed_) co_return net::IoResult{0, net::ErrClosed};
        }
        runtime::AsyncLockGuard guard = co_await runtime::Acquire(mu_);
        co_return co_await writeLocked(p);
    }

    Error Close() override {
        closed_ = true;
        answered_.Fire();
        return inner_->Close();
    }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (rawTransRecv_) co_return co_await inner_->Read(p);
        {
            pool::Bytes b = pool::Get(kReadBuffer);
            (void)co_await inner_->Read(b.span());  // the server's own head; an error shows on the next read
            (void)pool::Put(std::move(b));
        }
        {
            runtime::AsyncLockGuard guard = co_await runtime::Acquire(mu_);
            rawTransRecv_ = true;
            (void)co_await writeLocked({});
        }
        answered_.Fire();
        co_return co_await inner_->Read(p);
    }

    Task<Error> WaitReadable() override { co_return co_await inner_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override {
        if (!rawTransRecv_) return {0, net::ErrUnsupported};
        return inner_->TryRead(p);
    }

  private:
    Task<net::IoResult> writeLocked(std::span<const uint8_t> p) {
        if (rawTransSent_) co_return co_await inner_->Write(p);
        buf_.insert(buf_.end(), p.begin(), p.end());
        if (!hasSentHeader_) {
            hasSentHeader_ = true;
            Bytes head = RandomHead();
            net::IoResult w = co_await inner_->Write(head);
            co_return net::IoResult{p.size(), w.err};
        }
        if (!rawTransRecv_) co_return net::IoResult{p.size(), Error()};
        Bytes held = std::move(buf_);
        buf_ = Bytes();
        rawTransSent_ = true;
        net::IoResult w = co_await inner_->Write(held);
        co_return net::IoResult{p.size(), w.err};
    }

    runtime::AsyncMutex mu_;  // guards the send side: buf_, hasSentHeader_, rawTransSent_
    Bytes buf_;
    bool hasSentHeader_ = false, rawTransSent_ = false;
    bool rawTransRecv_ = false;  // reader
    runtime::Event answered_;    // the server was heard from, or the connection closed
    std::atomic<bool> closed_{false};
};

class randomHead final : public Obfs {
  public:
    net::ConnPtr StreamConn(net::ConnPtr c) const override {
        return std::make_shared<randomHeadConn>(std::move(c));
    }
};

class tls12Ticket final : public Obfs, public std::enable_shared_from_this<tls12Ticket> {
  public:
    explicit tls12Ticket(Base b) : base(std::move(b)) { tools::AppendRandBytes(clientID, 32); }
    net::ConnPtr StreamConn(net::ConnPtr c) const override;

    Bytes hmacSHA1(std::span<const uint8_t> data) const { return TicketHMAC(base.Key, clientID, data); }

    std::string getHost() const {
        std::string host = base.Param.empty() ? base.Host : base.Param;
        if (!host.empty() && host.back() >= '0' && host.back() <= '9') host.clear();
        std::vector<std::string> list;
        for (size_t start = 0;;) {
            size_t at = host.find(',', start);
            list.push_back(host.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) break;
            start = at + 1;
        }
        return list[tools::RandIntn(list.size())];
    }

    const Base base;
    Bytes clientID;
};

void appendBE16(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void packData(Bytes& out, std::span<const uint8_t> data) {
    while (true) {
        const size_t n = std::min<size_t>(data.size(), 65535);
        out.insert(out.end(), {0x17, 0x03, 0x03});
        appendBE16(out, n);
        out.insert(out.end(), data.begin(), data.begin() + ptrdiff_t(n));
        data = data.subspan(n);
        if (data.empty()) return;
    }
}

Bytes clientHello(const tls12Ticket& t) {
    Bytes random;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    random.push_back(uint8_t(now >> 24));
    random.push_back(uint8_t(now >> 16));
    random.push_back(uint8_t(now >> 8));
    random.push_back(uint8_t(now));
    tools::AppendRandBytes(random, 18);
    Bytes mac = t.hmacSHA1(random);
    random.insert(random.end(), mac.begin(), mac.end());

    const std::string host = t.getHost();
    Bytes ext;
    ext.insert(ext.end(), {0xff, 0x01, 0x00, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x00});
    appendBE16(ext, host.size() + 5);
    appendBE16(ext, host.size() + 3);
    ext.push_back(0);
    appendBE16(ext, host.size());
    ext.insert(ext.end(), host.begin(), host.end());
    ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00});
    const size_t ticket = 16 * (8 + tools::RandIntn(17));
    ext.insert(ext.end(), {0x00, 0x23});
    appendBE16(ext, ticket);
    tools::AppendRandBytes(ext, ticket);
    ext.insert(ext.end(), {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                           0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    ext.insert(ext.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x12, 0x00, 0x00});
    ext.insert(ext.end(), {0x75, 0x50, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

    Bytes body = {0x03, 0x03};
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(0x20);
    body.insert(body.end(), t.clientID.begin(), t.clientID.end());
    body.insert(body.end(),
                {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0,
                 0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a});
    body.insert(body.end(), {0x01, 0x00});
    appendBE16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());

    Bytes out = {0x16, 0x03, 0x01};
    appendBE16(out, body.size() + 4);
    out.push_back(0x01);
    out.push_back(0);
    appendBE16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class tls12TicketConn final : public PassConn {
  public:
    tls12TicketConn(net::ConnPtr inner, std::shared_ptr<const tls12Ticket> t)
        : PassConn(std::move(inner)), t_(std::move(t)) {}

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (handshakeStatus_ == 8) co_return co_await writeRecords(p);
        // What waits for the handshake is bounded: past that, the writer waits for its end.
        if (handshakeStatus_ == 1 && sendBuf_.size() + p.size() > kMaxHeld) {
            (void)co_await answered_.Wait();
            if (handshakeStatus_ != 8 || closed_) co_return net::IoResult{0, net::ErrClosed};
            co_return co_await writeRecords(p);
        }
        runtime::AsyncLockGuard guard = co_await runtime::Acquire(mu_);
        co_return co_await writeLocked(p);
    }

    Error Close() override {
        closed_ = true;
        answered_.Fire();
        return inner_->Close();
    }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        for (;;) {
            if (!decoded_.empty()) co_return net::IoResult{TakeFront(decoded_, p), Error()};
            pool::Bytes b = pool::Get(kReadBuffer);
            net::IoResult r = co_await inner_->Read(b.span());
            if (r.n == 0) {
                (void)pool::Put(std::move(b));
                co_return net::IoResult{0, r.err ? r.err : errors::ErrEOF};
            }
            std::span<const uint8_t> got(b.data(), r.n);
            if (handshakeStatus_ != 8) {
                Error err = verifyHello(got);
                (void)pool::Put(std::move(b));
                if (err) {
                    answered_.Fire();
                    co_return net::IoResult{0, err};
                }
                {
                    runtime::AsyncLockGuard guard = co_await runtime::Acquire(mu_);
                    (void)co_await writeLocked({});
                }
                answered_.Fire();
                continue;  // an empty read would read as the end above: wait for records
            }
            Error err = takeRecords(got);
            (void)pool::Put(std::move(b));
            if (err) co_return net::IoResult{0, err};
        }
    }

    // An idle stream waits here without a buffer; once the handshake is behind, what came is taken
    // without waiting, so the reader goes back to waiting when the socket is drained.
    Task<Error> WaitReadable() override {
        if (!decoded_.empty()) co_return Error();
        co_return co_await inner_->WaitReadable();
    }
    net::IoResult TryRead(std::span<uint8_t> p) override {
        if (!decoded_.empty()) return {TakeFront(decoded_, p), Error()};
        if (handshakeStatus_ != 8) return {0, net::ErrUnsupported};
        for (;;) {
            uint8_t scratch[16384];
            net::IoResult r = inner_->TryRead(scratch);
            if (r.n == 0) return {0, r.err ? r.err : errors::ErrEOF};
            if (Error err = takeRecords(std::span(scratch, r.n))) return {0, err};
            if (!decoded_.empty()) return {TakeFront(decoded_, p), Error()};
            if (r.err) return {0, r.err};
        }
    }

  private:
    Error verifyHello(std::span<const uint8_t> got) const {
        if (got.size() < 76) return ErrTLS12TicketAuthTooShortData;
        Bytes a = t_->hmacSHA1(got.subspan(11, 22));
        Bytes b = t_->hmacSHA1(got.first(got.size() - 10));
        if (std::memcmp(a.data(), got.data() + 33, 10) != 0 ||
            std::memcmp(b.data(), got.data() + got.size() - 10, 10) != 0)
            return ErrTLS12TicketAuthHMACError;
        return Error();
    }

    // Appends got to the record bytes and moves the payload of every whole record to decoded_. Both
    // buffers come from the thread's list and go back once drained.
    Error takeRecords(std::span<const uint8_t> got) {
        if (underDecoded_.capacity() == 0) underDecoded_ = tools::TakeBuffer();
        if (decoded_.capacity() == 0) decoded_ = tools::TakeBuffer();
        underDecoded_.insert(underDecoded_.end(), got.begin(), got.end());
        size_t at = 0;
        Error err;
        while (underDecoded_.size() - at >= 6) {
            const uint8_t* h = underDecoded_.data() + at;
            if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) {
                at = underDecoded_.size();
                err = ErrTLS12TicketAuthIncorrectMagicNumber;
                break;
            }
            const size_t len = size_t(h[3]) << 8 | h[4];
            if (underDecoded_.size() - at < 5 + len) break;
            decoded_.insert(decoded_.end(), h + 5, h + 5 + len);
            at += 5 + len;
        }
        underDecoded_.erase(underDecoded_.begin(), underDecoded_.begin() + ptrdiff_t(at));
        if (underDecoded_.empty()) tools::ReleaseBuffer(underDecoded_);
        if (decoded_.empty()) tools::ReleaseBuffer(decoded_);
        return err;
    }

    Task<net::IoResult> writeRecords(std::span<const uint8_t> p) {
        if (p.empty()) co_return net::IoResult{};
        Bytes out = tools::TakeBuffer();
        out.reserve(p.size() + 5 * (p.size() / 100 + 1));
        std::span<const uint8_t> rest = p;
        while (rest.size() > 2048) {
            const size_t n = std::min<size_t>(100 + tools::RandIntn(4096), rest.size());
            packData(out, rest.first(n));
            rest = rest.subspan(n);
        }
        if (!rest.empty()) packData(out, rest);
        net::IoResult w = co_await inner_->Write(out);
        tools::GiveBuffer(std::move(out));
        if (w.err) co_return net::IoResult{0, w.err};
        co_return net::IoResult{p.size(), Error()};
    }

    Task<net::IoResult> writeLocked(std::span<const uint8_t> p) {
        if (handshakeStatus_ == 8) co_return co_await writeRecords(p);
        if (!p.empty()) packData(sendBuf_, p);
        if (handshakeStatus_ == 0) {
            handshakeStatus_ = 1;
            net::IoResult w = co_await inner_->Write(clientHello(*t_));
            if (w.err) co_return net::IoResult{0, w.err};
            co_return net::IoResult{p.size(), Error()};
        }
        if (p.empty()) {
            Bytes finish = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
            tools::AppendRandBytes(finish, 22);
            Bytes mac = t_->hmacSHA1(finish);
            finish.insert(finish.end(), mac.begin(), mac.end());
            finish.insert(finish.end(), sendBuf_.begin(), sendBuf_.end());
            Bytes().swap(sendBuf_);
            handshakeStatus_ = 8;
            net::IoResult w = co_await inner_->Write(finish);
            co_return net::IoResult{0, w.err};
        }
        co_return net::IoResult{p.size(), Error()};
    }

    std::shared_ptr<const tls12Ticket> t_;
    runtime::AsyncMutex mu_;  // guards the send side before the handshake ends: handshakeStatus_, sendBuf_
    int handshakeStatus_ = 0;
    Bytes sendBuf_;
    runtime::Event answered_;  // the handshake ended, failed, or the connection closed
    std::atomic<bool> closed_{false};
    Bytes decoded_, underDecoded_;  // reader
};

net::ConnPtr tls12Ticket::StreamConn(net::ConnPtr c) const {
    return std::make_shared<tls12TicketConn>(std::move(c), shared_from_this());
}

}  // namespace

ObfsPtr NewRandomHead(const Base&) { return std::make_shared<randomHead>(); }
ObfsPtr NewTLS12Ticket(const Base& base) { return std::make_shared<tls12Ticket>(base); }

}  // namespace core::ssr::obfs
