/*
 * Carries local TCP connections through a given outbound to a local port, so that a benchmark's
 * program only has to build its adapter. ForwardThrough binds the listener, then blocks its caller
 * while Serve runs a handler for the accepted connections; the handler dials the target through
 * the outbound and relays between the two sides.
 */
#include "bench/forward/forward.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"

namespace bench {

using namespace core;

// Text that does not start with a number gives 0.
uint16_t Port(const char* text) { return static_cast<uint16_t>(std::atoi(text)); }

std::string ReadText(const char* path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int ForwardThrough(constant::ProxyAdapterPtr outbound, uint16_t listenPort, uint16_t targetPort) {
    auto lo = *netip::ParseAddr("127.0.0.1");
    auto ln = net::ListenTCP(netip::AddrPort(lo, listenPort));
    if (!ln) {
        std::fprintf(stderr, "%s\n", ln.Err().Message().c_str());
        return 1;
    }
    net::ConnHandler handle = [outbound, lo, targetPort](net::ConnPtr left) -> runtime::Task<void> {
        auto metadata = std::make_shared<constant::Metadata>();
        metadata->DstIP = lo;
        metadata->DstPort = targetPort;
        Result<constant::ConnPtr> right =
            co_await outbound->DialContext(runtime::Context::Background(), metadata);
        // No relay has taken over the accepted side yet, so a failed dial has to close it here.
        if (!right) {
            (void)left->Close();
            co_return;
        }
        co_await net::Relay(std::move(left), std::move(*right));
    };
    runtime::RunSync([&]() -> runtime::Task<void> {
        Error err = co_await net::Serve(*ln, handle);
        std::fprintf(stderr, "%s\n", err.Message().c_str());
    });
    return 0;
}

}  // namespace bench
