#pragma once

// Raises this process's descriptor limit for tests and benchmarks that hold many connections: the
// soft limit up to the hard one, and, where the process may (root with CAP_SYS_RESOURCE), the hard
// one too, up to the kernel's ceiling (/proc/sys/fs/nr_open).

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace tests::support {

// The soft limit afterwards: want or more when it could be raised that far, else what it could.
inline rlim_t RaiseDescriptorLimit(rlim_t want) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur >= want) return lim.rlim_cur;
    rlim_t ceiling = want;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long n = 0;
        if (std::fscanf(f, "%llu", &n) == 1) ceiling = std::min<rlim_t>(want, static_cast<rlim_t>(n));
        std::fclose(f);
    }
    if (lim.rlim_max < ceiling) {
        rlimit raised{ceiling, ceiling};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return ceiling;
    }
    lim.rlim_cur = std::min(std::max(ceiling, lim.rlim_cur), lim.rlim_max);
    (void)setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

}  // namespace tests::support
