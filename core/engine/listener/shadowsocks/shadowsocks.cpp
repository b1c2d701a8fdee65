#include "core/engine/listener/shadowsocks/shadowsocks.h"

#include "core/engine/listener/sing/sing.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/listener/jls/jls.h"
#include "core/engine/listener/shadowtls/shadowtls.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/restls/restls.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace core::sslistener {

namespace {

const Error ErrAddressInvalid = errors::Sentinel("address is invalid");

class ReplyThrough final : public ssmethod::PacketReplier {
  public:
    ReplyThrough(net::EnhancePacketConnPtr pc, net::AddrPtr client)
        : pc_(std::move(pc)), client_(std::move(client)) {}
    Task<net::IoResult> WriteBack(std::span<const uint8_t> payload, const socks5::Addr& from) override {
        std::span<const uint8_t> head = from.Bytes();
        pool::Bytes out = pool::Get(int64_t(head.size() + payload.size()));
        std::copy(head.begin(), head.end(), out.data());
        std::copy(payload.begin(), payload.end(), out.data() + head.size());
        net::IoResult w = co_await pc_->WriteTo(out.span(), client_);
        (void)pool::Put(std::move(out));
        co_return net::IoResult{w.err ? 0 : payload.size(), w.err};
    }

  private:
    net::EnhancePacketConnPtr pc_;
    net::AddrPtr client_;
};

class PlainListenConfig final : public constant::InboundListenConfig {
  public:
    Result<net::ListenerPtr> Listen(runtime::ContextPtr, const std::string&,
                                    const std::string& address) override {
        Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
        if (!ap) return ap.Err();
        return net::ListenTCP(*ap);
    }
    Result<net::PacketConnPtr> ListenPacket(runtime::ContextPtr, const std::string&,
                                            const std::string& address) override {
        Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
        if (!ap) return ap.Err();
        return net::ListenUDP(*ap);
    }
};

}  // namespace

