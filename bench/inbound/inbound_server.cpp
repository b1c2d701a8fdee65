// The core's local proxy ports in front of the tunnel with no rules, so every connection goes DIRECT
// (matched, dialled, tracked and relayed as in the running core), until killed.
//
//   inbound_bench_server http|socks|mixed LISTEN-PORT
//
// The LAN list admits every address (the configuration's default); connections are not logged.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/listener/socks/socks.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

using namespace core;

namespace {

tunnel::ProxyMap builtinProxies() {
    auto m = std::make_shared<std::map<std::string, constant::ProxyPtr>>();
    for (constant::ProxyAdapterPtr a : std::initializer_list<constant::ProxyAdapterPtr>{
             adapter::outbound::NewDirect(), adapter::outbound::NewReject()}) {
        std::string name = a->Name();
        (*m)[name] = adapter::NewProxy(std::move(a));
    }
    return m;
}

// Many idle connections are what the memory figure measures: as many descriptors as allowed.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s http|socks|mixed LISTEN-PORT\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const std::string addr = "127.0.0.1:" + std::string(argv[2]);
    raiseDescriptorLimit();
    log::SetLevel(log::LogLevel::kWarning);
    tunnel::Install();
    tunnel::UpdateProxies(builtinProxies(), nullptr);
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::OnRunning();
    inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")});

    constant::TunnelPtr t = tunnel::DefaultTunnel();
    Result<httplistener::ListenerPtr> l = errors::New("unknown kind " + kind);
    if (kind == "http") l = httplistener::New(addr, t, {});
    if (kind == "socks") l = sockslistener::New(addr, t, {});
    if (kind == "mixed") l = mixed::New(addr, t, {});
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    runtime::Event forever;
    forever.WaitBlocking();
    return 0;
}
