#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/procfs/procfs.h"

namespace platform::procfs {

Expected<MemoryCounters> ReadMemoryCounters(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(path);
    if (!in) return common::ErrnoError(errno == ENOENT ? ESRCH : errno);
    MemoryCounters c;
    bool any = false;
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kb = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kb) == 1) {
            c.residentBytes = kb * 1024;
            any = true;
        } else if (std::sscanf(line.c_str(), "VmData: %llu kB", &kb) == 1 ||
                   std::sscanf(line.c_str(), "VmStk: %llu kB", &kb) == 1) {
            c.privateCommitBytes += kb * 1024;
        }
    }
    // A zombie or kernel thread has no memory lines: no memory to report, as for a process gone.
    if (!any) return common::ErrnoError(ESRCH);
    return c;
}

}  // namespace platform::procfs
