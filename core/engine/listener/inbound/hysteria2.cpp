#include "core/engine/listener/inbound/hysteria2.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Hysteria2>(new Hysteria2());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<Hysteria2Option>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<Hysteria2Option>>(in->option_);
    const Hysteria2Option& o = *in->option_;
    listenerconfig::Hysteria2Server& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    if (!o.Users.empty()) s.Users = o.Users;
    s.Obfs = o.Obfs;
    s.ObfsPassword = o.ObfsPassword;
    s.ObfsMinPacketSize = o.ObfsMinPacketSize;
    s.ObfsMaxPacketSize = o.ObfsMaxPacketSize;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.MaxIdleTime = o.MaxIdleTime;
    if (!o.ALPN.empty()) s.ALPN = o.ALPN;
    s.Up = o.Up;
    s.Down = o.Down;
    s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
    s.Masquerade = o.Masquerade;
    s.CWND = o.CWND;
    s.BBRProfile = o.BBRProfile;
    s.UdpMTU = o.UdpMTU;
    s.MuxOption = o.MuxOpt.Build();
    const Hysteria2RealmOption& r = o.RealmOpts;
    s.RealmOpts = listenerconfig::Hysteria2RealmOption{r.Enable,      r.ServerURL,      r.Token,       r.RealmID,
                                                      r.STUNServers, r.SNI,            r.SkipCertVerify,
                                                      r.NameCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey,
                                                      r.ALPN,        r.Proxy};
    s.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
    s.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
    s.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
    s.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
    return in;
}

Error Hysteria2::Listen(constant::TunnelPtr tunnel) {
    return started(sing_hysteria2::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions()),
                   "Hysteria2");
}

}  // namespace core::listenerinbound
