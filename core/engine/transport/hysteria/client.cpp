/*
 * Dials TCP streams and UDP sessions over one shared QUIC connection. Both dials go through
 * openStream, which reuses the live connection or has connect make a new one and exchange hellos
 * on a control stream; they then write a request on their own stream. UDP payloads travel as
 * datagrams, and one receive task per connection reassembles them and hands each to the session
 * with its id. mu_ guards current_ and closed_ for short steps, while reconnectMu_ is held across
 * awaits so that concurrent dials do not each connect.
 */
#include "core/engine/transport/hysteria/client.h"

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/types/client.h"
#include "core/engine/transport/tuic/types/stream_conn.h"

namespace core::hysteria {

const Error ErrClientClosed = errors::Sentinel("closed");

namespace {

constexpr uint64_t kCloseProtocolError = 1;
constexpr uint64_t kCloseAuthError = 2;

// Draws again on 0, so a fragmented message always has a nonzero id. Bytes 1 and 2 give 258.
uint16_t randomMsgID() {
    uint8_t b[2];
    for (;;) {
        crypto::RandomBytes(b);
        const uint16_t v = uint16_t(b[0] << 8 | b[1]);
        if (v != 0) return v;
    }
}

// One UDP session: its stream is the lifeline, its messages travel as datagrams.
class udpSession final : public tuic_types::assocBase {
  public:
    udpSession(quic::ConnectionPtr conn, quic::StreamPtr stream, uint32_t id, std::function<void()> forget)
        : conn_(std::move(conn)), stream_(std::move(stream)), id_(id), forget_(std::move(forget)) {}
    // Close is named with its class because virtual dispatch no longer reaches further down in a
    // destructor. After an earlier Close it does nothing.
    ~udpSession() override { (void)udpSession::Close(); }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        if (closed() || !addr) co_return net::IoResult{0, net::ErrClosed};
        Result<netip::HostPort> hp = netip::SplitHostPort(addr->String());
        if (!hp) co_return net::IoResult{0, hp.Err()};
        uint32_t port = 0;
        // The order matters: the length and digit checks run first, so stoul cannot throw and its
        // value fits 32 bits. "70000" passes both and is refused by the last comparison.
        if (hp->port.empty() || hp->port.size() > 5 || hp->port.find_first_not_of("0123456789") != std::string::npos ||
            (port = uint32_t(std::stoul(hp->port))) > 65535)
            co_return net::IoResult{0, gofmt::Errorf("invalid port: %s", hp->port)};
        UDPMessage m;
        m.SessionID = id_;
        m.Host = hp->host;
        m.Port = uint16_t(port);
        m.Data.assign(p.begin(), p.end());
        std::vector<uint8_t> wire;
        wire.reserve(m.Size());
        m.Pack(wire);
        Error err = co_await conn_->SendDatagram(wire);
        // The message is tried whole first. Only when the connection reports it as too large is it
        // split, to the limit carried in that error, with one random id shared by the fragments.
        if (const auto* tooLarge = errors::As<quic::DatagramTooLargeError>(err)) {
            m.MsgID = randomMsgID();
            std::vector<UDPMessage> frags = FragUDPMessage(m, size_t(tooLarge->MaxDatagramPayloadSize));
            if (frags.empty()) co_return net::IoResult{0, net::ErrDatagramTooLarge};
            for (const UDPMessage& f : frags) {
                wire.clear();
                f.Pack(wire);
                // Fragments after a failed one are not sent, and the caller gets the error with a
                // count of 0 even if earlier ones left.
                if ((err = co_await conn_->SendDatagram(wire))) break;
            }
        }
        if (err) co_return net::IoResult{0, err};
        // Counts the caller's payload, not the packed size with its header.
        co_return net::IoResult{p.size(), {}};
    }

    Error Close() override {
        // Only the first call goes on; later ones, including the destructor's, return no error.
        // Cancelling the read also ends the wait in hold.
        if (!markClosed()) return {};
        if (forget_) forget_();
        stream_->CancelRead(0);
        return stream_->Close();
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }

