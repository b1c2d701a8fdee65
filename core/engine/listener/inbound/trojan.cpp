#include "core/engine/listener/inbound/trojan.h"

#include "core/engine/log/log.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Trojan>(new Trojan());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<TrojanOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<TrojanOption>>(in->option_);
    const TrojanOption& o = *in->option_;
    trojanlistener::TrojanServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    s.Users.reserve(o.Users.size());
    for (const TrojanUserOption& u : o.Users) s.Users.push_back({u.Username, u.Password});
    s.WsPath = o.WsPath;
    s.GrpcServiceName = o.GrpcServiceName;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.AllowInsecure = o.AllowInsecure;
    if (!o.RealityOpt.PrivateKey.empty()) s.RealityConfig = o.RealityOpt.Build();
    s.ShadowTLS = o.ShadowTLSOpt.Enable;
    s.ResTLS = o.ResTLSOpt.Enable;
    s.JLS = o.JLSOpt.Enable;
    s.SSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
    return in;
}

Error Trojan::Listen(constant::TunnelPtr tunnel) {
    Result<std::shared_ptr<trojanlistener::Listener>> l =
        trojanlistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions());
    if (!l) return l.Err();
    listener_ = std::move(*l);
    log::Infoln("Trojan[%s] proxy listening at: %s", Name(), Address());
    return Error();
}

std::string Trojan::Address() const {
    std::string out;
    if (!listener_) return out;
    for (const net::AddrPtr& a : listener_->AddrList()) {
        if (!out.empty()) out += ',';
        out += a->String();
    }
    return out;
}

Error Trojan::Close() {
    if (!listener_) return Error();
    return listener_->Close();
}

}  // namespace core::listenerinbound
