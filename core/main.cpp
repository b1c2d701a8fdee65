// ZelkVarnelCore: the core program. The app, or the helper service for it, starts it with the full
// path of the app's named pipe as its first argument; further arguments are ignored.

#include <unistd.h>

#include <cstdio>

#include "core/driver/driver.h"
#include "core/engine/log/log.h"

int main(int argc, char** argv) {
    int status = core::driver::Main(argc, argv);
    // The loops and pools are still running: end without running static destructors under them.
    core::log::Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}
