#include "core/engine/transport/hysteria2/client.h"

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria2/udp.h"
#include "core/engine/transport/tuic/types/stream_conn.h"

namespace core::hysteria2 {

const Error ErrUDPDisabled = errors::Sentinel("UDP not enabled");

class clientSession : public std::enable_shared_from_this<clientSession> {
  public:
    clientSession(quic::ConnectionPtr conn, http3::ClientConnPtr h3, bool udp, size_t mtu)
        : conn_(std::move(conn)), h3_(std::move(h3)), udp_(udp), mtu_(mtu) {}

    bool Alive() const { return !conn_->CloseError(); }
    const quic::ConnectionPtr& Conn() const { return conn_; }
    bool UDPEnabled() const { return udp_; }

    void StartReceiving() {
        if (!udp_) return;
        runtime::Spawn(receive(shared_from_this()));
    }

    std::shared_ptr<UDPSessionConn> NewSession() {
        std::lock_guard g(mu_);
        uint32_t id = ++nextID_;
        std::weak_ptr<clientSession> weak = shared_from_this();
        auto s = std::make_shared<UDPSessionConn>(conn_, id, mtu_, [weak, id] {
            if (auto self = weak.lock()) {
                std::lock_guard g(self->mu_);
                self->sessions_.erase(id);
            }
        });
        sessions_[id] = s;
        return s;
    }

    void Close(const Error& reason) {
        h3_->Close();
        (void)conn_->CloseWithError(0, reason ? reason.Message() : "");
    }

  private:
    static Task<void> receive(std::shared_ptr<clientSession> self) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto n = co_await self->conn_->ReceiveDatagram(nullptr, buf);
            if (!n) break;
            auto m = ParseUDPMessage(std::span<const uint8_t>(buf.data(), *n));
            if (!m) continue;
            std::shared_ptr<UDPSessionConn> s;
            {
                std::lock_guard g(self->mu_);
                auto it = self->sessions_.find(m->SessionID);
                if (it != self->sessions_.end()) s = it->second.lock();
            }
            if (s) s->Feed(std::move(*m));
        }
        std::unordered_map<uint32_t, std::weak_ptr<UDPSessionConn>> sessions;
        {
            std::lock_guard g(self->mu_);
            sessions.swap(self->sessions_);
        }
        for (auto& [id, w] : sessions)
            if (auto s = w.lock()) (void)s->Close();
    }

    quic::ConnectionPtr conn_;
    http3::ClientConnPtr h3_;
    bool udp_;
    size_t mtu_;
    std::mutex mu_;  // guards nextID_, sessions_
    uint32_t nextID_ = 0;
    std::unordered_map<uint32_t, std::weak_ptr<UDPSessionConn>> sessions_;
};

std::shared_ptr<Client> Client::New(ClientConfig config) {
    if (config.UDPMTU == 0) config.UDPMTU = 1197;
    return std::shared_ptr<Client>(new Client(std::move(config)));
}

Client::~Client() { Close({}); }

void Client::Close(Error reason) {
    std::shared_ptr<clientSession> s;
    {
        std::lock_guard g(mu_);
        closed_ = true;
        s = std::move(current_);
    }
    if (s) s->Close(reason);
}

CongestionInfo Client::LastCongestion() const {
    std::lock_guard g(mu_);
    return last_;
}

Task<Result<std::shared_ptr<clientSession>>> Client::session(ContextPtr ctx) {
    {
        std::lock_guard g(mu_);
        if (closed_) co_return net::ErrClosed;
        if (current_ && current_->Alive()) co_return current_;
    }
    runtime::AsyncLockGuard held = co_await runtime::Acquire(dialMu_);
    {
        std::lock_guard g(mu_);
        if (closed_) co_return net::ErrClosed;
        if (current_ && current_->Alive()) co_return current_;
    }
    auto conn = co_await config_.Dial(ctx);
    if (!conn) co_return conn.Err();
    auto h3 = co_await http3::NewClientConn(*conn);
    if (!h3) {
        (void)(*conn)->CloseWithError(0, "");
        co_return h3.Err();
    }
    http3::Request req;
    req.Method = "POST";
    req.Authority = std::string(URLHost);
    req.Path = std::string(URLPath);
    AuthRequestToHeader(req.Header, AuthRequest{config_.Auth, config_.MaxRx});
    auto resp = co_await (*h3)->RoundTrip(ctx, std::move(req));
    if (!resp || resp->StatusCode != StatusAuthOK) {
        (*h3)->Close();
        (void)(*conn)->CloseWithError(0, "");
        if (!resp) co_return resp.Err();
        co_return gofmt::Errorf("authentication error, HTTP status code: %d", int64_t(resp->StatusCode));
    }
    AuthResponse ar = AuthResponseFromHeader(resp->Header);
    // Send at what the server takes, within what this side may send; with neither known, BBR.
    CongestionInfo cc;
    cc.Tx = ar.Rx;
    if (cc.Tx == 0 || cc.Tx > config_.MaxTx) cc.Tx = config_.MaxTx;
    cc.Brutal = !ar.RxAuto && cc.Tx > 0;
    if (!cc.Brutal) cc.Tx = 0;
    if (config_.Congestion) config_.Congestion(**conn, cc);
    auto s = std::make_shared<clientSession>(*conn, *h3, ar.UDPEnabled, config_.UDPMTU);
    s->StartReceiving();
    std::lock_guard g(mu_);
    if (closed_) {
        s->Close({});
        co_return net::ErrClosed;
    }
    current_ = s;
    last_ = cc;
    co_return s;
}

Task<Result<net::ConnPtr>> Client::DialConn(ContextPtr ctx, std::string address) {
    auto s = co_await session(ctx);
    if (!s) co_return s.Err();
    const quic::ConnectionPtr& conn = (*s)->Conn();
    auto stream = co_await conn->OpenStreamSync(ctx);
    if (!stream) co_return stream.Err();
    auto c = std::make_shared<tuic_types::quicStreamConn>(*stream, conn->LocalAddr(), conn->RemoteAddr());
    // A server that never answers ends with the caller's context.
    runtime::CancelRegistration cancel;
    if (ctx) cancel = ctx->OnCancel([c] { (void)c->Close(); });
    std::vector<uint8_t> req = TCPRequest(address);
    net::IoResult w = co_await c->Write(req);
    if (w.err) {
        (void)c->Close();
        co_return w.err;
    }
    auto resp = co_await ReadTCPResponse(*c);
    if (!resp) {
        (void)c->Close();
        co_return resp.Err();
    }
    if (!resp->OK) {
        (void)c->Close();
        co_return errors::New("dial error: from remote: " + resp->Message);
    }
    if (!cancel.Stop() && ctx && ctx->Done()) co_return ctx->Err();
    co_return net::ConnPtr(c);
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx) {
    auto s = co_await session(ctx);
    if (!s) co_return s.Err();
    if (!(*s)->UDPEnabled()) co_return ErrUDPDisabled;
    co_return net::PacketConnPtr((*s)->NewSession());
}

}  // namespace core::hysteria2
