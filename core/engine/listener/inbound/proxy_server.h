#pragma once

// What the VLESS, VMess and Trojan inbounds share: the option keys of their security layers and
// transports, and the adapter that keeps the record, the server's settings and the running server.

#include <memory>
#include <string>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/proxyserver/proxyserver.h"

namespace core::listenerinbound {

struct ProxyServerOption : BaseOption {
    std::string WsPath;
    std::string GrpcServiceName;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    ShadowTLS ShadowTLSOpt;
    ResTLS ResTLSOpt;
    JLSConfig JLSOpt;
    RealityConfig RealityOpt;
    MuxOption MuxOpt;
    friend bool operator==(const ProxyServerOption&, const ProxyServerOption&) = default;
};
// clang-format off
ZV_RECORD(ProxyServerOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(WsPath, "inbound:ws-path,omitempty")
          ZV_FIELD(GrpcServiceName, "inbound:grpc-service-name,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(ShadowTLSOpt, "inbound:shadow-tls,omitempty")
          ZV_FIELD(ResTLSOpt, "inbound:res-tls,omitempty")
          ZV_FIELD(JLSOpt, "inbound:jls-config,omitempty")
          ZV_FIELD(RealityOpt, "inbound:reality-config,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty"))
// clang-format on

// The server settings these keys give, enabled on the inbound's addresses.
void FillServerOptions(const ProxyServerOption& o, const Base& base, proxyserver::ServerOptions& s);
// The server's addresses joined by ","; "" before it runs.
std::string AddressOf(const constant::MultiAddrListener* listener);
// Logs "<kind>[<name>] proxy listening at: <addresses>".
void LogListening(const char* kind, const std::string& name, const std::string& address);

// An inbound over one VLESS, VMess or Trojan server.
template <class Option, class Server>
class ProxyServerInbound : public constant::InboundListener {
  public:
    std::string Address() const override { return AddressOf(listener_.get()); }
    Error Close() override { return listener_ ? listener_->Close() : Error(); }
    constant::InboundConfigPtr Config() const override { return config_; }
    // The running server's configuration text; empty before Listen.
    std::string ServerText() const { return listener_ ? listener_->Config() : std::string(); }
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    // The settings the server receives.
    const Server& ServerConfig() const { return server_; }

  protected:
    // Takes the option and fills the shared part of the server's settings.
    Error init(Option option) {
        Result<Base> base = Base::New(option);
        if (!base) return base.Err();
        base_ = std::move(*base);
        option_ = std::make_shared<Option>(std::move(option));
        config_ = std::make_shared<OptionConfig<Option>>(option_);
        FillServerOptions(*option_, base_, server_);
        return Error();
    }
    // Keeps the started server, or returns why it did not start.
    template <class L>
    Error started(Result<std::shared_ptr<L>> l, const char* kind) {
        if (!l) return l.Err();
        listener_ = std::move(*l);
        LogListening(kind, Name(), Address());
        return Error();
    }

    Base base_;
    std::shared_ptr<Option> option_;
    std::shared_ptr<OptionConfig<Option>> config_;
    Server server_;
    std::shared_ptr<constant::MultiAddrListener> listener_;
};

}  // namespace core::listenerinbound
