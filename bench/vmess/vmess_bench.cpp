// Our side of the VMess benchmark, until killed:
//
//   vmess_bench server PORT UUID
//       the VMess server on 127.0.0.1:PORT; every stream is dialled straight to its target
//   vmess_bench outbound LISTEN-PORT SERVER-PORT TARGET-PORT UUID SECURITY
//       every connection accepted on 127.0.0.1:LISTEN-PORT goes through the VMess outbound (the
//       adapter a configuration builds) to the server on 127.0.0.1:SERVER-PORT, with
//       127.0.0.1:TARGET-PORT as its target

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/forward/forward.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/vmess/vmess.h"
#include "tests/support/direct_tunnel.h"

using namespace core;
using bench::Port;

namespace {

int Server(const char* port, const char* uuid) {
    vmesslistener::VmessServer config;
    config.Listen = std::string("127.0.0.1:") + port;
    config.Users = {{"bench", uuid, 0}};
    auto l = vmesslistener::New(config, sslistener::NewPlainListenConfig(),
                                std::make_shared<tests::support::DirectTunnel>());
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    for (;;) pause();
}

int Outbound(const char* listenPort, const char* serverPort, const char* targetPort, const char* uuid,
             const char* security) {
    adapter::outbound::VmessOption option;
    option.Name = "bench";
    option.Server = "127.0.0.1";
    option.Port = Port(serverPort);
    option.UUID = uuid;
    option.Cipher = security;
    Result<std::shared_ptr<adapter::outbound::Vmess>> v = adapter::outbound::NewVmess(option);
    if (!v) {
        std::fprintf(stderr, "%s\n", v.Err().Message().c_str());
        return 1;
    }
    return bench::ForwardThrough(*v, Port(listenPort), Port(targetPort));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 4) return Server(argv[2], argv[3]);
    if (mode == "outbound" && argc == 7) return Outbound(argv[2], argv[3], argv[4], argv[5], argv[6]);
    std::fprintf(stderr,
                 "usage: %s server PORT UUID\n"
                 "       %s outbound LISTEN-PORT SERVER-PORT TARGET-PORT UUID SECURITY\n",
                 argv[0], argv[0]);
    return 2;
}
