#include "core/engine/listener/inbound/anytls.h"

#include "core/engine/listener/inbound/proxy_server.h"

namespace core::listenerinbound {

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<AnyTLS>(new AnyTLS());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<AnyTLSOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<AnyTLSOption>>(in->option_);
    const AnyTLSOption& o = *in->option_;
    anytlslistener::AnyTLSServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    s.Users = o.Users;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.ShadowTLS = o.ShadowTLSOpt.Build();
    s.ResTLS = o.ResTLSOpt.Build();
    s.JLSConfig = o.JLSOpt.Build();
    s.AllowInsecure = o.AllowInsecure;
    s.PaddingScheme = o.PaddingScheme;
    return in;
}

Error AnyTLS::Listen(constant::TunnelPtr tunnel) {
    Result<std::shared_ptr<anytlslistener::Listener>> l =
        anytlslistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions());
    if (!l) return l.Err();
    listener_ = std::move(*l);
    LogListening("AnyTLS", Name(), Address());
    return Error();
}

}  // namespace core::listenerinbound
