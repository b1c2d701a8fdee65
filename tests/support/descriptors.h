#pragma once

// Counts of what a process holds, for tests that check nothing leaked: its open descriptors, the
// UDP sockets among them, its threads and its resident set.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tests::support {

inline size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

struct ProcessHoldings {
    size_t descriptors = 0;
    size_t udpSockets = 0;
    size_t threads = 0;
    long residentKiB = -1;
};

// What process pid holds now; all zero (and residentKiB -1) once it has ended.
inline ProcessHoldings ReadProcessHoldings(pid_t pid) {
    ProcessHoldings h;
    const std::string base = "/proc/" + std::to_string(pid);
    // The socket inodes of the UDP table the process sees (its own network namespace's).
    std::set<std::string> udp;
    for (const char* table : {"/net/udp", "/net/udp6"}) {
        std::ifstream in(base + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string f;
            for (int i = 0; i < 9 && fields >> f; ++i) {
            }
            if (fields >> f) udp.insert(f);
        }
    }
    if (DIR* d = opendir((base + "/fd").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ++h.descriptors;
            char link[PATH_MAX];
            ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), link, sizeof(link) - 1);
            if (n <= 0) continue;
            std::string target(link, size_t(n));
            if (target.rfind("socket:[", 0) == 0 && udp.count(target.substr(8, target.size() - 9)))
                ++h.udpSockets;
        }
        closedir(d);
    }
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++h.threads;
        closedir(d);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) h.residentKiB = std::stol(line.substr(6));
    return h;
}

}  // namespace tests::support
