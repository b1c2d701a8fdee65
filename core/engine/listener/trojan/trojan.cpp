#include "core/engine/listener/trojan/trojan.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/mux/mux.h"

namespace core::trojanlistener {

const Error ErrUnavailable = errors::Sentinel("not available yet");

std::string TrojanServer::String() const {
    using listenerconfig::DigestOf;
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const TrojanUser& u : Users)
        users.push_back({{"Username", u.Username}, {"Password", DigestOf(u.Password)}});
    nlohmann::ordered_json j = {{"Enable", Enable}, {"Listen", Listen}, {"Users", users}, {"WsPath", WsPath}};
    proxyserver::PutTLSKeys(j, *this);
    j["AllowInsecure"] = AllowInsecure;
    proxyserver::PutLayerKeys(j, *this);
    j["MuxOption"] = listenerconfig::ToJSON(MuxOption);
    j["TrojanSSOption"] = {{"Enabled", SSOption.Enabled},
                           {"Method", SSOption.Method},
                           {"Password", DigestOf(SSOption.Password)}};
    return listenerconfig::Text(j);
}

namespace {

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

}  // namespace

Task<void> Listener::serve(std::shared_ptr<Listener> keep, net::ConnPtr conn) {
    // `keep` holds the listener for as long as this stream runs on its own loop.
    if (tlsConfig_) conn = stdtls::Server(std::move(conn), tlsConfig_);
    if (grpcHandler_ && co_await proxyserver::ServeHTTP2(conn, tlsConfig_ != nullptr, true, grpcHandler_))
        co_return;
    if (!config_.WsPath.empty()) {
        Result<net::ConnPtr> ws =
            co_await proxyserver::UpgradeWebsocket(std::move(conn), config_.WsPath, false);
        if (ws) co_await HandleConn(std::move(*ws), additions_);
        co_return;
    }
    co_await HandleConn(std::move(conn), additions_);
}

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition> additions) {
    proxyserver::Closer guard{conn};
    if (pickCipher_) conn = pickCipher_->StreamConn(conn);
    trojan::KeyBytes key;
    if ((co_await net::ReadFull(*conn, key)).err) co_return;
    auto user = keys_.find(key);
    if (user == keys_.end()) co_return;
    additions.push_back(sslistener::WithInUser(user->second));
    uint8_t crlf[2];
    if ((co_await net::ReadFull(*conn, crlf)).err) co_return;
    guard.conn.reset();
    co_await serveRequest(std::move(conn), std::move(additions), false);
}

Task<void> Listener::serveRequest(net::ConnPtr conn, std::vector<Addition> additions, bool muxed) {
    proxyserver::Closer guard{conn};
    Result<uint8_t> command = co_await socks5::ReadByte(*conn);
    if (!command) co_return;
    if (*command != trojan::CommandTCP && *command != trojan::CommandUDP && *command != trojan::CommandMux)
        co_return;
    socks5::AddrResult target = co_await socks5::ReadAddr0(*conn);
    if (target.err) co_return;
    uint8_t crlf[2];
    if (!muxed && (co_await net::ReadFull(*conn, crlf)).err) co_return;

    if (*command == trojan::CommandTCP) {
        guard.conn.reset();
        co_await handler_->HandleSocket(target.addr, std::move(conn), std::move(additions));
        co_return;
    }
    if (*command == trojan::CommandMux) {
        if (muxed) co_return;
        guard.conn.reset();
        co_await serveMux(std::move(conn), std::move(additions));
        co_return;
    }
    auto pc = trojan::NewPacketConn(conn);
    auto rAddr = proxyserver::NewAssociationAddr("Trojan", conn->RemoteAddr());
    const net::AddrPtr inAddr = conn->LocalAddr();
    for (;;) {
        net::WaitReadFromResult r = co_await pc->WaitReadFrom();
        if (r.err) co_return;
        socks5::Addr to = socks5::ParseAddrToSocksAddr(r.addr);
        constant::MetadataPtr m = metadataOf(constant::NetWork::UDP, to, rAddr, inAddr, additions);
        tunnel_->HandleUDPPacket(std::make_shared<packet>(pc, rAddr, std::move(r.buffer)), std::move(m));
    }
}

