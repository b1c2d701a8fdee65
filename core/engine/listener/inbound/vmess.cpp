#include "core/engine/listener/inbound/vmess.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
    auto in = std::shared_ptr<Vmess>(new Vmess());
    if (Error err = in->init(std::move(option))) return err;
    const VmessOption& o = *in->option_;
    vmesslistener::VmessServer& s = in->server_;
    for (const VmessUser& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
    s.TLSMirrorConfig = o.TLSMirrorOpt.Build();
    s.MekyaConfig = o.MekyaOpt.Build();
    s.MKCPConfig = o.MKCPOpt.Build();
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error Vmess::Listen(constant::TunnelPtr tunnel) {
    return started(
        vmesslistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions()),
        "Vmess");
}

}  // namespace core::listenerinbound
