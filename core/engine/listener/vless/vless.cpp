#include "core/engine/listener/vless/vless.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vmess/vmess.h"
#include "core/engine/transport/vmess/websocket.h"

namespace core::vlesslistener {

const Error ErrUnavailable = errors::Sentinel("not available yet");

namespace {

std::string digestOf(const std::string& secret) {
    if (secret.empty()) return "";
    uint8_t d[32];
    crypto::Digest(crypto::Hash::SHA256, {{reinterpret_cast<const uint8_t*>(secret.data()), secret.size()}},
                   d);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (int i = 0; i < 8; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

Task<Result<net::ConnPtr>> dialDest(constant::TunnelPtr tunnel, std::string address, std::string proxy) {
    co_return inner::HandleTcp(tunnel, address, proxy);
}

// Closes the stream when the task leaves, however it leaves.
struct closer {
    net::ConnPtr conn;
    ~closer() {
        if (conn) (void)conn->Close();
    }
};

net::SocksAddr socksOfRemote(const net::AddrPtr& a) {
    std::optional<netip::AddrPort> ap = a ? a->AddrPort() : std::nullopt;
    if (!ap) return net::SocksAddr(netip::Addr(), 0);
    return net::SocksAddr(ap->Address().Unmap(), ap->Port());
}

}  // namespace

std::string VlessServer::String() const {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const VlessUser& u : Users)
        users.push_back({{"Username", u.Username}, {"UUID", digestOf(u.UUID)}, {"Flow", u.Flow}});
    nlohmann::ordered_json j = {
        {"Enable", Enable},
        {"Listen", Listen},
        {"Users", users},
        {"Decryption", digestOf(Decryption)},
        {"WsPath", WsPath},
        {"XHTTPConfig", XHTTP},
        {"GrpcServiceName", GrpcServiceName},
        {"Certificate", digestOf(Certificate)},
        {"PrivateKey", digestOf(PrivateKey)},
        {"ClientAuthType", ClientAuthType},
        {"ClientAuthCert", digestOf(ClientAuthCert)},
        {"EchKey", digestOf(EchKey)},
        {"AllowInsecure", AllowInsecure},
        {"shadow-tls", ShadowTLS},
        {"res-tls", ResTLS},
        {"jls-config", JLS},
        {"reality-config",
         {{"Dest", RealityConfig.Dest},
          {"PrivateKey", digestOf(RealityConfig.PrivateKey)},
          {"ShortID", RealityConfig.ShortID},
          {"ServerNames", RealityConfig.ServerNames},
          {"MaxTimeDifference", RealityConfig.MaxTimeDifference},
          {"Proxy", RealityConfig.Proxy}}},
        {"mux-option",
         {{"padding", MuxOption.Padding},
          {"brutal",
           {{"enabled", MuxOption.Brutal.Enabled},
            {"up", MuxOption.Brutal.Up},
            {"down", MuxOption.Brutal.Down}}}}},
    };
    return j.dump();
}

void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
    std::map<vless::UUIDBytes, std::string> users;
    std::map<std::string, std::string> userFlow;
    for (size_t i = 0; i < names.size() && i < uuids.size() && i < flows.size(); ++i) {
        users[utils::UUIDMap(uuids[i]).bytes] = names[i];
        userFlow[names[i]] = flows[i];
    }
    userMap_ = std::move(users);
    userFlow_ = std::move(userFlow);
}

Task<Error> Service::NewConnection(std::vector<Addition> additions, net::ConnPtr conn) {
    Result<vless::Request> req = co_await vless::ReadRequest(*conn);
    if (!req) co_return req.Err();
    auto user = userMap_.find(req->uuid);
    if (user == userMap_.end()) co_return gofmt::Errorf("unknown UUID: %s", utils::UUID{req->uuid}.String());
    const std::string& expected = userFlow_[user->second];
    const std::string& requested = req->addons.Flow;
    if (!requested.empty() && requested != expected)
        co_return gofmt::Errorf("flow mismatch: expected %s, but got %s", expected.empty() ? "none" : expected,
                                requested);
    if (!requested.empty()) {
        if (requested != vless::kFlowVision) co_return gofmt::Errorf("unknown flow: %s", requested);
        co_return gofmt::Errorf("initialize vision: %w", ErrUnavailable);
    }
    net::ConnPtr stream = vless::NewServerConn(conn);
    sing::InboundContext ctx{std::move(additions), conn->LocalAddr(), user->second};
    sing::InboundMetadata md{"vless", socksOfRemote(conn->RemoteAddr()), req->destination};
    switch (req->command) {
        case vless::kCommandTCP:
            co_return co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(md));
        case vless::kCommandUDP: {
            net::PacketConnPtr pc = vless::NewServerPacketConn(std::move(stream), req->destination);
            co_return co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
        }
        case vless::kCommandMux: {
            Result<std::pair<net::SocksAddr, net::PacketConnPtr>> x = co_await vmess::AcceptXUDP(stream);
            if (!x) co_return x.Err();
            md.Destination = x->first;
            co_return co_await handler_->NewPacketConnection(std::move(ctx), std::move(x->second), std::move(md));
        }
        default:
            co_return gofmt::Errorf("unknown command: %d", int(req->command));
    }
}

