#include "core/engine/listener/proxyserver/proxyserver.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/jls/jls.h"
#include "core/engine/listener/shadowtls/shadowtls.h"
#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/restls/restls.h"
#include "core/engine/transport/vmess/websocket.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::proxyserver {

void PutTLSKeys(nlohmann::ordered_json& j, const ServerOptions& o) {
    using listenerconfig::DigestOf;
    j["GrpcServiceName"] = o.GrpcServiceName;
    j["Certificate"] = o.Certificate;
    j["PrivateKey"] = DigestOf(o.PrivateKey);
    j["ClientAuthType"] = o.ClientAuthType;
    j["ClientAuthCert"] = o.ClientAuthCert;
    j["EchKey"] = DigestOf(o.EchKey);
}

void PutLayerKeys(nlohmann::ordered_json& j, const ServerOptions& o) {
    using listenerconfig::ToJSON;
    j["shadow-tls"] = ToJSON(o.ShadowTLS);
    j["res-tls"] = ToJSON(o.ResTLS);
    j["jls-config"] = ToJSON(o.JLSConfig);
    j["reality-config"] = ToJSON(o.RealityConfig);
}

net::SocksAddr SocksOfRemote(const net::AddrPtr& a) {
    std::optional<netip::AddrPort> ap = a ? a->AddrPort() : std::nullopt;
    if (!ap) return net::SocksAddr(netip::Addr(), 0);
    return net::SocksAddr(ap->Address().Unmap(), ap->Port());
}

Result<Security> ServerSecurity(const ServerOptions& o, const Error& unavailable,
                                std::initializer_list<std::pair<bool, const char*>> more) {
    Security sec;
    Result<std::shared_ptr<stdtls::Config>> tlsConfig =
        ca::NewServerTLSConfig({o.Certificate, o.PrivateKey, o.ClientAuthType, o.ClientAuthCert});
    if (!tlsConfig) return tlsConfig.Err();
    if (*tlsConfig && !o.EchKey.empty()) return gofmt::Errorf("ech-key: %w", unavailable);
    sec.TLS = std::move(*tlsConfig);
    sec.Certificate = !o.Certificate.empty() && !o.PrivateKey.empty();
    sec.Reality = !o.RealityConfig.PrivateKey.empty();
    std::vector<std::pair<bool, const char*>> modes = {{sec.Certificate, "certificate"},
                                                       {sec.Reality, "reality"}};
    modes.insert(modes.end(), more.begin(), more.end());
    modes.insert(
        modes.end(),
        {{o.ShadowTLS.Enable, "shadow-tls"}, {o.ResTLS.Enable, "res-tls"}, {o.JLSConfig.Enable, "jls"}});
    std::string on;
    int count = 0;
    for (auto [enabled, name] : modes) {
        if (!enabled) continue;
        if (!on.empty()) on += ", ";
        on += name;
        ++count;
    }
    if (count > 1) return gofmt::Errorf("security modes are mutually exclusive: %s", on);
    return sec;
}

Result<std::optional<reality::Builder>> BuildReality(const reality::Config& c, constant::TunnelPtr tunnel) {
    if (c.PrivateKey.empty()) return std::optional<reality::Builder>();
    Result<reality::Builder> b =
        reality::Build(c, [tunnel](std::string address, std::string proxy) -> Task<Result<net::ConnPtr>> {
            co_return inner::HandleTcp(tunnel, address, proxy);
        });
    if (!b) return b.Err();
    return std::optional<reality::Builder>(std::move(*b));
}

