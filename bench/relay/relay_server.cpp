// Listens on 127.0.0.1:<listen-port> and relays every accepted connection to 127.0.0.1:<target-port>
// with the core's relay, until killed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"

using namespace core;

namespace {

runtime::Task<void> Serve(net::ListenerPtr ln, netip::AddrPort target) {
    for (;;) {
        auto left = co_await ln->Accept();
        if (!left) co_return;
        auto right = co_await net::DialTCP(runtime::Context::Background(), target);
        if (!right) {
            (void)(*left)->Close();
            continue;
        }
        runtime::Spawn(net::Relay(*left, *right));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LISTEN-PORT TARGET-PORT\n", argv[0]);
        return 2;
    }
    auto lo = *netip::ParseAddr("127.0.0.1");
    auto ln = net::ListenTCP(netip::AddrPort(lo, static_cast<uint16_t>(std::atoi(argv[1]))));
    if (!ln) {
        std::fprintf(stderr, "listen: %s\n", ln.Err().Message().c_str());
        return 1;
    }
    runtime::RunSync(Serve(*ln, netip::AddrPort(lo, static_cast<uint16_t>(std::atoi(argv[2])))));
    return 0;
}
