#include "tests/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tests::support {

namespace {

bool Binds(int type, uint16_t port, uint16_t* bound) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (ok) *bound = ntohs(a.sin_port);
    close(fd);
    return ok;
}

// The first port of the kernel's range for outgoing connections.
uint16_t EphemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return in >> low && low > 2048 && low <= 65535 ? uint16_t(low) : 32768;
}

// A port found free now, below the range that outgoing connections take their ports from: a port
// the kernel handed out for bind(0) can go to another test's connect before its server binds it.
uint16_t FreePortOf(int type) {
    static const uint16_t low = EphemeralLow();
    static std::mutex mu;
    static std::mt19937 pick(std::random_device{}() ^ uint32_t(getpid()));
    // A port is handed out once per process: a test that asks for several before it binds any
    // would otherwise now and then get one twice, and its second server would fail to bind.
    static std::set<uint16_t> given;
    uint16_t port = 0;
    if (low > 11000) {
        std::lock_guard lock(mu);
        std::uniform_int_distribution<unsigned> in(10000, low - 1u);
        // A TCP port is free for UDP too: the mixed and SOCKS ports bind both.
        for (int i = 0; i < 64; ++i) {
            const uint16_t p = uint16_t(in(pick));
            if (given.count(p)) continue;
            if (Binds(type, p, &port) && (type != SOCK_STREAM || Binds(SOCK_DGRAM, p, &port))) {
                given.insert(p);
                return port;
            }
        }
    }
    return Binds(type, 0, &port) ? port : 0;
}

}  // namespace

uint16_t FreePort() { return FreePortOf(SOCK_STREAM); }
uint16_t FreeUDPPort() { return FreePortOf(SOCK_DGRAM); }

bool ListensOn(pid_t pid, uint16_t port) {
    // The inodes of the listening sockets on the port ("local_address:port ... st ... inode").
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            std::string link = "socket:[";
            link += inode;
            link += ']';
            inodes.push_back(std::move(link));
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        for (const std::string& i : inodes) {
            if (target == i) return true;
        }
    }
    return false;
}

}  // namespace tests::support
