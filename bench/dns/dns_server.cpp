// The core's DNS listener on 127.0.0.1:<port>, forwarding to one plain nameserver and answering
// from its cache, as scripts/bench/dns measures it. Prints "ready" once both listeners are open and
// runs until SIGTERM or SIGINT.
//
//   dns_bench_server <port> <upstream host:port>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "core/engine/log/log.h"

int main(int argc, char** argv) {
    using namespace core;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <upstream host:port>\n", argv[0]);
        return 2;
    }
    log::SetLevel(log::LogLevel::kWarning);
    dns::Config cfg;
    dns::NameServer upstream;
    upstream.Addr = argv[2];
    cfg.NameServer = {upstream};
    auto [main, proxy, direct] = dns::NewResolver(cfg);
    auto enhancer = dns::NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 0, false);
    dns::ReCreateServer(std::string("127.0.0.1:") + argv[1], dns::NewInboundListenConfig(),
                        dns::NewService(std::make_shared<dns::Resolvers>(main, nullptr, nullptr), enhancer));
    if (runtime::RunSync(dns::WaitServerListening()).size() != 2) {
        std::fputs("listeners did not open\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    std::_Exit(0);
}
