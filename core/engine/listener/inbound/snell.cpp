#include "core/engine/listener/inbound/snell.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/listener/inbound/proxy_server.h"
#include "core/engine/log/log.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    // Written back into the option, so that its text and comparisons see the version served.
    if (option.Version == 0) option.Version = 4;
    if (option.Version < 1 || option.Version > 5)
        return gofmt::Errorf("snell inbound version %d is not supported", option.Version);
    auto in = std::shared_ptr<Snell>(new Snell());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<SnellOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<SnellOption>>(in->option_);
    const SnellOption& o = *in->option_;
    snelllistener::SnellServer& s = in->server_;
    s.Listen = in->base_.RawAddress();
    s.Psk = o.Psk;
    s.Version = o.Version;
    s.UDP = o.UDP;
    if (o.ObfsOpts) {
        s.ObfsMode = o.ObfsOpts->Mode;
        s.ObfsHost = o.ObfsOpts->Host;
    }
    s.ShadowTLS = o.ShadowTLSOpt.Enable;
    s.ResTLS = o.ResTLSOpt.Enable;
    s.JLS = o.JLSOpt.Enable;
    return in;
}

Error Snell::Listen(constant::TunnelPtr tunnel) {
    Result<std::shared_ptr<snelllistener::Listener>> l =
        snelllistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions());
    if (!l) return l.Err();
    listener_ = std::move(*l);
    log::Infoln("Snell[%s] inbound listening at: %s", Name(), Address());
    return Error();
}

std::string Snell::Address() const { return AddressOf(listener_.get()); }

Error Snell::Close() {
    if (!listener_) return Error();
    return listener_->Close();
}

}  // namespace core::listenerinbound
