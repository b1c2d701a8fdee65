// ZelkVarnelCore: the core program. The app starts it with the full path of its named pipe as the
// first argument.

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Arguments error\n", stderr);
        return 1;
    }
    std::printf("ZelkVarnelCore: pipe %s\n", argv[1]);
    std::printf("ZelkVarnelCore: the pipe driver, configuration and proxying are not built yet; exiting.\n");
    return 0;
}
