#include "platform/procfs/procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "platform/tcptable/tcptable.h"

namespace platform::procfs {

namespace {

using Address = std::array<uint8_t, 16>;

struct Entry {
    Address local{};
    uint16_t port = 0;
    Address remote{};
    uint16_t remotePort = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;
    unsigned state = 0;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The tables print each 32-bit word of the address in host byte order.
bool ParseAddress(std::string_view hex, bool v6, Address& out) {
    const size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    out.fill(0);
    uint8_t* dst = v6 ? out.data() : out.data() + 12;
    if (!v6) out[10] = out[11] = 0xff;
    for (size_t w = 0; w < words; ++w) {
        uint32_t v = 0;
        for (size_t i = 0; i < 8; ++i) {
            int d = HexDigit(hex[w * 8 + i]);
            if (d < 0) return false;
            v = v << 4 | static_cast<uint32_t>(d);
        }
        std::memcpy(dst + w * 4, &v, 4);
    }
    return true;
}

// "ADDRESS:PORT" of the tables, both in hex.
bool ParseEndpoint(std::string_view text, bool v6, Address& addr, uint16_t& port) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || !ParseAddress(text.substr(0, colon), v6, addr)) return false;
    unsigned value = 0;
    for (char c : text.substr(colon + 1)) {
        int d = HexDigit(c);
        if (d < 0 || value > 0xffff) return false;
        value = value << 4 | static_cast<unsigned>(d);
    }
    if (value > 0xffff) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

std::optional<Entry> ParseLine(const std::string& line, bool v6) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long uid = 0;
    unsigned long long inode = 0;
    // sl local rem st tx:rx tr:tm retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %lu %*s %llu", local, remote, &state, &uid,
                    &inode) != 5) {
        return std::nullopt;
    }
    Entry e;
    if (!ParseEndpoint(local, v6, e.local, e.port) || !ParseEndpoint(remote, v6, e.remote, e.remotePort))
        return std::nullopt;
    e.uid = static_cast<uint32_t>(uid);
    e.inode = inode;
    e.state = state;
    return e;
}

constexpr unsigned kTcpEstablished = 0x01;

bool IsWildcard(const Address& a) {
    static const Address kAny6{};
    static const Address kAny4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return a == kAny6 || a == kAny4;
}

// The socket of the port whose local address is the one asked for; for UDP a wildcard-bound
// socket of the port when no exact one exists. Connections to different peers may share a local
// port, so with a peer given the one connected to it wins over the others.
std::optional<Entry> FindEntry(const char* table, bool v6, const Address& want, uint16_t port, bool udp,
                               const std::optional<Address>& peer, uint16_t peerPort) {
    std::ifstream in(table);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);  // header
    std::optional<Entry> local, wildcard;
    while (std::getline(in, line)) {
        auto e = ParseLine(line, v6);
        if (!e || e->port != port || e->inode == 0) continue;
        // A TCP socket owns a connection only while established: a listener on the port does not.
        if (!udp && e->state != kTcpEstablished) continue;
        if (e->local == want) {
            if (!peer || (e->remote == *peer && e->remotePort == peerPort)) return e;
            if (!local) local = e;
        }
        if (udp && !wildcard && IsWildcard(e->local)) wildcard = e;
    }
    return local ? local : wildcard;
}

