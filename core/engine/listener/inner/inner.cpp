#include "core/engine/listener/inner/inner.h"

#include <mutex>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/metadata.h"

namespace core::inner {

const Error ErrTunnelUninitialized = errors::Sentinel("tunnel uninitialized");

namespace {
std::mutex tunnelMu;  // guards tunnel
constant::TunnelPtr tunnel;
}  // namespace

void SetTunnel(constant::TunnelPtr t) {
    std::lock_guard lock(tunnelMu);
    tunnel = std::move(t);
}

constant::TunnelPtr Tunnel() {
    std::lock_guard lock(tunnelMu);
    return tunnel;
}

Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& t, std::string_view address,
                               std::string_view specialProxy) {
    if (!t) return ErrTunnelUninitialized;
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->NetWork = constant::NetWork::TCP;
    metadata->Type = constant::Type::Inner;
    metadata->Process = "korvan";
    if (!specialProxy.empty()) metadata->SpecialProxy = std::string(specialProxy);
    if (Error err = metadata->SetRemoteAddress(address)) return err;
    auto [near, far] = deadline::Pipe();
    runtime::Spawn(t->HandleTCPConn(far, std::move(metadata)));
    return net::ConnPtr(near);
}

}  // namespace core::inner
