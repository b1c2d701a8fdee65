#include "core/engine/listener/inbound/vless.h"

#include "core/engine/log/log.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Vless>(new Vless());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<VlessOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<VlessOption>>(in->option_);
    const VlessOption& o = *in->option_;
    vlesslistener::VlessServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    for (const VlessUser& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
    s.Decryption = o.Decryption;
    s.WsPath = o.WsPath;
    s.XHTTP = !o.XHTTPOpt.Path.empty() || !o.XHTTPOpt.Host.empty() || !o.XHTTPOpt.Mode.empty();
    s.GrpcServiceName = o.GrpcServiceName;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.AllowInsecure = o.AllowInsecure;
    s.ShadowTLS = o.ShadowTLSOpt.Enable;
    s.ResTLS = o.ResTLSOpt.Enable;
    s.JLS = o.JLSOpt.Enable;
    s.RealityConfig = o.RealityOpt.Build();
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error Vless::Listen(constant::TunnelPtr tunnel) {
    Result<std::shared_ptr<vlesslistener::Listener>> l =
        vlesslistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions());
    if (!l) return l.Err();
    listener_ = std::move(*l);
    log::Infoln("Vless[%s] proxy listening at: %s", Name(), Address());
    return Error();
}

std::string Vless::Address() const {
    std::string out;
    if (!listener_) return out;
    for (const net::AddrPtr& a : listener_->AddrList()) {
        if (!out.empty()) out += ',';
        out += a->String();
    }
    return out;
}

Error Vless::Close() {
    if (!listener_) return Error();
    return listener_->Close();
}

}  // namespace core::listenerinbound
