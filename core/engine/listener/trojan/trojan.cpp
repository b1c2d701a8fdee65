#include "core/engine/listener/trojan/trojan.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/vmess/websocket.h"

namespace core::trojanlistener {

const Error ErrUnavailable = errors::Sentinel("not available yet");

std::string TrojanServer::String() const {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const TrojanUser& u : Users) users.push_back({{"username", u.Username}});
    nlohmann::ordered_json j = {
        {"enable", Enable},
        {"listen", Listen},
        {"users", users},
        {"ws-path", WsPath},
        {"grpc-service-name", GrpcServiceName},
        {"certificate", Certificate.empty() ? "" : "<set>"},
        {"client-auth-type", ClientAuthType},
        {"allow-insecure", AllowInsecure},
        {"reality", !RealityConfig.PrivateKey.empty()},
        {"ss-option", {{"enabled", SSOption.Enabled}, {"method", SSOption.Method}}},
    };
    return j.dump();
}

namespace {

// The source of one UDP association: its own name, so that the tunnel keeps its sessions apart
// from every other association of the same client.
class associationAddr final : public net::Addr {
  public:
    explicit associationAddr(net::AddrPtr remote)
        : remote_(std::move(remote)), id_(utils::NewUUIDV4().String()) {}
    std::string Network() const override { return "Trojan"; }
    std::string String() const override { return id_; }
    net::AddrPtr RawAddr() const override { return remote_; }
    std::optional<netip::AddrPort> AddrPort() const override {
        return remote_ ? remote_->AddrPort() : std::nullopt;
    }

  private:
    net::AddrPtr remote_;
    std::string id_;
};

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    packet(std::shared_ptr<trojan::PacketConn> pc, net::AddrPtr rAddr, buf::Buffer payload)
        : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
    std::span<const uint8_t> Data() const override {
        return payload_.IsNull() ? std::span<const uint8_t>() : payload_.Bytes();
    }
    void Drop() override { payload_.Release(); }
    net::AddrPtr LocalAddr() const override { return rAddr_; }
    net::AddrPtr InAddr() const override { return pc_->Stream()->LocalAddr(); }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        if (!addr) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        co_return co_await pc_->WriteTo(b, addr);
    }

  private:
    std::shared_ptr<trojan::PacketConn> pc_;
    net::AddrPtr rAddr_;
    buf::Buffer payload_;
};

constant::MetadataPtr metadataOf(constant::NetWork network, const socks5::Addr& target,
                                 const net::AddrPtr& source, const net::AddrPtr& inAddr,
                                 const std::vector<Addition>& additions) {
    constant::MetadataPtr m = sslistener::NewMetadata(network, target, source, inAddr, {});
    m->Type = constant::Type::Trojan;
    for (const Addition& a : additions) a(*m);
    return m;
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

}  // namespace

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
        runtime::Spawn(runtime::LoopExecutor(runtime::NextLoop()), self->serve(*c));
    }
}

