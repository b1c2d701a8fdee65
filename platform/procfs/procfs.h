#pragma once

// The local process that owns a socket, found from the kernel's socket tables (/proc/net/tcp,
// tcp6, udp, udp6) and the processes' descriptor tables (/proc/<pid>/fd), the way the connection-
// owner tables are read on Windows.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/common/expected.h"

namespace platform::procfs {

using common::Expected;

enum class Protocol { TCP, UDP };

struct SocketOwner {
    uint32_t uid = 0;
    pid_t pid = 0;
    std::string path;  // the full path of the executable
};

// The owner of the socket whose local end is ip (4 or 16 bytes) and port. An IPv4 address also finds
// dual-stack IPv6 sockets that carry it in mapped form; a UDP socket bound to the wildcard address
// owns every local address of its port; a TCP socket counts only while established. Sockets
// connected to different peers may share a local address and port: with peerIp (4 or 16 bytes) and
// peerPort given, the one whose remote end they are wins, and any other is taken only when none is.
// ENOENT when no process owns such a socket.
Expected<SocketOwner> FindSocketOwner(Protocol protocol, std::span<const uint8_t> ip, uint16_t port,
                                      std::span<const uint8_t> peerIp = {}, uint16_t peerPort = 0);

struct ListeningSocket {
    std::array<uint8_t, 16> ip{};  // an IPv4 address in mapped form
    uint16_t port = 0;
    bool v6 = false;     // from the IPv6 table (a dual-stack socket when ip is the wildcard)
    bool owned = false;  // among the descriptors of the process asked about
};

// The TCP sockets that listen in the network namespace of process pid, each marked when that
// process holds it. ESRCH when no such process exists (or its descriptors cannot be read).
Expected<std::vector<ListeningSocket>> ListeningTcpSockets(pid_t pid);

}  // namespace platform::procfs

namespace platform::procfs {

// What the memory counters of a process say, from /proc/<pid>/status: the resident set (what
// Windows calls the working set) and the private writable mappings that count against the commit
// limit (its page-file usage), in bytes.
struct MemoryCounters {
    uint64_t residentBytes = 0;
    uint64_t privateCommitBytes = 0;
};

// ESRCH when no such process exists.
Expected<MemoryCounters> ReadMemoryCounters(pid_t pid);

}  // namespace platform::procfs