std::vector<net::AddrPtr> Listener::AddrList() const {
    std::vector<net::AddrPtr> out;
    for (const net::ListenerPtr& l : listeners_) out.push_back(l->Addr());
    return out;
}

Error Listener::Close() {
    closed_.store(true);
    Error last;
    for (const net::ListenerPtr& l : listeners_) {
        if (Error err = l->Close()) last = err;
    }
    if (decryption_) decryption_->Close();
    return last;
}

Task<void> Listener::Accept(std::shared_ptr<Listener> self, net::ListenerPtr l) {
    for (;;) {
        Result<net::ConnPtr> c = co_await l->Accept();
        if (!c) {
            if (self->closed_.load()) co_return;
            continue;
        }
        runtime::Spawn(runtime::LoopExecutor(runtime::NextLoop()), self->serve(self, *c));
    }
}

Task<void> Listener::serve(std::shared_ptr<Listener> keep, net::ConnPtr conn) {
    // `keep` holds the listener for as long as this stream runs on its own loop.
    if (tlsConfig_) conn = stdtls::Server(std::move(conn), tlsConfig_);
    if (grpcHandler_) {
        bool h2 = !tlsConfig_;  // without TLS the clients speak HTTP/2 from the first byte
        if (tlsConfig_) {
            auto tlsConn = std::static_pointer_cast<stdtls::Conn>(conn);
            if (co_await tlsConn->Handshake()) {
                (void)conn->Close();
                co_return;
            }
            h2 = tlsConn->State().NegotiatedProtocol == "h2";
        }
        if (h2 || config_.WsPath.empty()) {
            closer guard{conn};
            (void)co_await http2::ServeConn(conn, grpcHandler_);
            co_return;
        }
    }
    if (!config_.WsPath.empty()) {
        co_await serveWebsocket(std::move(conn));
        co_return;
    }
    co_await HandleConn(std::move(conn), {});
}

Task<void> Listener::serveWebsocket(net::ConnPtr conn) {
    closer guard{conn};
    net::BufferedConnPtr b = net::NewBufferedConn(conn);
    // An idle client gets as long as an HTTP server would give it.
    (void)b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    Result<vmess::HTTPRequest> req = co_await vmess::ReadRequest(*b);
    if (!req) co_return;
    (void)b->SetReadDeadline(net::Deadline{});
    if (req->Path() != config_.WsPath) {
        (void)co_await vmess::WriteResponse(*b, "404 Not Found", "404 page not found\n");
        co_return;
    }
    if (!vmess::IsWebSocketUpgrade(*req) && !vmess::IsV2rayHttpUpdate(*req)) {
        (void)co_await vmess::WriteResponse(*b, "500 Internal Server Error", "not a WebSocket upgrade\n");
        co_return;
    }
    Result<net::ConnPtr> ws = co_await vmess::StreamUpgradedWebsocketConn(b, *req);
    if (!ws) co_return;
    guard.conn.reset();
    co_await HandleConn(std::move(*ws), additions_);
}

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition> additions) {
    closer guard{conn};
    if (decryption_) {
        Result<encryption::CommonConnPtr> c = co_await decryption_->Handshake(conn);
        if (!c) co_return;
        conn = std::move(*c);
    }
    (void)co_await service_->NewConnection(std::move(additions), conn);
}