Task<void> Listener::serve(net::ConnPtr conn) {
    if (tlsConfig_) conn = stdtls::Server(std::move(conn), tlsConfig_);
    if (!config_.GrpcServiceName.empty()) {
        bool h2 = !tlsConfig_;  // without TLS the clients speak HTTP/2 from the first byte
        if (tlsConfig_) {
            auto tlsConn = std::static_pointer_cast<stdtls::Conn>(conn);
            if (co_await tlsConn->Handshake()) {
                (void)conn->Close();
                co_return;
            }
            h2 = tlsConn->State().NegotiatedProtocol == "h2";
        }
        if (h2) {
            closer guard{conn};
            (void)co_await http2::ServeConn(conn, grpcHandler_);
            co_return;
        }
    }
    if (!config_.WsPath.empty()) {
        co_await serveWebsocket(std::move(conn));
        co_return;
    }
    co_await HandleConn(std::move(conn), additions_);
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
    if (!vmess::IsWebSocketUpgrade(*req)) {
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
    if (pickCipher_) conn = pickCipher_->StreamConn(conn);
    trojan::KeyBytes key;
    if ((co_await net::ReadFull(*conn, key)).err) co_return;
    auto user = keys_.find(key);
    if (user == keys_.end()) co_return;
    additions.push_back(sslistener::WithInUser(user->second));
    uint8_t crlf[2];
    if ((co_await net::ReadFull(*conn, crlf)).err) co_return;
    guard.conn.reset();
    co_await serveRequest(std::move(conn), std::move(additions));
}

Task<void> Listener::serveRequest(net::ConnPtr conn, std::vector<Addition> additions) {
    closer guard{conn};
    Result<uint8_t> command = co_await socks5::ReadByte(*conn);
    if (!command) co_return;
    if (*command != trojan::CommandTCP && *command != trojan::CommandUDP) co_return;
    socks5::AddrResult target = co_await socks5::ReadAddr0(*conn);
    if (target.err) co_return;
    uint8_t crlf[2];
    if ((co_await net::ReadFull(*conn, crlf)).err) co_return;

    if (*command == trojan::CommandTCP) {
        guard.conn.reset();
        constant::MetadataPtr m =
            metadataOf(constant::NetWork::TCP, target.addr, conn->RemoteAddr(), conn->LocalAddr(), additions);
        co_await tunnel_->HandleTCPConn(std::move(conn), std::move(m));
        co_return;
    }
    auto pc = trojan::NewPacketConn(conn);
    auto rAddr = std::make_shared<associationAddr>(conn->RemoteAddr());
    const net::AddrPtr inAddr = conn->LocalAddr();
    for (;;) {
        net::WaitReadFromResult r = co_await pc->WaitReadFrom();
        if (r.err) co_return;
        socks5::Addr to = socks5::ParseAddrToSocksAddr(r.addr);
        constant::MetadataPtr m = metadataOf(constant::NetWork::UDP, to, rAddr, inAddr, additions);
        tunnel_->HandleUDPPacket(std::make_shared<packet>(pc, rAddr, std::move(r.buffer)), std::move(m));
    }
}

Result<std::shared_ptr<Listener>> New(TrojanServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    if (additions.empty())
        additions = {sslistener::WithInName("DEFAULT-TROJAN"), sslistener::WithSpecialRules("")};
    std::shared_ptr<Listener> sl(new Listener());
    sl->tunnel_ = tunnel;
    sl->additions_ = std::move(additions);
    for (const TrojanUser& u : config.Users) sl->keys_[trojan::Key(u.Password)] = u.Username;

    if (config.SSOption.Enabled) {
        if (config.SSOption.Password.empty()) return errors::New("empty password");
        if (config.SSOption.Method.empty()) config.SSOption.Method = "AES-128-GCM";
        Result<shadowsocks::CipherPtr> cipher =
            shadowsocks::PickCipher(config.SSOption.Method, {}, config.SSOption.Password);
        if (!cipher) return cipher.Err();
        sl->pickCipher_ = std::move(*cipher);
    }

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
    if (config.ShadowTLS) return gofmt::Errorf("shadow-tls: %w", ErrUnavailable);
    if (config.ResTLS) return gofmt::Errorf("res-tls: %w", ErrUnavailable);
    if (config.JLS) return gofmt::Errorf("jls: %w", ErrUnavailable);
    std::optional<reality::Builder> realityBuilder;
    if (realityOn) {
        Result<reality::Builder> b =
            reality::Build(config.RealityConfig, [tunnel](std::string address, std::string proxy) {
                return dialDest(tunnel, std::move(address), std::move(proxy));
            });
        if (!b) return b.Err();
        realityBuilder = std::move(*b);
    }
    if (!config.GrpcServiceName.empty() && tlsConfig) tlsConfig->NextProtos.push_back("h2");
    if (!config.WsPath.empty() && tlsConfig) tlsConfig->NextProtos.push_back("http/1.1");
    if (!config.GrpcServiceName.empty()) {
        // Each call is one stream: the listener outlives its connections' handlers.
        std::weak_ptr<Listener> weak = sl;
        sl->grpcHandler_ =
            gun::NewServerHandler(config.GrpcServiceName, [weak](net::ConnPtr c) -> Task<void> {
                std::shared_ptr<Listener> self = weak.lock();
                if (!self) {
                    (void)c->Close();
                    co_return;
                }
                co_await self->HandleConn(std::move(c), self->additions_);
            });
    }
    if (!certificate && !realityOn && !sl->pickCipher_ && !config.AllowInsecure)
        return errors::New(
            "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure "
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

}  // namespace core::trojanlistener