Result<ListenerWrap> CamouflageWrap(const ServerOptions& o, constant::TunnelPtr tunnel) {
    // Its settings load, but this build has no Restls handshake to serve them with.
    if (o.ResTLS.Enable) return gofmt::Errorf("res-tls: %w", restls::ErrUnavailable);
    if (o.ShadowTLS.Enable) {
        Result<shadowtlslistener::Builder> b = shadowtlslistener::New(std::move(tunnel), o.ShadowTLS);
        if (!b) return b.Err();
        return ListenerWrap([b = std::move(*b)](net::ListenerPtr l) { return b.NewListener(std::move(l)); });
    }
    if (o.JLSConfig.Enable) {
        Result<jlslistener::Builder> b = jlslistener::New(std::move(tunnel), o.JLSConfig);
        if (!b) return b.Err();
        return ListenerWrap([b = std::move(*b)](net::ListenerPtr l) { return b.NewListener(std::move(l)); });
    }
    Result<std::optional<reality::Builder>> r = BuildReality(o.RealityConfig, std::move(tunnel));
    if (!r) return r.Err();
    if (!*r) return ListenerWrap();
    return ListenerWrap([b = std::move(**r)](net::ListenerPtr l) { return b.NewListener(std::move(l)); });
}

namespace {

// An idle client gets as long as an HTTP server would give it.
constexpr std::chrono::seconds kRequestWait{30};

// Reads what a client without TLS sends first until it is, or cannot be, the HTTP/2 preface; conn
// becomes one that replays those bytes. None on a failed read.
Task<std::optional<bool>> SendsHTTP2Preface(net::ConnPtr& conn) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::vector<uint8_t> head(kPreface.size());
    size_t got = 0;
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kRequestWait);
    bool h2 = true;
    while (h2 && got < head.size()) {
        net::IoResult r = co_await conn->Read(std::span(head).subspan(got));
        for (size_t i = got; i < got + r.n; ++i) h2 = h2 && head[i] == uint8_t(kPreface[i]);
        got += r.n;
        if (r.err && h2 && got < head.size()) co_return std::nullopt;
        if (r.err) break;
    }
    (void)conn->SetReadDeadline(net::Deadline{});
    head.resize(got);
    conn = net::NewCachedConn(std::move(conn), std::move(head));
    co_return h2;
}

}  // namespace

Task<bool> ServeHTTP2(net::ConnPtr& conn, bool tls, bool onlyH2, const GrpcHandler& handler) {
    bool h2 = !tls;
    if (!tls && onlyH2) {
        // WebSocket or plain clients share the socket: each is served by what it sends.
        std::optional<bool> preface = co_await SendsHTTP2Preface(conn);
        if (!preface) {
            (void)conn->Close();
            co_return true;
        }
        h2 = *preface;
    }
    if (tls) {
        auto tlsConn = std::static_pointer_cast<stdtls::Conn>(conn);
        if (co_await tlsConn->Handshake()) {
            (void)conn->Close();
            co_return true;
        }
        h2 = tlsConn->State().NegotiatedProtocol == "h2";
    }
    if (!h2 && onlyH2) co_return false;
    Closer guard{conn};
    (void)co_await http2::ServeConn(conn, handler);
    co_return true;
}

Task<Result<net::ConnPtr>> UpgradeWebsocket(net::ConnPtr conn, const std::string& path,
                                            bool v2rayHttpUpgrade) {
    Closer guard{conn};
    net::BufferedConnPtr b = net::NewBufferedConn(conn);
    (void)b->SetReadDeadline(std::chrono::steady_clock::now() + kRequestWait);
    Result<vmess::HTTPRequest> req = co_await vmess::ReadRequest(*b);
    if (!req) co_return req.Err();
    (void)b->SetReadDeadline(net::Deadline{});
    if (req->Path() != path) {
        (void)co_await vmess::WriteResponse(*b, "404 Not Found", "404 page not found\n");
        co_return errors::New("unknown path");
    }
    if (!vmess::IsWebSocketUpgrade(*req) && !(v2rayHttpUpgrade && vmess::IsV2rayHttpUpdate(*req))) {
        (void)co_await vmess::WriteResponse(*b, "500 Internal Server Error", "not a WebSocket upgrade\n");
        co_return errors::New("not a WebSocket upgrade");
    }
    Result<net::ConnPtr> ws = co_await vmess::StreamUpgradedWebsocketConn(b, *req);
    if (ws) guard.conn.reset();
    co_return ws;
}

