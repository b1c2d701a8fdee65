#include "core/engine/component/loopback/loopback.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "core/engine/common/xsync/map.h"
#include "core/engine/component/iface/iface.h"

namespace core::loopback {

const Error ErrReject = errors::New("reject loopback connection");

struct Detector::State {
    xsync::Map<netip::AddrPort, bool> connMap;
    xsync::Map<uint16_t, bool> packetConnMap;
};

namespace {

using runtime::Task;

// Runs the callback once, at the first Close, before the wrapped connection closes.
class closeCallbackConn final : public constant::Conn {
  public:
    closeCallbackConn(constant::ConnPtr conn, std::function<void()> fn)
        : conn_(std::move(conn)), fn_(std::move(fn)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
    Task<Error> WriteBuffer(buf::Buffer& b) override { return conn_->WriteBuffer(b); }
    Error Close() override {
        if (!once_.test_and_set()) fn_();
        return conn_->Close();
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    Error CloseWrite() override { return conn_->CloseWrite(); }
    net::ConnPtr Upstream() const override { return conn_; }
    void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
    constant::Chain Chains() const override { return conn_->Chains(); }
    constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
    std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  private:
    constant::ConnPtr conn_;
    std::function<void()> fn_;
    std::atomic_flag once_ = ATOMIC_FLAG_INIT;
};

class closeCallbackPacketConn final : public constant::PacketConn {
  public:
    closeCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> fn)
        : conn_(std::move(conn)), fn_(std::move(fn)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return conn_->ReadFrom(p); }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        return conn_->WriteTo(p, addr);
    }
    Error Close() override {
        if (!once_.test_and_set()) fn_();
        return conn_->Close();
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return conn_; }
    void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
    constant::Chain Chains() const override { return conn_->Chains(); }
    constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
    std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
    Task<Error> ResolveUDP(constant::ContextPtr ctx, constant::MetadataPtr m) override {
        return conn_->ResolveUDP(std::move(ctx), std::move(m));
    }
    Task<constant::WaitReadResult> WaitReadFrom() override { return conn_->WaitReadFrom(); }

  private:
    constant::PacketConnPtr conn_;
    std::function<void()> fn_;
    std::atomic_flag once_ = ATOMIC_FLAG_INIT;
};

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
    return std::make_shared<closeCallbackConn>(std::move(conn), [weak, ep = *ep] {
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
    return std::make_shared<closeCallbackPacketConn>(std::move(conn), [weak, port] {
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
