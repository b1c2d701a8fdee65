// Applies one configuration file as the running core does, starts its listeners and serves them
// until killed.
//
//   mux_bench_core HOME-DIR CONFIG-FILE

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/engine/common/runtime/task.h"
#include "core/engine/config/config.h"
#include "core/engine/constant/path.h"
#include "core/engine/hub/hub.h"
#include "core/engine/listener/listener.h"
#include "core/engine/tunnel/tunnel.h"

using namespace core;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOME-DIR CONFIG-FILE\n", argv[0]);
        return 2;
    }
    constant::SetHomeDir(argv[1]);
    // A file that cannot be opened gives an empty text here, which Parse gets like any other.
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Result<config::Config> c = config::Parse(text.str());
    if (!c) {
        std::fprintf(stderr, "config: %s\n", c.Err().Message().c_str());
        return 1;
    }
    auto cfg = std::make_shared<config::Config>(std::move(*c));
    // RunSync returns once the apply has finished, so the listeners below start only after it.
    runtime::RunSync([cfg]() -> runtime::Task<void> { co_await hub::ApplyConfig(cfg); });
    listener::PatchInboundListeners(cfg->Listeners, tunnel::DefaultTunnel(), true);
    std::fprintf(stderr, "ready\n");
    // pause returns when a signal handler has run, so it is called again; a signal that ends the
    // process is the way out.
    for (;;) ::pause();
}
