#include "core/engine/listener/inbound/trusttunnel.h"

namespace core::listenerinbound {

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<TrustTunnel>(new TrustTunnel());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<TrustTunnelOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<TrustTunnelOption>>(in->option_);
    const TrustTunnelOption& o = *in->option_;
    trusttunnellistener::TrustTunnelServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    // A later entry for the same user replaces the earlier one.
    for (const TrustTunnelUser& u : o.Users) s.Users[u.Username] = u.Password;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.Network = o.Network;
    s.CongestionController = o.CongestionController;
    s.CWND = o.CWND;
    s.BBRProfile = o.BBRProfile;
    return in;
}

Error TrustTunnel::Listen(constant::TunnelPtr tunnel) {
    Result<std::shared_ptr<trusttunnellistener::Listener>> l =
        trusttunnellistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions());
    if (!l) return l.Err();
    listener_ = std::move(*l);
    LogListening("TrustTunnel", Name(), Address());
    return Error();
}

}  // namespace core::listenerinbound
