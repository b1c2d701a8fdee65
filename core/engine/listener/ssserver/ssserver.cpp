/*
 * Serves Shadowsocks clients over TCP, UDP, UDP-over-TCP and kcptun, and passes their streams and
 * datagrams to the tunnel. New sends ciphers the service does not know to the single-cipher server
 * and builds a Listener for the others. HandleConn and RelayUDP feed encrypted traffic to
 * service_, which calls the Bridge back with plain streams and datagrams and their destinations.
 * New must set service_ and simpleObfs_ before it opens sockets, because accepted connections and
 * the spawned tasks use them.
 */
#include "core/engine/listener/ssserver/ssserver.h"

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/sing/sing.h"
#include "core/engine/transport/uot/uot.h"

namespace core::ssserver {

namespace {

// Replies of a UDP-over-TCP stream go back over it, from the address they come from.
class UotReplier final : public ssmethod::PacketReplier {
  public:
    // Shares the connection with ServeUot, so a packet the tunnel still holds can try to reply
    // after the read loop has ended without touching a destroyed object.
    explicit UotReplier(std::shared_ptr<uot::Conn> conn) : conn_(std::move(conn)) {}
    // Awaits here instead of returning the inner task, so the converted address lives in this
    // frame until the write is done. The payload is only a view and must stay valid for as long.
    Task<net::IoResult> WriteBack(std::span<const uint8_t> payload, const socks5::Addr& from) override {
        co_return co_await conn_->WriteTo(payload, ssmethod::ToNetAddr(from));
    }

  private:
    std::shared_ptr<uot::Conn> conn_;
};

}  // namespace

// What the service hands on goes to the tunnel with the inbound's additions (and the 2022 user).
class Listener::Bridge final : public ssmethod::ServiceHandler {
  public:
    Bridge(constant::TunnelPtr tunnel, std::vector<Addition> additions, sing::ListenerHandlerPtr handler)
        : tunnel_(std::move(tunnel)), additions_(std::move(additions)), handler_(std::move(handler)) {}

    Task<void> NewConnection(net::ConnPtr conn, socks5::Addr destination, net::AddrPtr source,
                             std::string user) override {
        // The camouflage layer's user, when it named one, is the connection's.
        auto [camouflaged, found] = sslistener::CamouflageUser(conn);
        // A camouflage user replaces the Shadowsocks one, even for a 2022 method that named its
        // own.
        std::vector<Addition> additions = With(found ? camouflaged : user);
        // Zero means an ordinary destination; any other value is the UDP-over-TCP version, and the
        // stream then carries datagrams instead of going to the handler.
        if (uint8_t version = uot::VersionOf(destination)) {
            co_await ServeUot(std::move(conn), version, std::move(source), std::move(additions));
            co_return;
        }
        co_await handler_->HandleSocket(destination, std::move(conn), std::move(additions));
    }

    void NewPacket(buf::Buffer payload, socks5::Addr destination, net::AddrPtr source, std::string user,
                   ssmethod::PacketReplierPtr reply) override {
        // Read before the replier is moved into the packet; afterwards reply is null.
        net::AddrPtr inAddr = reply->InAddr();
        auto packet =
            std::make_shared<sslistener::ServerPacket>(std::move(payload), source, inAddr, std::move(reply));
        tunnel_->HandleUDPPacket(
            packet, sslistener::NewMetadata(constant::NetWork::UDP, destination, source, inAddr, With(user)));
    }

    const constant::TunnelPtr& Tunnel() const { return tunnel_; }

  private:
    // Works on a copy, since additions_ is shared by all connections and one client's user must
    // not leak into the next. An empty user adds nothing.
    std::vector<Addition> With(const std::string& user) const {
        std::vector<Addition> a = additions_;
        if (!user.empty()) a.push_back(sslistener::WithInUser(user));
        return a;
    }

