#include "core/engine/transport/hysteria2/server.h"

#include <mutex>
#include <unordered_map>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria2/udp.h"
#include "core/engine/transport/tuic/types/stream_conn.h"

namespace core::hysteria2 {

namespace {

using ConfigPtr = std::shared_ptr<const ServerConfig>;

// One UDP packet of a session; answers go back on the session.
class serverPacket final : public constant::UDPPacket {
  public:
    serverPacket(quic::ConnectionPtr conn, uint32_t session, size_t mtu, std::vector<uint8_t> data, net::AddrPtr source)
        : conn_(std::move(conn)), session_(session), mtu_(mtu), data_(std::move(data)), source_(std::move(source)) {}
    std::span<const uint8_t> Data() const override { return data_; }
    void Drop() override { std::vector<uint8_t>().swap(data_); }
    net::AddrPtr LocalAddr() const override { return source_; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        if (!addr) co_return net::IoResult{0, net::ErrClosed};
        if (b.size() > MaxUDPSize) co_return net::IoResult{0, net::ErrDatagramTooLarge};
        UDPMessage m;
        m.SessionID = session_;
        m.Addr = addr->String();
        m.Data.assign(b.begin(), b.end());
        Error err = co_await SendUDPMessage(*conn_, std::move(m), mtu_);
        if (err) co_return net::IoResult{0, err};
        co_return net::IoResult{b.size(), {}};
    }

  private:
    quic::ConnectionPtr conn_;
    uint32_t session_;
    size_t mtu_;
    std::vector<uint8_t> data_;
    net::AddrPtr source_;
};

// One client connection: authentication, then its streams and datagrams.
class serverConn : public std::enable_shared_from_this<serverConn> {
  public:
    serverConn(ConfigPtr config, quic::ConnectionPtr conn) : config_(std::move(config)), conn_(std::move(conn)) {}

    Task<void> Run() {
        auto self = shared_from_this();
        std::weak_ptr<serverConn> weak = self;
        http3::ServerOptions o;
        o.handler = [weak](http3::Request req, http3::RequestInfo info) -> Task<http3::Response> {
            auto self = weak.lock();
            if (!self) co_return http3::Response{.StatusCode = 404, .Header = {}, .Body = {}};
            co_return co_await self->handle(std::move(req), std::move(info));
        };
        o.hijacker = [weak](uint64_t type, quic::StreamPtr s) {
            if (type != FrameTypeTCPRequest) return false;
            auto self = weak.lock();
            if (!self || !self->authenticated_) {
                s->CancelRead(0);
                s->CancelWrite(0);
                return true;
            }
            runtime::Spawn(self->handleTCP(self, std::move(s)));
            return true;
        };
        // What the masquerade takes from a client that is not authenticated, kept small.
        o.limits.maxBodyBytes = 1024 * 1024;
        o.limits.maxConcurrentRequests = 32;
        co_await http3::ServeConn(conn_, std::move(o));
        if (authenticated_ && config_->Congestion) config_->Congestion(*conn_, CongestionInfo{});
    }

  private:
    Task<http3::Response> handle(http3::Request req, http3::RequestInfo info) {
        const ServerConfig& c = *config_;
        if (req.Method == "POST" && req.Authority == URLHost && req.Path == URLPath) {
            AuthRequest ar = AuthRequestFromHeader(req.Header);
            std::optional<std::string> user = authenticated_ ? std::optional<std::string>(user_)
                                                             : (c.Authenticate ? c.Authenticate(ar.Auth) : std::nullopt);
            if (user) {
                // The server's limit holds; a client's rate counts unless told to be ignored while
                // the server takes any rate.
                bool ignore = c.IgnoreClientBandwidth && c.MaxRx == 0;
                bool refuse = c.IgnoreClientBandwidth && c.MaxRx != 0 && ar.Rx == 0;
                if (refuse) {
                    if (c.Log)
                        c.Log(gofmt::Sprintf("process connection from %s: BBR disabled by server",
                                             conn_->RemoteAddr() ? conn_->RemoteAddr()->String() : "<nil>"));
                } else {
                    http3::Response resp{.StatusCode = StatusAuthOK, .Header = {}, .Body = {}};
                    AuthResponseToHeader(resp.Header,
                                         AuthResponse{.UDPEnabled = !c.DisableUDP, .Rx = c.MaxRx, .RxAuto = ignore});
                    if (!authenticated_) {
                        authenticated_ = true;
                        user_ = *user;
                        CongestionInfo cc;
                        if (!ignore && ar.Rx > 0) {
                            cc.Brutal = true;
                            cc.Tx = c.MaxTx > 0 && c.MaxTx < ar.Rx ? c.MaxTx : ar.Rx;
                        }
                        if (c.Congestion) c.Congestion(*conn_, cc);
                        if (!c.DisableUDP) runtime::Spawn(receive(shared_from_this()));
                    }
                    co_return resp;
                }
            }
        }
        if (c.Masquerade) co_return co_await c.Masquerade(std::move(req), std::move(info));
        co_return http3::Response{.StatusCode = 404, .Header = {{"content-type", "text/plain; charset=utf-8"}},
                                  .Body = "404 page not found\n"};
    }