GrpcHandler NewGrpcHandler(const std::string& serviceName, std::weak_ptr<const void> owner,
                           ConnHandler handle) {
    return gun::NewServerHandler(serviceName, [owner, handle](net::ConnPtr c) -> Task<void> {
        std::shared_ptr<const void> keep = owner.lock();
        if (!keep) {
            (void)c->Close();
            co_return;
        }
        co_await handle(std::move(c));
    });
}

Result<xhttp::Config> XHTTPServerConfig(const listenerconfig::XHTTPConfig& c) {
    if (!c.Mode.empty() && c.Mode != "auto" && c.Mode != "packet-up" && c.Mode != "stream-up" &&
        c.Mode != "stream-one")
        return errors::New("unsupported xhttp mode");
    xhttp::Config x;
    x.Host = c.Host;
    x.Path = c.Path;
    x.Mode = c.Mode;
    x.XPaddingBytes = c.XPaddingBytes;
    x.XPaddingObfsMode = c.XPaddingObfsMode;
    x.XPaddingKey = c.XPaddingKey;
    x.XPaddingHeader = c.XPaddingHeader;
    x.XPaddingPlacement = c.XPaddingPlacement;
    x.XPaddingMethod = c.XPaddingMethod;
    x.UplinkHTTPMethod = c.UplinkHTTPMethod;
    x.SessionPlacement = c.SessionPlacement;
    x.SessionKey = c.SessionKey;
    x.SeqPlacement = c.SeqPlacement;
    x.SeqKey = c.SeqKey;
    x.UplinkDataPlacement = c.UplinkDataPlacement;
    x.UplinkDataKey = c.UplinkDataKey;
    x.UplinkChunkSize = c.UplinkChunkSize;
    x.NoSSEHeader = c.NoSSEHeader;
    x.ScStreamUpServerSecs = c.ScStreamUpServerSecs;
    x.ScMaxBufferedPosts = c.ScMaxBufferedPosts;
    x.ScMaxEachPostBytes = c.ScMaxEachPostBytes;
    return x;
}

void OfferXHTTPProtocols(std::vector<std::string>& alpn) {
    for (const char* p : {"http/1.1", "h2"}) {
        if (std::find(alpn.begin(), alpn.end(), p) == alpn.end()) alpn.insert(alpn.begin(), p);
    }
}

namespace {

Task<void> serveXHTTPStream(std::shared_ptr<xhttp::ServerHandler> handler, GrpcHandler grpc,
                            runtime::ContextPtr done, std::shared_ptr<http2::Stream> s) {
    if (grpc && !s->Req().path.starts_with(handler->NormalizedPath())) {
        co_await grpc(std::move(s));
        co_return;
    }
    std::shared_ptr<xhttp::ServerExchange> x = xhttp::NewHTTP2Exchange(std::move(s), std::move(done));
    co_await handler->ServeHTTP(std::move(x));
}

Task<bool> takeOverWebsocket(std::string wsPath, ConnHandler ws, const vmess::HTTPRequest& req,
                             net::BufferedConnPtr b) {
    if (req.Path() != wsPath || !(vmess::IsWebSocketUpgrade(req) || vmess::IsV2rayHttpUpdate(req)))
        co_return false;
    Result<net::ConnPtr> c = co_await vmess::StreamUpgradedWebsocketConn(b, req);
    if (!c) {
        (void)b->Close();
        co_return true;
    }
    co_await ws(std::move(*c));
    co_return true;
}

}  // namespace

