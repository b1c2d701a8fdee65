#include "core/engine/listener/socks/socks.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/socks4/socks4.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::sockslistener {

namespace {

// Open UDP associations by the port they were asked on and the client's IP. With users, the relay
// serves a sender only while one of its control connections lives, so the relay is no open relay
// for anyone who can reach the port.
class associations {
  public:
    void Add(uint16_t port, netip::Addr ip) {
        std::lock_guard lock(mu_);
        ++open_[{port, ip}];
    }
    void Remove(uint16_t port, netip::Addr ip) {
        std::lock_guard lock(mu_);
        auto it = open_.find({port, ip});
        if (it != open_.end() && --it->second == 0) open_.erase(it);
    }
    bool Has(uint16_t port, netip::Addr ip) {
        std::lock_guard lock(mu_);
        return open_.count({port, ip}) > 0;
    }

  private:
    std::mutex mu_;  // guards open_
    std::map<std::pair<uint16_t, netip::Addr>, int> open_;
};

associations& openAssociations() {
    static associations a;
    return a;
}

std::optional<netip::AddrPort> addrPort(const net::AddrPtr& a) {
    if (!a) return std::nullopt;
    auto ap = a->AddrPort();
    if (!ap || !ap->Address().IsValid()) return std::nullopt;
    return netip::AddrPort(ap->Address().Unmap().WithZone(""), ap->Port());
}

// The connection to hand on once the handshake is done: the socket itself when nothing is
// buffered behind the handshake, so the relay can splice it.
net::ConnPtr handOff(const net::BufferedConnPtr& bc) {
    return bc->Buffered() == 0 && bc->Upstream() ? bc->Upstream() : net::ConnPtr(bc);
}

class relayPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    relayPacket(net::EnhancePacketConnPtr pc, net::AddrPtr rAddr, buf::Buffer buffer,
                std::span<const uint8_t> payload)
        : pc_(std::move(pc)), rAddr_(std::move(rAddr)), buffer_(std::move(buffer)), payload_(payload) {}
    std::span<const uint8_t> Data() const override { return payload_; }
    void Drop() override {
        buffer_.Release();
        payload_ = {};
    }
    net::AddrPtr LocalAddr() const override { return rAddr_; }
    net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        socks5::Addr from = socks5::ParseAddrToSocksAddr(addr);
        if (from.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        buf::Buffer out = buf::Buffer::NewSize(3 + from.Size() + b.size());
        const uint8_t head[3] = {0, 0, 0};
        out.Write(head);
        out.Write(from.Bytes());
        out.Write(b);
        net::IoResult w = co_await pc_->WriteTo(out.Bytes(), rAddr_);
        if (!w.err) w.n = b.size();
        co_return w;
    }

  private:
    net::EnhancePacketConnPtr pc_;
    net::AddrPtr rAddr_;
    buf::Buffer buffer_;
    std::span<const uint8_t> payload_;
};

// Runs an action just before the handshake's success reply goes out: a client may send its first
// datagram as soon as it reads the reply, so its association must be open by then.
class replyHook final : public net::Conn {
  public:
    replyHook(net::Conn& inner, std::function<void()> onReply)
        : inner_(inner), onReply_(std::move(onReply)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return inner_.Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        // The success reply: version 5, status 0, reserved 0, then the bound address.
        if (onReply_ && p.size() >= 10 && p[0] == 5 && p[1] == 0 && p[2] == 0)
            std::exchange(onReply_, nullptr)();
        return inner_.Write(p);
    }
    Error Close() override { return inner_.Close(); }
    net::AddrPtr LocalAddr() const override { return inner_.LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return inner_.RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_.SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_.SetWriteDeadline(t); }

  private:
    net::Conn& inner_;
    std::function<void()> onReply_;
};

std::vector<Addition> withUser(const std::vector<Addition>& additions, std::string user) {
    std::vector<Addition> out = additions;
    out.push_back(inbound::WithInUser(std::move(user)));
    return out;
}

// The handshakes run in frames of their own, gone before the tunnel relays the stream, so a
// long-lived connection keeps neither the handshake's state nor its read buffer.
Task<std::optional<HandOver>> socks4Handshake(net::ConnPtr conn, listenerauth::AuthStorePtr store,
                                              std::vector<Addition> additions) {
    net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
    auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
    socks4::ServerHandshakeResult hs = co_await socks4::ServerHandshake(*bc, authenticator);
    if (hs.err) {
        (void)bc->Close();
        co_return std::nullopt;
    }
    (void)bc->SetReadDeadline({});
    socks5::Addr target = socks5::ParseAddr(hs.addr);
    auto [c, metadata] = inbound::NewSocket(target, handOff(bc), constant::Type::Socks4,
                                            withUser(additions, std::move(hs.user)));
    co_return HandOver{std::move(c), std::move(metadata)};
}