    static Task<void> handleTCP(std::shared_ptr<serverConn> self, quic::StreamPtr s) {
        auto c = std::make_shared<tuic_types::quicStreamConn>(s, self->conn_->LocalAddr(), self->conn_->RemoteAddr());
        // A request is a few hundred bytes: a stream that does not send one in time is dropped.
        (void)c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        auto target = co_await ReadTCPRequest(*c);
        (void)c->SetReadDeadline({});
        if (!target) {
            (void)c->Close();
            co_return;
        }
        // The tunnel dials on its own; the client may speak first, so it hears OK at once.
        std::vector<uint8_t> ok = TCPResponse(true, "");
        if (net::IoResult w = co_await c->Write(ok); w.err) {
            (void)c->Close();
            co_return;
        }
        if (self->config_->TCPHandler) {
            self->config_->TCPHandler(std::move(c), std::move(*target), self->user_);
        } else {
            (void)c->Close();
        }
    }

    static Task<void> receive(std::shared_ptr<serverConn> self) {
        std::vector<uint8_t> buf(65536);
        std::unordered_map<uint32_t, Defragger> sessions;
        std::string base = gofmt::Sprintf("hysteria2-%p-", static_cast<const void*>(self.get()));
        for (;;) {
            auto n = co_await self->conn_->ReceiveDatagram(nullptr, buf);
            if (!n) break;
            auto m = ParseUDPMessage(std::span<const uint8_t>(buf.data(), *n));
            if (!m) continue;
            auto it = sessions.find(m->SessionID);
            if (it == sessions.end()) {
                if (sessions.size() >= MaxUDPSessions) continue;
                it = sessions.emplace(m->SessionID, Defragger{}).first;
            }
            uint32_t id = m->SessionID;
            auto whole = it->second.Feed(std::move(*m));
            if (!whole || whole->Data.size() > MaxUDPSize || !self->config_->UDPHandler) continue;
            auto source = net::NewCustomAddr("hysteria2", base + std::to_string(id), self->conn_->RemoteAddr());
            auto packet = std::make_shared<serverPacket>(self->conn_, id, self->config_->UDPMTU,
                                                         std::move(whole->Data), std::move(source));
            self->config_->UDPHandler(std::move(packet), std::move(whole->Addr), self->user_);
        }
    }

    ConfigPtr config_;
    quic::ConnectionPtr conn_;
    // Set once by the HTTP/3 handler; the tasks of this connection run on one loop.
    bool authenticated_ = false;
    std::string user_;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::New(ServerConfig config, net::PacketConnPtr pc) {
    if (config.UDPMTU == 0) config.UDPMTU = 1197;
    config.QUIC.enableDatagrams = !config.DisableUDP;
    if (config.TLS.alpn.empty()) config.TLS.alpn = {"h3"};
    auto l = quic::Listen(std::move(pc), config.TLS, config.QUIC);
    if (!l) return l.Err();
    std::shared_ptr<Server> s(new Server());
    s->config_ = std::make_shared<const ServerConfig>(std::move(config));
    s->listener_ = *l;
    return s;
}

Task<void> Server::Serve() {
    auto self = shared_from_this();
    for (;;) {
        auto c = co_await listener_->Accept(nullptr);
        if (!c) co_return;
        auto sc = std::make_shared<serverConn>(config_, *c);
        runtime::Spawn([](std::shared_ptr<serverConn> sc) -> Task<void> { co_await sc->Run(); }(sc));
    }
}

void Server::CloseAll() { listener_->CloseAll(); }

}  // namespace core::hysteria2
