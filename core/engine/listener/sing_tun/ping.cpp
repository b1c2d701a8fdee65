/*
 * Relays echo requests to real hosts and writes the hosts' replies back into the device. Input
 * runs on the caller's thread: it finds or creates the flow and sends through its PingConn, while
 * loop waits on the sockets with epoll, reads replies and drops idle flows. The two sides share
 * flows_ and byFd_ under mu_, and shared pointers keep a flow alive for whoever still uses it
 * after the sweep removed it. Close has to stop the thread before the maps are cleared and the
 * descriptors closed.
 */
#include "core/engine/listener/sing_tun/ping.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/listener/sing_tun/packet.h"
#include "core/engine/listener/sing_tun/stack.h"
#include "core/engine/log/log.h"
#include "platform/tun/tun.h"

namespace core::sing_tun {

namespace {

// The identifier is big-endian in bytes 4 and 5; callers check for the 8-byte header first.
uint16_t echoId(const uint8_t* message) { return uint16_t(message[4] << 8 | message[5]); }

socklen_t pingSockaddr(const netip::Addr& a, sockaddr_storage& ss) {
    // Zeroing leaves the port, and for IPv6 the flow info and scope, at 0.
    std::memset(&ss, 0, sizeof ss);
    if (a.Is4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        std::memcpy(&s->sin_addr, a.Data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, a.Data(), 16);
    return sizeof(sockaddr_in6);
}

}  // namespace

Result<std::unique_ptr<PingConn>> PingConn::Open(const netip::Addr& destination,
                                                 const net::ControlFunc& control) {
    // The constructor is private, so make_unique cannot be used. From here the pointer owns the
    // socket, and each early return closes it.
    std::unique_ptr<PingConn> c(new PingConn());
    c->v6_ = !destination.Is4();
    const int family = c->v6_ ? AF_INET6 : AF_INET;
    const int proto = c->v6_ ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    c->fd_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    // Only a refused permission leads to the raw socket; another error is reported below.
    if (c->fd_ < 0 && (errno == EACCES || errno == EPERM)) {
        // Ping sockets are limited to the groups of net.ipv4.ping_group_range.
        c->fd_ = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
        c->raw_ = true;
    }
    if (c->fd_ < 0) return gofmt::Errorf("icmp socket: %s", std::strerror(errno));
    if (c->raw_) {
        // A raw socket also sees the replies the stack writes into the device; the arrival
        // interface tells them apart.
        int on = 1;
        if (c->v6_)
            ::setsockopt(c->fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        else
            ::setsockopt(c->fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    // Runs before connect, so options it sets on the socket are in place when the kernel picks the
    // route.
    if (control)
        if (Error err = control(c->v6_ ? "ip6:ipv6-icmp" : "ip4:icmp", destination.String(), c->fd_))
            return err;
    sockaddr_storage ss;
    socklen_t len = pingSockaddr(destination, ss);
    // Connecting fixes the peer: Send needs no address, and the kernel passes up only what comes
    // from this host.
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return gofmt::Errorf("icmp connect: %s", std::strerror(errno));
    return c;
}

PingConn::~PingConn() {
    if (fd_ >= 0) ::close(fd_);
}

bool PingConn::Send(std::span<const uint8_t> message) {
    if (message.size() < 8) return false;
    // Stored before the send, so that a quick reply finds the identifier it is compared with or
    // given.
    id_ = echoId(message.data());
    // The kernel fills in the checksum of ICMPv6 and of ping sockets; a raw ICMP request keeps the
    // client's, which covers the message alone.
    return ::send(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           ssize_t(message.size());
}

ssize_t PingConn::Receive(std::span<uint8_t> out, int skipIndex) {
    iovec iov{out.data(), out.size()};
    alignas(cmsghdr) uint8_t control[128];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    // -1 stands for an empty queue and ends the caller's read loop; another error counts as
    // nothing useful, and the caller reads on.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        int index = 0;
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            index = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
        else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO)
            index = int(reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(c))->ipi6_ifindex);
        // Interface details were requested for raw sockets only, so index stays 0 on a ping socket
        // and nothing is skipped there.
        if (index != 0 && index == skipIndex) return 0;
    }
    uint8_t* m = out.data();
    size_t len = size_t(n);
    if (raw_ && !v6_) {
        // A raw IPv4 socket reads the IP header too.
        const size_t ihl = len ? size_t(m[0] & 0x0f) * 4 : 0;
        if (ihl < 20 || ihl > len) return 0;
        m += ihl;
        len -= ihl;
    }
    // Other ICMP messages, such as unreachable notices on a raw socket, end here: a reply has type
    // 0 or 129 and code 0.
    if (len < 8 || m[0] != (v6_ ? 129 : 0) || m[1] != 0) return 0;
    if (raw_) {
        if (echoId(m) != id_) return 0;  // another program's echo
    } else {
        // The ping socket replaced the client's identifier on the way out, so it is put back. The
        // checksum no longer fits after that, but BuildICMP sets it anew.
        m[4] = uint8_t(id_ >> 8);
        m[5] = uint8_t(id_);
    }
    // The message must start at out, since the caller keeps room for the IP header just in front
    // of it. The ranges can overlap, hence memmove.
    std::memmove(out.data(), m, len);
    return ssize_t(len);
}

PingForwarder::PingForwarder(platform::tun::Device* device, std::shared_ptr<StackHandler> handler,
                             std::chrono::seconds timeout)
    : device_(device), handler_(std::move(handler)), timeout_(timeout) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without both descriptors no thread starts, and Input then refuses new flows.
    if (epoll_ >= 0 && wake_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { loop(); });
    }
}

PingForwarder::~PingForwarder() {
    // The thread waits on epoll_, so it must be joined before the descriptors go.
    Close();
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
}

void PingForwarder::Close() {
    // A second Close finds nothing to join and merely clears the empty maps.
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    std::lock_guard lock(mu_);
    byFd_.clear();
    flows_.clear();
}

size_t PingForwarder::FlowCount() {
    std::lock_guard lock(mu_);
    return flows_.size();
}

bool PingForwarder::Input(const netip::Addr& source, const netip::Addr& destination,
                          std::span<const uint8_t> message) {
    const Key key{source, destination};
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(mu_);
        if (auto it = flows_.find(key); it != flows_.end()) flow = it->second;
    }
    if (!flow) {
        // Nobody would read the replies without the thread, so the request is dropped.
        if (!thread_.joinable()) return false;
        {
            std::lock_guard lock(mu_);
            if (flows_.size() >= kMaxFlows) return false;
        }
        flow = std::make_shared<Flow>();
        flow->key = key;
        // Called without mu_, so loop and other callers are not held up. The result has three
        // forms: an error, an empty pointer (the stack answers) or a connection.
        Result<PingConnPtr> route = handler_->PrepareConnection("icmp", source, destination);
        if (!route) {
            // The path failed: this flow's requests are dropped until it times out.
        } else if (!*route) {
            flow->local = true;
        } else {
            flow->conn = *route;
        }
        std::lock_guard lock(mu_);
        // Another stack on the same device may have made the flow meanwhile.
        if (auto [it, added] = flows_.emplace(key, flow); !added) {
            // Letting go of the losing flow also lets go of the connection just prepared for it;
            // the request uses the one already registered.
            flow = it->second;
        } else if (flow->conn) {
            // The map entry is made before epoll can report the descriptor, so loop finds the flow
            // for its first event.
            byFd_[flow->conn->Fd()] = flow;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = flow->conn->Fd();
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, flow->conn->Fd(), &ev);
        }
    }
    PingConnPtr conn;
    {
        // The sweep reads last under the same lock. The connection is copied so that the send
        // happens outside it.
        std::lock_guard lock(mu_);
        flow->last = now;
        conn = flow->conn;
    }
    if (flow->local) return true;
    if (conn) (void)conn->Send(message);
    return false;
}

