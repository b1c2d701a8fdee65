#include "core/engine/listener/trusttunnel/trusttunnel.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/trusttunnel/trusttunnel.h"

namespace core::trusttunnellistener {

namespace {

using runtime::Task;

// Hands the service's streams and associations to the inbound's handler.
class bridge final : public trusttunnel::Handler {
  public:
    explicit bridge(sing::ListenerHandlerPtr h) : h_(std::move(h)) {}
    Task<Error> NewConnection(std::string user, net::AddrPtr local, net::ConnPtr conn,
                              trusttunnel::Metadata m) override {
        sing::InboundContext ctx{{}, std::move(local), std::move(user)};
        sing::InboundMetadata metadata = convert(m);
        Error err = co_await h_->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
        co_return err;
    }
    Task<Error> NewPacketConnection(std::string user, net::AddrPtr local, net::PacketConnPtr conn,
                                    trusttunnel::Metadata m) override {
        sing::InboundContext ctx{{}, std::move(local), std::move(user)};
        sing::InboundMetadata metadata = convert(m);
        Error err = co_await h_->NewPacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
        co_return err;
    }

  private:
    static sing::InboundMetadata convert(const trusttunnel::Metadata& m) {
        return sing::InboundMetadata{m.Protocol, m.Source, m.Destination};
    }
    sing::ListenerHandlerPtr h_;
};

}  // namespace

std::string TrustTunnelServer::String() const {
    using listenerconfig::DigestOf;
    nlohmann::ordered_json j = {{"enable", Enable}, {"listen", Listen}};
    if (!Users.empty()) {
        nlohmann::ordered_json users = nlohmann::ordered_json::object();
        for (const auto& [name, password] : Users) users[name] = DigestOf(password);
        j["users"] = users;
    }
    j["certificate"] = Certificate;
    j["private-key"] = PrivateKey.empty() ? "" : DigestOf(PrivateKey);
    if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
    if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
    j["ech-key"] = EchKey;
    if (!Network.empty()) j["network"] = Network;
    if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
    if (CWND != 0) j["cwnd"] = CWND;
    if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
    return listenerconfig::Text(j);
}

Listener::~Listener() { (void)Close(); }

std::vector<net::AddrPtr> Listener::AddrList() const {
    std::vector<net::AddrPtr> out;
    for (const net::ListenerPtr& l : listeners_) out.push_back(l->Addr());
    for (const net::AddrPtr& a : udpAddrs_) out.push_back(a);
    return out;
}

Error Listener::Close() {
    if (closed_) return {};
    closed_ = true;
    Error last;
    for (const auto& s : services_) {
        if (Error err = s->Close()) last = err;
    }
    // The services closed their sockets; these are the ones opened before a service took them.
    for (size_t i = services_.size(); i < listeners_.size(); i++) {
        if (Error err = listeners_[i]->Close()) last = err;
    }
    for (size_t i = services_.size(); i < udpListeners_.size(); i++) {
        if (Error err = udpListeners_[i]->Close()) last = err;
    }
    return last;
}

Result<std::shared_ptr<Listener>> New(TrustTunnelServer config,
                                      std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    if (additions.empty())
        additions = {inbound::WithInName("DEFAULT-TRUSTTUNNEL"), inbound::WithSpecialRules("")};
    Result<std::shared_ptr<stdtls::Config>> tls = ca::NewServerTLSConfig(
        {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert});
    if (!tls) return tls.Err();
    const bool certificate = *tls && !config.Certificate.empty() && !config.PrivateKey.empty();
    if (certificate && !config.EchKey.empty()) return errors::New("ech-key: not available yet");
    auto [handler, herr] = sing::NewListenerHandler({.Tunnel = tunnel,
                                                     .Type = constant::Type::TrustTunnel,
                                                     .Additions = additions,
                                                     .UDPTimeout = std::chrono::nanoseconds(0),
                                                     .MuxOption = {}});
    if (herr) return herr;
    if (!certificate) return errors::New("disallow using TrustTunnel without certificates config");
    (*tls)->NextProtos = {"h2", "http/1.1"};

    bool tcp = false, udp = false;
    std::vector<std::string> networks =
        config.Network.empty() ? std::vector<std::string>{"tcp"} : config.Network;
    for (const std::string& n : networks) {
        const std::string name = textcase::ToLower(n);
        if (name.starts_with("tcp")) {
            tcp = true;
        } else if (name.starts_with("udp")) {
            udp = true;
        }
    }
    std::shared_ptr<quic::TlsConfig> quicTLS;
    if (udp) {
        Result<std::string> cert = ca::PEMOf(config.Certificate);
        if (!cert) return cert.Err();
        Result<std::string> key = ca::PEMOf(config.PrivateKey);
        if (!key) return key.Err();
        quicTLS = std::make_shared<quic::TlsConfig>();
        quicTLS->certificatePem = std::move(*cert);
        quicTLS->privateKeyPem = std::move(*key);
        quic::ServerClientAuthFromCore(**tls, *quicTLS);
    }

    std::shared_ptr<Listener> l(new Listener());
    l->config_ = config;
    auto bridgeHandler = std::make_shared<bridge>(handler);
    size_t start = 0;
    for (;;) {
        const size_t comma = config.Listen.find(',', start);
        const std::string part =
            config.Listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        trusttunnel::StartOptions o;
        if (tcp) {
            Result<net::ListenerPtr> t = lc->Listen(nullptr, "tcp", part);
            if (!t) {
                (void)l->Close();
                return t.Err();
            }
            l->listeners_.push_back(*t);
            o.tcp = *t;
            o.tls = *tls;
        }
        if (udp) {
            Result<net::PacketConnPtr> pc = lc->ListenPacket(nullptr, "udp", part);
            if (!pc) {
                (void)l->Close();
                return pc.Err();
            }
            if (Error err = sockopt::UDPReuseaddr(**pc))
                log::Warnln("Failed to Reuse UDP Address: %s", err.Message());
            l->udpListeners_.push_back(*pc);
            l->udpAddrs_.push_back((*pc)->LocalAddr());
            o.udp = *pc;
            o.quicTLS = quicTLS;
        }
        auto service = trusttunnel::NewService(bridgeHandler, config.CongestionController, config.CWND,
                                               config.BBRProfile);
        service->UpdateUsers(config.Users);
        if (Error err = service->Start(std::move(o))) {
            (void)service->Close();
            l->services_.push_back(service);  // its sockets are closed with it
            (void)l->Close();
            return err;
        }
        l->services_.push_back(std::move(service));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return l;
}

}  // namespace core::trusttunnellistener
