// CONNECT-IP over HTTP/3 on a small HTTP/3 layer of our own over the QUIC connection: the control
// streams with their SETTINGS (nghttp3, which our other HTTP/3 users sit on, can neither send the
// datagram setting nor show the peer's), HEADERS frames whose field sections are literals out and
// go through nghttp3's QPACK decoder in, the extended CONNECT, and HTTP datagrams (RFC 9297: the
// quarter stream id, context id 0, the packet).

#include <nghttp3/nghttp3.h>

#include <boost/url/parse.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/masque/masque.h"

namespace core::masque {

namespace {

constexpr uint64_t kFrameData = 0x00, kFrameHeaders = 0x01, kFrameSettings = 0x04;
constexpr uint64_t kStreamControl = 0x00;
constexpr size_t kMaxFrame = 65536;  // a HEADERS or SETTINGS frame; longer ones end the stream
constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;
constexpr const char* kAccessDenied = "CRYPTO_ERROR 0x131 (remote): tls: access denied";
constexpr const char* kH3LoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
    size_t at = out.size();
    out.resize(at + VarintLen(v));
    PutVarint(out.data() + at, v);
}

// A QUIC variable-length integer from the stream.
Task<Result<uint64_t>> ReadVarint(net::Conn& s) {
    uint8_t b[8];
    net::IoResult r = co_await net::ReadFull(s, std::span<uint8_t>(b, 1));
    if (r.err) co_return r.err;
    const size_t n = size_t(1) << (b[0] >> 6);
    if (n > 1) {
        r = co_await net::ReadFull(s, std::span<uint8_t>(b + 1, n - 1));
        if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
    }
    uint64_t v = b[0] & 0x3f;
    for (size_t i = 1; i < n; i++) v = v << 8 | b[i];
    co_return v;
}

struct Frame {
    uint64_t type = 0;
    std::vector<uint8_t> payload;
};

// The next frame; a length over kMaxFrame fails before it is read.
Task<Result<Frame>> ReadFrame(net::Conn& s) {
    Result<uint64_t> type = co_await ReadVarint(s);
    if (!type) co_return type.Err();
    Result<uint64_t> length = co_await ReadVarint(s);
    if (!length) co_return errors::Is(length.Err(), errors::ErrEOF) ? errors::ErrUnexpectedEOF : length.Err();
    if (*length > kMaxFrame) co_return gofmt::Errorf("http3: frame of %d bytes too long", *length);
    Frame f;
    f.type = *type;
    f.payload.resize(size_t(*length));
    net::IoResult r = co_await net::ReadFull(s, f.payload);
    if (r.err) co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
    co_return f;
}

std::vector<uint8_t> FrameBytes(uint64_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    AppendVarint(out, type);
    AppendVarint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Task<void> Drain(quic::StreamPtr s) {
    uint8_t b[512];
    for (;;) {
        net::IoResult r = co_await s->Read(b);
        if (r.err) co_return;
    }
}

// The peer's unidirectional streams: its control stream's SETTINGS are kept, the rest is read and
// dropped.
Task<void> ReadPeerStream(std::weak_ptr<H3Conn> weak, quic::StreamPtr s) {
    Result<uint64_t> type = co_await ReadVarint(*s);
    if (!type) co_return;
    if (*type != kStreamControl) {
        co_await Drain(s);
        co_return;
    }
    Result<Frame> f = co_await ReadFrame(*s);
    auto self = weak.lock();
    if (!self) co_return;
    if (!f || f->type != kFrameSettings) {
        self->SetPeerSettings(
            f ? errors::New("http3: the control stream does not begin with SETTINGS") : f.Err(), {});
        co_return;
    }
    std::map<uint64_t, uint64_t> settings;
    std::span<const uint8_t> p = f->payload;
    while (!p.empty()) {
        std::optional<CapsuleHead> pair = ParseCapsuleHead(p);  // two varints, as a capsule head
        if (!pair) {
            self->SetPeerSettings(errors::New("http3: malformed SETTINGS"), {});
            co_return;
        }
        settings[pair->type] = pair->length;
        p = p.subspan(pair->size);
    }
    self->SetPeerSettings(Error(), std::move(settings));
    self.reset();
    co_await Drain(s);
}

Task<void> AcceptPeerStreams(std::weak_ptr<H3Conn> weak, quic::ConnectionPtr conn) {
    for (;;) {
        Result<quic::StreamPtr> s = co_await conn->AcceptUniStream(nullptr);
        if (!s) {
            if (auto self = weak.lock()) self->SetPeerSettings(s.Err(), {});
            co_return;
        }
        runtime::Spawn(ReadPeerStream(weak, *s));
    }
}

class h3IpConn final : public IpConn {
  public:
    h3IpConn(quic::ConnectionPtr conn, quic::StreamPtr stream)
        : conn_(std::move(conn)), stream_(std::move(stream)), qsid_(uint64_t(stream_->StreamID()) / 4) {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        ctx_ = ctx;
        cancel_ = cancel;
    }
    ~h3IpConn() override { (void)Close(); }

    Error Close() override {
        if (closed_.exchange(true)) return Error();
        cancel_();
        (void)stream_->CloseWrite();
        stream_->CancelRead(0);
        return Error();
    }

    Task<Result<size_t>> ReadPacket(std::span<uint8_t> p) override {
        for (;;) {
            Result<size_t> n = co_await conn_->ReceiveDatagram(ctx_, p);
            if (!n) {
                const bool was = closed_.load();
                (void)Close();
                co_return was ? net::ErrClosed : n.Err();
            }
            std::span<const uint8_t> d(p.data(), *n);
            std::optional<CapsuleHead> head = ParseCapsuleHead(d);  // quarter stream id, context id
            Error bad;
            if (!head || head->type != qsid_) {
                bad = errors::New("connect-ip: datagram of another stream");
            } else if (head->length != 0) {
                bad = errors::New("connect-ip: datagram of an unknown context");
            } else {
                bad = CheckProxiedPacket(d.subspan(head->size));
            }
            if (bad) {
                log::Debugln("dropping proxied packet: %s", bad.Message());
                continue;
            }
            const size_t len = *n - head->size;
            std::memmove(p.data(), p.data() + head->size, len);
            co_return len;
        }
    }

    Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) override {
        if (!PrepareOrDrop(packet)) co_return std::vector<uint8_t>();
        buf::Buffer b = buf::Buffer::NewSize(packet.size() + 16);
        std::span<uint8_t> head = b.Extend(VarintLen(qsid_) + 1);
        PutVarint(head.data(), qsid_);
        head.back() = 0;  // context id 0: an IP packet
        b.Write(packet);
        Error err = co_await conn_->SendDatagram(b.Bytes());
        if (err) {
            if (closed_.load()) co_return net::ErrClosed;
            if (errors::As<quic::DatagramTooLargeError>(err)) {
                // Too large for the path now: dropped as a link drops it.
                log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", packet.size(),
                             err.Message());
                co_return std::vector<uint8_t>();
            }
            co_return err;
        }
        co_return std::vector<uint8_t>();
    }

