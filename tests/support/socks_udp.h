#pragma once

// A SOCKS5 client's UDP ASSOCIATE over plain sockets, for tests that drive a real core's mixed or
// SOCKS port from outside, as a user's program would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/support/datagrams.h"
#include "tests/support/ports.h"

namespace tests::support {

// Reads exactly n bytes with a bound of several seconds.
inline bool ReadFullFd(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 10000) <= 0) return false;
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The kernel's rows of the IPv4 UDP sockets bound to these ports (/proc/net/udp: local address,
// queues, and last the datagrams dropped at each socket), one a line, to tell a datagram the
// kernel dropped at a full socket from one that never came.
inline std::string UdpSocketRows(const std::vector<uint16_t>& ports) {
    std::ifstream in("/proc/net/udp");
    std::string line, rows;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        const auto port = uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16));
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) rows += line + "\n";
    }
    return rows;
}

// How a round trip's answer starts when the kernel refused every send: the machine, not the proxy.
inline constexpr std::string_view kSendRefused = "error: the kernel refused every send: ";

// A SOCKS5 client's UDP ASSOCIATE through the proxy port, one datagram to ip:target (IPv4) and
// its answer; the answer's payload, or the reason it failed.
inline std::string SocksUdpRoundTripTo(uint16_t proxyPort, std::array<uint8_t, 4> ip, uint16_t target,
                                       const std::string& payload) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxyPort);
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } c1{tcp};
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return "error: connect";
    const uint8_t hello[] = {5, 1, 0};
    uint8_t rep[10];
    if (::write(tcp, hello, 3) != 3 || !ReadFullFd(tcp, rep, 2) || rep[1] != 0) return "error: greeting";
    const uint8_t assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (::write(tcp, assoc, 10) != 10 || !ReadFullFd(tcp, rep, 10)) return "error: associate";
    if (rep[1] != 0 || rep[3] != 1) return fmt::format("error: associate reply {} type {}", rep[1], rep[3]);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, rep + 4, 4);
    std::memcpy(&relay.sin_port, rep + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    closer c2{udp};
    // From a port no earlier client of this test had: the core keys a UDP flow by its client's
    // address, and one that took the port of an earlier client whose flow still lives would be
    // carried by that flow, through another proxy.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(FreeUDPPort());
    if (::bind(udp, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0) return "error: bind";
    std::string d = {0, 0, 0, 1, char(ip[0]), char(ip[1]), char(ip[2]), char(ip[3]), char(target >> 8), char(target & 0xff)};
    d += payload;
    // A datagram may be lost before the flow exists, and on a loaded machine the flow's first dial
    // (a QUIC handshake, say) can outlast several resends; ask until the answer comes, for a minute.
    int sendError = 0, refused = 0;
    const int attempts = 30;
    StrayDatagrams strays;
    std::vector<char> buf(65536);
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof(relay)) < 0) {
            sendError = errno;
            ++refused;
        }
        const ssize_t n =
            ReceiveFromPeer(udp, reinterpret_cast<sockaddr*>(&relay), buf, std::chrono::seconds(2), strays);
        if (n < 0) continue;
        if (n < 10) return "error: short answer";
        if (buf[3] != 1 || std::memcmp(buf.data() + 4, ip.data(), 4) != 0)
            return "error: answer's address";
        return std::string(buf.data() + 10, size_t(n - 10));
    }
    // A large datagram may be refused by a kernel short of memory: that is not the proxy.
    if (refused == attempts) return fmt::format("{}{}", kSendRefused, std::strerror(sendError));
    const std::string rows = UdpSocketRows({ntohs(self.sin_port), ntohs(relay.sin_port), target});
    return fmt::format("error: no answer ({} of {} sends refused{}){}; sockets (drops last):\n{}", refused,
                       attempts, sendError ? fmt::format(", last: {}", std::strerror(sendError)) : "",
                       strays.Describe(), rows);
}

// The same to 127.0.0.1:target.
inline std::string SocksUdpRoundTrip(uint16_t proxyPort, uint16_t target, const std::string& payload) {
    return SocksUdpRoundTripTo(proxyPort, {127, 0, 0, 1}, target, payload);
}

}  // namespace tests::support
