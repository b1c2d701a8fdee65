#pragma once

// rtnetlink requests shared by the device and the monitors: a message builder and a socket that
// sends requests and dumps.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace platform::tun::detail {

// One request message under construction: the header, the family header, then attributes.
class Message {
  public:
    Message(uint16_t type, uint16_t flags, const void* body, size_t bodySize) {
        buf_.resize(NLMSG_SPACE(bodySize));
        auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
        h->nlmsg_len = NLMSG_LENGTH(bodySize);
        h->nlmsg_type = type;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
        std::memcpy(NLMSG_DATA(h), body, bodySize);
    }
    void Attr(uint16_t type, const void* data, size_t size) {
        size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        buf_.resize(at + RTA_SPACE(size));
        auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
        a->rta_type = type;
        a->rta_len = RTA_LENGTH(size);
        if (size) std::memcpy(RTA_DATA(a), data, size);
        header()->nlmsg_len = at + RTA_LENGTH(size);
    }
    void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
    void Str(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    std::vector<uint8_t>& bytes() { return buf_; }

  private:
    std::vector<uint8_t> buf_;
};

class Netlink {
  public:
    Netlink() {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ >= 0) {
            sockaddr_nl sa{};
            sa.nl_family = AF_NETLINK;
            if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~Netlink() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Sends the request and waits for its acknowledgement: 0 or -errno.
    int Do(std::vector<uint8_t>& msg) {
        auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
        h->nlmsg_seq = ++seq_;
        if (send(fd_, msg.data(), h->nlmsg_len, 0) < 0) return -errno;
        uint8_t buf[8192];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            for (auto* r = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(r, n); r = NLMSG_NEXT(r, n)) {
                if (r->nlmsg_seq != seq_) continue;
                if (r->nlmsg_type == NLMSG_ERROR) return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(r))->error;
            }
        }
    }

    // A dump request: calls fn for every answer until the dump ends.
    int Dump(std::vector<uint8_t>& msg, const std::function<void(nlmsghdr*)>& fn) {
        auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        h->nlmsg_seq = ++seq_;
        if (send(fd_, msg.data(), h->nlmsg_len, 0) < 0) return -errno;
        std::vector<uint8_t> buf(32768);
        for (;;) {
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(r, n); r = NLMSG_NEXT(r, n)) {
                if (r->nlmsg_seq != seq_) continue;
                if (r->nlmsg_type == NLMSG_DONE) return 0;
                if (r->nlmsg_type == NLMSG_ERROR) return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(r))->error;
                fn(r);
            }
        }
    }

  private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

}  // namespace platform::tun::detail