  private:
    quic::ConnectionPtr conn_;
    quic::StreamPtr stream_;
    uint64_t qsid_;
    ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    std::atomic<bool> closed_{false};
};

// The request stream after the answer: the server's capsules are read and dropped; its end ends
// the tunnel.
Task<void> WatchRequestStream(quic::StreamPtr s, std::weak_ptr<IpConn> ip) {
    co_await Drain(std::move(s));
    if (auto c = ip.lock()) (void)c->Close();
}

}  // namespace

// ---- field sections ------------------------------------------------------------------------------

std::vector<uint8_t> EncodeFieldSection(const std::vector<http2::Field>& fields) {
    // Required insert count 0 and base 0: no dynamic table.
    std::vector<uint8_t> out = {0, 0};
    auto string = [&out](std::string_view s, uint8_t flags, int prefix) {
        // An integer of `prefix` bits after the flags (RFC 9204 section 4.1.1), no Huffman coding.
        const uint64_t max = (uint64_t(1) << prefix) - 1;
        if (s.size() < max) {
            out.push_back(uint8_t(flags | s.size()));
        } else {
            out.push_back(uint8_t(flags | max));
            uint64_t rest = s.size() - max;
            while (rest >= 128) {
                out.push_back(uint8_t(rest % 128 + 128));
                rest /= 128;
            }
            out.push_back(uint8_t(rest));
        }
        out.insert(out.end(), s.begin(), s.end());
    };
    for (const http2::Field& f : fields) {
        string(f.name, 0x20, 3);  // literal field line with a literal name
        string(f.value, 0x00, 7);
    }
    return out;
}

