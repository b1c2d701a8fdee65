#include "core/engine/listener/tunnel/tunnel.h"

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::tunnellistener {

using runtime::Task;

namespace {

// The most sockets a UDP forward reads on, each on a loop of its own.
constexpr size_t kUDPReaders = 4;

class forwardPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    forwardPacket(net::EnhancePacketConnPtr pc, net::AddrPtr rAddr, buf::Buffer payload)
        : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
    std::span<const uint8_t> Data() const override {
        return payload_.IsNull() ? std::span<const uint8_t>() : std::span<const uint8_t>(payload_.Bytes());
    }
    void Drop() override { payload_.Release(); }
    net::AddrPtr LocalAddr() const override { return rAddr_; }
    net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
    // The client only ever talks to the one target, so the source is not conveyed.
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr) override {
        return pc_->WriteTo(b, rAddr_);
    }

  private:
    net::EnhancePacketConnPtr pc_;
    net::AddrPtr rAddr_;
    buf::Buffer payload_;
};

std::vector<Addition> withProxy(const std::string& proxy, std::vector<Addition> additions) {
    if (proxy.empty()) return additions;
    additions.insert(additions.begin(), inbound::WithSpecialProxy(proxy));
    return additions;
}

Task<void> handleConn(net::ConnPtr conn, socks5::Addr target, constant::TunnelPtr tunnel,
                      std::shared_ptr<const std::vector<Addition>> additions) {
    auto [c, metadata] = inbound::NewSocket(target, std::move(conn), constant::Type::Tunnel, *additions);
    co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

Task<void> acceptLoop(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed, socks5::Addr target,
                      constant::TunnelPtr tunnel, std::shared_ptr<const std::vector<Addition>> additions) {
    net::ConnHandler handle = [target, tunnel, additions](net::ConnPtr conn) {
        return handleConn(std::move(conn), target, tunnel, additions);
    };
    while (!closed->load()) {
        (void)co_await net::Serve(l, handle);
        if (closed->load()) break;
        co_await runtime::Sleep(std::chrono::milliseconds(5));
    }
}

// What a read loop makes a datagram's metadata from.
struct intakeParts {
    const socks5::Addr& target;
    const std::vector<Addition>& additions;
};

constant::MetadataPtr makeMetadata(const void* context, const constant::UDPPacketPtr& packet) {
    auto* parts = static_cast<const intakeParts*>(context);
    return inbound::NewPacket(parts->target, packet, constant::Type::Tunnel, parts->additions).second;
}

Task<void> readLoop(net::EnhancePacketConnPtr pc, std::shared_ptr<std::atomic<bool>> closed,
                    socks5::Addr target, constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    packet::BatchReader reader(pc);
    const intakeParts parts{target, additions};
    // The listener's read loops share closed: its address names the listener.
    const constant::UDPIntake intake{closed.get(), target.Bytes(), makeMetadata, &parts};
    for (;;) {
        if (Error err = co_await reader.Fill()) {
            if (closed->load()) break;
            co_await runtime::Sleep(std::chrono::milliseconds(1));
            continue;
        }
        while (net::WaitReadFromResult* r = reader.Next()) {
            auto pkt = std::make_shared<forwardPacket>(pc, r->addr, std::move(r->buffer));
            co_await tunnel->ForwardUDPIntake(std::move(pkt), intake);
        }
    }
}

}  // namespace

std::string Listener::Address() const { return listener_->Addr()->String(); }

Error Listener::Close() {
    closed_->store(true);
    return listener_->Close();
}

std::string PacketConn::Address() const { return conn_->LocalAddr()->String(); }

Error PacketConn::Close() {
    closed_->store(true);
    Error err = conn_->Close();
    for (const net::PacketConnPtr& c : more_) (void)c->Close();
    return err;
}

Result<ListenerPtr> New(const std::string& addr, const std::string& target, const std::string& proxy,
                        std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                        std::vector<Addition> additions) {
    Result<net::ListenerPtr> socket = lc->Listen(runtime::Context::Background(), "tcp", addr);
    if (!socket) return socket.Err();
    socks5::Addr t = socks5::ParseAddr(target);
    if (t.Empty()) {
        (void)(*socket)->Close();
        return gofmt::Errorf("invalid target address %s", target);
    }
    auto l = std::make_shared<Listener>();
    l->listener_ = *socket;
    l->addr_ = addr;
    l->target_ = t;
    l->proxy_ = proxy;
    auto adds = std::make_shared<const std::vector<Addition>>(withProxy(proxy, std::move(additions)));
    runtime::Spawn(acceptLoop(*socket, l->closed_, std::move(t), std::move(tunnel), std::move(adds)));
    return l;
}

Result<PacketConnPtr> NewUDP(const std::string& addr, const std::string& target, const std::string& proxy,
                             std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                             std::vector<Addition> additions) {
    Result<net::PacketConnPtr> pc = lc->ListenPacket(runtime::Context::Background(), "udp", addr);
    if (!pc) return pc.Err();
    socks5::Addr t = socks5::ParseAddr(target);
    if (t.Empty()) {
        (void)(*pc)->Close();
        return gofmt::Errorf("invalid target address %s", target);
    }
    auto l = std::make_shared<PacketConn>();
    l->conn_ = *pc;
    l->addr_ = addr;
    l->target_ = t;
    l->proxy_ = proxy;
    l->more_ = inbound::ShareUDPPort(*pc, addr, *lc, kUDPReaders);
    std::vector<Addition> adds = withProxy(proxy, std::move(additions));
    inbound::ReadOnMoreLoops(l->more_, [&](net::PacketConnPtr more) {
        return readLoop(packet::NewEnhancePacketConn(std::move(more)), l->closed_, t, tunnel, adds);
    });
    runtime::Spawn(readLoop(packet::NewEnhancePacketConn(*pc), l->closed_, std::move(t), std::move(tunnel),
                            std::move(adds)));
    return l;
}

}  // namespace core::tunnellistener