    void Deliver(UDPMessage m) {
        // The sender must be an IP literal, since the reader is given an AddrPort; a message with
        // a host name is dropped.
        Result<netip::Addr> ip = netip::ParseAddr(m.Host);
        if (!ip) return;
        Push(std::move(m.Data), netip::AddrPort(*ip, m.Port));
    }

    // The server ends a session by ending its stream.
    static Task<void> hold(std::shared_ptr<udpSession> self) {
        // This task owns a reference, so the session stays alive until the read fails. Data
        // arriving on the stream is read and ignored.
        std::vector<uint8_t> buf(1024);
        for (;;) {
            net::IoResult r = co_await self->stream_->Read(buf);
            if (r.err) break;
        }
        (void)self->Close();
    }

  private:
    quic::ConnectionPtr conn_;
    quic::StreamPtr stream_;
    uint32_t id_;
    std::function<void()> forget_;
};

// A TCP connection opened with fast open: the server's response is read before the first read.
class fastOpenConn final : public net::Conn {
  public:
    explicit fastOpenConn(std::shared_ptr<tuic_types::quicStreamConn> c) : c_(std::move(c)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // The response precedes the payload on the stream, so it must be consumed here or its
        // bytes would reach the caller as data. A refusal therefore shows up at the first Read,
        // not at the dial.
        if (!established_) {
            Result<ServerResponse> resp = co_await ReadServerResponse(*c_);
            if (!resp) {
                (void)c_->Close();
                co_return net::IoResult{0, resp.Err()};
            }
            if (!resp->OK) {
                (void)c_->Close();
                co_return net::IoResult{0, gofmt::Errorf("connection rejected: %s", resp->Message)};
            }
            established_ = true;
        }
        co_return co_await c_->Read(p);
    }
    // Does not wait for the response, which lets the first payload follow the request at once.
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
    Error Close() override { return c_->Close(); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return c_->Home(); }

  private:
    std::shared_ptr<tuic_types::quicStreamConn> c_;
    bool established_ = false;  // reads come one at a time
};

}  // namespace

class clientSession : public std::enable_shared_from_this<clientSession> {
  public:
    clientSession(quic::ConnectionPtr conn, quic::StreamPtr control)
        : conn_(std::move(conn)), control_(std::move(control)) {}
    bool Alive() const { return !conn_->CloseError(); }
    const quic::ConnectionPtr& Conn() const { return conn_; }

    std::shared_ptr<udpSession> Register(quic::StreamPtr stream, uint32_t id) {
        // Neither side owns the other: the callback holds the client session weakly, and sessions_
        // holds the UDP sessions weakly. Strong pointers would form a cycle.
        std::weak_ptr<clientSession> weak = shared_from_this();
        auto s = std::make_shared<udpSession>(conn_, std::move(stream), id, [weak, id] {
            if (auto self = weak.lock()) {
                std::lock_guard g(self->mu_);
                self->sessions_.erase(id);
            }
        });
        std::lock_guard g(mu_);
        sessions_[id] = s;
        return s;
    }

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the object.
    void Start() { runtime::Spawn(receive(shared_from_this())); }

  private:
    // Runs until the connection stops giving datagrams. It holds a reference to the session, and
    // the defragmenter belongs to this task alone, so it needs no lock.
    static Task<void> receive(std::shared_ptr<clientSession> self) {
        std::vector<uint8_t> buf(65536);
        Defragger defrag;
        for (;;) {
            Result<size_t> n = co_await self->conn_->ReceiveDatagram(nullptr, buf);
            if (!n) break;
            Result<UDPMessage> m = UnpackUDPMessage(std::span<const uint8_t>(buf.data(), *n));
            // A datagram that does not parse is skipped; it does not end the connection.
            if (!m) continue;
            std::optional<UDPMessage> whole = defrag.Feed(std::move(*m));
            if (!whole) continue;
            // Declared outside the locked block so that the reference is dropped after the lock.
            // If it is the last one, the destructor's Close calls forget_, which takes mu_ again.
            std::shared_ptr<udpSession> s;
            {
                std::lock_guard g(self->mu_);
                auto it = self->sessions_.find(whole->SessionID);
                if (it != self->sessions_.end()) s = it->second.lock();
            }
            if (s) s->Deliver(std::move(*whole));
        }
        // The map is emptied under the lock but the sessions are closed outside it, because Close
        // calls forget_, which locks mu_ itself and would deadlock. The erase then finds nothing,
        // and the loop's own map is not changed while it runs.
        std::unordered_map<uint32_t, std::weak_ptr<udpSession>> sessions;
        {
            std::lock_guard g(self->mu_);
            sessions.swap(self->sessions_);
        }
        for (auto& [id, w] : sessions)
            if (auto s = w.lock()) (void)s->Close();
    }

