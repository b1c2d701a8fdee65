#include "core/engine/listener/inbound/mieru.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/mieru/mieru.h"
#include "core/engine/log/log.h"

namespace core::listenerinbound {

Error validateMieruOption(const MieruOption& o) {
    if (o.Transport != "TCP" && o.Transport != "UDP") return errors::New("transport must be TCP or UDP");
    if (o.Users.empty()) return errors::New("users is empty");
    for (const auto& [name, password] : o.Users) {
        if (name.empty()) return errors::New("username is empty");
        if (password.empty()) return errors::New("password is empty");
    }
    if (!o.TrafficPattern.empty()) {
        if (Error e = mieru::CheckTrafficPatternText(o.TrafficPattern)) return e;
    }
    return Error();
}

Result<mieru::ServerConfig> buildMieruServerConfig(const MieruOption& o,
                                                   const utils::IntRanges<uint16_t>& ports) {
    if (Error e = validateMieruOption(o)) return gofmt::Errorf("failed to validate mieru option: %w", e);
    if (ports.empty()) return errors::New("port is not set");
    mieru::ServerConfig c;
    const mieru::TransportProtocol proto =
        o.Transport == "UDP" ? mieru::TransportProtocol::UDP : mieru::TransportProtocol::TCP;
    for (const auto& r : ports) {
        mieru::PortBinding b;
        b.Protocol = proto;
        if (r.Start() == r.End()) {
            b.Port = r.Start();
        } else {
            b.PortRange = gofmt::Sprintf("%d-%d", int(r.Start()), int(r.End()));
        }
        c.PortBindings.push_back(std::move(b));
    }
    for (const auto& [name, password] : o.Users) c.Users.push_back({name, password});
    Result<mieru::TrafficPattern> p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (p) c.Pattern = *p;
    c.UserHintIsMandatory = o.UserHintIsMandatory;
    c.StreamListenerFactory = c.PacketListenerFactory = o.ListenConfig();
    return c;
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    Result<mieru::ServerConfig> c = buildMieruServerConfig(option, base->Ports());
    if (!c) return gofmt::Errorf("failed to build mieru server config: %w", c.Err());
    const netip::Addr& listen = base->ListenAddr();
    c->ListenHost = listen.IsValid() ? listen.String() : "";
    auto in = std::shared_ptr<Mieru>(new Mieru());
    in->server_ = mieru::NewServer();
    if (Error e = in->server_->Store(std::move(*c)))
        return gofmt::Errorf("failed to store mieru server config: %w", e);
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<MieruOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<MieruOption>>(in->option_);
    return in;
}

namespace {

runtime::Task<void> acceptLoop(std::shared_ptr<mieru::Server> server, constant::TunnelPtr tunnel,
                               std::vector<Addition> additions) {
    for (;;) {
        Result<mieru::AcceptedConn> a = co_await server->Accept();
        if (!a) {
            if (!server->IsRunning()) co_return;
            continue;
        }
        runtime::Loop* home = a->Conn->Home();
        runtime::Spawn(runtime::LoopExecutor(home ? *home : runtime::NextLoop()),
                       mierulistener::Handle(std::move(*a), tunnel, additions));
    }
}

}  // namespace

Error Mieru::Listen(constant::TunnelPtr tunnel) {
    std::lock_guard lock(mu_);
    if (!server_->IsRunning()) {
        if (Error e = server_->Start()) return gofmt::Errorf("failed to start mieru server: %w", e);
    }
    runtime::Spawn(acceptLoop(server_, std::move(tunnel), option_->Additions()));
    log::Infoln("Mieru[%s] proxy listening at: %s", Name(), base_.RawAddress());
    return Error();
}

Error Mieru::Close() {
    std::lock_guard lock(mu_);
    if (server_->IsRunning()) return server_->Stop();
    return Error();
}

}  // namespace core::listenerinbound
