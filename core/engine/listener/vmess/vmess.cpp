#include "core/engine/listener/vmess/vmess.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/vmess/websocket.h"

namespace core::vmesslistener {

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

Task<Result<net::ConnPtr>> vmessDialDest(constant::TunnelPtr tunnel, std::string address, std::string proxy) {
    co_return inner::HandleTcp(tunnel, address, proxy);
}

// Closes the stream when the task leaves, however it leaves.
struct vmessCloser {
    net::ConnPtr conn;
    ~vmessCloser() {
        if (conn) (void)conn->Close();
    }
};

net::SocksAddr socksOfRemote(const net::AddrPtr& a) {
    std::optional<netip::AddrPort> ap = a ? a->AddrPort() : std::nullopt;
    if (!ap) return net::SocksAddr(netip::Addr(), 0);
    return net::SocksAddr(ap->Address().Unmap(), ap->Port());
}

}  // namespace

std::string VmessServer::String() const {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const VmessUser& u : Users)
        users.push_back({{"Username", u.Username}, {"UUID", digestOf(u.UUID)}, {"AlterID", u.AlterID}});
    nlohmann::ordered_json j = {
        {"Enable", Enable},
        {"Listen", Listen},
        {"Users", users},
        {"WsPath", WsPath},
        {"GrpcServiceName", GrpcServiceName},
        {"Certificate", digestOf(Certificate)},
        {"PrivateKey", digestOf(PrivateKey)},
        {"ClientAuthType", ClientAuthType},
        {"ClientAuthCert", digestOf(ClientAuthCert)},
        {"EchKey", digestOf(EchKey)},
        {"reality-config",
         {{"Dest", RealityConfig.Dest},
          {"PrivateKey", digestOf(RealityConfig.PrivateKey)},
          {"ShortID", RealityConfig.ShortID},
          {"ServerNames", RealityConfig.ServerNames},
          {"MaxTimeDifference", RealityConfig.MaxTimeDifference},
          {"Proxy", RealityConfig.Proxy}}},
        {"shadow-tls", ShadowTLS},
        {"res-tls", ResTLS},
        {"jls-config", JLS},
        {"tlsmirror-config", TLSMirror},
        {"mekya-config", Mekya},
        {"mkcp-config", MKCP},
        {"mux-option",
         {{"padding", MuxOption.Padding},
          {"brutal",
           {{"enabled", MuxOption.Brutal.Enabled},
            {"up", MuxOption.Brutal.Up},
            {"down", MuxOption.Brutal.Down}}}}},
    };
    return j.dump();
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
    if (!config_.WsPath.empty()) {
        co_await serveWebsocket(std::move(conn));
        co_return;
    }
    co_await HandleConn(std::move(conn), {});
}

Task<void> Listener::serveWebsocket(net::ConnPtr conn) {
    vmessCloser guard{conn};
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
    vmessCloser guard{conn};
    Result<std::pair<vmess::Request, net::ConnPtr>> r = co_await service_->ReadRequest(conn);
    if (!r) co_return;
    guard.conn.reset();
    net::ConnPtr body = std::move(r->second);
    vmessCloser bodyGuard{body};
    const vmess::Request& req = r->first;

    sing::InboundContext ctx{std::move(additions), conn->LocalAddr(), req.user};
    sing::InboundMetadata md{"vmess", socksOfRemote(conn->RemoteAddr()), req.destination};
    Error err;
    if (req.command == vmess::kCommandTCP) {
        bodyGuard.conn.reset();
        err = co_await handler_->NewConnection(std::move(ctx), std::move(body), std::move(md));
    } else if (req.command == vmess::kCommandUDP) {
        net::PacketConnPtr pc = vmess::NewServerPacketConn(body, req.destination);
        err = co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
    } else {
        Result<std::pair<net::SocksAddr, net::PacketConnPtr>> x = co_await vmess::AcceptXUDP(body);
        if (!x) co_return;
        md.Destination = x->first;
        err = co_await handler_->NewPacketConnection(std::move(ctx), std::move(x->second), std::move(md));
    }
    if (err) handler_->NewError(err);
}