Task<std::optional<HandOver>> socks5Handshake(net::ConnPtr conn, listenerauth::AuthStorePtr store,
                                              std::vector<Addition> additions) {
    net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
    auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
    auto local = addrPort(bc->LocalAddr());
    auto client = addrPort(bc->RemoteAddr());
    bool registered = false;
    replyHook hooked(*bc, [&] {
        if (!local || !client) return;
        openAssociations().Add(local->Port(), client->Address());
        registered = true;
    });
    socks5::ServerHandshakeResult hs = co_await socks5::ServerHandshake(hooked, authenticator);
    if (registered && (hs.err || hs.command != socks5::CmdUDPAssociate)) {
        openAssociations().Remove(local->Port(), client->Address());
        registered = false;
    }
    if (hs.err) {
        (void)bc->Close();
        co_return std::nullopt;
    }
    (void)bc->SetReadDeadline({});
    if (hs.command == socks5::CmdUDPAssociate) {
        // The association lives as long as this connection; what the client sends on it is
        // read and dropped without holding a buffer while it is idle.
        net::ConnPtr raw = handOff(bc);
        std::array<uint8_t, 512> sink{};
        for (;;) {
            net::IoResult r;
            if (raw != net::ConnPtr(bc)) {
                Error err = co_await raw->WaitReadable();
                if (err && !errors::Is(err, net::ErrUnsupported)) break;
                r = raw->TryRead(sink);
                if (errors::Is(r.err, net::ErrWouldBlock)) continue;
                if (errors::Is(r.err, net::ErrUnsupported)) r = co_await raw->Read(sink);
            } else {
                r = co_await bc->Read(sink);
            }
            if (r.err) break;
        }
        if (registered) openAssociations().Remove(local->Port(), client->Address());
        (void)bc->Close();
        co_return std::nullopt;
    }
    auto [c, metadata] = inbound::NewSocket(hs.addr, handOff(bc), constant::Type::Socks5,
                                            withUser(additions, std::move(hs.user)));
    co_return HandOver{std::move(c), std::move(metadata)};
}

}  // namespace

Task<std::optional<HandOver>> Handshake(net::ConnPtr conn, listenerauth::AuthStorePtr store,
                                        std::vector<Addition> additions) {
    net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
    net::PeekResult p = co_await bc->Peek(1);
    if (p.err || p.data.empty()) {
        (void)bc->Close();
        co_return std::nullopt;
    }
    const uint8_t version = p.data[0];
    if (version == 4)
        co_return co_await socks4Handshake(std::move(bc), std::move(store), std::move(additions));
    if (version == 5)
        co_return co_await socks5Handshake(std::move(bc), std::move(store), std::move(additions));
    (void)bc->Close();
    co_return std::nullopt;
}

Task<void> RunPicked(constant::TunnelPtr tunnel, Task<Picked> pick) {
    Picked next = co_await std::move(pick);
    if (next) co_await std::move(*next);
}