Addition WithInName(std::string name) {
    return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithSpecialRules(std::string rules) {
    return [rules = std::move(rules)](constant::Metadata& m) { m.SpecialRules = rules; };
}
Addition WithInUser(std::string user) {
    return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

std::string ShadowsocksServer::String() const {
    using listenerconfig::ToJSON;
    return listenerconfig::Text({{"Enable", Enable},
                                 {"Listen", Listen},
                                 {"Password", listenerconfig::DigestOf(Password)},
                                 {"Cipher", Cipher},
                                 {"Udp", Udp},
                                 {"mux-option", ToJSON(MuxOption)},
                                 {"shadow-tls", ToJSON(ShadowTLS)},
                                 {"res-tls", ToJSON(ResTLS)},
                                 {"jls-config", ToJSON(JLSConfig)},
                                 {"kcp-tun", ToJSON(KcpTun)},
                                 {"simple-obfs", ToJSON(SimpleObfs)}});
}

Error CheckSecurityModes(const ShadowsocksServer& config) {
    std::vector<std::string> on;
    if (config.ShadowTLS.Enable) on.push_back("shadow-tls");
    if (config.ResTLS.Enable) on.push_back("res-tls");
    if (config.JLSConfig.Enable) on.push_back("jls");
    if (on.size() > 1) {
        std::string names;
        for (const std::string& n : on) names += (names.empty() ? "" : ", ") + n;
        return errors::New("security modes are mutually exclusive: " + names);
    }
    // Its settings load, but this build has no Restls handshake to serve them with.
    if (!on.empty() && on.front() == "res-tls") return gofmt::Errorf("res-tls: %w", restls::ErrUnavailable);
    return Error();
}

namespace {

// TCP listeners wrapped by the camouflage layer; datagram sockets as they are.
class CamouflageListenConfig final : public constant::InboundListenConfig {
  public:
    using Wrap = std::function<net::ListenerPtr(net::ListenerPtr)>;
    CamouflageListenConfig(std::shared_ptr<constant::InboundListenConfig> inner, Wrap wrap)
        : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
    Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, const std::string& network,
                                    const std::string& address) override {
        Result<net::ListenerPtr> l = inner_->Listen(std::move(ctx), network, address);
        if (!l) return l;
        return wrap_(std::move(*l));
    }
    Result<net::PacketConnPtr> ListenPacket(runtime::ContextPtr ctx, const std::string& network,
                                            const std::string& address) override {
        return inner_->ListenPacket(std::move(ctx), network, address);
    }

  private:
    std::shared_ptr<constant::InboundListenConfig> inner_;
    Wrap wrap_;
};

}  // namespace

Result<std::shared_ptr<constant::InboundListenConfig>> CamouflageLayer(
    std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel, const ShadowsocksServer& config) {
    CamouflageListenConfig::Wrap wrap;
    if (config.ShadowTLS.Enable) {
        Result<shadowtlslistener::Builder> b = shadowtlslistener::New(std::move(tunnel), config.ShadowTLS);
        if (!b) return b.Err();
        wrap = [b = std::move(*b)](net::ListenerPtr l) { return b.NewListener(std::move(l)); };
    } else if (config.JLSConfig.Enable) {
        Result<jlslistener::Builder> b = jlslistener::New(std::move(tunnel), config.JLSConfig);
        if (!b) return b.Err();
        wrap = [b = std::move(*b)](net::ListenerPtr l) { return b.NewListener(std::move(l)); };
    } else {
        return lc;
    }
    return std::shared_ptr<constant::InboundListenConfig>(
        std::make_shared<CamouflageListenConfig>(std::move(lc), std::move(wrap)));
}

std::pair<std::string, bool> CamouflageUser(const net::ConnPtr& conn) {
    // The JLS user wins when both layers name one.
    if (auto jlsUser = jls::UserFromConn(conn); jlsUser.second) return jlsUser;
    return shadowtls::UserFromConn(conn);
}

std::vector<Addition> WithCamouflageUser(const net::ConnPtr& conn, std::vector<Addition> additions) {
    auto [user, found] = CamouflageUser(conn);
    if (found) additions.push_back(WithInUser(user));
    return additions;
}

Result<std::function<net::ConnPtr(net::ConnPtr)>> SimpleObfsWrapper(const ShadowsocksServer& config) {
    if (!config.SimpleObfs.Enable) return std::function<net::ConnPtr(net::ConnPtr)>();
    if (config.SimpleObfs.Mode == "tls")
        return std::function<net::ConnPtr(net::ConnPtr)>(obfs::NewTLSObfsServer);
    if (config.SimpleObfs.Mode == "http")
        return std::function<net::ConnPtr(net::ConnPtr)>(obfs::NewHTTPObfsServer);
    return errors::New("unsupported simple obfs mode: " + config.SimpleObfs.Mode);
}

constant::MetadataPtr NewMetadata(constant::NetWork network, const socks5::Addr& target,
                                  const net::AddrPtr& source, const net::AddrPtr& inAddr,
                                  const std::vector<Addition>& additions) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = network;
    m->Type = constant::Type::ShadowSocks;
    (void)m->SetRemoteAddress(target.String());
    if (source) {
        m->RawSrcAddr = source;
        if (auto ap = source->AddrPort()) {
            m->SrcIP = ap->Address().Unmap();
            m->SrcPort = ap->Port();
        }
    }
    if (inAddr) {
        if (auto ap = inAddr->AddrPort()) {
            m->InIP = ap->Address().Unmap();
            m->InPort = ap->Port();
        }
    }
    for (const Addition& a : additions) a(*m);
    return m;
}

Result<std::shared_ptr<sing::ListenerHandler>> NewBridge(constant::TunnelPtr tunnel,
                                                         const listenerconfig::MuxOption& mux) {
    auto [handler, err] = sing::NewListenerHandler({.Tunnel = std::move(tunnel),
                                                    .Type = constant::Type::ShadowSocks,
                                                    .Additions = {},
                                                    .UDPTimeout = std::chrono::nanoseconds(0),
                                                    .MuxOption = mux});
    if (err) return err;
    return handler;
}

