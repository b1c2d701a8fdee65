// Our side of the Shadowsocks benchmark, until killed:
//
//   ss_bench server PORT METHOD PASSWORD
//       the Shadowsocks server on 127.0.0.1:PORT; every stream is dialled straight to its target
//   ss_bench client LISTEN-PORT SERVER-PORT TARGET-PORT METHOD PASSWORD
//       every connection accepted on 127.0.0.1:LISTEN-PORT goes through our client framing to the
//       server on 127.0.0.1:SERVER-PORT, with 127.0.0.1:TARGET-PORT as its target
//   ss_bench outbound LISTEN-PORT SERVER-PORT TARGET-PORT METHOD PASSWORD
//       the same through the whole Shadowsocks outbound (the adapter a configuration builds)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/forward/forward.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/ssserver/ssserver.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "tests/support/direct_tunnel.h"

using namespace core;
using bench::Port;

namespace {

int Server(const char* port, const char* method, const char* password) {
    sslistener::ShadowsocksServer config;
    config.Listen = std::string("127.0.0.1:") + port;
    config.Cipher = method;
    config.Password = password;
    auto l = ssserver::New(sslistener::NewPlainListenConfig(),
                           std::make_shared<tests::support::DirectTunnel>(), {}, config);
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    for (;;) pause();
}

int Client(const char* listenPort, const char* serverPort, const char* targetPort, const char* method,
           const char* password) {
    Result<ssmethod::MethodPtr> m = ssmethod::CreateMethod(method, {password, nullptr});
    if (!m) {
        std::fprintf(stderr, "%s\n", m.Err().Message().c_str());
        return 1;
    }
    auto lo = *netip::ParseAddr("127.0.0.1");
    auto ln = net::ListenTCP(netip::AddrPort(lo, Port(listenPort)));
    if (!ln) {
        std::fprintf(stderr, "%s\n", ln.Err().Message().c_str());
        return 1;
    }
    netip::AddrPort server(lo, Port(serverPort));
    socks5::Addr target = socks5::ParseAddr(std::string("127.0.0.1:") + targetPort);
    ssmethod::MethodPtr framing = *m;
    net::ConnHandler handle = [server, target, framing](net::ConnPtr left) -> runtime::Task<void> {
        auto right = co_await net::DialTCP(runtime::Context::Background(), server);
        if (!right) {
            (void)left->Close();
            co_return;
        }
        co_await net::Relay(std::move(left), framing->DialEarlyConn(std::move(*right), target));
    };
    runtime::RunSync([&]() -> runtime::Task<void> {
        Error err = co_await net::Serve(*ln, handle);
        std::fprintf(stderr, "%s\n", err.Message().c_str());
    });
    return 0;
}

int Outbound(const char* listenPort, const char* serverPort, const char* targetPort, const char* method,
             const char* password) {
    adapter::outbound::ShadowSocksOption option;
    option.Name = "bench";
    option.Server = "127.0.0.1";
    option.Port = Port(serverPort);
    option.Cipher = method;
    option.Password = password;
    Result<std::shared_ptr<adapter::outbound::ShadowSocks>> ss = adapter::outbound::NewShadowSocks(option);
    if (!ss) {
        std::fprintf(stderr, "%s\n", ss.Err().Message().c_str());
        return 1;
    }
    return bench::ForwardThrough(*ss, Port(listenPort), Port(targetPort));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 5) return Server(argv[2], argv[3], argv[4]);
    if (mode == "client" && argc == 7) return Client(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (mode == "outbound" && argc == 7) return Outbound(argv[2], argv[3], argv[4], argv[5], argv[6]);
    std::fprintf(stderr,
                 "usage: %s server PORT METHOD PASSWORD\n"
                 "       %s client LISTEN-PORT SERVER-PORT TARGET-PORT METHOD PASSWORD\n"
                 "       %s outbound LISTEN-PORT SERVER-PORT TARGET-PORT METHOD PASSWORD\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
