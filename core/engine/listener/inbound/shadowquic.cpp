#include "core/engine/listener/inbound/shadowquic.h"

namespace core::listenerinbound {

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<ShadowQuic>(new ShadowQuic());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<ShadowQuicOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<ShadowQuicOption>>(in->option_);
    const ShadowQuicOption& o = *in->option_;
    listenerconfig::ShadowQuicServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    if (!o.Users.empty()) {
        s.Users.emplace();
        for (const ShadowQuicUser& u : o.Users) s.Users->push_back({u.Username, u.Password});
    }
    s.JLSUpstream = {o.JLSUpstream.Addr, o.JLSUpstream.SNI, o.JLSUpstream.Proxy, o.JLSUpstream.RateLimit};
    s.ALPN = o.ALPN;
    s.QUICVersions = o.QUICVersions;
    s.ZeroRTT = o.ZeroRTT;
    s.CongestionController = o.CongestionController;
    s.Up = o.Up;
    s.Down = o.Down;
    s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
    s.MaxIdleTime = o.MaxIdleTime;
    s.MaxDatagramFrameSize = o.MaxDatagramFrameSize;
    s.ReceiveWindowConn = o.ReceiveWindowConn;
    s.ReceiveWindow = o.ReceiveWindow;
    s.DisableMTUDiscovery = o.DisableMTUDiscovery;
    s.CWND = o.CWND;
    s.BBRProfile = o.BBRProfile;
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error ShadowQuic::Listen(constant::TunnelPtr tunnel) {
    return started(listenershadowquic::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions()),
                   "ShadowQuic");
}

}  // namespace core::listenerinbound
