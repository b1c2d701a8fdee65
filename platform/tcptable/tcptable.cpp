#include "platform/tcptable/tcptable.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

#include <arpa/inet.h>

namespace platform::tcptable {

common::Expected<Owner> FindOwner(Endpoint local, Endpoint remote) {
    std::ifstream in("/proc/net/tcp");
    if (!in) return common::ErrnoError(EACCES);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        unsigned slot = 0, localAddr = 0, localPort = 0, remoteAddr = 0, remotePort = 0, state = 0;
        unsigned long txq = 0, rxq = 0, timer = 0, when = 0, retransmits = 0, timeout = 0, inode = 0;
        unsigned uid = 0;
        // The kernel prints addresses as the hex of the 32-bit value in network byte order.
        int n = std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %lX:%lX %lX %u %lu %lu", &slot,
                            &localAddr, &localPort, &remoteAddr, &remotePort, &state, &txq, &rxq, &timer,
                            &when, &retransmits, &uid, &timeout, &inode);
        if (n < 14) continue;
        if (ntohl(localAddr) == local.address && localPort == local.port &&
            ntohl(remoteAddr) == remote.address && remotePort == remote.port) {
            return Owner{static_cast<uid_t>(uid), inode};
        }
    }
    return common::ErrnoError(ENOENT);
}

}  // namespace platform::tcptable