Task<void> ServeXHTTP(net::ConnPtr conn, bool tls, std::shared_ptr<xhttp::ServerHandler> handler,
                      GrpcHandler grpc, std::string wsPath, ConnHandler ws) {
    bool h2 = false;
    if (tls) {
        auto tlsConn = std::static_pointer_cast<stdtls::Conn>(conn);
        if (co_await tlsConn->Handshake()) {
            (void)conn->Close();
            co_return;
        }
        h2 = tlsConn->State().NegotiatedProtocol == "h2";
    } else {
        std::optional<bool> preface = co_await SendsHTTP2Preface(conn);
        if (!preface) {
            (void)conn->Close();
            co_return;
        }
        h2 = *preface;
    }
    if (h2) {
        Closer guard{conn};
        auto [done, cancel] = runtime::WithCancel(runtime::Context::Background());
        http2::Handler fn = [handler, grpc, done = done](std::shared_ptr<http2::Stream> s) {
            return serveXHTTPStream(handler, grpc, done, std::move(s));
        };
        (void)co_await http2::ServeConn(conn, std::move(fn));
        cancel();
        co_return;
    }
    xhttp::Takeover takeover;
    if (!wsPath.empty() && ws)
        takeover = [wsPath, ws](const vmess::HTTPRequest& req, net::BufferedConnPtr b) {
            return takeOverWebsocket(wsPath, ws, req, std::move(b));
        };
    xhttp::ExchangeHandler fn = [handler](std::shared_ptr<xhttp::ServerExchange> x) {
        return handler->ServeHTTP(std::move(x));
    };
    co_await xhttp::ServeHTTP1(std::move(conn), std::move(fn), std::move(takeover));
}

std::vector<net::AddrPtr> Sockets::AddrList() const {
    std::vector<net::AddrPtr> out;
    for (const net::ListenerPtr& l : listeners_) out.push_back(l->Addr());
    return out;
}

Error Sockets::Close() {
    closed_->store(true);
    Error last;
    for (const net::ListenerPtr& l : listeners_) {
        if (Error err = l->Close()) last = err;
    }
    return last;
}

Error Sockets::Open(constant::InboundListenConfig& lc, const std::string& listen, const ListenerWrap& wrap,
                    ConnHandler serve, const PacketListen& overUDP) {
    for (size_t start = 0;;) {
        size_t comma = listen.find(',', start);
        std::string addr = listen.substr(start, comma == std::string::npos ? comma : comma - start);
        Result<net::ListenerPtr> l = net::ErrUnsupported;
        if (overUDP) {
            Result<net::PacketConnPtr> pc = lc.ListenPacket(runtime::Context::Background(), "udp", addr);
            l = pc ? overUDP(*pc) : Result<net::ListenerPtr>(pc.Err());
        } else {
            l = lc.Listen(runtime::Context::Background(), "tcp", addr);
        }
        if (!l) {
            (void)Close();
            return l.Err();
        }
        listeners_.push_back(wrap ? wrap(*l) : *l);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (const net::ListenerPtr& l : listeners_) runtime::Spawn(accept(closed_, l, serve));
    return Error();
}

Task<void> Sockets::accept(std::shared_ptr<const std::atomic<bool>> closed, net::ListenerPtr l,
                           ConnHandler serve) {
    net::RetryBackoff backoff;
    for (;;) {
        Result<net::ConnPtr> c = co_await l->Accept();
        if (!c) {
            if (closed->load()) co_return;
            co_await backoff.Wait();
            continue;
        }
        backoff.Reset();
        // A stream that a handshake already used (REALITY's) stays on its socket's loop, where its
        // I/O needs no hop and the relay may splice; a fresh one goes to the next loop.
        runtime::Loop* home = (*c)->Home();
        runtime::Spawn(runtime::LoopExecutor(home ? *home : runtime::NextLoop()), serve(*c));
    }
}

namespace {

class associationAddr final : public net::Addr {
  public:
    associationAddr(std::string network, net::AddrPtr remote)
        : network_(std::move(network)), remote_(std::move(remote)), id_(utils::NewUUIDV4().String()) {}
    std::string Network() const override { return network_; }
    std::string String() const override { return id_; }
    net::AddrPtr RawAddr() const override { return remote_; }
    std::optional<netip::AddrPort> AddrPort() const override {
        return remote_ ? remote_->AddrPort() : std::nullopt;
    }

  private:
    std::string network_;
    net::AddrPtr remote_;
    std::string id_;
};

}  // namespace

net::AddrPtr NewAssociationAddr(std::string network, net::AddrPtr remote) {
    return std::make_shared<associationAddr>(std::move(network), std::move(remote));
}

}  // namespace core::proxyserver
