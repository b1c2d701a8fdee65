#include "tests/support/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

// Claims a port among the machine's test processes for as long as this process lives: a file named
// after the port holds the claimant's pid, and the claim of an ended process is taken over. A port
// found free can be bound by another test's server before this test's own program binds it (an app
// starts its core seconds later), unless that test's picker skips it. No descriptor is held, as
// some tests count theirs. Where the folder cannot be had, there is nothing to coordinate with.
bool Claim(uint16_t port) {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec) / "zv-test-ports";
        if (std::filesystem::create_directory(dir, ec))
            std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
        return dir;
    }();
    const std::string path = (folder / std::to_string(port)).string();
    const std::string self = std::to_string(getpid());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const bool written = ::write(fd, self.data(), self.size()) == static_cast<ssize_t>(self.size());
            ::close(fd);
            return written;
        }
        if (errno != EEXIST) return true;
        std::ifstream in(path);
        long pid = 0;
        // A claim still being written counts as held.
        if (!(in >> pid) || pid <= 0) return false;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return false;
        ::unlink(path.c_str());
    }
    return false;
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
            if (Binds(type, p, &port) && (type != SOCK_STREAM || Binds(SOCK_DGRAM, p, &port)) && Claim(p)) {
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

RefusedPort::RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
}

FixedPortTurn::FixedPortTurn(uint16_t port) {
    const std::string path = "/tmp/zv-test-port-" + std::to_string(port) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;  // nothing to share the port with then
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

FixedPortTurn::~FixedPortTurn() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tests::support
