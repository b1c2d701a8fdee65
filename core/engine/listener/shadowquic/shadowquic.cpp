#include "core/engine/listener/shadowquic/shadowquic.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria2/pace.h"
#include "core/engine/transport/shadowquic/fallback.h"
#include "core/engine/transport/shadowquic/server.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace core::listenershadowquic {

namespace {

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

std::string defaultJLSServerName(const std::string& addr) {
    std::string host = addr;
    if (auto hp = netip::SplitHostPort(addr)) host = hp->host;
    if (netip::ParseAddr(host) || host.find(':') != std::string::npos) return "";
    return host;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::AddrPtr> Listener::AddrList() const { return addrs_; }

Error Listener::Close() {
    if (closed_.exchange(true)) return {};
    for (auto& s : servers_) s->CloseAll();
    if (relay_) relay_->Close();
    return {};
}

std::string Listener::Config() const {
    // Passwords show as digests: a changed password still changes the text.
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    if (config_.Users)
        for (const auto& u : *config_.Users)
            users.push_back({{"username", u.Username}, {"password", listenerconfig::DigestOf(u.Password)}});
    nlohmann::ordered_json up = {{"addr", config_.JLSUpstream.Addr}};
    if (!config_.JLSUpstream.SNI.empty()) up["sni"] = config_.JLSUpstream.SNI;
    if (!config_.JLSUpstream.Proxy.empty()) up["proxy"] = config_.JLSUpstream.Proxy;
    if (config_.JLSUpstream.RateLimit) up["rate-limit"] = config_.JLSUpstream.RateLimit;
    nlohmann::ordered_json j = {
        {"enable", config_.Enable},
        {"listen", config_.Listen},
        {"users", users},
        {"jls-upstream", up},
        {"alpn", config_.ALPN},
        {"quic-versions", config_.QUICVersions},
        {"zero-rtt", config_.ZeroRTT},
        {"congestion-controller", config_.CongestionController},
        {"up", config_.Up},
        {"down", config_.Down},
        {"ignore-client-bandwidth", config_.IgnoreClientBandwidth},
        {"max-idle-time", config_.MaxIdleTime},
        {"max-datagram-frame-size", config_.MaxDatagramFrameSize},
        {"cwnd", config_.CWND},
        {"bbr-profile", config_.BBRProfile},
    };
    return listenerconfig::Text(j);
}

Result<std::shared_ptr<Listener>> New(listenerconfig::ShadowQuicServer config,
                                      std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                      std::vector<inbound::Addition> additions) {
    if (trimmed(config.JLSUpstream.Addr).empty()) return errors::New("shadowquic: jls-upstream.addr is required");
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SHADOWQUIC"), inbound::WithSpecialRules("")};
    auto [handler, herr] = sing::NewListenerHandler(sing::ListenerConfig{.Tunnel = tunnel,
                                                                         .Type = constant::Type::ShadowQuic,
                                                                         .Additions = additions,
                                                                         .MuxOption = config.MuxOption});
    if (herr) return herr;

    shadowquic::ServerOption o;
    // No certificate setting: every start makes a new one; clients check the server by its JLS answer.
    auto pair = ca::NewRandomTLSKeyPair("p256");
    if (!pair) return pair.Err();
    o.TLS.certificatePem = pair->CertificatePEM;
    o.TLS.privateKeyPem = pair->PrivateKeyPEM;
    o.TLS.alpn = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;

    if (config.MaxIdleTime == 0) config.MaxIdleTime = 30000;
    if (config.MaxDatagramFrameSize == 0) config.MaxDatagramFrameSize = 1400;
    if (config.CWND == 0) config.CWND = 32;
    if (!config.QUICVersions.empty()) {
        auto versions = shadowquic::ParseQUICVersions(config.QUICVersions);
        if (!versions) return versions.Err();
        if (std::find(versions->begin(), versions->end(), shadowquic::QUICVersion1) == versions->end())
            return errors::New("shadowquic: QUIC version 2 is not available in this build; add v1");
    }

    quic::Config& q = o.QUIC;
    q.maxIdleTimeout = std::chrono::milliseconds(config.MaxIdleTime);
    q.maxIncomingStreams = int64_t(4294967295);
    q.maxIncomingUniStreams = int64_t(4294967295);
    q.initialStreamReceiveWindow = config.ReceiveWindowConn ? uint64_t(config.ReceiveWindowConn) : 1572864;
    q.maxStreamReceiveWindow = config.ReceiveWindowConn ? uint64_t(config.ReceiveWindowConn) : 15728640;
    q.initialConnectionReceiveWindow = config.ReceiveWindow ? uint64_t(config.ReceiveWindow) : 6710886;
    q.maxConnectionReceiveWindow = config.ReceiveWindow ? uint64_t(config.ReceiveWindow) : 67108864;
    q.maxDatagramFrameSize = uint64_t(config.MaxDatagramFrameSize);
    q.enableDatagrams = true;
    q.allow0RTT = config.ZeroRTT;
    q.disablePathMTUDiscovery = config.DisableMTUDiscovery;
    (void)tuic_common::SetCongestionController(q, config.CongestionController, int(config.CWND), config.BBRProfile);

    if (config.Users)
        for (const auto& u : *config.Users) o.Users.push_back({u.Username, u.Password});
    o.SendBPS = utils::StringToBps(config.Up);
    o.ReceiveBPS = utils::StringToBps(config.Down);
    o.IgnoreClientBandwidth = config.IgnoreClientBandwidth;
    // ngtcp2 keeps its own controller: an agreed Brutal rate paces what goes to that client.
    auto pacer = std::make_shared<hysteria2::Pacer>();
    o.Congestion = [pacer](quic::Connection& c, const shadowquic::BrutalChoice& choice) {
        pacer->SetRate(c.RemoteAddr(), choice.Brutal ? choice.Rate : 0);
        if (choice.Brutal)
            log::Debugln("[ShadowQuic] %s sent to at %d B/s", c.RemoteAddr() ? c.RemoteAddr()->String() : "<nil>",
                         int64_t(choice.Rate));
    };

    sing::ListenerHandlerPtr h = handler;
    o.HandleTcpFn = [h](net::ConnPtr conn, socks5::Addr target, std::string user) {
        std::vector<inbound::Addition> adds;
        if (!user.empty()) adds.push_back(inbound::WithInUser(std::move(user)));
        // The target lives in this frame for as long as the bridge reads it.
        runtime::Spawn([](sing::ListenerHandlerPtr h, socks5::Addr target, net::ConnPtr conn,
                          std::vector<inbound::Addition> adds) -> runtime::Task<void> {
            co_await h->HandleSocket(target, std::move(conn), std::move(adds));
        }(h, std::move(target), std::move(conn), std::move(adds)));
    };
    o.HandleUdpFn = [tunnel, additions](socks5::Addr target, constant::UDPPacketPtr packet, std::string user) {
        std::vector<inbound::Addition> all = additions;
        if (!user.empty()) all.push_back(inbound::WithInUser(std::move(user)));
        auto [p, m] = inbound::NewPacket(std::move(target), std::move(packet), constant::Type::ShadowQuic, all);
        tunnel->HandleUDPPacket(std::move(p), std::move(m));
    };

    // Clients that fail JLS meet the upstream site, through the tunnel (and its special proxy).
    auto relay = shadowquic::FallbackRelay::New(
        [tunnel, upstream = trimmed(config.JLSUpstream.Addr), proxy = config.JLSUpstream.Proxy]() {
            return inner::HandleUdp(tunnel, "udp", upstream, proxy);
        },
        config.JLSUpstream.RateLimit);
    o.TLS.refusedClient = relay->Handler();

    std::shared_ptr<Listener> l(new Listener());
    l->relay_ = relay;
    size_t start = 0;
    for (;;) {
        size_t comma = config.Listen.find(',', start);
        std::string part =
            trimmed(config.Listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!part.empty()) {
            net::AddrPtr addr;
            auto s = quic::OnOneLoop([&]() -> Result<std::shared_ptr<shadowquic::Server>> {
                auto pc = lc->ListenPacket(nullptr, "udp", part);
                if (!pc) return pc.Err();
                if (Error err = sockopt::UDPReuseaddr(**pc))
                    log::Warnln("Failed to Reuse UDP Address: %s", err.Message());
                addr = (*pc)->LocalAddr();
                auto made = shadowquic::Server::New(o, hysteria2::NewPacedPacketConn(*pc, pacer));
                if (!made) {
                    (void)(*pc)->Close();
                    return made;
                }
                runtime::Spawn([](std::shared_ptr<shadowquic::Server> s) -> runtime::Task<void> {
                    co_await s->Serve();
                }(*made));
                return made;
            });
            if (!s) {
                (void)l->Close();
                return s.Err();
            }
            l->addrs_.push_back(addr);
            l->servers_.push_back(*s);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    l->config_ = std::move(config);
    return l;
}

}  // namespace core::listenershadowquic
