#include "core/engine/component/loopback/loopback.h"

#include <cstdlib>
#include <string_view>

#include "core/engine/common/callback/callback.h"
#include "core/engine/common/xsync/map.h"
#include "core/engine/component/iface/iface.h"

namespace core::loopback {

const Error ErrReject = errors::Sentinel("reject loopback connection");

namespace {

// Both ends of one of the direct outbound's TCP connections. Linux lets two sockets share a local
// endpoint while their peers differ, so only the pair names one connection.
struct Tuple {
    netip::AddrPort local, remote;
    friend bool operator==(const Tuple&, const Tuple&) = default;
};

void AppendHash(maphash::Hasher& h, const Tuple& t) {
    h.WriteU64(std::hash<netip::AddrPort>()(t.local));
    h.WriteU64(std::hash<netip::AddrPort>()(t.remote));
}

}  // namespace

struct Detector::State {
    xsync::Map<Tuple, bool> connMap;
    xsync::Map<uint16_t, bool> packetConnMap;
};

namespace {

bool parseBoolTrue(const char* v) {
    if (!v) return false;
    std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

netip::AddrPort endpoint(netip::Addr ip, uint16_t port) { return {ip.Unmap().WithZone(""), port}; }

// The endpoint of a socket address, as the destination of a scratch record.
std::optional<netip::AddrPort> endpointOf(const net::AddrPtr& addr) {
    constant::Metadata m;
    if (!addr || m.SetRemoteAddr(addr)) return std::nullopt;
    netip::AddrPort ep = endpoint(m.DstIP, m.DstPort);
    if (!ep.IsValid()) return std::nullopt;
    return ep;
}

// Inbounds that take over connections to any address see the address the peer dialled as the
// destination; every other inbound is itself what the peer dialled.
bool transparent(constant::Type type) {
    return type == constant::Type::Redir || type == constant::Type::TProxy || type == constant::Type::Tun;
}

Error reject(const constant::Metadata& metadata) {
    return errors::Wrap(ErrReject.Message() + " to: " + metadata.RemoteAddress(), ErrReject);
}

}  // namespace

bool DisableLoopbackDetector() {
    static const bool disabled = parseBoolTrue(std::getenv("DISABLE_LOOPBACK_DETECTOR"));
    return disabled;
}

Detector NewDetector() {
    Detector d;
    if (!DisableLoopbackDetector()) d.state_ = std::make_shared<Detector::State>();
    return d;
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
    if (!state_) return conn;
    auto local = endpointOf(conn->LocalAddr());
    auto remote = endpointOf(conn->RemoteAddr());
    if (!local || !remote) return conn;
    Tuple t{*local, *remote};
    state_->connMap.Store(t, true);
    std::weak_ptr<State> weak = state_;
    return callback::NewCloseCallbackConn(std::move(conn), [weak, t] {
        if (auto s = weak.lock()) s->connMap.Delete(t);
    });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
    if (!state_) return conn;
    auto ep = endpointOf(conn->LocalAddr());
    if (!ep) return conn;
    uint16_t port = ep->Port();
    state_->packetConnMap.Store(port, true);
    std::weak_ptr<State> weak = state_;
    return callback::NewCloseCallbackPacketConn(std::move(conn), [weak, port] {
        if (auto s = weak.lock()) s->packetConnMap.Delete(port);
    });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
    if (!state_) return {};
    netip::AddrPort src = endpoint(metadata.SrcIP, metadata.SrcPort);
    if (!src.IsValid()) return {};
    const auto recorded = [&](netip::AddrPort dialled) {
        return dialled.IsValid() && state_->connMap.Load(Tuple{src, dialled}).second;
    };
    if (recorded(endpoint(metadata.InIP, metadata.InPort))) return reject(metadata);
    if (transparent(metadata.Type) && recorded(endpoint(metadata.DstIP, metadata.DstPort)))
        return reject(metadata);
    return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
    if (!state_) return {};
    netip::Addr src = metadata.SrcIP.Unmap();
    if (!src.IsValid()) return {};
    auto local = iface::IsLocalIp(src);
    if (!local) return local.Err();
    if ((*local || src.IsLoopback()) && state_->packetConnMap.Load(metadata.SrcPort).second)
        return reject(metadata);
    return {};
}

}  // namespace core::loopback
