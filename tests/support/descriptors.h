#pragma once

// The count of this process's open descriptors, for tests that check nothing leaked.

#include <dirent.h>

#include <cstddef>

namespace tests::support {

inline size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace tests::support
