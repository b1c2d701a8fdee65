#include "core/engine/listener/vmess/vmess.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/tlsmirror/tlsmirror.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/mekya/mekya.h"
#include "core/engine/transport/mkcp/mkcp.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::vmesslistener {

const Error ErrUnavailable = errors::Sentinel("not available yet");

namespace {

// The listener Mekya serves HTTP on: its connections already carry the certificate's TLS.
class tlsListener final : public net::Listener {
  public:
    tlsListener(net::ListenerPtr inner, std::shared_ptr<const stdtls::Config> tls)
        : inner_(std::move(inner)), tls_(std::move(tls)) {}
    Task<Result<net::ConnPtr>> Accept() override {
        Result<net::ConnPtr> c = co_await inner_->Accept();
        if (!c) co_return c;
        co_return net::ConnPtr(stdtls::Server(std::move(*c), tls_));
    }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr Addr() const override { return inner_->Addr(); }

  private:
    net::ListenerPtr inner_;
    std::shared_ptr<const stdtls::Config> tls_;
};

}  // namespace

std::string VmessServer::String() const {
    using listenerconfig::DigestOf, listenerconfig::ToJSON;
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const VmessUser& u : Users)
        users.push_back({{"Username", u.Username}, {"UUID", DigestOf(u.UUID)}, {"AlterID", u.AlterID}});
    nlohmann::ordered_json j = {{"Enable", Enable}, {"Listen", Listen}, {"Users", users}, {"WsPath", WsPath}};
    proxyserver::PutTLSKeys(j, *this);
    proxyserver::PutLayerKeys(j, *this);
    j["tlsmirror-config"] = ToJSON(TLSMirrorConfig);
    j["mekya-config"] = ToJSON(MekyaConfig);
    j["mkcp-config"] = ToJSON(MKCPConfig);
    j["mux-option"] = ToJSON(MuxOption);
    return listenerconfig::Text(j);
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
    Result<sslistener::SSURL> u = sslistener::ParseSSURL(text);
    if (!u) return u.Err();
    return VmessURL{u->addr, u->cipher, u->password};
}

Task<void> Listener::serve(std::shared_ptr<Listener> keep, net::ConnPtr conn) {
    // `keep` holds the listener for as long as this stream runs on its own loop.
    // Mekya's sessions come with their TLS inside the HTTP connections that carry them.
    if (tlsConfig_ && !config_.MekyaConfig.Enable) conn = stdtls::Server(std::move(conn), tlsConfig_);
    if (!config_.WsPath.empty()) {
        Result<net::ConnPtr> ws =
            co_await proxyserver::UpgradeWebsocket(std::move(conn), config_.WsPath, true);
        if (ws) co_await HandleConn(std::move(*ws), additions_);
        co_return;
    }
    co_await HandleConn(std::move(conn), {});
}

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition> additions) {
    proxyserver::Closer guard{conn};
    Result<std::pair<vmess::Request, net::ConnPtr>> r = co_await service_->ReadRequest(conn);
    if (!r) co_return;
    guard.conn.reset();
    net::ConnPtr body = std::move(r->second);
    proxyserver::Closer bodyGuard{body};
    const vmess::Request& req = r->first;

    sing::InboundContext ctx{std::move(additions), conn->LocalAddr(), req.user};
    sing::InboundMetadata md{"vmess", proxyserver::SocksOfRemote(conn->RemoteAddr()), req.destination};
    Error err;
    if (req.command == vmess::kCommandTCP) {
        bodyGuard.conn.reset();
        err = co_await handler_->NewConnection(std::move(ctx), std::move(body), std::move(md));
    } else if (req.command == vmess::kCommandUDP) {
        net::PacketConnPtr pc = vmess::NewServerPacketConn(body, req.destination);
        err = co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
    } else {
        // The bridge serves the Mux.Cool sessions, XUDP among them, each to its own destination.
        bodyGuard.conn.reset();
        md.Destination = net::SocksAddr(std::string(vmess::kMuxCoolHost), 0);
        err = co_await handler_->NewConnection(std::move(ctx), std::move(body), std::move(md));
    }
    if (err) handler_->NewError(err);
}

