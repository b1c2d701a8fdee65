// Our side of the mieru benchmark, until killed:
//
//   mieru_bench server PORT PASSWORD
//       the mieru inbound on 127.0.0.1:PORT (TCP, user "bench"); every stream is dialled straight to
//       its target
//   mieru_bench outbound LISTEN-PORT SERVER-PORT TARGET-PORT PASSWORD MULTIPLEXING
//       every connection accepted on 127.0.0.1:LISTEN-PORT goes through the mieru outbound (the
//       adapter a configuration builds) to the server on 127.0.0.1:SERVER-PORT, with
//       127.0.0.1:TARGET-PORT as its target

#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/forward/forward.h"
#include "core/engine/adapter/outbound/mieru.h"
#include "core/engine/listener/inbound/mieru.h"
#include "tests/support/direct_tunnel.h"

using namespace core;
using bench::Port;

namespace {

int Server(const char* port, const char* password) {
    listenerinbound::MieruOption option;
    option.NameStr = "bench";
    option.Listen = "127.0.0.1";
    option.Port = port;
    option.Transport = "TCP";
    option.Users = {{"bench", password}};
    Result<std::shared_ptr<listenerinbound::Mieru>> in = listenerinbound::NewMieru(option);
    Error err = in ? (*in)->Listen(std::make_shared<tests::support::DirectTunnel>()) : in.Err();
    if (err) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 1;
    }
    for (;;) pause();
}

int Outbound(const char* listenPort, const char* serverPort, const char* targetPort, const char* password,
             const char* multiplexing) {
    adapter::outbound::MieruOption option;
    option.Name = "bench";
    option.Server = "127.0.0.1";
    option.Port = Port(serverPort);
    option.Transport = "TCP";
    option.UserName = "bench";
    option.Password = password;
    option.Multiplexing = multiplexing;
    Result<std::shared_ptr<adapter::outbound::Mieru>> m = adapter::outbound::NewMieru(option);
    if (!m) {
        std::fprintf(stderr, "%s\n", m.Err().Message().c_str());
        return 1;
    }
    return bench::ForwardThrough(*m, Port(listenPort), Port(targetPort));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 4) return Server(argv[2], argv[3]);
    if (mode == "outbound" && argc == 7) return Outbound(argv[2], argv[3], argv[4], argv[5], argv[6]);
    std::fprintf(stderr,
                 "usage: %s server PORT PASSWORD\n"
                 "       %s outbound LISTEN-PORT SERVER-PORT TARGET-PORT PASSWORD MULTIPLEXING\n",
                 argv[0], argv[0]);
    return 2;
}
