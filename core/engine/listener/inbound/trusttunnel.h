#pragma once

// The TrustTunnel inbound of the listeners section: its option record and the adapter that runs the
// TrustTunnel server on the inbound's addresses.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/inbound/proxy_server.h"
#include "core/engine/listener/trusttunnel/trusttunnel.h"

namespace core::listenerinbound {

struct TrustTunnelUser {
    std::string Username;
    std::string Password;
    friend bool operator==(const TrustTunnelUser&, const TrustTunnelUser&) = default;
};
// clang-format off
ZV_RECORD(TrustTunnelUser,
          ZV_FIELD(Username, "inbound:username")
          ZV_FIELD(Password, "inbound:password"))
// clang-format on

struct TrustTunnelOption : BaseOption {
    std::vector<TrustTunnelUser> Users;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    std::vector<std::string> Network;
    std::string CongestionController;
    int CWND = 0;
    std::string BBRProfile;
    friend bool operator==(const TrustTunnelOption&, const TrustTunnelOption&) = default;
};
// clang-format off
ZV_RECORD(TrustTunnelOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate")
          ZV_FIELD(PrivateKey, "inbound:private-key")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(Network, "inbound:network,omitempty")
          ZV_FIELD(CongestionController, "inbound:congestion-controller,omitempty")
          ZV_FIELD(CWND, "inbound:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "inbound:bbr-profile,omitempty"))
// clang-format on

class TrustTunnel final : public constant::InboundListener {
  public:
    std::string Address() const override { return AddressOf(listener_.get()); }
    Error Close() override { return listener_ ? listener_->Close() : Error(); }
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const trusttunnellistener::TrustTunnelServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);
    Base base_;
    std::shared_ptr<TrustTunnelOption> option_;
    std::shared_ptr<OptionConfig<TrustTunnelOption>> config_;
    trusttunnellistener::TrustTunnelServer server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);

}  // namespace core::listenerinbound
