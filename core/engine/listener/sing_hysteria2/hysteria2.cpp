#include "core/engine/listener/sing_hysteria2/hysteria2.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/constant/path.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/listener/sing_hysteria2/masquerade.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria2/gecko.h"
#include "core/engine/transport/hysteria2/obfs.h"
#include "core/engine/transport/hysteria2/pace.h"
#include "core/engine/transport/hysteria2/realm.h"
#include "core/engine/transport/hysteria2/server.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace core::sing_hysteria2 {

namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::vector<net::AddrPtr> Listener::AddrList() const { return addrs_; }

Error Listener::Close() {
    if (closed_.exchange(true)) return {};
    if (realm_) realm_->Close();
    // Each service's QUIC listener closes its connections and its socket before the next.
    for (auto& s : services_) s->CloseAll();
    return {};
}

std::string Listener::Config() const {
    // Passwords show as digests: a changed password still changes the text.
    nlohmann::ordered_json users = nlohmann::ordered_json::object();
    if (config_.Users)
        for (const auto& [name, password] : *config_.Users) users[name] = listenerconfig::DigestOf(password);
    nlohmann::ordered_json j = {
        {"enable", config_.Enable},
        {"listen", config_.Listen},
        {"users", users},
        {"obfs", config_.Obfs},
        {"obfs-password", listenerconfig::DigestOf(config_.ObfsPassword)},
        {"certificate", config_.Certificate.empty() ? "" : "<set>"},
        {"alpn", config_.ALPN ? *config_.ALPN : std::vector<std::string>{}},
        {"up", config_.Up},
        {"down", config_.Down},
        {"ignore-client-bandwidth", config_.IgnoreClientBandwidth},
        {"masquerade", config_.Masquerade},
        {"cwnd", config_.CWND},
        {"bbr-profile", config_.BBRProfile},
        {"udp-mtu", config_.UdpMTU},
    };
    // The realm token and key as digests too, so that a change of either still shows.
    if (const auto& r = config_.RealmOpts; r.Enable)
        j["realm-opts"] = {{"enable", true},
                           {"server-url", r.ServerURL},
                           {"token", listenerconfig::DigestOf(r.Token)},
                           {"realm-id", r.RealmID},
                           {"stun-servers", r.STUNServers},
                           {"sni", r.SNI},
                           {"skip-cert-verify", r.SkipCertVerify},
                           {"name-cert-verify", r.NameCertVerify},
                           {"fingerprint", r.Fingerprint},
                           {"certificate", r.Certificate},
                           {"private-key", listenerconfig::DigestOf(r.PrivateKey)},
                           {"alpn", r.ALPN},
                           {"proxy", r.Proxy}};
    return listenerconfig::Text(j);
}