std::optional<pid_t> FindPid(uint64_t inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<pid_t> found;
    while (!found) {
        dirent* d = readdir(proc);
        if (!d) break;
        char* end = nullptr;
        long pid = std::strtol(d->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::string fdDir = std::string("/proc/") + d->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;  // gone, or not ours to read
        while (dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char buf[64];
            std::string link = fdDir + "/" + f->d_name;
            ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
            if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == target) {
                found = static_cast<pid_t>(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

constexpr unsigned kTcpListen = 0x0a;

}  // namespace

Expected<std::vector<ListeningSocket>> ListeningTcpSockets(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::vector<uint64_t> held;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) return common::ErrnoError(ESRCH);
    while (dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        char buf[64];
        std::string link = base + "/fd/" + f->d_name;
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        unsigned long long inode = 0;
        if (n <= 0) continue;
        buf[n] = '\0';
        if (std::sscanf(buf, "socket:[%llu]", &inode) == 1) held.push_back(inode);
    }
    closedir(fds);
    std::sort(held.begin(), held.end());
    std::vector<ListeningSocket> out;
    for (bool v6 : {false, true}) {
        std::ifstream in(base + (v6 ? "/net/tcp6" : "/net/tcp"));
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            auto e = ParseLine(line, v6);
            if (!e || e->state != kTcpListen) continue;
            ListeningSocket s;
            s.ip = e->local;
            s.port = e->port;
            s.v6 = v6;
            s.owned = std::binary_search(held.begin(), held.end(), e->inode);
            out.push_back(s);
        }
    }
    return out;
}

namespace {

// 16 bytes, an IPv4 address in mapped form; none for another size.
std::optional<Address> ToAddress(std::span<const uint8_t> ip) {
    Address a{};
    if (ip.size() == 4) {
        a[10] = a[11] = 0xff;
        std::memcpy(a.data() + 12, ip.data(), 4);
    } else if (ip.size() == 16) {
        std::memcpy(a.data(), ip.data(), 16);
    } else {
        return std::nullopt;
    }
    return a;
}

bool IsV4(const Address& a) {
    return a[10] == 0xff && a[11] == 0xff && std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
}

// The IPv4 address of a mapped one, in host order.
uint32_t V4(const Address& a) {
    return uint32_t(a[12]) << 24 | uint32_t(a[13]) << 16 | uint32_t(a[14]) << 8 | uint32_t(a[15]);
}

}  // namespace

Expected<SocketOwner> FindSocketOwner(Protocol protocol, std::span<const uint8_t> ip, uint16_t port,
                                      std::span<const uint8_t> peerIp, uint16_t peerPort) {
    std::optional<Address> wanted = ToAddress(ip);
    if (!wanted) return common::ErrnoError(EINVAL);
    const Address want = *wanted;
    const bool v4 = IsV4(want);
    std::optional<Address> peer = peerIp.empty() ? std::nullopt : ToAddress(peerIp);
    const bool udp = protocol == Protocol::UDP;
    std::optional<Entry> e;
    // A TCP connection of known ends is asked of the kernel by its four ends: the text table costs
    // the formatting of every socket of the machine (milliseconds with a few thousand), on each
    // connection the rules look up.
    if (v4 && !udp && peer && IsV4(*peer)) {
        auto owner = tcptable::FindOwner({V4(want), port}, {V4(*peer), peerPort});
        if (owner && owner->inode != 0) {
            e = Entry{};
            e->local = want;
            e->port = port;
            e->remote = *peer;
            e->remotePort = peerPort;
            e->uid = static_cast<uint32_t>(owner->uid);
            e->inode = owner->inode;
            e->state = kTcpEstablished;
        }
    }
    if (v4 && !e) e = FindEntry(udp ? "/proc/net/udp" : "/proc/net/tcp", false, want, port, udp, peer, peerPort);
    // A dual-stack socket of the other table may be the one connected to the peer.
    if (!e || (peer && !(e->remote == *peer && e->remotePort == peerPort))) {
        auto six =
            FindEntry(udp ? "/proc/net/udp6" : "/proc/net/tcp6", true, want, port, udp, peer, peerPort);
        if (six && (!e || (six->remote == *peer && six->remotePort == peerPort))) e = six;
    }
    if (!e) return common::ErrnoError(ENOENT);
    auto pid = FindPid(e->inode);
    if (!pid) return common::ErrnoError(ENOENT);
    SocketOwner owner;
    owner.uid = e->uid;
    owner.pid = *pid;
    char path[4096];
    std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
    ssize_t n = readlink(exe.c_str(), path, sizeof(path));
    if (n < 0) return common::LastError();
    owner.path.assign(path, static_cast<size_t>(n));
    return owner;
}

}  // namespace platform::procfs
