// The short connections of scripts/bench/tunnel's connection rate:
//
//   tunnel_bench_conns sink                           echoes what a connection sends, then closes it
//                                                     once the peer has; prints its port
//   tunnel_bench_conns client PORT SECONDS PARALLEL   PARALLEL loops, each connecting from
//                                                     127.0.0.2 to PORT, sending 8 bytes, reading
//                                                     them back and closing, for SECONDS; prints the
//                                                     completed and the failed count
//
// A connection counts only once its bytes have come back, so the rate includes the whole road:
// accept, matching, the dial, both directions of the relay.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/task.h"

using namespace core;

namespace {

std::atomic<bool> stopping{false};
std::atomic<int64_t> completed{0};
std::atomic<int64_t> failed{0};
std::atomic<int> running{0};

runtime::Task<void> echoOnce(net::ConnPtr c) {
    uint8_t buf[64];
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        if (r.n > 0 && (co_await c->Write(std::span(buf, r.n))).err) break;
        if (r.err) break;
    }
    (void)c->Close();
}

runtime::Task<void> clientLoop(netip::AddrPort target) {
    static constexpr uint8_t kHello[8] = {'b', 'e', 'n', 'c', 'h', '-', 'h', 'i'};
    // From another loopback address than the tunnel's own dials leave from, as a client elsewhere
    // would: the tunnel refuses a connection from one of its own outbound endpoints as a loop.
    net::Dialer dialer;
    dialer.LocalAddr = net::TCPAddr(netip::AddrPort(*netip::ParseAddr("127.0.0.2"), 0));
    // The port is picked at connect, where closed connections' ports can be reused; a bind to port
    // 0 would run out of them within seconds.
    dialer.Control = [](const std::string&, const std::string&, net::RawSocket fd) {
        return net::SetsockoptInt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    };
    const std::string address = target.String();
    while (!stopping.load(std::memory_order_relaxed)) {
        Result<net::ConnPtr> c = co_await dialer.DialContext(runtime::Context::Background(), "tcp", address);
        if (!c) {
            failed.fetch_add(1);
            continue;
        }
        bool ok = !(co_await (*c)->Write(kHello)).err;
        size_t got = 0;
        uint8_t buf[sizeof kHello];
        while (ok && got < sizeof kHello) {
            net::IoResult r = co_await (*c)->Read(std::span(buf + got, sizeof kHello - got));
            got += r.n;
            if (r.err) break;
        }
        (void)(*c)->Close();
        if (got == sizeof kHello)
            completed.fetch_add(1, std::memory_order_relaxed);
        else
            failed.fetch_add(1);
    }
    running.fetch_sub(1);
}

}  // namespace

int main(int argc, char** argv) {
    auto lo = *netip::ParseAddr("127.0.0.1");
    if (argc == 2 && std::string(argv[1]) == "sink") {
        auto ln = net::ListenTCP(netip::AddrPort(lo, 0));
        if (!ln) {
            std::fprintf(stderr, "%s\n", ln.Err().Message().c_str());
            return 1;
        }
        std::printf("%u\n", (*ln)->Addr()->AddrPort()->Port());
        std::fflush(stdout);
        runtime::RunSync([&]() -> runtime::Task<void> { (void)co_await net::Serve(*ln, echoOnce); });
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "client") {
        netip::AddrPort target(lo, static_cast<uint16_t>(std::atoi(argv[2])));
        const int seconds = std::atoi(argv[3]);
        const int parallel = std::atoi(argv[4]);
        running = parallel;
        for (int i = 0; i < parallel; ++i) runtime::Spawn(clientLoop(target));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        int64_t done = completed.load();
        stopping = true;
        while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("%lld %lld\n", static_cast<long long>(done), static_cast<long long>(failed.load()));
        return 0;
    }
    std::fprintf(stderr, "usage: %s sink | client PORT SECONDS PARALLEL\n", argv[0]);
    return 2;
}