Task<void> Listener::serveMux(net::ConnPtr conn, std::vector<Addition> additions) {
    mux::SessionPtr session = mux::NewSession(std::move(conn), mux::Protocol::kSmux, false);
    auto self = shared_from_this();
    for (;;) {
        Result<net::ConnPtr> stream = co_await session->Accept();
        if (!stream) break;
        runtime::Loop& home = *(*stream)->Home();
        runtime::Spawn(
            runtime::LoopExecutor(home),
            [](std::shared_ptr<Listener> l, net::ConnPtr s, std::vector<Addition> a) -> Task<void> {
                co_await l->serveRequest(std::move(s), std::move(a), true);
            }(self, std::move(*stream), additions));
    }
    (void)session->Close();
}

Result<std::shared_ptr<Listener>> New(TrojanServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    if (additions.empty())
        additions = {sslistener::WithInName("DEFAULT-TROJAN"), sslistener::WithSpecialRules("")};
    std::shared_ptr<Listener> sl(new Listener());
    sl->tunnel_ = tunnel;
    sl->additions_ = std::move(additions);
    auto [handler, herr] = sing::NewListenerHandler({.Tunnel = tunnel,
                                                     .Type = constant::Type::Trojan,
                                                     .Additions = {},
                                                     .UDPTimeout = std::chrono::nanoseconds(0),
                                                     .MuxOption = config.MuxOption});
    if (herr) return herr;
    sl->handler_ = std::move(handler);
    for (const TrojanUser& u : config.Users) sl->keys_[trojan::Key(u.Password)] = u.Username;

    if (config.SSOption.Enabled) {
        if (config.SSOption.Password.empty()) return errors::New("empty password");
        if (config.SSOption.Method.empty()) config.SSOption.Method = "AES-128-GCM";
        Result<shadowsocks::CipherPtr> cipher =
            shadowsocks::PickCipher(config.SSOption.Method, {}, config.SSOption.Password);
        if (!cipher) return cipher.Err();
        sl->pickCipher_ = std::move(*cipher);
    }

    Result<proxyserver::Security> security = proxyserver::ServerSecurity(config, ErrUnavailable);
    if (!security) return security.Err();
    const bool certificate = security->Certificate;
    std::shared_ptr<stdtls::Config> tlsConfig = std::move(security->TLS);
    Result<proxyserver::ListenerWrap> wrap = proxyserver::CamouflageWrap(config, tunnel);
    if (!wrap) return wrap.Err();
    if (!config.GrpcServiceName.empty() && tlsConfig) tlsConfig->NextProtos.push_back("h2");
    if (!config.WsPath.empty() && tlsConfig) tlsConfig->NextProtos.push_back("http/1.1");
    // Each call is one stream: the listener outlives its connections' handlers.
    if (!config.GrpcServiceName.empty())
        sl->grpcHandler_ = proxyserver::NewGrpcHandler(
            config.GrpcServiceName, sl,
            [raw = sl.get()](net::ConnPtr c) { return raw->HandleConn(std::move(c), raw->additions_); });
    if (!certificate && !*wrap && !sl->pickCipher_ && !config.AllowInsecure)
        return errors::New(
            "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure "
            "config");
    sl->tlsConfig_ = std::move(tlsConfig);
    sl->config_ = std::move(config);

    if (Error err = sl->sockets_.Open(*lc, sl->config_.Listen, *wrap,
                                      [sl](net::ConnPtr c) { return sl->serve(sl, std::move(c)); }))
        return err;
    return sl;
}

}  // namespace core::trojanlistener
