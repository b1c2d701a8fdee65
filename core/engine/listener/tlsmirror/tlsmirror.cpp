#include "core/engine/listener/tlsmirror/tlsmirror.h"

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/log/log.h"

namespace core::tlsmirrorlistener {

using runtime::Task;

namespace {

class enrollmentTunnel final : public constant::Tunnel {
  public:
    enrollmentTunnel(constant::TunnelPtr tunnel, std::string primaryKey, std::string controlHost)
        : Tunnel_(std::move(tunnel)),
          primaryKey_(std::move(primaryKey)),
          controlHost_(std::move(controlHost)) {}

    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override {
        if (metadata->NetWork == constant::NetWork::TCP && metadata->DstPort == 80 &&
            textcase::EqualFold(metadata->Host, controlHost_)) {
            Error err = co_await tlsmirror::ServeEnrollmentControlConnection(runtime::Context::Background(),
                                                                             conn, primaryKey_);
            if (err) {
                log::Warnln("tlsmirror enrollment control connection failed: %s", err.Message());
                (void)conn->Close();
            }
            co_return;
        }
        co_await Tunnel_->HandleTCPConn(std::move(conn), std::move(metadata));
    }
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
        Tunnel_->HandleUDPPacket(std::move(packet), std::move(metadata));
    }
    constant::NatTable& NatTable() override { return Tunnel_->NatTable(); }

  private:
    constant::TunnelPtr Tunnel_;
    std::string primaryKey_, controlHost_;
};

Task<Result<net::ConnPtr>> handshake(std::string dest, std::string proxy, constant::TunnelPtr tunnel,
                                     tlsmirror::Config config, runtime::ContextPtr ctx, net::ConnPtr conn) {
    Result<net::ConnPtr> site = inner::HandleTcp(tunnel, dest, proxy);
    if (!site) co_return site.Err();
    net::ConnPtr siteConn = *site;
    Result<net::ConnPtr> hidden =
        co_await tlsmirror::ServeConnReady(std::move(ctx), std::move(conn), siteConn, std::move(config));
    if (!hidden) {
        (void)siteConn->Close();
        log::Debugln("%s", hidden.Err());
    }
    co_return hidden;
}

}  // namespace

Builder::Builder(listenerconfig::TLSMirrorConfig config, constant::TunnelPtr tunnel)
    : config_(std::move(config)), tunnel_(std::move(tunnel)) {
    transport_.PrimaryKey = config_.PrimaryKey;
    transport_.ExplicitNonceCipherSuites = config_.ExplicitNonceCipherSuites;
    const listenerconfig::TLSMirrorTransportTimeSpec t =
        listenerconfig::Build(config_.DeferInstanceDerivedWriteTime);
    transport_.DeferInstanceDerivedWrite = {t.BaseNanoseconds, t.UniformRandomMultiplierNanoseconds};
    transport_.TransportLayerPadding.Enabled = listenerconfig::Build(config_.TransportLayerPadding);
    if (auto e = listenerconfig::Build(config_.ConnectionEnrolment))
        transport_.ConnectionEnrolment =
            tlsmirror::ConnectionEnrolment{e->PrimaryIngressOutbound, e->PrimaryEgressOutbound};
    transport_.SequenceWatermarkingEnabled = config_.SequenceWatermarkingEnabled;
}

constant::TunnelPtr Builder::WrapTunnel(constant::TunnelPtr tunnel) const {
    if (!config_.ConnectionEnrolment) return tunnel;
    Result<tlsmirror::Bytes> key = tlsmirror::DecodePrimaryKey(config_.PrimaryKey);
    if (!key) return tunnel;
    Result<std::string> host = tlsmirror::ServerIdentifierHost(*key);
    if (!host) return tunnel;
    return std::make_shared<enrollmentTunnel>(std::move(tunnel), config_.PrimaryKey, std::move(*host));
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr listener) const {
    auto run = [dest = config_.Dest, proxy = config_.Proxy, tunnel = tunnel_, config = transport_](
                   runtime::ContextPtr ctx, net::ConnPtr conn) {
        return handshake(dest, proxy, tunnel, config, std::move(ctx), std::move(conn));
    };
    return net::NewHandleContextListener(
        runtime::Context::Background(), std::move(listener), run,
        [](const std::string& what) { log::Errorln("tlsmirror server panic: %s\n%s", what, ""); });
}

}  // namespace core::tlsmirrorlistener
