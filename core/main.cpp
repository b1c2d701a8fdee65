// ZelkVarnelCore: the core program. The app, or the helper service for it, starts it with the full
// path of the app's named pipe as its first argument; further arguments are ignored.
//
// Until the core driver is built this entry only connects to the pipe and holds the connection:
// it answers no call, loads no configuration and proxies nothing. It ends when the pipe closes or
// on SIGINT or SIGTERM, so that whoever started it can see it run and stop it.

#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "platform/common/expected.h"
#include "platform/pipe/pipe.h"

namespace {

void ExitAtOnce(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Arguments error\n", stderr);
        return 1;
    }
    struct sigaction onTermination {};
    onTermination.sa_handler = ExitAtOnce;
    ::sigaction(SIGINT, &onTermination, nullptr);
    ::sigaction(SIGTERM, &onTermination, nullptr);

    // The helper hands over a pipe it connected for the core; otherwise the core connects itself.
    auto pipe = platform::pipe::ConnectOrAdopt(argv[1]);
    if (!pipe) {
        std::fprintf(stderr, "ZelkVarnelCore: open pipe %s: %s\n", argv[1],
                     platform::common::Describe(pipe.Error()).c_str());
        return 2;
    }
    std::fprintf(stderr, "ZelkVarnelCore: connected to pipe %s\n", argv[1]);
    std::fputs(
        "ZelkVarnelCore: the pipe driver, configuration and proxying are not built yet; waiting for the "
        "pipe to close.\n",
        stderr);
    char discard[4096];
    for (;;) {
        auto n = pipe->Read(discard, sizeof(discard));
        if (!n || *n == 0) break;
    }
    return 0;
}
