#include "core/engine/listener/tuic/tuic.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/constant/path.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/tuic/tuic.h"
#include "core/engine/transport/tuic/v4/protocol.h"

namespace core::tuiclistener {

namespace {

// The size of a packet command to an IPv4 address with no data, as this inbound counts it.
constexpr int64_t kPacketOverhead = 15;

}  // namespace

Listener::~Listener() { (void)Close(); }

std::vector<net::AddrPtr> Listener::AddrList() const { return addrs_; }

Error Listener::Close() {
    if (closed_.exchange(true)) return {};
    // Every connection ends with its server, and the socket closes before the next is touched.
    for (auto& s : servers_) s->CloseAll();
    return {};
}

std::string Listener::Config() const {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    if (config_.Users)
        for (const auto& [uuid, _] : *config_.Users) users.push_back(uuid);
    // Tokens show as digests: a changed token still changes the text.
    nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
    if (config_.Token)
        for (const std::string& t : *config_.Token) tokens.push_back(listenerconfig::DigestOf(t));
    nlohmann::ordered_json j = {
        {"enable", config_.Enable},
        {"listen", config_.Listen},
        {"token", tokens},
        {"users", users},
        {"certificate", config_.Certificate.empty() ? "" : "<set>"},
        {"congestion-controller", config_.CongestionController},
        {"max-idle-time", config_.MaxIdleTime},
        {"authentication-timeout", config_.AuthenticationTimeout},
        {"alpn", config_.ALPN ? *config_.ALPN : std::vector<std::string>{}},
        {"max-udp-relay-packet-size", config_.MaxUdpRelayPacketSize},
        {"cwnd", config_.CWND},
        {"bbr-profile", config_.BBRProfile},
    };
    return j.dump();
}

Result<std::shared_ptr<Listener>> New(listenerconfig::TuicServer config,
                                      std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<inbound::Addition> additions) {
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUIC"), inbound::WithSpecialRules("")};
    auto [handler, herr] = sing::NewListenerHandler(sing::ListenerConfig{.Tunnel = tunnel,
                                                                         .Type = constant::Type::Tuic,
                                                                         .Additions = additions,
                                                                         .MuxOption = config.MuxOption});
    if (herr) return herr;

    if (!config.EchKey.empty()) return errors::New("tuic: ECH is not available over QUIC");

    tuic::ServerOption o;
    // The key pair: the loader's checks and errors, then the PEM the QUIC server takes.
    Result<ca::KeyPairLoader> loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
    if (!loader) return loader.Err();
    if (config.Certificate.empty() && config.PrivateKey.empty()) {
        auto pair = ca::NewRandomTLSKeyPair("rsa");
        if (!pair) return pair.Err();
        o.TlsConfig.certificatePem = pair->CertificatePEM;
        o.TlsConfig.privateKeyPem = pair->PrivateKeyPEM;
    } else {
        auto cert = ca::PEMOf(config.Certificate);
        if (!cert) return cert.Err();
        auto key = ca::PEMOf(config.PrivateKey);
        if (!key) return key.Err();
        o.TlsConfig.certificatePem = std::move(*cert);
        o.TlsConfig.privateKeyPem = std::move(*key);
    }
    stdtls::Config clientAuth;
    clientAuth.Time = [] { return stdtls::Now(); };
    clientAuth.ClientAuth = ca::ClientAuthTypeOf(config.ClientAuthType, config.ClientAuthCert);
    if (clientAuth.ClientAuth == stdtls::ClientAuthType::VerifyClientCertIfGiven ||
        clientAuth.ClientAuth == stdtls::ClientAuthType::RequireAndVerifyClientCert) {
        Result<stdtls::CertPoolPtr> roots = ca::LoadCertificates(config.ClientAuthCert);
        if (!roots) return roots.Err();
        clientAuth.ClientCAs = *roots;
    }
    quic::ServerClientAuthFromCore(clientAuth, o.TlsConfig);
    o.TlsConfig.alpn = config.ALPN && !config.ALPN->empty() ? *config.ALPN : std::vector<std::string>{"h3"};

    if (config.MaxIdleTime == 0) config.MaxIdleTime = 15000;
    if (config.AuthenticationTimeout == 0) config.AuthenticationTimeout = 1000;
    o.QuicConfig.maxIdleTimeout = std::chrono::milliseconds(config.MaxIdleTime);
    o.QuicConfig.maxIncomingStreams = int64_t(4294967295);
    o.QuicConfig.maxIncomingUniStreams = int64_t(4294967295);
    o.QuicConfig.allow0RTT = true;
    o.QuicConfig.enableDatagrams = true;
    o.QuicConfig.initialStreamReceiveWindow = 1572864;
    o.QuicConfig.maxStreamReceiveWindow = 15728640;
    o.QuicConfig.initialConnectionReceiveWindow = 6710886;
    o.QuicConfig.maxConnectionReceiveWindow = 67108864;

    if (config.CWND == 0) config.CWND = 32;
    if (config.MaxUdpRelayPacketSize == 0) config.MaxUdpRelayPacketSize = 1500;
    int64_t frame = std::min<int64_t>(config.MaxUdpRelayPacketSize + kPacketOverhead, 1400);
    config.MaxUdpRelayPacketSize = frame - kPacketOverhead;
    o.QuicConfig.maxDatagramFrameSize = uint64_t(frame);

    if (config.Token) {
        for (const std::string& token : *config.Token) o.Tokens.push_back(tuic_v4::GenTKN(token));
    }
    if (config.Users) {
        for (const auto& [text, password] : *config.Users) {
            std::array<uint8_t, 16> id{};
            if (auto u = utils::ParseUUID(text)) id = u->bytes;
            o.Users[id] = password;
        }
    }
    o.CongestionController = config.CongestionController;
    o.CWND = int(config.CWND);
    o.BBRProfile = config.BBRProfile;
    o.AuthenticationTimeout = std::chrono::milliseconds(config.AuthenticationTimeout);
    o.MaxUdpRelayPacketSize = int(config.MaxUdpRelayPacketSize);

    sing::ListenerHandlerPtr h = handler;
    // Returns once the destination was dialled: a version 4 client reads in the Response whether
    // it was reached.
    o.HandleTcpFn = [h](net::ConnPtr conn, socks5::Addr target,
                        std::vector<inbound::Addition> adds) -> runtime::Task<Error> {
        co_return co_await h->DialSocket(target, std::move(conn), std::move(adds));
    };
    o.HandleUdpFn = [tunnel, additions](socks5::Addr target, constant::UDPPacketPtr packet,
                                        std::vector<inbound::Addition> adds) -> runtime::Task<Error> {
        std::vector<inbound::Addition> all = additions;
        all.insert(all.end(), adds.begin(), adds.end());
        auto [p, m] = inbound::NewPacket(target, std::move(packet), constant::Type::Tuic, all);
        tunnel->HandleUDPPacket(std::move(p), std::move(m));
        co_return Error{};
    };

    std::shared_ptr<Listener> l(new Listener());
    size_t start = 0;
    for (;;) {
        size_t comma = config.Listen.find(',', start);
        std::string part =
            config.Listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        net::AddrPtr addr;
        // The socket and its QUIC listener share a loop, so that Close frees the port before it
        // returns (a re-created server binds the same address at once).
        auto s = quic::OnOneLoop([&]() -> Result<std::shared_ptr<tuic::Server>> {
            auto pc = lc->ListenPacket(nullptr, "udp", part);
            if (!pc) return pc.Err();
            if (Error err = sockopt::UDPReuseaddr(**pc))
                log::Warnln("Failed to Reuse UDP Address: %s", err.Message());
            addr = (*pc)->LocalAddr();
            auto made = tuic::Server::NewServer(o, *pc);
            if (!made) {
                (void)(*pc)->Close();
                return made;
            }
            runtime::Spawn([](std::shared_ptr<tuic::Server> s) -> runtime::Task<void> {
                (void)co_await s->Serve();
            }(*made));
            return made;
        });
        if (!s) {
            (void)l->Close();
            return s.Err();
        }
        l->addrs_.push_back(addr);
        l->servers_.push_back(*s);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    l->config_ = std::move(config);
    return l;
}

}  // namespace core::tuiclistener
