// Stands in for the core in the helper's tests, as far as the helper sees it: takes the pipe address
// as its one argument, writes to standard error and runs until it is killed. With
// ZV_STAND_IN_CHILD=1 it also starts a child of its own, to show that its group is killed with it;
// with ZV_STAND_IN_LOG_BYTES=N it fills the helper's log with 100 lines of N bytes each.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Arguments error\n", stderr);
        return 1;
    }
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof(cwd))) std::strcpy(cwd, "?");
    std::fprintf(stderr, "stand-in core started with %d argument(s): %s\r\n", argc - 1, argv[1]);
    std::fprintf(stderr, "cwd %s\n", cwd);
    if (const char* child = std::getenv("ZV_STAND_IN_CHILD"); child && std::strcmp(child, "1") == 0) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
        std::fprintf(stderr, "child %d\n", static_cast<int>(pid));
    }
    if (const char* bytes = std::getenv("ZV_STAND_IN_LOG_BYTES")) {
        const std::string line(std::strtoul(bytes, nullptr, 10), 'x');
        for (int i = 0; i < 100; ++i) std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    for (;;) ::pause();
}