Task<void> HandleSocket(const constant::TunnelPtr& tunnel, const socks5::Addr& target, net::ConnPtr conn,
                        const std::vector<Addition>& additions) {
    constant::MetadataPtr m =
        NewMetadata(constant::NetWork::TCP, target, conn->RemoteAddr(), conn->LocalAddr(), additions);
    co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

Task<net::IoResult> ServerPacket::WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) {
    socks5::Addr from = addr ? socks5::ParseAddrToSocksAddr(addr) : socks5::Addr();
    if (from.Empty()) co_return net::IoResult{0, ErrAddressInvalid};
    co_return co_await reply_->WriteBack(b, from);
}

std::shared_ptr<constant::InboundListenConfig> NewPlainListenConfig() {
    return std::make_shared<PlainListenConfig>();
}

Error UDPListener::Close() {
    closed_.store(true);
    return packetConn_->Close();
}

std::vector<std::string> SplitListen(const std::string& listen) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t comma = listen.find(',', at);
        out.push_back(listen.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

std::vector<net::AddrPtr> ServerBase::AddrList() const {
    std::vector<net::AddrPtr> out;
    for (const net::ListenerPtr& l : listeners_) out.push_back(l->Addr());
    for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
    return out;
}

Error ServerBase::Close() {
    closed_.store(true);
    Error last;
    for (const net::ListenerPtr& l : listeners_) {
        if (Error err = l->Close()) last = err;
    }
    for (const auto& u : udpListeners_) {
        if (Error err = u->Close()) last = err;
    }
    return last;
}

Task<void> ServerBase::Accept(std::shared_ptr<ServerBase> self, net::ListenerPtr l) {
    net::RetryBackoff backoff;
    for (;;) {
        Result<net::ConnPtr> c = co_await l->Accept();
        if (!c) {
            if (self->closed_.load()) co_return;
            co_await backoff.Wait();
            continue;
        }
        backoff.Reset();
        // The connection's task keeps the server (its cipher, service and tunnel) alive: a closed
        // server leaves its accepted connections running. A camouflage handshake bound the socket
        // to a loop already: the task runs there, so its reads and writes need no hop.
        runtime::Spawn(runtime::LoopExecutor(net::HandlerLoop(**c)),
                       [](std::shared_ptr<ServerBase> keep, Task<void> serve) -> Task<void> {
                           (void)keep;
                           co_await std::move(serve);
                       }(self, self->Serve(*c)));
    }
}

Error ServerBase::ListenTCP(const std::shared_ptr<ServerBase>& self, constant::InboundListenConfig& lc,
                            const std::string& addr) {
    Result<net::ListenerPtr> tl = lc.Listen(runtime::Context::Background(), "tcp", addr);
    if (!tl) {
        (void)self->Close();
        return tl.Err();
    }
    self->listeners_.push_back(*tl);
    runtime::Spawn(Accept(self, *tl));
    return Error();
}

Task<void> Listener::Serve(net::ConnPtr conn) { return HandleConn(std::move(conn), additions_); }

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition> additions) {
    additions = WithCamouflageUser(conn, std::move(additions));
    net::ConnPtr raw = conn;
    if (simpleObfs_) conn = simpleObfs_(conn);
    conn = net::NewDeadlineConn(pickCipher_->StreamConn(conn));
    socks5::AddrResult target = co_await socks5::ReadAddr0(*conn);
    if (target.err) {
        // Read to the client's end like every refusal, so that nothing tells why.
        co_await ssmethod::DrainAndClose(raw);
        co_return;
    }
    co_await handler_->HandleSocket(target.addr, std::move(conn), std::move(additions));
}

