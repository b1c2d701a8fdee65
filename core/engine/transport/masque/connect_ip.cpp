// The CONNECT-IP tunnel over HTTP/2: a classic CONNECT whose request and response bodies are
// sequences of capsules (RFC 9297), each IP packet one DATAGRAM capsule without a context id.

#include <boost/url/parse.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/masque/masque.h"

namespace core::masque {

namespace {

constexpr const char* kLoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

uint16_t HeaderChecksum(std::span<const uint8_t> h) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < h.size(); i += 2) sum += uint32_t(h[i]) << 8 | h[i + 1];
    if (h.size() & 1) sum += uint32_t(h.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

class h2IpConn final : public IpConn {
  public:
    explicit h2IpConn(http2::StreamPtr stream) : stream_(std::move(stream)), reader_(*stream_) {}
    ~h2IpConn() override { (void)Close(); }

    Error Close() override {
        closed_.store(true);
        // The request body ends, then the stream is let go (reset when the server has not ended it).
        (void)stream_->CloseWrite();
        return stream_->Close();
    }

    Task<Result<size_t>> ReadPacket(std::span<uint8_t> p) override {
        co_await readMu_.Lock();
        runtime::AsyncLockGuard guard(readMu_);
        for (;;) {
            Result<CapsuleReader::Datagram> d = co_await reader_.ReadDatagram(p);
            if (!d) {
                const bool was = closed_.load();
                (void)Close();
                co_return was ? net::ErrClosed : d.Err();
            }
            Error bad =
                d->fits ? CheckProxiedPacket(p.first(d->length))
                        : gofmt::Errorf("connect-ip: packet of %d bytes larger than the buffer", d->length);
            if (!bad) co_return d->length;
            log::Debugln("dropping proxied packet: %s", bad.Message());
        }
    }

    Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) override {
        std::span<uint8_t> one[1] = {packet};
        if (Error err = co_await WritePackets(one)) co_return err;
        co_return std::vector<uint8_t>();
    }

    // The capsules of a batch go in as few stream writes as a pooled buffer allows: each write is a
    // record and a send of its own.
    Task<Error> WritePackets(std::span<const std::span<uint8_t>> packets) override {
        constexpr size_t kHead = 1 + 8;  // the type and the longest length
        size_t total = 0;
        for (std::span<uint8_t> p : packets) total += kHead + p.size();
        buf::Buffer b = buf::Buffer::NewSize(std::min(total, pool::kMaxClass));
        for (size_t i = 0; i < packets.size();) {
            b.Reset();
            for (; i < packets.size() && (b.Len() == 0 || b.FreeLen() >= kHead + packets[i].size()); i++) {
                std::span<uint8_t> p = packets[i];
                if (!PrepareOrDrop(p)) continue;
                if (b.FreeLen() < kHead + p.size()) {
                    // Only a packet near the largest capsule is larger than the pooled room.
                    b = buf::Buffer::NewSize(kHead + p.size());
                }
                std::span<uint8_t> head = b.Extend(1 + VarintLen(p.size()));
                head[0] = uint8_t(kCapsuleDatagram);
                PutVarint(head.data() + 1, p.size());
                b.Write(p);
            }
            if (b.Len() == 0) continue;
            net::IoResult r;
            {
                co_await writeMu_.Lock();
                runtime::AsyncLockGuard guard(writeMu_);
                r = co_await stream_->Write(b.Bytes());
            }
            if (r.err) {
                if (closed_.load()) co_return net::ErrClosed;
                co_return gofmt::Errorf("connect-ip: failed to send datagram capsule: %w", r.err);
            }
        }
        co_return Error();
    }

  private:
    http2::StreamPtr stream_;
    CapsuleReader reader_;
    runtime::AsyncMutex readMu_, writeMu_;  // each capsule whole when several tasks read or write
    std::atomic<bool> closed_{false};
};

}  // namespace

std::string StatusLine(int status) {
    static const std::pair<int, const char*> texts[] = {{200, "OK"},
                                                        {201, "Created"},
                                                        {202, "Accepted"},
                                                        {203, "Non-Authoritative Information"},
                                                        {204, "No Content"},
                                                        {205, "Reset Content"},
                                                        {206, "Partial Content"},
                                                        {207, "Multi-Status"},
                                                        {208, "Already Reported"},
                                                        {226, "IM Used"}};
    for (const auto& [code, text] : texts) {
        if (code == status) return std::to_string(status) + " " + text;
    }
    return std::to_string(status) + " ";
}