namespace {

// The tunnel's task for what a handshake handed over, or none.
Picked relayOf(const constant::TunnelPtr& tunnel, std::optional<HandOver> h) {
    if (!h) return std::nullopt;
    return tunnel->HandleTCPConn(std::move(h->conn), std::move(h->metadata));
}

template <class Shake>
Task<Picked> pickRelay(Shake shake, net::ConnPtr conn, constant::TunnelPtr tunnel,
                       listenerauth::AuthStorePtr store, std::vector<Addition> additions) {
    std::optional<HandOver> h = co_await shake(std::move(conn), std::move(store), std::move(additions));
    co_return relayOf(tunnel, std::move(h));
}

Task<void> dispatch(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                    std::vector<Addition> additions) {
    Task<Picked> pick = pickRelay(Handshake, std::move(conn), tunnel, std::move(store), std::move(additions));
    return RunPicked(std::move(tunnel), std::move(pick));
}

// The most sockets a SOCKS UDP port is read on, each on a loop of its own.
constexpr size_t kUDPReaders = 4;

// What a read loop makes a datagram's metadata from; the destination is the intake's, a view of
// the datagram made a SOCKS address only then.
struct intakeParts {
    const constant::UDPIntake& intake;
    const std::vector<Addition>& additions;
};

constant::MetadataPtr makeMetadata(const void* context, const constant::UDPPacketPtr& packet) {
    auto* parts = static_cast<const intakeParts*>(context);
    return inbound::NewPacket(socks5::Addr(parts->intake.destination), packet, constant::Type::Socks5,
                              parts->additions)
        .second;
}

Task<void> readLoop(net::EnhancePacketConnPtr pc, UDPListenerPtr owner, constant::TunnelPtr tunnel,
                    std::vector<Addition> additions, bool admission, listenerauth::AuthStorePtr store) {
    uint16_t port = 0;
    if (auto ap = addrPort(pc->LocalAddr())) port = ap->Port();
    packet::BatchReader reader(pc);
    constant::UDPIntake intake{owner.get(), {}, makeMetadata, nullptr};
    const intakeParts parts{intake, additions};
    intake.context = &parts;
    for (;;) {
        if (Error err = co_await reader.Fill()) {
            if (owner->Closed()) break;
            // A socket error that repeats must not spin the loop.
            co_await runtime::Sleep(std::chrono::milliseconds(1));
            continue;
        }
        while (net::WaitReadFromResult* r = reader.Next()) {
            if (admission && !inbound::IsRemoteAddrDisAllowed(r->addr)) continue;
            if (store && store->Authenticator()) {
                auto from = addrPort(r->addr);
                bool skip = admission && inbound::SkipAuthRemoteAddr(r->addr);
                if (!from || (!skip && !openAssociations().Has(port, from->Address()))) continue;
            }
            socks5::UDPPacketView decoded = socks5::ViewUDPPacket(r->Data());
            if (decoded.err) continue;
            intake.destination = decoded.addr;
            auto pkt = std::make_shared<relayPacket>(pc, r->addr, std::move(r->buffer), decoded.payload);
            co_await tunnel->ForwardUDPIntake(std::move(pkt), intake);
        }
    }
}

}  // namespace

class UDPListenerAccess {
  public:
    static const net::PacketConnPtr& Conn(UDPListener& l) { return l.packetConn_; }
};

std::string UDPListener::Address() const { return packetConn_->LocalAddr()->String(); }

Error UDPListener::Close() {
    closed_.store(true);
    Error err = packetConn_->Close();
    for (const net::PacketConnPtr& c : more_) (void)c->Close();
    return err;
}

Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                        std::vector<Addition> additions) {
    Task<Picked> pick =
        pickRelay(socks4Handshake, std::move(conn), tunnel, std::move(store), std::move(additions));
    return RunPicked(std::move(tunnel), std::move(pick));
}

Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                        std::vector<Addition> additions) {
    Task<Picked> pick =
        pickRelay(socks5Handshake, std::move(conn), tunnel, std::move(store), std::move(additions));
    return RunPicked(std::move(tunnel), std::move(pick));
}

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel,
                        std::vector<Addition> additions) {
    return NewWithConfig(inbound::NewListenConfig(), std::move(tunnel), std::move(additions),
                         httplistener::DefaultAuthServer(addr));
}

Result<UDPListenerPtr> NewUDP(const std::string& addr, constant::TunnelPtr tunnel,
                              std::vector<Addition> additions) {
    return NewUDPWithConfig(inbound::NewListenConfig(), std::move(tunnel), std::move(additions),
                            httplistener::DefaultAuthServer(addr));
}

Result<ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                  constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                  listenerconfig::AuthServer config) {
    return httplistener::ServeAuthServer(*lc, std::move(tunnel), std::move(additions), config,
                                         "DEFAULT-SOCKS", dispatch);
}

Result<UDPListenerPtr> NewUDPWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                        constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                        listenerconfig::AuthServer config) {
    bool isDefault = additions.empty();
    if (isDefault) additions = httplistener::DefaultAdditions("DEFAULT-SOCKS");
    Result<net::PacketConnPtr> pc = lc->ListenPacket(runtime::Context::Background(), "udp", config.Listen);
    if (!pc) return pc.Err();
    if (Error err = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", err);
    listenerauth::AuthStorePtr store = config.AuthStore ? config.AuthStore : listenerauth::Nil();
    bool admission = isDefault || store == listenerauth::Default();
    std::vector<net::PacketConnPtr> more = inbound::ShareUDPPort(*pc, config.Listen, *lc, kUDPReaders);
    auto l = std::make_shared<UDPListener>(*pc, config.Listen, more);
    inbound::ReadOnMoreLoops(more, [&](net::PacketConnPtr pc) {
        return readLoop(packet::NewEnhancePacketConn(std::move(pc)), l, tunnel, additions, admission, store);
    });
    net::EnhancePacketConnPtr epc = packet::NewEnhancePacketConn(*pc);
    runtime::Spawn(
        readLoop(std::move(epc), l, std::move(tunnel), std::move(additions), admission, std::move(store)));
    return l;
}

}  // namespace core::sockslistener
