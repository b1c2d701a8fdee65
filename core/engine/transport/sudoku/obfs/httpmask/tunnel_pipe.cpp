// The byte pipe and half pipe, the replaying stream, base64, and the HTTP/1.1 line, body and chunk
// helpers of the tunnel.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace core::sudoku::httpmask {

std::string_view trimText(std::string_view s) {
    while (!s.empty() && std::isspace(uint8_t(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(uint8_t(s.back()))) s.remove_suffix(1);
    return s;
}

std::string lowerText(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t deadlineValue(net::Deadline t) {
    if (t == net::Deadline{}) return 0;
    return std::max<int64_t>(1, t.time_since_epoch().count());
}

namespace {

bool passed(const std::atomic<int64_t>* dl) {
    const int64_t v = dl ? dl->load() : 0;
    return v != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= v;
}

// Waits for ev, or until the deadline when one is set.
Task<void> waitEvent(std::shared_ptr<runtime::Event> ev, const std::atomic<int64_t>* dl) {
    const int64_t v = dl ? dl->load() : 0;
    if (v == 0) {
        (void)co_await ev->Wait();
        co_return;
    }
    auto [ctx, cancel] = runtime::WithDeadline(
        nullptr, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(v)));
    (void)co_await ev->Wait(ctx);
    cancel();
}

}  // namespace

void bytePipe::fireLocked(std::vector<std::shared_ptr<runtime::Event>>& out) {
    if (readWait_) out.push_back(std::move(readWait_));
    if (writeWait_) out.push_back(std::move(writeWait_));
    readWait_.reset();
    writeWait_.reset();
}

Task<net::IoResult> bytePipe::Read(std::span<uint8_t> p, const std::atomic<int64_t>* deadline) {
    for (;;) {
        std::shared_ptr<runtime::Event> ev;
        std::vector<std::shared_ptr<runtime::Event>> wake;
        size_t n = 0;
        {
            std::lock_guard lock(mu_);
            if (readClosed_) co_return net::IoResult{0, errors::ErrClosedPipe};
            if (!offered_.empty()) {
                n = std::min(p.size(), offered_.size());
                std::memcpy(p.data(), offered_.data(), n);
                offered_ = offered_.subspan(n);
                fireLocked(wake);
            } else if (head_ < buf_.size()) {
                n = std::min(p.size(), buf_.size() - head_);
                std::memcpy(p.data(), buf_.data() + head_, n);
                head_ += n;
                if (head_ == buf_.size()) {
                    // Drained: an idle pipe keeps no buffer.
                    Bytes().swap(buf_);
                    head_ = 0;
                }
                fireLocked(wake);
            } else if (writeClosed_) {
                co_return net::IoResult{0, errors::ErrEOF};
            } else if (passed(deadline)) {
                co_return net::IoResult{0, net::ErrDeadlineExceeded};
            } else {
                if (!readWait_) readWait_ = std::make_shared<runtime::Event>();
                ev = readWait_;
            }
        }
        if (!ev) {
            for (auto& w : wake) w->Fire();
            co_return net::IoResult{n, Error()};
        }
        co_await waitEvent(ev, deadline);
    }
}

// The unbuffered write: one writer at a time offers its bytes and waits until they are taken; on
// the way out it takes back what is left, so no reader touches them after it returned.
Task<net::IoResult> bytePipe::handOver(ByteView p, const std::atomic<int64_t>* deadline) {
    bool mine = false;
    for (;;) {
        std::shared_ptr<runtime::Event> ev;
        std::vector<std::shared_ptr<runtime::Event>> wake;
        std::optional<net::IoResult> result;
        {
            std::lock_guard lock(mu_);
            const size_t done = mine ? p.size() - offered_.size() : 0;
            if (mine && offered_.empty()) {
                result = net::IoResult{p.size(), Error()};  // taken whole, whatever came after
            } else if (writeClosed_ || readClosed_) {
                result = net::IoResult{done, errors::ErrClosedPipe};
            } else if (passed(deadline)) {
                result = net::IoResult{done, net::ErrDeadlineExceeded};
            } else if (!mine && !offering_) {
                mine = offering_ = true;
                offered_ = p;
                fireLocked(wake);
            }
            if (result) {
                if (mine) {
                    offered_ = {};
                    offering_ = false;
                    fireLocked(wake);  // the next writer's turn
                }
            } else {
                if (!writeWait_) writeWait_ = std::make_shared<runtime::Event>();
                ev = writeWait_;
            }
        }
        for (auto& w : wake) w->Fire();
        if (result) co_return *result;
        co_await waitEvent(ev, deadline);
    }
}

Task<net::IoResult> bytePipe::Write(ByteView p, const std::atomic<int64_t>* deadline) {
    if (cap_ == 0) {
        if (p.empty()) co_return net::IoResult{};
        co_return co_await handOver(p, deadline);
    }
    size_t done = 0;
    for (;;) {
        std::shared_ptr<runtime::Event> ev;
        std::vector<std::shared_ptr<runtime::Event>> wake;
        {
            std::lock_guard lock(mu_);
            if (writeClosed_ || readClosed_) co_return net::IoResult{done, errors::ErrClosedPipe};
            if (passed(deadline)) co_return net::IoResult{done, net::ErrDeadlineExceeded};
            const size_t held = buf_.size() - head_;
            if (held < cap_) {
                if (head_ > 0 && head_ == buf_.size()) {
                    buf_.clear();
                    head_ = 0;
                } else if (head_ > cap_) {
                    buf_.erase(buf_.begin(), buf_.begin() + long(head_));
                    head_ = 0;
                }
                const size_t n = std::min(cap_ - held, p.size() - done);
                buf_.insert(buf_.end(), p.begin() + long(done), p.begin() + long(done + n));
                done += n;
                fireLocked(wake);
            } else {
                if (!writeWait_) writeWait_ = std::make_shared<runtime::Event>();
                ev = writeWait_;
            }
        }
        for (auto& w : wake) w->Fire();
        if (done == p.size()) co_return net::IoResult{done, Error()};
        if (ev) co_await waitEvent(ev, deadline);
    }
}

void bytePipe::CloseWrite() {
    std::vector<std::shared_ptr<runtime::Event>> wake;
    {
        std::lock_guard lock(mu_);
        writeClosed_ = true;
        fireLocked(wake);
    }
    for (auto& w : wake) w->Fire();
}

void bytePipe::CloseRead() {
    std::vector<std::shared_ptr<runtime::Event>> wake;
    {
        std::lock_guard lock(mu_);
        readClosed_ = true;
        Bytes().swap(buf_);
        head_ = 0;
        fireLocked(wake);
    }
    for (auto& w : wake) w->Fire();
}

bool bytePipe::WriteClosed() const {
    std::lock_guard lock(mu_);
    return writeClosed_;
}

bool bytePipe::ReadClosed() const {
    std::lock_guard lock(mu_);
    return readClosed_;
}

void bytePipe::Wake() {
    std::vector<std::shared_ptr<runtime::Event>> wake;
    {
        std::lock_guard lock(mu_);
        fireLocked(wake);
    }
    for (auto& w : wake) w->Fire();
}

namespace {

class pipeAddr final : public net::Addr {
  public:
    std::string Network() const override { return "pipe"; }
    std::string String() const override { return "pipe"; }
};

}  // namespace

net::AddrPtr halfPipeConn::LocalAddr() const {
    static const net::AddrPtr a = std::make_shared<pipeAddr>();
    return a;
}

std::pair<std::shared_ptr<halfPipeConn>, std::shared_ptr<halfPipeConn>> newHalfPipe() {
    // Unbuffered both ways: an upload's write returns once the server has read it.
    auto ab = std::make_shared<bytePipe>(0);
    auto ba = std::make_shared<bytePipe>(0);
    return {std::make_shared<halfPipeConn>(ba, ab), std::make_shared<halfPipeConn>(ab, ba)};
}

Task<net::IoResult> PreBufferedConn::Read(std::span<uint8_t> p) {
    if (off_ < buf_.size()) {
        const size_t n = std::min(p.size(), buf_.size() - off_);
        std::memcpy(p.data(), buf_.data() + off_, n);
        off_ += n;
        if (off_ == buf_.size()) Bytes().swap(buf_);
        co_return net::IoResult{n, Error()};
    }
    co_return co_await conn_->Read(p);
}

bool IsHTTPMaskRejected(const net::ConnPtr& conn) {
    auto* p = dynamic_cast<PreBufferedConn*>(conn.get());
    return p && p->IsHTTPMaskRejected();
}

Bytes HTTPMaskRecorded(const net::ConnPtr& conn) {
    auto* p = dynamic_cast<PreBufferedConn*>(conn.get());
    return p ? p->Recorded() : Bytes();
}

// ---- base64 ----

namespace {

std::string_view textOf(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Result<Bytes> decodeAs(base64::Encoding enc, std::string_view s) {
    base64::Decoded d = base64::Decode(enc, s);
    if (d.err) return d.err;
    return Bytes(d.bytes.begin(), d.bytes.end());
}

}  // namespace

std::string encodeRawURL(ByteView b) { return base64::Encode(base64::Encoding::kRawURL, textOf(b)); }
Result<Bytes> decodeRawURL(std::string_view s) { return decodeAs(base64::Encoding::kRawURL, s); }
std::string encodeStd(ByteView b) { return base64::Encode(base64::Encoding::kStd, textOf(b)); }
Result<Bytes> decodeStd(std::string_view s) { return decodeAs(base64::Encoding::kStd, s); }

// ---- HTTP/1.1 pieces ----

std::string httpHead::get(std::string_view name) const {
    auto it = header.find(lowerText(name));
    return it == header.end() ? "" : it->second;
}

Task<Result<std::string>> readLine(bufReader& r, size_t max) {
    size_t scanned = 0;
    for (;;) {
        const uint8_t* start = r.buf.data() + r.off;
        for (; scanned < r.Buffered(); ++scanned) {
            if (start[scanned] == '\n') {
                std::string line(reinterpret_cast<const char*>(start), scanned + 1);
                r.off += scanned + 1;
                co_return line;
            }
        }
        if (r.Buffered() >= max || r.Buffered() >= r.size) co_return errors::New("http: line too long");
        if (Error e = co_await r.Fill(r.Buffered() + 1); e) co_return e;
    }
}

namespace {

std::string stripLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

Task<net::IoResult> bodyReader::Read(std::span<uint8_t> p) {
    if (ended_) co_return net::IoResult{0, errors::ErrEOF};
    if (p.empty()) co_return net::IoResult{};
    if (kind_ == Kind::Chunked && !inChunk_) {
        Result<std::string> line = co_await readLine(*r_, 4096);
        if (!line) co_return net::IoResult{0, errors::ErrUnexpectedEOF};
        std::string_view hex = trimText(*line);
        hex = hex.substr(0, hex.find(';'));
        int64_t n = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
        if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size() || n < 0)
            co_return net::IoResult{0, errors::New("malformed chunked encoding")};
        if (n == 0) {
            size_t total = 0;
            for (;;) {  // trailers up to the blank line
                Result<std::string> t = co_await readLine(*r_, 4096);
                if (!t) co_return net::IoResult{0, errors::ErrUnexpectedEOF};
                const std::string tl = stripLineEnd(*t);
                if (tl.empty()) break;
                if ((total += tl.size()) > 16384) co_return net::IoResult{0, errors::New("trailers too large")};
                const size_t colon = tl.find(':');
                if (colon == std::string::npos || trailers_.size() >= 32) continue;
                trailers_.emplace(lowerText(trimText(tl.substr(0, colon))),
                                  std::string(trimText(std::string_view(tl).substr(colon + 1))));
            }
            ended_ = true;
            co_return net::IoResult{0, errors::ErrEOF};
        }
        left_ = n;
        inChunk_ = true;
    }
    if (kind_ == Kind::Length && left_ == 0) {
        ended_ = true;
        co_return net::IoResult{0, errors::ErrEOF};
    }
    size_t want = p.size();
    if (kind_ != Kind::ToEOF) want = std::min<size_t>(want, size_t(left_));
    size_t n = 0;
    if (r_->Buffered() > 0) {
        n = std::min(want, r_->Buffered());
        std::memcpy(p.data(), r_->buf.data() + r_->off, n);
        r_->off += n;
    } else {
        net::IoResult rr = co_await r_->conn->Read(p.first(want));
        n = rr.n;
        if (rr.err) {
            if (kind_ == Kind::ToEOF && errors::Is(rr.err, errors::ErrEOF)) ended_ = n == 0;
            else if (errors::Is(rr.err, errors::ErrEOF)) rr.err = errors::ErrUnexpectedEOF;
            if (n == 0 || kind_ != Kind::ToEOF) {
                if (kind_ != Kind::ToEOF) left_ -= int64_t(n);
                co_return net::IoResult{n, rr.err};
            }
        }
    }
    if (kind_ != Kind::ToEOF) left_ -= int64_t(n);
    if (kind_ == Kind::Chunked && left_ == 0) {
        Result<std::string> crlf = co_await readLine(*r_, 16);
        if (!crlf || stripLineEnd(*crlf) != "") co_return net::IoResult{n, errors::New("malformed chunked encoding")};
        inChunk_ = false;
    }
    co_return net::IoResult{n, Error()};
}

Result<bodyReader> newBodyReader(bufReader* r, const httpHead& h) {
    if (lowerText(h.get("transfer-encoding")).find("chunked") != std::string::npos)
        return bodyReader(r, bodyReader::Kind::Chunked, 0);
    const std::string cl(trimText(h.get("content-length")));
    if (!cl.empty()) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec != std::errc() || end != cl.data() + cl.size() || n < 0) return errors::New("invalid content-length");
        return bodyReader(r, bodyReader::Kind::Length, n);
    }
    return bodyReader(r, bodyReader::Kind::ToEOF, 0);
}

Task<Error> writeChunk(net::Conn& c, ByteView p) {
    if (p.empty()) co_return Error();
    Bytes b;
    b.reserve(p.size() + 24);
    char head[24];
    char* end = std::to_chars(head, head + 16, p.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    b.insert(b.end(), head, end);
    b.insert(b.end(), p.begin(), p.end());
    b.push_back('\r');
    b.push_back('\n');
    net::IoResult w = co_await c.Write(b);
    co_return w.err;
}

}  // namespace core::sudoku::httpmask
