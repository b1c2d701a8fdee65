// Runs the TUN inbound in the current network namespace with automatic routes and interface
// auto-detection and strict routing, every connection through the tunnel to DIRECT, until its standard input
// closes.
//
//   tun_bench_server DEVICE STACK [MTU]      (STACK: system, mixed or gvisor)

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/listener/sing_tun/sing_tun.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

using namespace core;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DEVICE STACK [MTU]\n", argv[0]);
        return 2;
    }
    log::SetLevel(log::LogLevel::kWarning);
    auto proxies = std::make_shared<std::map<std::string, constant::ProxyPtr>>();
    (*proxies)["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxies(proxies, nullptr);
    tunnel::SetMode(tunnel::TunnelMode::Direct);
    tunnel::OnRunning();

    listenerconfig::Tun t;
    t.Enable = true;
    t.Device = argv[1];
    if (Error err = constant::UnmarshalText(t.Stack, argv[2])) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 2;
    }
    t.AutoRoute = true;
    t.AutoDetectInterface = true;
    // The server is on a connected network of the router, which only strict routing sends into the device.
    t.StrictRoute = true;
    t.GSO = std::getenv("ZV_TUN_NO_GSO") == nullptr;
    t.MTU = argc > 3 ? uint32_t(std::atoi(argv[3])) : 0;
    t.Inet4Address = std::vector<netip::Prefix>{*netip::ParsePrefix("198.18.0.1/30")};
    auto l = sing_tun::New(tunnel::DefaultTunnel(), {}, t);
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    std::printf("ready %s\n", (*l)->Address().c_str());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    (void)(*l)->Close();
    return 0;
}