// The n message bytes must already lie in scratch behind the room for the IP header; BuildICMP
// fills in the header in front of them.
void PingForwarder::reply(const Flow& flow, std::span<uint8_t> scratch, size_t n) {
    // The host's reply goes to the client as a packet from the host.
    size_t len = BuildICMP(scratch, flow.key.dst, flow.key.src, n);
    if (len) (void)device_->Write(scratch.data(), len);
}

void PingForwarder::loop() {
    std::vector<uint8_t> scratch(65536);
    std::array<epoll_event, 32> events;
    auto lastSweep = std::chrono::steady_clock::now();
    for (;;) {
        // The timeout of one second lets the sweep run when no packets arrive.
        int n = ::epoll_wait(epoll_, events.data(), int(events.size()), 1000);
        // After an interrupted wait n is -1, the event loop below is skipped and the wait starts
        // again.
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            const int fd = events[size_t(i)].data.fd;
            if (fd == wake_) return;
            std::shared_ptr<Flow> flow;
            {
                std::lock_guard lock(mu_);
                if (auto it = byFd_.find(fd); it != byFd_.end()) flow = it->second;
            }
            if (!flow || !flow->conn) continue;
            // Replies are read 20 or 40 bytes into the buffer, so the header can be added without
            // moving them.
            const size_t at = IPHeaderLen(flow->key.dst);
            std::span<uint8_t> room = std::span<uint8_t>(scratch).subspan(at);
            for (ssize_t got; (got = flow->conn->Receive(room, device_->Index())) >= 0;)
                if (got > 0) reply(*flow, scratch, size_t(got));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSweep < std::chrono::seconds(1)) continue;
        lastSweep = now;
        std::vector<std::shared_ptr<Flow>> ended;  // closed outside the lock
        {
            std::lock_guard lock(mu_);
            for (auto it = flows_.begin(); it != flows_.end();) {
                // Input alone renews last: replies do not keep a flow alive.
                if (now - it->second->last < timeout_) {
                    ++it;
                    continue;
                }
                // The descriptor leaves epoll and byFd_ before it is closed. Its number may be
                // reused by a new flow, whose entry must not be mixed up with this one.
                if (it->second->conn) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->conn->Fd(), nullptr);
                    byFd_.erase(it->second->conn->Fd());
                }
                ended.push_back(std::move(it->second));
                it = flows_.erase(it);
            }
        }
    }
}

}  // namespace core::sing_tun