    Task<void> ServeUot(net::ConnPtr conn, uint8_t version, net::AddrPtr source,
                        std::vector<Addition> additions) {
        // Version 2 opens with a request that has to be read off before the first packet; version
        // 1 starts with packets at once.
        if (version == uot::Version2) {
            Result<uot::Request> req = co_await uot::ReadRequest(*conn);
            // Connect mode (packets without addresses) is not spoken here; reading its packets as
            // addressed ones would send garbage, so such a stream is closed.
            if (!req || req->IsConnect) {
                (void)conn->Close();
                co_return;
            }
        }
        // The connection is shared, not moved, because it is closed here when the loop ends.
        auto packets = uot::NewConn(conn);
        auto reply = std::make_shared<UotReplier>(packets);
        for (;;) {
            net::WaitReadFromResult r = co_await packets->WaitReadFrom();
            if (r.err) break;
            socks5::Addr target = socks5::ParseAddrToSocksAddr(r.addr);
            // An address that has no SOCKS form costs only its own datagram; the stream goes on.
            if (target.Empty()) continue;
            // The inbound address is null: these datagrams came over a stream, not in on a UDP
            // socket. All of them share one replier.
            auto packet =
                std::make_shared<sslistener::ServerPacket>(std::move(r.buffer), source, nullptr, reply);
            tunnel_->HandleUDPPacket(
                packet, sslistener::NewMetadata(constant::NetWork::UDP, target, source, nullptr, additions));
        }
        (void)conn->Close();
    }

    constant::TunnelPtr tunnel_;
    std::vector<Addition> additions_;
    sing::ListenerHandlerPtr handler_;  // streams go through it, for its magic destinations
};

Task<void> Listener::Serve(net::ConnPtr conn) { return HandleConn(std::move(conn), {}); }

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition>) {
    if (simpleObfs_) conn = simpleObfs_(conn);
    // Taken on a line of its own: within the call below, conn could be moved from before
    // RemoteAddr was asked, since argument order is unspecified.
    net::AddrPtr source = conn->RemoteAddr();
    // A refused request has already been read to its end and closed by the service.
    (void)co_await service_->NewConnection(std::move(conn), std::move(source));
}

// Static, with the listener passed as a shared pointer, so the loop keeps it alive while it runs.
// Only closing the socket's UDPListener ends the loop.
Task<void> Listener::RelayUDP(std::shared_ptr<Listener> self, std::shared_ptr<sslistener::UDPListener> u) {
    net::EnhancePacketConnPtr reader = net::NewEnhancePacketConn(u->PacketConn());
    net::RetryBackoff backoff;
    for (;;) {
        net::WaitReadFromResult r = co_await reader->WaitReadFrom();
        // A read error on an open socket is treated as passing: the loop waits and tries again, so
        // one failure does not stop the relay. Without the wait a lasting error would spin.
        if (r.err) {
            r.buffer.Release();
            if (u->Closed()) co_return;
            co_await backoff.Wait();
            continue;
        }
        backoff.Reset();
        // A datagram the service refuses is dropped without a word.
        (void)self->service_->NewPacket(u->PacketConn(), std::move(r.buffer), r.addr);
    }
}

Task<void> Listener::ServeKcp(std::shared_ptr<Listener> self, kcptun::ServerPtr kcp, net::PacketConnPtr pc) {
    // Only a weak reference is kept while kcptun serves. The strong one is dropped before the
    // await, or this frame would hold the listener for as long as the socket is served.
    std::weak_ptr<Listener> weak = self;
    self.reset();
    // A named handler: a temporary inside the awaited expression is destroyed twice by this compiler.
    std::function<Task<void>(net::ConnPtr)> handler = [weak](net::ConnPtr stream) {
        return HandleKcpStream(weak, std::move(stream));
    };
    Error err = co_await kcp->Serve(std::move(pc), std::move(handler));
    (void)err;  // the socket was closed, or failed: the listener's Close reports nothing either
}