Result<std::shared_ptr<Listener>> New(VmessServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VMESS"), inbound::WithSpecialRules("")};
    std::shared_ptr<Listener> sl(new Listener());
    sl->additions_ = additions;
    auto [handler, herr] = sing::NewListenerHandler({.Tunnel = tunnel,
                                                     .Type = constant::Type::Vmess,
                                                     .Additions = std::move(additions),
                                                     .UDPTimeout = std::chrono::nanoseconds(0),
                                                     .MuxOption = config.MuxOption});
    if (herr) return herr;
    sl->handler_ = std::move(handler);

    if (config.Mekya) {
        if (config.MKCP) return errors::New("mkcp-config is unavailable in mekya");
        if (!config.WsPath.empty() || !config.GrpcServiceName.empty())
            return errors::New("ws and grpc are unavailable in mekya");
    }

    std::vector<vmess::ServerUser> users;
    for (const VmessUser& u : config.Users) {
        std::optional<utils::UUID> id = utils::ParseUUID(u.UUID);
        if (!id) return gofmt::Errorf("invalid uuid of user %q", u.Username);
        users.push_back({u.Username, id->bytes, u.AlterID});
    }
    Result<vmess::ServicePtr> service = vmess::Service::New(std::move(users), ntp::Now);
    if (!service) return service.Err();
    sl->service_ = std::move(*service);

    const bool certificate = !config.Certificate.empty() && !config.PrivateKey.empty();
    Result<std::shared_ptr<stdtls::Config>> serverTLS = ca::NewServerTLSConfig(
        {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert});
    if (!serverTLS) return serverTLS.Err();
    std::shared_ptr<stdtls::Config> tlsConfig = std::move(*serverTLS);
    if (tlsConfig && !config.EchKey.empty()) return gofmt::Errorf("ech-key: %w", ErrUnavailable);

    const bool realityOn = !config.RealityConfig.PrivateKey.empty();
    std::string modes, only;
    int count = 0;
    for (auto [on, name] :
         {std::pair{certificate, "certificate"}, std::pair{realityOn, "reality"},
          std::pair{config.TLSMirror, "tlsmirror"}, std::pair{config.ShadowTLS, "shadow-tls"},
          std::pair{config.ResTLS, "res-tls"}, std::pair{config.JLS, "jls"}}) {
        if (!on) continue;
        if (!modes.empty()) modes += ", ";
        modes += name;
        only = name;
        ++count;
    }
    if (count > 1) return gofmt::Errorf("security modes are mutually exclusive: %s", modes);
    if (config.MKCP && (config.ShadowTLS || config.ResTLS || config.JLS)) {
        const char* layer = config.ShadowTLS ? "ShadowTLS" : config.ResTLS ? "Restls" : "JLS";
        return gofmt::Errorf("%s only supports TCP transports", layer);
    }
    for (auto [on, name] :
         {std::pair{config.TLSMirror, "tlsmirror-config"}, std::pair{config.ShadowTLS, "shadow-tls"},
          std::pair{config.ResTLS, "res-tls"}, std::pair{config.JLS, "jls-config"},
          std::pair{!config.GrpcServiceName.empty(), "grpc-service-name"},
          std::pair{config.Mekya, "mekya-config"}, std::pair{config.MKCP, "mkcp-config"}}) {
        if (on) return gofmt::Errorf("%s: %w", name, ErrUnavailable);
    }
    std::optional<reality::Builder> realityBuilder;
    if (realityOn) {
        Result<reality::Builder> b =
            reality::Build(config.RealityConfig, [tunnel](std::string address, std::string proxy) {
                return vmessDialDest(tunnel, std::move(address), std::move(proxy));
            });
        if (!b) return b.Err();
        realityBuilder = std::move(*b);
    }
    if (!config.WsPath.empty() && tlsConfig) tlsConfig->NextProtos.push_back("http/1.1");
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

}  // namespace core::vmesslistener
