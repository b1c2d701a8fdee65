// Our side of the Trojan benchmark, until killed:
//
//   trojan_bench server PORT PASSWORD CERT-FILE KEY-FILE [WS-PATH]
//       the Trojan server on 127.0.0.1:PORT with the certificate, behind a WebSocket path when
//       given; every stream is dialled straight to its target
//   trojan_bench outbound LISTEN-PORT SERVER-PORT TARGET-PORT PASSWORD SNI [WS-PATH]
//       every connection accepted on 127.0.0.1:LISTEN-PORT goes through the Trojan outbound (the
//       adapter a configuration builds, certificate not checked) to the server on
//       127.0.0.1:SERVER-PORT, over a WebSocket when a path is given, with 127.0.0.1:TARGET-PORT
//       as its target

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/forward/forward.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/trojan/trojan.h"
#include "tests/support/direct_tunnel.h"

using namespace core;
using bench::Port;
using bench::ReadText;

namespace {

int Server(const char* port, const char* password, const char* cert, const char* key, const char* wsPath) {
    trojanlistener::TrojanServer config;
    config.Enable = true;
    config.Listen = std::string("127.0.0.1:") + port;
    config.Users = {{"bench", password}};
    config.Certificate = ReadText(cert);
    config.PrivateKey = ReadText(key);
    if (wsPath) config.WsPath = wsPath;
    auto l = trojanlistener::New(config, sslistener::NewPlainListenConfig(),
                                 std::make_shared<tests::support::DirectTunnel>());
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    for (;;) pause();
}

int Outbound(const char* listenPort, const char* serverPort, const char* targetPort, const char* password,
             const char* sni, const char* wsPath) {
    adapter::outbound::TrojanOption option;
    option.Name = "bench";
    option.Server = "127.0.0.1";
    option.Port = Port(serverPort);
    option.Password = password;
    option.SNI = sni;
    option.SkipCertVerify = true;
    if (wsPath) {
        option.Network = "ws";
        option.WSOpts.Path = wsPath;
    }
    Result<std::shared_ptr<adapter::outbound::Trojan>> t = adapter::outbound::NewTrojan(option);
    if (!t) {
        std::fprintf(stderr, "%s\n", t.Err().Message().c_str());
        return 1;
    }
    return bench::ForwardThrough(*t, Port(listenPort), Port(targetPort));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && (argc == 6 || argc == 7))
        return Server(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
    if (mode == "outbound" && (argc == 7 || argc == 8))
        return Outbound(argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8 ? argv[7] : nullptr);
    std::fprintf(stderr,
                 "usage: %s server PORT PASSWORD CERT-FILE KEY-FILE [WS-PATH]\n"
                 "       %s outbound LISTEN-PORT SERVER-PORT TARGET-PORT PASSWORD SNI [WS-PATH]\n",
                 argv[0], argv[0]);
    return 2;
}
