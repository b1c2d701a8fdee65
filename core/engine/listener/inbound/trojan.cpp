#include "core/engine/listener/inbound/trojan.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
    auto in = std::shared_ptr<Trojan>(new Trojan());
    if (Error err = in->init(std::move(option))) return err;
    const TrojanOption& o = *in->option_;
    trojanlistener::TrojanServer& s = in->server_;
    s.Users.reserve(o.Users.size());
    for (const TrojanUserOption& u : o.Users) s.Users.push_back({u.Username, u.Password});
    s.AllowInsecure = o.AllowInsecure;
    s.SSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error Trojan::Listen(constant::TunnelPtr tunnel) {
    return started(
        trojanlistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions()),
        "Trojan");
}

}  // namespace core::listenerinbound