namespace {

Task<void> RelayUDP(std::shared_ptr<UDPListener> u, net::EnhancePacketConnPtr pc, constant::TunnelPtr tunnel,
                    std::vector<Addition> additions) {
    net::AddrPtr inAddr = u->LocalAddr();
    net::RetryBackoff backoff;
    for (;;) {
        net::WaitReadFromResult r = co_await pc->WaitReadFrom();
        if (r.err) {
            r.buffer.Release();
            if (u->Closed()) co_return;
            // A datagram that does not decrypt names its sender and is dropped at once; a failing
            // socket names none and is retried after a pause.
            if (!r.addr) co_await backoff.Wait();
            continue;
        }
        backoff.Reset();
        std::span<const uint8_t> a = socks5::SplitAddr(r.buffer.Bytes());
        if (a.empty()) continue;  // dropped without a word
        socks5::Addr target(a);
        r.buffer.Advance(a.size());
        auto reply = std::make_shared<ReplyThrough>(pc, r.addr);
        auto packet = std::make_shared<ServerPacket>(std::move(r.buffer), r.addr, inAddr, std::move(reply));
        tunnel->HandleUDPPacket(packet,
                                NewMetadata(constant::NetWork::UDP, target, r.addr, inAddr, additions));
    }
}

}  // namespace

Result<net::PacketConnPtr> ListenUDP(constant::InboundListenConfig& lc, const std::string& addr) {
    Result<net::PacketConnPtr> pc = lc.ListenPacket(runtime::Context::Background(), "udp", addr);
    if (!pc) return pc;
    if (Error err = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", err);
    return pc;
}

Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::InboundListenConfig& lc,
                                            shadowsocks::CipherPtr cipher, constant::TunnelPtr tunnel,
                                            std::vector<Addition> additions) {
    Result<net::PacketConnPtr> pc = ListenUDP(lc, addr);
    if (!pc) return pc.Err();
    auto u = std::make_shared<UDPListener>(*pc);
    net::EnhancePacketConnPtr relay = cipher->PacketConn(net::NewEnhancePacketConn(*pc));
    runtime::Spawn(RelayUDP(u, relay, std::move(tunnel), std::move(additions)));
    return u;
}

Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                      ShadowsocksServer config) {
    auto l = std::shared_ptr<Listener>(new Listener());
    l->config_ = config;
    l->tunnel_ = std::move(tunnel);
    l->additions_ = std::move(additions);
    Result<sing::ListenerHandlerPtr> handler = NewBridge(l->tunnel_, config.MuxOption);
    if (!handler) return handler.Err();
    l->handler_ = std::move(*handler);
    Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(config.Cipher, {}, config.Password);
    if (!cipher) return cipher.Err();
    l->pickCipher_ = *cipher;
    if (Error err = CheckSecurityModes(config)) return err;
    Result<std::shared_ptr<constant::InboundListenConfig>> layered = CamouflageLayer(lc, l->tunnel_, config);
    if (!layered) return layered.Err();
    lc = std::move(*layered);
    Result<std::function<net::ConnPtr(net::ConnPtr)>> obfsWrap = SimpleObfsWrapper(config);
    if (!obfsWrap) return obfsWrap.Err();
    l->simpleObfs_ = *obfsWrap;
    for (const std::string& addr : SplitListen(config.Listen)) {
        if (config.Udp) {
            Result<std::shared_ptr<UDPListener>> u =
                NewUDP(addr, *lc, l->pickCipher_, l->tunnel_, l->additions_);
            if (!u) {
                (void)l->Close();
                return u.Err();
            }
            l->udpListeners_.push_back(*u);
        }
        if (Error err = Listener::ListenTCP(l, *lc, addr)) return err;
    }
    return l;
}

Result<SSURL> ParseSSURL(std::string_view text) {
    boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(text);
    if (!u) return errors::New("parse " + std::string(text) + ": " + u.error().message());
    SSURL out;
    out.addr = std::string(u->encoded_host_and_port());
    if (u->has_userinfo()) {
        out.cipher = std::string(u->user());
        out.password = std::string(u->password());
    }
    return out;
}

}  // namespace core::sslistener
