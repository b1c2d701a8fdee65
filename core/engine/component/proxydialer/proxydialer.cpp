/*
 * Turns an address text into a metadata record of type Inner, passes it to a proxy adapter and
 * gives back the resulting stream or packet connection. The by-name dialer finds its adapter at
 * the start of each call and leaves the work to a fresh direct dialer; the destination dialer only
 * reshapes its arguments for the dialer it wraps. Connections made with statistic pass through
 * tracker callbacks, which are process-wide, guarded by one mutex and read at the time of the
 * dial, so installing them also affects dialers that already exist.
 */
#include "core/engine/component/proxydialer/proxydialer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"

namespace core::proxydialer {

namespace {

struct Trackers {
    std::mutex mu;  // guards tcp and udp
    TCPTrackerFunc tcp;
    UDPTrackerFunc udp;
};

// Allocated once and never deleted, so a dial that runs during static destruction at exit still
// finds a live mutex.
Trackers& trackers() {
    static auto* t = new Trackers();
    return *t;
}

// Gives a copy, so the tracker runs after the lock is released; one that calls SetTrackers itself
// does not lock the mutex twice.
TCPTrackerFunc tcpTracker() {
    std::lock_guard lock(trackers().mu);
    return trackers().tcp;
}

UDPTrackerFunc udpTracker() {
    std::lock_guard lock(trackers().mu);
    return trackers().udp;
}

// The dynamic type's name, the way a "%T" prints a pointer.
std::string typeName(const constant::TunnelPtr& t) {
    // Must come before typeid, which evaluates *t to find the dynamic type and so needs an object.
    if (!t) return "<nil>";
    const char* raw = typeid(*t).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : raw;
    // __cxa_demangle allocates its result with malloc. By now name holds a copy, and free accepts
    // the null of a failed call.
    std::free(demangled);
    return "*" + name;
}

constant::MetadataPtr innerMetadata() {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::Inner;
    return m;
}

class proxyDialer final : public constant::Dialer {
  public:
    proxyDialer(constant::ProxyAdapterPtr proxy, bool statistic)
        : proxy_(std::move(proxy)), statistic_(statistic) {}

    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                           std::string address) override {
        constant::MetadataPtr m = innerMetadata();
        if (Error err = m->SetRemoteAddress(address)) co_return err;
        // A network text that contains "udp", such as "udp4", takes the packet path below; other
        // texts are dialed as streams.
        if (network.find("udp") == std::string::npos) {
            Result<constant::ConnPtr> conn = co_await proxy_->DialContext(ctx, m);
            if (!conn) co_return conn.Err();
            constant::ConnPtr c = *conn;
            if (statistic_) {
                if (TCPTrackerFunc track = tcpTracker()) c = track(std::move(c), m);
            }
            co_return net::ConnPtr(std::move(c));
        }
        Result<constant::PacketConnPtr> pc = co_await listenPacket(ctx, m);
        if (!pc) co_return pc.Err();
        // An address such as "dns.example:53" leaves DstIP unset, so the name is resolved through
        // the packet connection. This has to come before UDPAddr(), which supplies the fixed peer
        // of the bound connection.
        if (!m->DstIP.IsValid()) {
            Error err = co_await (*pc)->ResolveUDP(ctx, m);
            // The caller never receives this packet connection, so it is closed here before the
            // error goes out.
            if (err) {
                (void)(*pc)->Close();
                co_return err;
            }
        }
        co_return net::NewBindPacketConn(*pc, m->UDPAddr());
    }

    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  netip::AddrPort rAddrPort) override {
        // The text must begin with "udp": "udp6" passes, "tcp" is refused before the adapter is
        // called. The target is taken from rAddrPort, not from address.
        if (network.rfind("udp", 0) != 0) {
            co_return errors::New("proxyDialer only support udp network, but got: " + network);
        }
        constant::MetadataPtr m = innerMetadata();
        m->DstIP = rAddrPort.Address();
        m->DstPort = rAddrPort.Port();
        Result<constant::PacketConnPtr> pc = co_await listenPacket(std::move(ctx), m);
        if (!pc) co_return pc.Err();
        co_return net::PacketConnPtr(*pc);
    }

  private:
    // Shared by both UDP entry points: the adapter sees NetWork already set, and tracking is
    // applied once per packet connection.
    Task<Result<constant::PacketConnPtr>> listenPacket(ContextPtr ctx, constant::MetadataPtr m) {
        m->NetWork = constant::NetWork::UDP;
        Result<constant::PacketConnPtr> pc = co_await proxy_->ListenPacketContext(std::move(ctx), m);
        if (!pc) co_return pc.Err();
        constant::PacketConnPtr c = *pc;
        if (statistic_) {
            if (UDPTrackerFunc track = udpTracker()) c = track(std::move(c), m);
        }
        co_return c;
    }

    constant::ProxyAdapterPtr proxy_;
    bool statistic_;
};

class byNameProxyDialer final : public constant::Dialer {
  public:
    byNameProxyDialer(std::string proxyName, constant::TunnelPtr tunnel)
        : proxyName_(std::move(proxyName)), tunnel_(std::move(tunnel)) {}

    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                           std::string address) override {
        Result<constant::DialerPtr> d = proxy();
        if (!d) co_return d.Err();
        // Awaited here instead of handing the task back: d is the owner of the fresh dialer and
        // has to stay alive in this frame until the dial ends.
        Result<net::ConnPtr> r =
            co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
        co_return r;
    }

    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  netip::AddrPort rAddrPort) override {
        Result<constant::DialerPtr> d = proxy();
        if (!d) co_return d.Err();
        Result<net::PacketConnPtr> r =
            co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
        co_return r;
    }

  private:
    Result<constant::DialerPtr> proxy() const {
        // The cast of a null tunnel gives null too, so it ends in the same error, with "<nil>" as
        // the type name.
        auto* t = dynamic_cast<Tunnel*>(tunnel_.get());
        if (!t)
            return errors::New("tunnel is invalid, must be proxydialer.Tunnel, but got: " +
                               typeName(tunnel_));
        // A copy of the table, so a later change to the tunnel's own map cannot invalidate the
        // iterator.
        auto proxies = t->Proxies();
        auto it = proxies.find(proxyName_);
        if (it == proxies.end() || !it->second) return errors::New("proxyName[" + proxyName_ + "] not found");
        return New(it->second, true);
    }

    std::string proxyName_;
    constant::TunnelPtr tunnel_;
};

class destinationDialer final : public DestinationDialer {
  public:
    explicit destinationDialer(constant::DialerPtr dialer) : cDialer_(std::move(dialer)) {}

    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                           net::SocksAddr destination) override {
        Result<net::ConnPtr> r =
            co_await cDialer_->DialContext(std::move(ctx), std::move(network), destination.String());
        co_return r;
    }

    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocksAddr destination) override {
        Result<net::PacketConnPtr> r = co_await cDialer_->ListenPacket(
            std::move(ctx), "udp", "", netip::AddrPort(destination.IP(), destination.Port()));
        co_return r;
    }

  private:
    constant::DialerPtr cDialer_;
};

}  // namespace

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
    return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel) {
    return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

DestinationDialerPtr NewDestinationDialer(constant::DialerPtr dialer) {
    return std::make_shared<destinationDialer>(std::move(dialer));
}

// An empty function turns that kind of tracking off. Connections already handed out keep the
// wrapper they got.
void SetTrackers(TCPTrackerFunc tcp, UDPTrackerFunc udp) {
    std::lock_guard lock(trackers().mu);
    trackers().tcp = std::move(tcp);
    trackers().udp = std::move(udp);
}

}  // namespace core::proxydialer