Result<std::shared_ptr<Listener>> New(listenerconfig::Hysteria2Server config,
                                      std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                      std::vector<inbound::Addition> additions) {
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-HYSTERIA2"), inbound::WithSpecialRules("")};
    auto [handler, herr] = sing::NewListenerHandler(sing::ListenerConfig{.Tunnel = tunnel,
                                                                         .Type = constant::Type::Hysteria2,
                                                                         .Additions = additions,
                                                                         .MuxOption = config.MuxOption});
    if (herr) return herr;

    hysteria2::ServerConfig o;
    Result<ca::KeyPairLoader> loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
    if (!loader) return loader.Err();
    if (config.Certificate.empty() && config.PrivateKey.empty()) {
        auto pair = ca::NewRandomTLSKeyPair("rsa");
        if (!pair) return pair.Err();
        o.TLS.certificatePem = pair->CertificatePEM;
        o.TLS.privateKeyPem = pair->PrivateKeyPEM;
    } else {
        auto cert = ca::PEMOf(config.Certificate);
        if (!cert) return cert.Err();
        auto key = ca::PEMOf(config.PrivateKey);
        if (!key) return key.Err();
        o.TLS.certificatePem = std::move(*cert);
        o.TLS.privateKeyPem = std::move(*key);
    }
    if (!config.ClientAuthType.empty() || !config.ClientAuthCert.empty())
        return errors::New("hysteria2: client certificates are not available over QUIC");
    if (!config.EchKey.empty()) return errors::New("hysteria2: ECH is not available over QUIC");
    o.TLS.alpn = config.ALPN && !config.ALPN->empty() ? *config.ALPN : std::vector<std::string>{"h3"};

    std::optional<hysteria2::Salamander> salamander;
    std::optional<hysteria2::Gecko> gecko;
    if (!config.Obfs.empty()) {
        if (config.ObfsPassword.empty()) return errors::New("missing obfs password");
        if (config.Obfs == "salamander") {
            auto s = hysteria2::Salamander::New(config.ObfsPassword);
            if (!s) return s.Err();
            salamander = std::move(*s);
        } else if (config.Obfs != "gecko") {
            return gofmt::Errorf("unknown obfs type: %s", config.Obfs);
        }
    }

    auto masquerade = NewMasquerade(config.Masquerade, tunnel);
    if (!masquerade) return masquerade.Err();
    o.Masquerade = std::move(*masquerade);

    if (config.Obfs == "gecko") {
        auto g = hysteria2::Gecko::New(config.ObfsPassword, config.ObfsMinPacketSize, config.ObfsMaxPacketSize);
        if (!g) return g.Err();
        gecko = std::move(*g);
    }
    std::optional<hysteria2::RealmConfig> realm;
    if (config.RealmOpts.Enable) {
        auto rc = hysteria2::RealmConfigOf(config.RealmOpts, config.RealmOpts.Proxy);
        if (!rc) return rc.Err();
        if (Error err = hysteria2::CheckRealmConfig(*rc))
            return errors::New("create realm server: " + err.Message());
        realm = std::move(*rc);
    }

    if (config.UdpMTU == 0) config.UdpMTU = 1197;
    quic::Config& q = o.QUIC;
    q.maxIdleTimeout = std::chrono::seconds(30);
    q.keepAlivePeriod = std::chrono::seconds(10);
    q.maxIncomingStreams = int64_t(1) << 60;
    q.maxIncomingUniStreams = 100;
    q.initialStreamReceiveWindow = config.InitialStreamReceiveWindow ? config.InitialStreamReceiveWindow : 8388608;
    q.maxStreamReceiveWindow = config.MaxStreamReceiveWindow ? config.MaxStreamReceiveWindow : 8388608;
    q.initialConnectionReceiveWindow =
        config.InitialConnectionReceiveWindow ? config.InitialConnectionReceiveWindow : 20971520;
    q.maxConnectionReceiveWindow = config.MaxConnectionReceiveWindow ? config.MaxConnectionReceiveWindow : 20971520;
    if (salamander) q.initialPacketSize = uint16_t(q.initialPacketSize - hysteria2::SalamanderSaltLen);
    if (gecko) q.initialPacketSize = uint16_t(q.initialPacketSize - hysteria2::GeckoOverhead);
    // The congestion hook's BBR: ngtcp2 fixes a connection's controller when it is made.
    (void)tuic_common::SetCongestionController(q, "bbr", int(config.CWND), config.BBRProfile);

    o.MaxTx = utils::StringToBps(config.Up);
    o.MaxRx = utils::StringToBps(config.Down);
    o.IgnoreClientBandwidth = config.IgnoreClientBandwidth;
    o.UDPMTU = size_t(config.UdpMTU);

    // Password to user name; every entry is compared, in constant time.
    std::vector<std::pair<std::string, std::string>> users;
    if (config.Users)
        for (const auto& [name, password] : *config.Users) users.emplace_back(password, name);
    o.Authenticate = [users](const std::string& auth) -> std::optional<std::string> {
        std::optional<std::string> found;
        for (const auto& [password, name] : users)
            if (crypto::ConstantTimeEqual(bytesOf(password), bytesOf(auth)) && !found) found = name;
        return found;
    };
    sing::ListenerHandlerPtr h = handler;
    o.TCPHandler = [h](net::ConnPtr conn, std::string target, std::string user) {
        std::vector<inbound::Addition> adds{inbound::WithInUser(std::move(user))};
        runtime::Spawn(h->HandleSocket(socks5::ParseAddr(target), std::move(conn), std::move(adds)));
    };
    o.UDPHandler = [tunnel, additions](constant::UDPPacketPtr packet, std::string target, std::string user) {
        std::vector<inbound::Addition> all = additions;
        all.push_back(inbound::WithInUser(std::move(user)));
        auto [p, m] = inbound::NewPacket(socks5::ParseAddr(target), std::move(packet), constant::Type::Hysteria2, all);
        tunnel->HandleUDPPacket(std::move(p), std::move(m));
    };
    // Brutal's granted rate paces what the server sends to that client; BBR runs above it.
    auto pacer = std::make_shared<hysteria2::Pacer>();
    o.Congestion = [pacer](quic::Connection& c, const hysteria2::CongestionInfo& cc) {
        pacer->SetRate(c.RemoteAddr(), cc.Brutal ? cc.Tx : 0);
        if (cc.Brutal)
            log::Debugln("[Hysteria2] %s sent to at %d B/s", c.RemoteAddr() ? c.RemoteAddr()->String() : "<nil>",
                         int64_t(cc.Tx));
    };
    o.Log = [](const std::string& line) { log::Infoln("%s", line); };

    std::shared_ptr<Listener> l(new Listener());
    std::shared_ptr<hysteria2::RealmSocket> realmSocket;
    size_t start = 0;
    for (;;) {
        size_t comma = config.Listen.find(',', start);
        std::string part = config.Listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        net::AddrPtr addr;
        auto s = quic::OnOneLoop([&]() -> Result<std::shared_ptr<hysteria2::Server>> {
            auto pc = lc->ListenPacket(nullptr, "udp", part);
            if (!pc) return pc.Err();
            if (Error err = sockopt::UDPReuseaddr(**pc))
                log::Warnln("Failed to Reuse UDP Address: %s", err.Message());
            addr = (*pc)->LocalAddr();
            net::PacketConnPtr sock = *pc;
            // The realm client learns and opens the first socket's outside address.
            if (realm && !realmSocket) sock = realmSocket = std::make_shared<hysteria2::RealmSocket>(sock);
            if (salamander) sock = hysteria2::NewSalamanderConn(sock, *salamander);
            if (gecko) sock = hysteria2::NewGeckoConn(sock, *gecko);
            sock = hysteria2::NewPacedPacketConn(sock, pacer);
            auto made = hysteria2::Server::New(o, sock);
            if (!made) {
                (void)(*pc)->Close();
                return made;
            }
            runtime::Spawn([](std::shared_ptr<hysteria2::Server> s) -> runtime::Task<void> { co_await s->Serve(); }(*made));
            return made;
        });
        if (!s) {
            (void)l->Close();
            return s.Err();
        }
        l->addrs_.push_back(addr);
        l->services_.push_back(*s);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (realm) l->realm_ = hysteria2::RealmServerClient::Start(std::move(*realm), realmSocket);
    l->config_ = std::move(config);
    return l;
}

}  // namespace core::sing_hysteria2