    quic::ConnectionPtr conn_;
    quic::StreamPtr control_;  // open for the connection's life, carrying nothing more
    std::mutex mu_;            // guards sessions_
    std::unordered_map<uint32_t, std::weak_ptr<udpSession>> sessions_;
};

std::shared_ptr<Client> Client::New(ClientConfig config) {
    return std::shared_ptr<Client>(new Client(std::move(config)));
}

Client::~Client() { (void)Close(); }

Error Client::Close() {
    std::shared_ptr<clientSession> s;
    {
        std::lock_guard g(mu_);
        closed_ = true;
        // Taken out under the lock and closed after it. closed_ stays set, so a later dial fails,
        // and a connect still under way finds it set when it finishes.
        s = std::move(current_);
    }
    if (!s) return {};
    return s->Conn()->CloseWithError(0, "");
}

Task<Result<std::shared_ptr<clientSession>>> Client::connect(ContextPtr ctx) {
    Result<quic::ConnectionPtr> conn = co_await config_.Dial(ctx);
    if (!conn) co_return conn.Err();
    quic::ConnectionPtr c = *conn;
    // Like the handshake, the hello is not cut short by the caller; a server that does not answer
    // it within the limit fails the dial rather than holding every other one back.
    auto [sctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), config_.HelloTimeout);
    Result<quic::StreamPtr> control = co_await c->OpenStreamSync(sctx);
    cancel();
    if (!control) {
        (void)c->CloseWithError(kCloseProtocolError, "protocol error");
        co_return control.Err();
    }
    (void)(*control)->SetDeadline(std::chrono::steady_clock::now() + config_.HelloTimeout);
    std::vector<uint8_t> hello;
    WriteClientHello(ClientHello{config_.SendBPS, config_.RecvBPS, config_.Auth}, hello);
    // The deadline set above covers both this write and the read of the server's hello; it is
    // lifted once the hello is in, as the control stream stays open.
    net::IoResult w = co_await (*control)->Write(hello);
    if (w.err) {
        (void)c->CloseWithError(kCloseProtocolError, "protocol error");
        co_return w.err;
    }
    Result<ServerHello> sh = co_await ReadServerHello(**control);
    if (!sh) {
        (void)c->CloseWithError(kCloseProtocolError, "protocol error");
        co_return sh.Err();
    }
    (void)(*control)->SetDeadline(net::Deadline{});
    if (!sh->OK) {
        (void)c->CloseWithError(kCloseAuthError, "auth error");
        co_return gofmt::Errorf("auth error: %s", sh->Message);
    }
    // Runs only once the server has accepted, with the rate from its hello and not our own
    // configured one.
    if (config_.Congestion) config_.Congestion(*c, sh->RecvBPS);
    auto s = std::make_shared<clientSession>(c, *control);
    s->Start();
    co_return s;
}

