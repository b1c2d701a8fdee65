#include "core/engine/component/loopback/loopback.h"

#include <cstdlib>
#include <string_view>

#include "core/engine/common/callback/callback.h"
#include "core/engine/common/xsync/map.h"
#include "core/engine/component/iface/iface.h"

namespace core::loopback {

const Error ErrReject = errors::Sentinel("reject loopback connection");

struct Detector::State {
    xsync::Map<netip::AddrPort, bool> connMap;
    xsync::Map<uint16_t, bool> packetConnMap;
};

namespace {

bool parseBoolTrue(const char* v) {
    if (!v) return false;
    std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// The local endpoint of a socket, as the destination of a scratch record.
std::optional<netip::AddrPort> localEndpoint(const net::AddrPtr& local) {
    constant::Metadata m;
    if (m.SetRemoteAddr(local)) return std::nullopt;
    netip::Addr ip = m.DstIP.Unmap();
    if (!ip.IsValid()) return std::nullopt;
    return netip::AddrPort(ip, m.DstPort);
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
    auto ep = localEndpoint(conn->LocalAddr());
    if (!ep) return conn;
    state_->connMap.Store(*ep, true);
    std::weak_ptr<State> weak = state_;
    return callback::NewCloseCallbackConn(std::move(conn), [weak, ep = *ep] {
        if (auto s = weak.lock()) s->connMap.Delete(ep);
    });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
    if (!state_) return conn;
    auto ep = localEndpoint(conn->LocalAddr());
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
    netip::Addr src = metadata.SrcIP.Unmap();
    if (!src.IsValid()) return {};
    if (state_->connMap.Load(netip::AddrPort(src, metadata.SrcPort)).second) return reject(metadata);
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
