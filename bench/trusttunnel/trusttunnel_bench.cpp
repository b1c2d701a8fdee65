// Our side of the TrustTunnel benchmark, until killed:
//
//   trusttunnel_bench server PORT USER PASSWORD CERT-FILE KEY-FILE
//       the TrustTunnel server on 127.0.0.1:PORT, TCP (HTTP/2) and UDP (HTTP/3), with the
//       certificate; every stream is dialled straight to its target
//   trusttunnel_bench outbound LISTEN-PORT SERVER-PORT TARGET-PORT USER PASSWORD SNI h2|h3
//       every connection accepted on 127.0.0.1:LISTEN-PORT goes through the TrustTunnel outbound
//       (the adapter a configuration builds, certificate not checked) to the server on
//       127.0.0.1:SERVER-PORT, with 127.0.0.1:TARGET-PORT as its target

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/forward/forward.h"
#include "core/engine/adapter/outbound/trusttunnel.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/trusttunnel/trusttunnel.h"
#include "tests/support/direct_tunnel.h"

using namespace core;
using bench::Port;
using bench::ReadText;

namespace {

int Server(const char* port, const char* user, const char* password, const char* cert, const char* key) {
    trusttunnellistener::TrustTunnelServer config;
    config.Enable = true;
    config.Listen = std::string("127.0.0.1:") + port;
    config.Users = {{user, password}};
    config.Certificate = ReadText(cert);
    config.PrivateKey = ReadText(key);
    config.Network = {"tcp", "udp"};
    auto l = runtime::RunSync([&]() -> runtime::Task<Result<std::shared_ptr<trusttunnellistener::Listener>>> {
        co_return trusttunnellistener::New(config, sslistener::NewPlainListenConfig(),
                                           std::make_shared<tests::support::DirectTunnel>());
    });
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    for (;;) pause();
}

int Outbound(const char* listenPort, const char* serverPort, const char* targetPort, const char* user,
             const char* password, const char* sni, const std::string& http) {
    adapter::outbound::TrustTunnelOption option;
    option.Name = "bench";
    option.Server = "127.0.0.1";
    option.Port = Port(serverPort);
    option.UserName = user;
    option.Password = password;
    option.SNI = sni;
    option.SkipCertVerify = true;
    option.Quic = http == "h3";
    Result<std::shared_ptr<adapter::outbound::TrustTunnel>> t = adapter::outbound::NewTrustTunnel(option);
    if (!t) {
        std::fprintf(stderr, "%s\n", t.Err().Message().c_str());
        return 1;
    }
    return bench::ForwardThrough(*t, Port(listenPort), Port(targetPort));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 7) return Server(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (mode == "outbound" && argc == 9)
        return Outbound(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8]);
    std::fprintf(stderr,
                 "usage: %s server PORT USER PASSWORD CERT-FILE KEY-FILE\n"
                 "       %s outbound LISTEN-PORT SERVER-PORT TARGET-PORT USER PASSWORD SNI h2|h3\n",
                 argv[0], argv[0]);
    return 2;
}
