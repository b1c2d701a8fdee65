// Forwards every connection to 127.0.0.1:<port> through the OpenVPN outbound of the profile entry in
// <file> to <target>, so that iperf3 can measure the outbound (scripts/bench/openvpn).
//
//   openvpn_bench_forward <proxy.yaml> <listen-port> <target-ip:port>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/engine/adapter/outbound/openvpn.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/metadata.h"

using namespace core;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s proxy.yaml listen-port target-ip:port\n", argv[0]);
        return 2;
    }
    std::stringstream text;
    // The temporary stream lives until the end of this statement, long enough for its buffer to be
    // copied.
    text << std::ifstream(argv[1]).rdbuf();
    const Result<netip::AddrPort> target = netip::ParseAddrPort(argv[3]);
    if (!target) return 2;
    const structure::Decoder d = structure::NewDecoder(
        {.TagKey = "proxy", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    // The setup and the accept loop share one task. It returns no value, so a setup failure leaves
    // through exit with status 2.
    runtime::RunSync([&]() -> runtime::Task<void> {
        adapter::outbound::OpenVPNOption o{};
        Result<yaml::Value> v = yaml::Parse(text.str());
        // Decode returns an error, which tests true on failure. It is reached only when the YAML
        // has parsed, so *v holds a value there.
        if (!v || d.Decode(*v, &o)) {
            std::fprintf(stderr, "bad proxy entry\n");
            std::exit(2);
        }
        Result<std::shared_ptr<adapter::outbound::OpenVPN>> vpn = adapter::outbound::NewOpenVPN(std::move(o));
        if (!vpn) {
            std::fprintf(stderr, "%s\n", vpn.Err().Message().c_str());
            std::exit(2);
        }
        Result<net::ListenerPtr> ln =
            net::ListenTCP(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), uint16_t(std::atoi(argv[2]))));
        if (!ln) {
            std::fprintf(stderr, "%s\n", ln.Err().Message().c_str());
            std::exit(2);
        }
        std::printf("ready\n");
        // Standard output is fully buffered when it is a pipe, so a script waiting for the line
        // would not see it without the flush.
        std::fflush(stdout);
        for (;;) {
            Result<net::ConnPtr> c = co_await (*ln)->Accept();
            if (!c) break;
            // The lambda takes parameters and captures nothing: captures would live in the
            // closure, a temporary gone at the end of this statement, while parameters are kept in
            // the coroutine's frame and last as long as the task.
            runtime::Spawn([](std::shared_ptr<adapter::outbound::OpenVPN> vpn, net::ConnPtr in,
                              netip::AddrPort to) -> runtime::Task<void> {
                auto m = std::make_shared<constant::Metadata>();
                m->DstIP = to.Address();
                m->DstPort = to.Port();
                Result<constant::ConnPtr> out = co_await vpn->DialContext(runtime::Context::Background(), m);
                // A failed dial ends this connection alone; the loop goes on accepting.
                if (!out) {
                    std::fprintf(stderr, "dial: %s\n", out.Err().Message().c_str());
                    in->Close();
                    co_return;
                }
                co_await net::Relay(in, *out);
            }(*vpn, *c, *target));
        }
    });
    return 0;
}