Error CheckURITemplate(std::string_view uri) {
    size_t open = uri.find('{');
    if (open == std::string_view::npos) {
        if (uri.find('}') != std::string_view::npos)
            return gofmt::Errorf("connect-ip: invalid URI template %q", uri);
        return Error();
    }
    size_t close = uri.find('}', open);
    if (close == std::string_view::npos || close == open + 1) {
        return gofmt::Errorf("connect-ip: invalid URI template %q", uri);
    }
    return errors::New("connect-ip: IP flow forwarding not supported");
}

Task<Error> IpConn::WritePackets(std::span<const std::span<uint8_t>> packets) {
    for (std::span<uint8_t> p : packets) {
        Result<std::vector<uint8_t>> r = co_await WritePacket(p);
        if (!r) co_return r.Err();
    }
    co_return Error();
}

// ---- capsules ------------------------------------------------------------------------------------

size_t VarintLen(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

size_t PutVarint(uint8_t* out, uint64_t v) {
    const size_t n = VarintLen(v);
    for (size_t i = 0; i < n; i++) out[i] = uint8_t(v >> (8 * (n - 1 - i)));
    out[0] |= uint8_t((n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3) << 6);
    return n;
}

std::optional<CapsuleHead> ParseCapsuleHead(std::span<const uint8_t> p) {
    CapsuleHead h;
    uint64_t* fields[] = {&h.type, &h.length};
    for (uint64_t* f : fields) {
        if (h.size >= p.size()) return std::nullopt;
        const size_t n = size_t(1) << (p[h.size] >> 6);
        if (h.size + n > p.size()) return std::nullopt;
        uint64_t v = p[h.size] & 0x3f;
        for (size_t i = 1; i < n; i++) v = v << 8 | p[h.size + i];
        *f = v;
        h.size += n;
    }
    return h;
}

Task<Error> CapsuleReader::fill() {
    if (start_ > 0) {
        std::memmove(ahead_, ahead_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    net::IoResult r = co_await body_.Read(std::span<uint8_t>(ahead_ + end_, sizeof ahead_ - end_));
    end_ += r.n;
    co_return r.n > 0 ? Error() : r.err ? r.err : errors::ErrUnexpectedEOF;
}

Task<Error> CapsuleReader::take(std::span<uint8_t> out) {
    const size_t have = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), ahead_ + start_, have);
    start_ += have;
    if (have == out.size()) co_return Error();
    net::IoResult r = co_await net::ReadFull(body_, out.subspan(have));
    if (r.err && errors::Is(r.err, errors::ErrEOF)) co_return errors::ErrUnexpectedEOF;
    co_return r.err;
}

Task<Result<CapsuleReader::Datagram>> CapsuleReader::ReadDatagram(std::span<uint8_t> p) {
    uint8_t scratch[64];
    for (;;) {
        std::optional<CapsuleHead> h;
        while (!(h = ParseCapsuleHead(std::span<const uint8_t>(ahead_ + start_, end_ - start_)))) {
            const bool between = start_ == end_;
            Error err = co_await fill();
            if (err) co_return between || !errors::Is(err, errors::ErrEOF) ? err : errors::ErrUnexpectedEOF;
        }
        start_ += h->size;
        if (h->length > kMaxCapsuleLength)
            co_return gofmt::Errorf("connect-ip: capsule too long: %d", h->length);
        const size_t length = size_t(h->length);
        if (h->type == kCapsuleDatagram && length <= p.size()) {
            if (Error err = co_await take(p.first(length))) co_return err;
            co_return Datagram{length, true};
        }
        // Skipped whole, through the caller's buffer.
        std::span<uint8_t> room = p.empty() ? std::span<uint8_t>(scratch) : p;
        for (size_t left = length; left > 0;) {
            const size_t n = std::min(left, room.size());
            if (Error err = co_await take(room.first(n))) co_return err;
            left -= n;
        }
        if (h->type == kCapsuleDatagram) co_return Datagram{length, false};
    }
}

// ---- packets -------------------------------------------------------------------------------------

Error CheckProxiedPacket(std::span<const uint8_t> p) {
    if (p.empty()) return errors::New("connect-ip: empty packet");
    const int version = p[0] >> 4;
    if (version == 4 || version == 6) {
        if (p.size() < (version == 4 ? 20u : 40u))
            return errors::New("connect-ip: malformed datagram: too short");
        return Error();
    }
    return gofmt::Errorf("connect-ip: unknown IP versions: %d", version);
}

Error PrepareForForwarding(std::span<uint8_t> p) {
    if (p.empty()) return Error();
    switch (p[0] >> 4) {
        case 4: {
            if (p.size() < 20) return errors::New("connect-ip: IPv4 packet too short");
            if (p[8] <= 1) return gofmt::Errorf("connect-ip: datagram TTL too small: %d", p[8]);
            p[8]--;
            size_t ihl = size_t(p[0] & 0x0f) * 4;
            if (ihl < 20 || ihl > p.size()) ihl = 20;
            p[10] = p[11] = 0;
            const uint16_t sum = HeaderChecksum(p.first(ihl));
            p[10] = uint8_t(sum >> 8);
            p[11] = uint8_t(sum);
            return Error();
        }
        case 6:
            if (p.size() < 40) return errors::New("connect-ip: IPv6 packet too short");
            if (p[7] <= 1) return gofmt::Errorf("connect-ip: datagram Hop Limit too small: %d", p[7]);
            p[7]--;
            return Error();
        default:
            return gofmt::Errorf("connect-ip: unknown IP versions: %d", p[0] >> 4);
    }
}

bool PrepareOrDrop(std::span<uint8_t> p) {
    Error err = PrepareForForwarding(p);
    if (err) log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", p.size(), err.Message());
    return !err;
}

// ---- dialling ------------------------------------------------------------------------------------

Result<std::string> authorityFromURL(std::string_view uri) {
    boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(uri);
    if (!u) return gofmt::Errorf("connect-ip: failed to parse URI: %s", u.error().message());
    std::string host(u->encoded_host());
    if (u->host_type() == boost::urls::host_type::ipv6 && !host.starts_with('[')) host = "[" + host + "]";
    if (u->has_port()) return host + ":" + std::string(u->port());
    return host + ":443";
}

Task<Result<H2Dialed>> dialH2(ContextPtr ctx, std::shared_ptr<http2::ClientConn> rt, std::string uri,
                              std::vector<http2::Field> headers) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = CheckURITemplate(uri)) co_return err;
    Result<std::string> authority = authorityFromURL(uri);
    if (!authority) co_return authority.Err();
    http2::Request req;
    req.method = "CONNECT";
    req.authority = std::move(*authority);
    req.headers = std::move(headers);
    Result<http2::StreamPtr> st = co_await rt->Open(std::move(req));
    if (!st) co_return gofmt::Errorf("connect-ip: failed to send request: %w", st.Err());
    http2::StreamPtr stream = *st;
    Result<http2::Response> resp = Error();
    {
        // The caller's context bounds the round trip only; the tunnel outlives it.
        runtime::CancelRegistration reg = ctx->OnCancel([stream] { (void)stream->Close(); });
        resp = co_await stream->WaitResponse();
    }
    if (ctx->Err()) {
        (void)stream->Close();
        co_return gofmt::Errorf("connect-ip: failed to send request: %w", ctx->Err());
    }
    if (!resp) {
        (void)stream->Close();
        co_return gofmt::Errorf("connect-ip: failed to send request: %w", resp.Err());
    }
    if (resp->status < 200 || resp->status > 299) {
        (void)stream->Close();
        co_return gofmt::Errorf("connect-ip: server responded with %d", resp->status);
    }
    co_return H2Dialed{std::make_shared<h2IpConn>(std::move(stream)), resp->status};
}

