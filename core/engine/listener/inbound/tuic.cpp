#include "core/engine/listener/inbound/tuic.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Tuic>(new Tuic());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<TuicOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<TuicOption>>(in->option_);
    const TuicOption& o = *in->option_;
    listenerconfig::TuicServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    s.Token = o.Token;
    if (!o.Users.empty()) s.Users = o.Users;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.CongestionController = o.CongestionController;
    s.MaxIdleTime = o.MaxIdleTime;
    s.AuthenticationTimeout = o.AuthenticationTimeout;
    s.ALPN = o.ALPN;
    s.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
    s.CWND = o.CWND;
    s.BBRProfile = o.BBRProfile;
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error Tuic::Listen(constant::TunnelPtr tunnel) {
    return started(
        tuiclistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions()), "Tuic");
}

}  // namespace core::listenerinbound
