// Our side of the VLESS benchmark, until killed:
//
//   vless_bench server PORT UUID VISION-UUID CERT-FILE KEY-FILE
//       the VLESS server over TLS on 127.0.0.1:PORT with the certificate; UUID is a user without
//       flow, VISION-UUID one with "xtls-rprx-vision"; every stream is dialled straight to its
//       target
//   vless_bench outbound LISTEN-PORT SERVER-PORT TARGET-PORT UUID FLOW SNI
//       every connection accepted on 127.0.0.1:LISTEN-PORT goes through the VLESS outbound over
//       TLS (the adapter a configuration builds, certificate not checked; FLOW "none" or
//       "xtls-rprx-vision") to the server on 127.0.0.1:SERVER-PORT, with 127.0.0.1:TARGET-PORT as
//       its target

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/forward/forward.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/vless/vless.h"
#include "tests/support/direct_tunnel.h"

using namespace core;
using bench::Port;
using bench::ReadText;

namespace {

int Server(const char* port, const char* uuid, const char* visionUUID, const char* cert, const char* key) {
    vlesslistener::VlessServer config;
    config.Enable = true;
    config.Listen = std::string("127.0.0.1:") + port;
    config.Users = {{"plain", uuid, ""}, {"vision", visionUUID, "xtls-rprx-vision"}};
    config.Certificate = ReadText(cert);
    config.PrivateKey = ReadText(key);
    auto l = vlesslistener::New(config, sslistener::NewPlainListenConfig(),
                                std::make_shared<tests::support::DirectTunnel>());
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    for (;;) pause();
}

int Outbound(const char* listenPort, const char* serverPort, const char* targetPort, const char* uuid,
             const char* flow, const char* sni) {
    adapter::outbound::VlessOption option;
    option.Name = "bench";
    option.Server = "127.0.0.1";
    option.Port = Port(serverPort);
    option.UUID = uuid;
    if (std::string(flow) != "none") option.Flow = flow;
    option.TLS = true;
    option.ServerName = sni;
    option.SkipCertVerify = true;
    Result<std::shared_ptr<adapter::outbound::Vless>> v = adapter::outbound::NewVless(option);
    if (!v) {
        std::fprintf(stderr, "%s\n", v.Err().Message().c_str());
        return 1;
    }
    return bench::ForwardThrough(*v, Port(listenPort), Port(targetPort));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 7) return Server(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (mode == "outbound" && argc == 8)
        return Outbound(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
    std::fprintf(stderr,
                 "usage: %s server PORT UUID VISION-UUID CERT-FILE KEY-FILE\n"
                 "       %s outbound LISTEN-PORT SERVER-PORT TARGET-PORT UUID FLOW SNI\n",
                 argv[0], argv[0]);
    return 2;
}