Result<std::shared_ptr<Listener>> New(VmessServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VMESS"), inbound::WithSpecialRules("")};
    std::shared_ptr<Listener> sl(new Listener());
    sl->additions_ = additions;
    const bool tlsMirror = !config.TLSMirrorConfig.PrimaryKey.empty();
    std::optional<tlsmirrorlistener::Builder> mirror;
    constant::TunnelPtr handlerTunnel = tunnel;
    if (tlsMirror) {
        // Enrolment control connections arriving inside the hidden protocol are caught before routing.
        mirror.emplace(config.TLSMirrorConfig, tunnel);
        handlerTunnel = mirror->WrapTunnel(tunnel);
    }
    auto [handler, herr] = sing::NewListenerHandler({.Tunnel = handlerTunnel,
                                                     .Type = constant::Type::Vmess,
                                                     .Additions = std::move(additions),
                                                     .UDPTimeout = std::chrono::nanoseconds(0),
                                                     .MuxOption = config.MuxOption});
    if (herr) return herr;
    sl->handler_ = std::move(handler);

    const bool mekya = config.MekyaConfig.Enable, mkcp = config.MKCPConfig.Enable,
               shadowTLS = config.ShadowTLS.Enable, resTLS = config.ResTLS.Enable,
               jls = config.JLSConfig.Enable;
    if (mekya) {
        if (mkcp) return errors::New("mkcp-config is unavailable in mekya");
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

    Result<proxyserver::Security> security =
        proxyserver::ServerSecurity(config, ErrUnavailable, {{tlsMirror, "tlsmirror"}});
    if (!security) return security.Err();
    std::shared_ptr<stdtls::Config> tlsConfig = std::move(security->TLS);
    if (mkcp && (shadowTLS || resTLS || jls)) {
        const char* layer = shadowTLS ? "ShadowTLS" : resTLS ? "Restls" : "JLS";
        return gofmt::Errorf("%s only supports TCP transports", layer);
    }
    if (!config.GrpcServiceName.empty()) return gofmt::Errorf("grpc-service-name: %w", ErrUnavailable);
    Result<proxyserver::ListenerWrap> wrap = proxyserver::CamouflageWrap(config, tunnel);
    if (!wrap) return wrap.Err();
    if (mirror) *wrap = [b = std::move(*mirror)](net::ListenerPtr l) { return b.NewListener(std::move(l)); };
    if (!config.WsPath.empty() && tlsConfig) tlsConfig->NextProtos.push_back("http/1.1");
    if (mekya) {
        if (tlsConfig) proxyserver::OfferXHTTPProtocols(tlsConfig->NextProtos);
        const listenerconfig::MekyaTransportConfig t = listenerconfig::Build(config.MekyaConfig);
        mekya::Config m{{t.KCP.MTU, t.KCP.TTI, t.KCP.UplinkCapacity, t.KCP.DownlinkCapacity, t.KCP.Congestion,
                         t.KCP.WriteBuffer, t.KCP.ReadBuffer, t.KCP.Seed, t.KCP.Header},
                        t.URL,
                        t.H2PoolSize,
                        t.MaxWriteDelay,
                        t.MaxRequestSize,
                        t.PollingIntervalInitial,
                        t.MaxWriteSize,
                        t.MaxWriteDurationMs,
                        t.MaxSimultaneousWriteConnection,
                        t.PacketWritingBuffer};
        // The mKCP listener under Mekya refuses only these.
        if (Error err = m.KCP.Validate()) return err;
        if (Result<mkcp::AuthenticatorPtr> auth = mkcp::Security(m.KCP); !auth) return auth.Err();
        const bool tls = tlsConfig != nullptr;
        mekya::ServeFunc serveHTTP = [tls](net::ConnPtr c, std::shared_ptr<xhttp::ServerHandler> h) {
            return proxyserver::ServeXHTTP(std::move(c), tls, std::move(h), nullptr, "", nullptr);
        };
        std::shared_ptr<const stdtls::Config> certTLS = tlsConfig;
        proxyserver::ListenerWrap camouflage = *wrap;
        *wrap = [camouflage, certTLS, m, serveHTTP](net::ListenerPtr l) -> net::ListenerPtr {
            if (camouflage) l = camouflage(std::move(l));
            if (certTLS) l = std::make_shared<tlsListener>(std::move(l), certTLS);
            return *mekya::Listen(runtime::Context::Background(), std::move(l), m, serveHTTP);
        };
    }
    sl->tlsConfig_ = std::move(tlsConfig);
    sl->config_ = std::move(config);

    proxyserver::Sockets::PacketListen overUDP;
    if (mkcp) {
        const listenerconfig::MKCPTransportConfig t = listenerconfig::Build(sl->config_.MKCPConfig);
        const mkcp::Config kcp{t.MTU,         t.TTI,        t.UplinkCapacity, t.DownlinkCapacity, t.Congestion,
                               t.WriteBuffer, t.ReadBuffer, t.Seed,           t.Header};
        overUDP = [kcp](net::PacketConnPtr pc) -> Result<net::ListenerPtr> {
            Result<net::ListenerPtr> l = mkcp::Listen(runtime::Context::Background(), pc, kcp);
            if (!l) (void)pc->Close();
            return l;
        };
    }
    if (Error err = sl->sockets_.Open(*lc, sl->config_.Listen, *wrap,
                                      [sl](net::ConnPtr c) { return sl->serve(sl, std::move(c)); }, overUDP))
        return err;
    return sl;
}

}  // namespace core::vmesslistener
