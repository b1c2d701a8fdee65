#include "core/engine/listener/inbound/shadowsocks.h"

#include "core/engine/listener/inbound/proxy_server.h"
#include "core/engine/listener/ssserver/ssserver.h"
#include "core/engine/log/log.h"

namespace core::listenerinbound {

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<ShadowSocks>(new ShadowSocks());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<ShadowSocksOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<ShadowSocksOption>>(in->option_);
    const ShadowSocksOption& o = *in->option_;
    sslistener::ShadowsocksServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    s.Password = o.Password;
    s.Cipher = o.Cipher;
    s.Udp = o.UDP;
    s.ShadowTLS = o.ShadowTLSOpt.Build();
    s.ResTLS = o.ResTLSOpt.Build();
    s.JLSConfig = o.JLSOpt.Build();
    s.KcpTun = o.KcpTunOpt.Build();
    s.SimpleObfs = o.SimpleObfsOpt.Build();
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error ShadowSocks::Listen(constant::TunnelPtr tunnel) {
    Result<std::shared_ptr<constant::MultiAddrListener>> l =
        ssserver::New(option_->ListenConfig(), std::move(tunnel), option_->Additions(), server_);
    if (!l) return l.Err();
    listener_ = std::move(*l);
    log::Infoln("ShadowSocks[%s] proxy listening at: %s", Name(), Address());
    return Error();
}

std::string ShadowSocks::Address() const { return AddressOf(listener_.get()); }

Error ShadowSocks::Close() {
    if (!listener_) return Error();
    return listener_->Close();
}

}  // namespace core::listenerinbound