Task<Result<Client::opened>> Client::openStream(ContextPtr ctx) {
    // A second dial waits here while the first connects, then finds current_ alive and opens its
    // stream on it.
    runtime::AsyncLockGuard held = co_await runtime::Acquire(reconnectMu_);
    std::shared_ptr<clientSession> s;
    {
        std::lock_guard g(mu_);
        if (closed_) co_return ErrClientClosed;
        if (current_ && current_->Alive()) s = current_;
    }
    // Errors other than the stream limit fall through to a new connection, since the old one may
    // have died after the Alive check.
    if (s) {
        Result<quic::StreamPtr> st = co_await s->Conn()->OpenStream();
        if (st) co_return opened{s, *st};
        // The server's stream limit: the caller may try again later.
        if (errors::Is(st.Err(), quic::ErrTooManyStreams)) co_return st.Err();
    }
    Result<std::shared_ptr<clientSession>> fresh = co_await connect(ctx);
    if (!fresh) co_return fresh.Err();
    {
        std::lock_guard g(mu_);
        // Close may have run while connect was waiting. It could not see this connection, so it is
        // closed here instead of being stored.
        if (closed_) {
            (void)(*fresh)->Conn()->CloseWithError(0, "");
            co_return ErrClientClosed;
        }
        current_ = *fresh;
    }
    Result<quic::StreamPtr> st = co_await (*fresh)->Conn()->OpenStream();
    if (!st) co_return st.Err();
    co_return opened{*fresh, *st};
}

Task<Result<net::ConnPtr>> Client::DialTCP(ContextPtr ctx, std::string host, uint16_t port) {
    Result<opened> o = co_await openStream(ctx);
    if (!o) co_return o.Err();
    // A reference into the session, valid because o keeps the session alive through this call.
    const quic::ConnectionPtr& conn = o->session->Conn();
    auto c = std::make_shared<tuic_types::quicStreamConn>(o->stream, conn->LocalAddr(), conn->RemoteAddr());
    std::vector<uint8_t> req;
    WriteClientRequest(ClientRequest{false, std::move(host), port}, req);
    net::IoResult w = co_await c->Write(req);
    if (w.err) {
        (void)c->Close();
        co_return w.err;
    }
    if (config_.FastOpen) co_return net::ConnPtr(std::make_shared<fastOpenConn>(std::move(c)));
    // A server that never answers ends with the caller's context.
    runtime::CancelRegistration cancel;
    // Closing the stream is what makes the pending read of the response fail when the context is
    // cancelled. The callback holds its own reference to c.
    if (ctx) cancel = ctx->OnCancel([c] { (void)c->Close(); });
    Result<ServerResponse> resp = co_await ReadServerResponse(*c);
    if (!resp) {
        (void)c->Close();
        co_return resp.Err();
    }
    if (!resp->OK) {
        (void)c->Close();
        co_return gofmt::Errorf("connection rejected: %s", resp->Message);
    }
    // If the callback could not be withdrawn and the context is done, c may already be closed, so
    // the caller gets the context's error in place of a dead connection. Without a context the
    // result of Stop is ignored.
    if (!cancel.Stop() && ctx && ctx->Done()) co_return ctx->Err();
    co_return net::ConnPtr(c);
}

Task<Result<net::PacketConnPtr>> Client::DialUDP(ContextPtr ctx) {
    Result<opened> o = co_await openStream(ctx);
    if (!o) co_return o.Err();
    quic::StreamPtr stream = o->stream;
    std::vector<uint8_t> req;
    // The request names no target, because each UDP message carries its own host and port.
    WriteClientRequest(ClientRequest{true, "", 0}, req);
    net::IoResult w = co_await stream->Write(req);
    if (w.err) {
        (void)stream->Close();
        co_return w.err;
    }
    runtime::CancelRegistration cancel;
    if (ctx) cancel = ctx->OnCancel([stream] { stream->CancelRead(0); });
    Result<ServerResponse> resp = co_await ReadServerResponse(*stream);
    cancel.Stop();
    if (!resp || !resp->OK) {
        // Cancelling the read and closing end the two directions of the stream separately.
        stream->CancelRead(0);
        (void)stream->Close();
        if (!resp) co_return resp.Err();
        co_return gofmt::Errorf("connection rejected: %s", resp->Message);
    }
    // The id is the server's choice. Registering it comes before the session is returned, so
    // replies to the caller's first packet find it in sessions_.
    std::shared_ptr<udpSession> s = o->session->Register(stream, resp->UDPSessionID);
    runtime::Spawn(udpSession::hold(s));
    co_return net::PacketConnPtr(s);
}

}  // namespace core::hysteria
