#include "core/engine/listener/inbound/vless.h"

namespace core::listenerinbound {

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
    auto in = std::shared_ptr<Vless>(new Vless());
    if (Error err = in->init(std::move(option))) return err;
    const VlessOption& o = *in->option_;
    vlesslistener::VlessServer& s = in->server_;
    for (const VlessUser& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
    s.Decryption = o.Decryption;
    s.XHTTPConfig = o.XHTTPOpt.Build();
    s.AllowInsecure = o.AllowInsecure;
    s.MuxOption = o.MuxOpt.Build();
    return in;
}

Error Vless::Listen(constant::TunnelPtr tunnel) {
    return started(
        vlesslistener::New(server_, option_->ListenConfig(), std::move(tunnel), option_->Additions()),
        "Vless");
}

}  // namespace core::listenerinbound