Result<std::vector<http2::Field>> DecodeFieldSection(std::span<const uint8_t> block) {
    nghttp3_qpack_decoder* dec = nullptr;
    if (nghttp3_qpack_decoder_new(&dec, 0, 0, nghttp3_mem_default()) != 0)
        return errors::New("http3: out of memory");
    nghttp3_qpack_stream_context* sctx = nullptr;
    if (nghttp3_qpack_stream_context_new(&sctx, 0, nghttp3_mem_default()) != 0) {
        nghttp3_qpack_decoder_del(dec);
        return errors::New("http3: out of memory");
    }
    std::vector<http2::Field> out;
    Error err;
    const uint8_t* p = block.data();
    size_t left = block.size();
    bool final = false;
    while (!final) {
        nghttp3_qpack_nv nv;
        uint8_t flags = 0;
        nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
        if (n < 0) {
            err = gofmt::Errorf("http3: bad field section: %s", nghttp3_strerror(int(n)));
            break;
        }
        p += n;
        left -= size_t(n);
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name), value = nghttp3_rcbuf_get_buf(nv.value);
            out.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                           std::string(reinterpret_cast<const char*>(value.base), value.len)});
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
            err = errors::New("http3: field section needs a dynamic table");
            break;
        }
        final = flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL;
        if (!final && n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
            err = errors::New("http3: truncated field section");
            break;
        }
    }
    nghttp3_qpack_stream_context_del(sctx);
    nghttp3_qpack_decoder_del(dec);
    if (err) return err;
    return out;
}

// ---- the connection -------------------------------------------------------------------------------

H3Conn::H3Conn(quic::ConnectionPtr conn) : conn_(std::move(conn)) {}

Task<Result<std::shared_ptr<H3Conn>>> H3Conn::New(quic::ConnectionPtr conn,
                                                  std::vector<std::pair<uint64_t, uint64_t>> settings) {
    std::shared_ptr<H3Conn> c(new H3Conn(conn));
    Result<quic::StreamPtr> control = co_await conn->OpenUniStream();
    if (!control) co_return control.Err();
    c->control_ = *control;
    std::vector<uint8_t> payload;
    for (const auto& [id, value] : settings) {
        AppendVarint(payload, id);
        AppendVarint(payload, value);
    }
    std::vector<uint8_t> out;
    AppendVarint(out, kStreamControl);
    std::vector<uint8_t> frame = FrameBytes(kFrameSettings, payload);
    out.insert(out.end(), frame.begin(), frame.end());
    net::IoResult w = co_await c->control_->Write(out);
    if (w.err) co_return w.err;
    runtime::Spawn(AcceptPeerStreams(c, conn));
    co_return c;
}

H3Conn::~H3Conn() { Close(); }

void H3Conn::SetPeerSettings(Error err, std::map<uint64_t, uint64_t> settings) {
    runtime::Signal fire;
    {
        std::lock_guard lock(mu_);
        if (settingsDone_) return;
        settingsDone_ = true;
        settingsErr_ = std::move(err);
        settings_ = std::move(settings);
        fire = settingsReady_;
    }
    fire.Fire();
}

Task<Result<std::map<uint64_t, uint64_t>>> H3Conn::PeerSettings(ContextPtr ctx) {
    if (Error err = co_await settingsReady_.Wait(ctx)) co_return err;
    std::lock_guard lock(mu_);
    if (settingsErr_) co_return settingsErr_;
    co_return settings_;
}

void H3Conn::Close() {
    std::call_once(closeOnce_, [this] { (void)conn_->CloseWithError(0, ""); });
}

Task<Error> WriteHeaders(quic::Stream& s, const std::vector<http2::Field>& fields) {
    std::vector<uint8_t> frame = FrameBytes(kFrameHeaders, EncodeFieldSection(fields));
    net::IoResult w = co_await s.Write(frame);
    co_return w.err;
}

Task<Result<std::vector<http2::Field>>> ReadHeaders(quic::Stream& s) {
    for (;;) {
        Result<Frame> f = co_await ReadFrame(s);
        if (!f) co_return f.Err();
        if (f->type == kFrameHeaders) co_return DecodeFieldSection(f->payload);
        if (f->type == kFrameData) co_return errors::New("http3: DATA before HEADERS");
        // Reserved and unknown frame types are skipped.
    }
}

std::vector<uint8_t> DataFrame(std::span<const uint8_t> payload) { return FrameBytes(kFrameData, payload); }

// ---- CONNECT-IP -------------------------------------------------------------------------------------