Result<std::shared_ptr<Listener>> New(VlessServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VLESS"), inbound::WithSpecialRules("")};
    std::shared_ptr<Listener> sl(new Listener());
    sl->additions_ = additions;
    auto [handler, herr] = sing::NewListenerHandler({.Tunnel = tunnel,
                                                     .Type = constant::Type::Vless,
                                                     .Additions = std::move(additions),
                                                     .UDPTimeout = std::chrono::nanoseconds(0),
                                                     .MuxOption = config.MuxOption});
    if (herr) return herr;
    sl->service_ = std::make_shared<Service>(std::move(handler));
    std::vector<std::string> names, uuids, flows;
    for (const VlessUser& u : config.Users) {
        names.push_back(u.Username);
        uuids.push_back(u.UUID);
        flows.push_back(u.Flow);
    }
    sl->service_->UpdateUsers(names, uuids, flows);

    // A failed New drops the instance, which ends its ticket cleanup.
    Result<std::shared_ptr<encryption::ServerInstance>> decryption = encryption::NewServer(config.Decryption);
    if (!decryption) return decryption.Err();
    sl->decryption_ = std::move(*decryption);

    const bool certificate = !config.Certificate.empty() && !config.PrivateKey.empty();
    Result<std::shared_ptr<stdtls::Config>> serverTLS = ca::NewServerTLSConfig(
        {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert});
    if (!serverTLS) return serverTLS.Err();
    std::shared_ptr<stdtls::Config> tlsConfig = std::move(*serverTLS);
    if (tlsConfig && !config.EchKey.empty()) return gofmt::Errorf("ech-key: %w", ErrUnavailable);

    const bool realityOn = !config.RealityConfig.PrivateKey.empty();
    std::string modes;
    for (auto [on, name] : {std::pair{certificate, "certificate"}, std::pair{realityOn, "reality"},
                            std::pair{config.ShadowTLS, "shadow-tls"}, std::pair{config.ResTLS, "res-tls"},
                            std::pair{config.JLS, "jls"}}) {
        if (!on) continue;
        if (!modes.empty()) modes += ", ";
        modes += name;
    }
    if (modes.find(',') != std::string::npos)
        return gofmt::Errorf("security modes are mutually exclusive: %s", modes);
    for (auto [on, name] : {std::pair{config.ShadowTLS, "shadow-tls"}, std::pair{config.ResTLS, "res-tls"},
                            std::pair{config.JLS, "jls-config"}, std::pair{config.XHTTP, "xhttp-config"}}) {
        if (on) return gofmt::Errorf("%s: %w", name, ErrUnavailable);
    }
    std::optional<reality::Builder> realityBuilder;
    if (realityOn) {
        Result<reality::Builder> b =
            reality::Build(config.RealityConfig, [tunnel](std::string address, std::string proxy) {
                return dialDest(tunnel, std::move(address), std::move(proxy));
            });
        if (!b) return b.Err();
        realityBuilder = std::move(*b);
    }
    if (!config.WsPath.empty() && tlsConfig) tlsConfig->NextProtos.push_back("http/1.1");
    if (!config.GrpcServiceName.empty() && tlsConfig) tlsConfig->NextProtos.insert(tlsConfig->NextProtos.begin(), "h2");
    if (!config.GrpcServiceName.empty()) {
        // Each call is one stream: the listener outlives its connections' handlers.
        std::weak_ptr<Listener> weak = sl;
        sl->grpcHandler_ = gun::NewServerHandler(config.GrpcServiceName, [weak](net::ConnPtr c) -> Task<void> {
            std::shared_ptr<Listener> self = weak.lock();
            if (!self) {
                (void)c->Close();
                co_return;
            }
            co_await self->HandleConn(std::move(c), self->additions_);
        });
    }
    if (!certificate && !realityOn && !sl->decryption_ && !config.AllowInsecure)
        return errors::New(
            "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure "
            "config");
    sl->tlsConfig_ = std::move(tlsConfig);
    sl->config_ = std::move(config);

    std::vector<std::string> addrs;
    for (size_t start = 0;;) {
        size_t comma = sl->config_.Listen.find(',', start);
        addrs.push_back(sl->config_.Listen.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (const std::string& addr : addrs) {
        Result<net::ListenerPtr> l = lc->Listen(runtime::Context::Background(), "tcp", addr);
        if (!l) {
            (void)sl->Close();
            return l.Err();
        }
        net::ListenerPtr wrapped = realityBuilder ? realityBuilder->NewListener(*l) : *l;
        sl->listeners_.push_back(std::move(wrapped));
    }
    for (const net::ListenerPtr& l : sl->listeners_) runtime::Spawn(Listener::Accept(sl, l));
    return sl;
}

}  // namespace core::vlesslistener
