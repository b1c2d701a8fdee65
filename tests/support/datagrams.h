#pragma once

// A test's answer read from its own peer only. On a loaded machine the port a test's socket gets
// was often another test's a moment ago, and that test's peers (a retransmitting mKCP server, a
// resolver answering late) still send to it: a datagram from another sender is passed over, and a
// wait that ends without the answer says what it passed over.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tests::support {

// The datagrams a wait passed over: how many, and the first few's senders and first bytes.
class StrayDatagrams {
  public:
    void Add(const std::string& from, std::span<const uint8_t> data) {
        if (count_++ >= kShown) return;
        seen_ += fmt::format("{}{} ({} bytes:", seen_.empty() ? "" : ", ", from, data.size());
        for (size_t i = 0; i < data.size() && i < kFirstBytes; ++i) seen_ += fmt::format(" {:02x}", data[i]);
        seen_ += ")";
    }
    void Add(const std::string& from, std::span<const char> data) {
        Add(from, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    }
    size_t Count() const { return count_; }
    // Empty when none was passed over.
    std::string Describe() const {
        if (count_ == 0) return "";
        return fmt::format("; passed over {} datagram(s) from other senders: {}{}", count_, seen_,
                           count_ > kShown ? ", ..." : "");
    }

  private:
    static constexpr size_t kShown = 4, kFirstBytes = 8;
    size_t count_ = 0;
    std::string seen_;
};

// A socket address as (IPv6 or IPv4-mapped address, port), so that a dual-stack socket's view of an
// IPv4 sender compares equal to the IPv4 form.
inline std::pair<std::array<uint8_t, 16>, uint16_t> SockaddrKey(const sockaddr* sa) {
    std::array<uint8_t, 16> a{};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        a[10] = a[11] = 0xff;
        std::memcpy(a.data() + 12, &in->sin_addr, 4);
        return {a, ntohs(in->sin_port)};
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(a.data(), &in6->sin6_addr, 16);
        return {a, ntohs(in6->sin6_port)};
    }
    return {a, 0};
}

inline std::string SockaddrText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
    }
    return "?";
}

// Waits up to `wait` for a datagram on fd from `peer`, passing over (into strays) those of other
// senders. The datagram's size, or -1 when none came from the peer in time or the read failed.
inline ssize_t ReceiveFromPeer(int fd, const sockaddr* peer, std::span<char> buf,
                               std::chrono::milliseconds wait, StrayDatagrams& strays) {
    const auto want = SockaddrKey(peer);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd pf{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pf, 1, int(left.count())) <= 0) return -1;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return -1;
        const auto* f = reinterpret_cast<const sockaddr*>(&from);
        if (SockaddrKey(f) == want) return n;
        strays.Add(SockaddrText(f), buf.first(size_t(n)));
    }
}

// 127.0.0.1:port as a socket address.
inline sockaddr_in LoopbackSockaddr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace tests::support