Task<Result<H3Dialed>> dialEx(ContextPtr ctx, std::shared_ptr<H3Conn> conn, std::string uri,
                              std::string protocol, std::vector<http2::Field> headers,
                              bool skipExtendedConnectCheck) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = CheckURITemplate(uri)) co_return err;
    boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(uri);
    if (!u) co_return gofmt::Errorf("connect-ip: failed to parse URI: %w", errors::New(u.error().message()));
    Result<std::map<uint64_t, uint64_t>> settings = co_await conn->PeerSettings(ctx);
    if (!settings) co_return settings.Err();
    auto on = [&](uint64_t id) {
        auto it = settings->find(id);
        return it != settings->end() && it->second == 1;
    };
    if (!skipExtendedConnectCheck && !on(kSettingEnableConnectProtocol)) {
        co_return errors::New("connect-ip: server didn't enable Extended CONNECT");
    }
    if (!on(kSettingH3Datagram)) co_return errors::New("connect-ip: server didn't enable datagrams");
    std::string path(u->encoded_path());
    if (path.empty()) path = "/";
    if (u->has_query()) path += "?" + std::string(u->encoded_query());
    std::vector<http2::Field> fields = {
        {":method", "CONNECT"},     {":protocol", std::move(protocol)},
        {":scheme", "https"},       {":authority", std::string(u->encoded_host_and_port())},
        {":path", std::move(path)}, {"capsule-protocol", "?1"}};
    for (http2::Field& f : headers) {
        if (!f.value.empty()) fields.push_back(std::move(f));
    }
    Result<quic::StreamPtr> s = co_await conn->Conn()->OpenStreamSync(ctx);
    if (!s) co_return gofmt::Errorf("connect-ip: failed to open request stream: %w", s.Err());
    if (Error err = co_await WriteHeaders(**s, fields)) {
        co_return gofmt::Errorf("connect-ip: failed to send request: %w", err);
    }
    Result<std::vector<http2::Field>> resp = Error();
    {
        quic::StreamPtr stream = *s;
        runtime::CancelRegistration reg = ctx->OnCancel([stream] { stream->CancelRead(0); });
        resp = co_await ReadHeaders(**s);
    }
    if (!resp)
        co_return gofmt::Errorf("connect-ip: failed to read response: %w",
                                ctx->Err() ? ctx->Err() : resp.Err());
    int status = 0;
    for (const http2::Field& f : *resp) {
        if (f.name == ":status") status = std::atoi(f.value.c_str());
    }
    if (status < 200 || status > 299) {
        (*s)->CancelRead(0);
        (*s)->CancelWrite(0);
        co_return gofmt::Errorf("connect-ip: server responded with %d", status);
    }
    auto ip = std::make_shared<h3IpConn>(conn->Conn(), *s);
    co_return H3Dialed{ip, *s, status};
}

Task<Result<H3Tunnel>> ConnectTunnel(ContextPtr ctx, quic::ConnectionPtr conn, std::string uri) {
    if (!ctx) ctx = runtime::Context::Background();
    std::vector<std::pair<uint64_t, uint64_t>> settings = {{kSettingH3Datagram, 1}, {kSettingExtra, 1}};
    Result<std::shared_ptr<H3Conn>> h3 = co_await H3Conn::New(conn, std::move(settings));
    if (!h3) {
        (void)conn->CloseWithError(0, "");
        co_return gofmt::Errorf("failed to dial connect-ip: %v", h3.Err());
    }
    std::vector<http2::Field> headers = {{"user-agent", ""}};
    Result<H3Dialed> d = co_await dialEx(ctx, *h3, std::move(uri), "cf-connect-ip", std::move(headers), true);
    if (!d) {
        (*h3)->Close();
        if (d.Err().Message() == kAccessDenied || d.Err().Message().ends_with(kAccessDenied)) {
            co_return errors::New(kH3LoginFailed);
        }
        co_return gofmt::Errorf("failed to dial connect-ip: %v", d.Err());
    }
    // Every IPv4 and IPv6 destination, any protocol.
    std::vector<uint8_t> ranges = {4, 0, 0, 0, 0, 255, 255, 255, 255, 0, 6};  // version, start, end, protocol
    ranges.insert(ranges.end(), 16, 0);
    ranges.insert(ranges.end(), 16, 0xff);
    ranges.push_back(0);
    std::vector<uint8_t> capsule;
    AppendVarint(capsule, kCapsuleRouteAdvertisement);
    AppendVarint(capsule, ranges.size());
    capsule.insert(capsule.end(), ranges.begin(), ranges.end());
    net::IoResult w = co_await d->stream->Write(DataFrame(capsule));
    if (w.err) {
        (void)d->ip->Close();
        (*h3)->Close();
        co_return w.err;
    }
    if (d->status != 200) {
        (void)d->ip->Close();
        (*h3)->Close();
        co_return gofmt::Errorf("failed to dial connect-ip: %v", StatusLine(d->status));
    }
    runtime::Spawn(WatchRequestStream(d->stream, d->ip));
    co_return H3Tunnel{*h3, d->ip};
}

}  // namespace core::masque