Task<Result<H2Tunnel>> ConnectTunnelH2(ContextPtr ctx, H2Transport transport, std::string uri) {
    if (!ctx) ctx = runtime::Context::Background();
    std::vector<http2::Field> headers = {{"cf-connect-proto", "cf-connect-ip"}, {"pq-enabled", "false"}};
    if (Error err = CheckURITemplate(uri)) co_return err;
    Result<std::shared_ptr<http2::ClientConn>> conn = co_await transport(ctx);
    if (!conn) {
        // Our transport shakes hands before the request, so a refused certificate can show here.
        if (conn.Err().Message().find("tls: access denied") != std::string::npos)
            co_return errors::New(kLoginFailed);
        co_return gofmt::Errorf("connect-ip: failed to create client connection: %w", conn.Err());
    }
    Result<H2Dialed> d = co_await dialH2(ctx, *conn, std::move(uri), std::move(headers));
    if (!d) {
        (*conn)->Close();
        if (d.Err().Message().find("tls: access denied") != std::string::npos)
            co_return errors::New(kLoginFailed);
        co_return gofmt::Errorf("failed to dial connect-ip over HTTP/2: %w", d.Err());
    }
    if (d->status != 200) {
        (void)d->ip->Close();
        (*conn)->Close();
        co_return gofmt::Errorf("failed to dial connect-ip: %v", StatusLine(d->status));
    }
    co_return H2Tunnel{std::move(*conn), std::move(d->ip)};
}

}  // namespace core::masque