Task<void> Listener::HandleKcpStream(std::weak_ptr<Listener> weak, net::ConnPtr stream) {
    // A stream that arrives after the listener is gone is dropped. Otherwise l, kept in this
    // frame, holds the listener until the connection is done.
    if (auto l = weak.lock()) co_await l->HandleConn(std::move(stream), {});
}

Result<std::shared_ptr<constant::MultiAddrListener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                                         constant::TunnelPtr tunnel,
                                                         std::vector<Addition> additions,
                                                         ShadowsocksServer config) {
    // The defaults apply only when the caller gave no additions at all; they are not merged with
    // given ones.
    if (additions.empty()) {
        additions = {sslistener::WithInName("DEFAULT-SHADOWSOCKS"), sslistener::WithSpecialRules("")};
    }
    // The name is compared as written: "aes-128-gcm" goes to the service, "AES-128-GCM" to the
    // single-cipher server.
    if (!ssmethod::IsKnownMethod(config.Cipher)) {
        Result<std::shared_ptr<sslistener::Listener>> single =
            sslistener::New(std::move(lc), std::move(tunnel), std::move(additions), std::move(config));
        if (!single) return single.Err();
        return std::shared_ptr<constant::MultiAddrListener>(*single);
    }
    auto l = std::shared_ptr<Listener>(new Listener());
    l->config_ = config;
    // Copies the tunnel, which is moved into the Bridge just after; later steps get it back
    // through Tunnel().
    Result<sing::ListenerHandlerPtr> handler = sslistener::NewBridge(tunnel, config.MuxOption);
    if (!handler) return handler.Err();
    l->bridge_ =
        std::make_shared<Listener::Bridge>(std::move(tunnel), std::move(additions), std::move(*handler));
    Result<ssmethod::ServicePtr> service =
        ssmethod::NewService(config.Cipher, config.Password, {}, nullptr, l->bridge_);
    if (!service) return service.Err();
    l->service_ = *service;
    if (Error err = sslistener::CheckSecurityModes(config)) return err;
    // From here on lc is the layered configuration, so the sockets opened below are opened through
    // it.
    Result<std::shared_ptr<constant::InboundListenConfig>> layered =
        sslistener::CamouflageLayer(lc, l->bridge_->Tunnel(), config);
    if (!layered) return layered.Err();
    lc = std::move(*layered);
    Result<std::function<net::ConnPtr(net::ConnPtr)>> obfsWrap = sslistener::SimpleObfsWrapper(config);
    if (!obfsWrap) return obfsWrap.Err();
    l->simpleObfs_ = *obfsWrap;
    kcptun::ServerPtr kcp;
    // The settings are checked on a copy with the defaults filled in, before any socket is opened.
    if (config.KcpTun.Enable) {
        kcptun::Config kc = config.KcpTun;
        kc.FillDefaults();
        if (Error err = kc.Validate()) return err;
        kcp = kcptun::NewServer(config.KcpTun);
    }
    for (const std::string& addr : sslistener::SplitListen(config.Listen)) {
        // kcptun runs over UDP, so it needs this socket even when Udp is off.
        if (config.Udp || kcp) {
            Result<net::PacketConnPtr> pc = sslistener::ListenUDP(*lc, addr);
            // Earlier addresses may already have sockets and running tasks, and RelayUDP holds the
            // listener itself. Returning alone would leave them serving, so they are closed first.
            if (!pc) {
                (void)l->Close();
                return pc.Err();
            }
            auto u = std::make_shared<sslistener::UDPListener>(*pc);
            // Recorded before its task starts, so that closing the listener can reach the socket.
            l->udpListeners_.push_back(u);
            if (kcp) {
                // kcptun replaces TCP on this address: its streams are the Shadowsocks connections.
                runtime::Spawn(Listener::ServeKcp(l, kcp, u->PacketConn()));
                continue;
            }
            runtime::Spawn(Listener::RelayUDP(l, u));
        }
        if (Error err = Listener::ListenTCP(l, *lc, addr)) return err;
    }
    return std::shared_ptr<constant::MultiAddrListener>(l);
}

}  // namespace core::ssserver
