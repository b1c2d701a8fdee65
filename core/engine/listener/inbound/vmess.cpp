#include "core/engine/listener/inbound/vmess.h"

#include "core/engine/log/log.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Vmess>(new Vmess());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<VmessOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<VmessOption>>(in->option_);
    const VmessOption& o = *in->option_;
    vmesslistener::VmessServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    for (const VmessUser& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
    s.WsPath = o.WsPath;
    s.GrpcServiceName = o.GrpcServiceName;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.ShadowTLS = o.ShadowTLSOpt.Enable;
    s.ResTLS = o.ResTLSOpt.Enable;
    s.JLS = o.JLSOpt.Enable;
    s.RealityConfig = o.RealityOpt.Build();
    s.TLSMirror = !o.TLSMirrorOpt.PrimaryKey.empty();
    s.Mekya = o.MekyaOpt.Enable;
    s.MKCP = o.MKCPOpt.Enable;
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error Vmess::Listen(constant::TunnelPtr tunnel) {
    Result<std::shared_ptr<vmesslistener::Listener>> l =
        vmesslistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions());
    if (!l) return l.Err();
    listener_ = std::move(*l);
    log::Infoln("Vmess[%s] proxy listening at: %s", Name(), Address());
    return Error();
}

std::string Vmess::Address() const {
    std::string out;
    if (!listener_) return out;
    for (const net::AddrPtr& a : listener_->AddrList()) {
        if (!out.empty()) out += ',';
        out += a->String();
    }
    return out;
}

Error Vmess::Close() {
    if (!listener_) return Error();
    return listener_->Close();
}

}  // namespace core::listenerinbound
