#include "platform/tun/tun.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace platform::tun {

namespace {

// struct virtio_net_hdr (its header cannot be included from C++: a field is named class).
constexpr int kVnetHdrSize = 10;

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

size_t addrLen(const IPPrefix& p) { return p.v6 ? 16 : 4; }
uint8_t family(const IPPrefix& p) { return p.v6 ? AF_INET6 : AF_INET; }

std::string fail(const char* what, int err) { return std::string(what) + ": " + std::strerror(-err); }

int setLink(Netlink& nl, int index, uint32_t mtu) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    ifi.ifi_flags = IFF_UP;
    ifi.ifi_change = IFF_UP;
    Message m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    m.U32(IFLA_MTU, mtu);
    return nl.Do(m.bytes());
}

int addAddress(Netlink& nl, int index, const IPPrefix& p) {
    ifaddrmsg ifa{};
    ifa.ifa_family = family(p);
    ifa.ifa_prefixlen = p.bits;
    ifa.ifa_index = index;
    Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
    m.Attr(IFA_LOCAL, p.addr.data(), addrLen(p));
    m.Attr(IFA_ADDRESS, p.addr.data(), addrLen(p));
    // No duplicate detection: the address must be usable at once for the stack's listener.
    if (p.v6) m.U32(IFA_FLAGS, IFA_F_NODAD);
    return nl.Do(m.bytes());
}

int addRoute(Netlink& nl, int index, uint32_t table, const IPPrefix& p, uint8_t type = RTN_UNICAST) {
    rtmsg rt{};
    rt.rtm_family = family(p);
    rt.rtm_dst_len = p.bits;
    rt.rtm_table = RT_TABLE_UNSPEC;
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_scope = type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rt.rtm_type = type;
    Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &rt, sizeof rt);
    m.U32(RTA_TABLE, table);
    if (p.bits > 0) m.Attr(RTA_DST, p.addr.data(), addrLen(p));
    if (type == RTN_UNICAST) m.U32(RTA_OIF, index);
    return nl.Do(m.bytes());
}

struct Rule {
    bool v6 = false;
    uint32_t priority = 0;
    uint32_t table = 0;
    uint8_t action = FR_ACT_TO_TBL;
    const IPPrefix* dst = nullptr;
    std::string iif;
    int suppressPrefixLength = -1;
};

std::vector<uint8_t> ruleMessage(uint16_t type, const Rule& r) {
    fib_rule_hdr h{};
    h.family = r.v6 ? AF_INET6 : AF_INET;
    h.action = r.action;
    h.table = r.table < 256 ? r.table : RT_TABLE_UNSPEC;
    if (r.dst) h.dst_len = r.dst->bits;
    Message m(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, &h, sizeof h);
    m.U32(FRA_PRIORITY, r.priority);
    if (r.action == FR_ACT_TO_TBL) m.U32(FRA_TABLE, r.table);
    if (r.dst && r.dst->bits > 0) m.Attr(FRA_DST, r.dst->addr.data(), addrLen(*r.dst));
    if (!r.iif.empty()) m.Str(FRA_IIFNAME, r.iif);
    if (r.suppressPrefixLength >= 0) m.U32(FRA_SUPPRESS_PREFIXLEN, uint32_t(r.suppressPrefixLength));
    return std::move(m.bytes());
}

}  // namespace

std::unique_ptr<Device> Device::Open(const Options& o, std::string& err) {
    if (o.Name.empty() || o.Name.size() >= IFNAMSIZ) {
        err = "invalid device name";
        return nullptr;
    }
    std::unique_ptr<Device> d(new Device());
    d->fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (d->fd_ < 0) {
        err = fail("open /dev/net/tun", -errno);
        return nullptr;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.GSO ? IFF_VNET_HDR : 0) | (o.Queues > 1 ? IFF_MULTI_QUEUE : 0);
    std::strncpy(ifr.ifr_name, o.Name.c_str(), IFNAMSIZ - 1);
    if (ioctl(d->fd_, TUNSETIFF, &ifr) != 0) {
        err = fail("create device", -errno);
        return nullptr;
    }
    d->name_ = ifr.ifr_name;
    if (o.GSO) {
        int hdr = kVnetHdrSize;
        if (ioctl(d->fd_, TUNSETVNETHDRSZ, &hdr) != 0 ||
            ioctl(d->fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
            err = fail("set offload", -errno);
            return nullptr;
        }
        d->vnetHdr_ = kVnetHdrSize;
    }
    for (uint32_t i = 1; i < o.Queues; ++i) {
        // Each further queue attaches to the device by its name; header size and offload are the
        // device's.
        int q = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (q >= 0) d->queues_.push_back(q);
        if (q < 0 || ioctl(q, TUNSETIFF, &ifr) != 0) {
            err = fail("add queue", -errno);
            return nullptr;
        }
    }
    d->index_ = int(if_nametoindex(d->name_.c_str()));
    d->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Netlink nl;
    if (!nl.ok() || d->index_ == 0 || d->wake_ < 0) {
        err = "open netlink socket";
        return nullptr;
    }
    for (const auto* list : {&o.Inet4Address, &o.Inet6Address})
        for (const IPPrefix& p : *list)
            if (int rc = addAddress(nl, d->index_, p)) {
                err = fail("add address", rc);
                return nullptr;
            }
    if (int rc = setLink(nl, d->index_, o.MTU)) {
        err = fail("set mtu and bring up", rc);
        return nullptr;
    }
    if (!o.AutoRoute) return d;

    // The device's own table holds the routes into it; the rules send every packet there except
    // those the exclusions keep in the main table, those the device itself delivers (replies of the
    // stack, which must leave by the real interfaces), and, without strict routing, those the main
    // table has a more specific route for than its default.
    for (bool v6 : {false, true}) {
        const auto& own = v6 ? o.Inet6Address : o.Inet4Address;
        const auto& routes = v6 ? o.Inet6RouteAddress : o.Inet4RouteAddress;
        const auto& excludes = v6 ? o.Inet6RouteExcludeAddress : o.Inet4RouteExcludeAddress;
        if (own.empty()) continue;
        IPPrefix all;
        all.v6 = v6;
        if (routes.empty()) {
            if (int rc = addRoute(nl, d->index_, o.TableIndex, all)) {
                err = fail("add route", rc);
                d->Close();
                return nullptr;
            }
        } else {
            for (const IPPrefix& p : routes)
                if (int rc = addRoute(nl, d->index_, o.TableIndex, p)) {
                    err = fail("add route", rc);
                    d->Close();
                    return nullptr;
                }
        }
        auto rule = [v6](uint32_t priority, uint32_t table) {
            Rule r;
            r.v6 = v6;
            r.priority = priority;
            r.table = table;
            return r;
        };
        std::vector<Rule> rules;
        rules.push_back(rule(o.RuleIndex, RT_TABLE_MAIN));
        rules.back().iif = d->name_;
        for (const IPPrefix& p : excludes) {
            rules.push_back(rule(o.RuleIndex, RT_TABLE_MAIN));
            rules.back().dst = &p;
        }
        if (!o.StrictRoute) {
            rules.push_back(rule(o.RuleIndex + 1, RT_TABLE_MAIN));
            rules.back().suppressPrefixLength = 0;
        }
        rules.push_back(rule(o.RuleIndex + 2, o.TableIndex));
        for (const Rule& r : rules) {
            auto add = ruleMessage(RTM_NEWRULE, r);
            if (int rc = nl.Do(add)) {
                err = fail("add rule", rc);
                d->Close();
                return nullptr;
            }
            std::lock_guard lock(d->mu_);
            d->rules_.push_back(ruleMessage(RTM_DELRULE, r));
        }
    }
    return d;
}

Device::~Device() {
    Close();
    if (wake_ >= 0) close(wake_);
}

void Device::Close() {
    std::vector<std::vector<uint8_t>> rules;
    int fd;
    {
        std::lock_guard lock(mu_);
        rules.swap(rules_);
        fd = fd_;
        fd_ = -1;
        for (int q : queues_) close(q);
        queues_.clear();
    }
    if (!rules.empty()) {
        Netlink nl;
        for (auto it = rules.rbegin(); it != rules.rend(); ++it)
            if (nl.ok()) (void)nl.Do(*it);
    }
    if (fd >= 0) {
        Interrupt();
        // The device is not persistent: closing its last descriptor removes it with its addresses
        // and the routes through it.
        close(fd);
    }
}

int Device::ReadBatch(std::span<Packet> batch, size_t queue) {
    const int fd = QueueFd(queue);
    int n = 0;
    for (Packet& p : batch) {
        ssize_t r = read(fd, p.data, p.capacity);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return n ? n : -errno;
        }
        p.size = size_t(r);
        ++n;
    }
    return n;
}

bool Device::WaitReadable(size_t queue) {
    // The wake-up is never read: once interrupted, every queue's waiter sees it.
    pollfd fds[2] = {{QueueFd(queue), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (fds[1].revents) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        return true;
    }
}

void Device::Interrupt() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

int Device::Write(const uint8_t* data, size_t size) {
    uint8_t none[kVnetHdrSize] = {};
    iovec iov[2] = {{none, vnetHdr_}, {const_cast<uint8_t*>(data), size}};
    for (;;) {
        ssize_t r = vnetHdr_ ? writev(fd_, iov, 2) : write(fd_, data, size);
        if (r >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 1000) > 0) continue;
        }
        return -errno;
    }
}

int Device::WriteBatch(std::span<const Packet> batch, size_t queue) {
    const int fd = QueueFd(queue);
    int n = 0;
    for (const Packet& p : batch) {
        ssize_t r;
        do {
            r = write(fd, p.data, p.size);
        } while (r < 0 && errno == EINTR);
        if (r < 0 && errno == EAGAIN) {
            pollfd w{fd, POLLOUT, 0};
            if (poll(&w, 1, 1000) > 0) r = write(fd, p.data, p.size);
        }
        if (r < 0) break;
        ++n;
    }
    return n;
}

std::string DefaultInterfaceName(int skipIndex) {
    Netlink nl;
    if (!nl.ok()) return {};
    uint32_t bestMetric = UINT32_MAX;
    int best = 0;
    for (uint8_t fam : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        rtmsg rt{};
        rt.rtm_family = fam;
        Message m(RTM_GETROUTE, 0, &rt, sizeof rt);
        (void)nl.Dump(m.bytes(), [&](nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE) return;
            auto* r = reinterpret_cast<rtmsg*>(NLMSG_DATA(h));
            if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
            uint32_t table = r->rtm_table, metric = 0;
            int oif = 0;
            int len = int(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == RTA_TABLE) table = *reinterpret_cast<uint32_t*>(RTA_DATA(a));
                if (a->rta_type == RTA_OIF) oif = *reinterpret_cast<int*>(RTA_DATA(a));
                if (a->rta_type == RTA_PRIORITY) metric = *reinterpret_cast<uint32_t*>(RTA_DATA(a));
            }
            if (table != RT_TABLE_MAIN || oif == 0 || oif == skipIndex) return;
            if (metric < bestMetric) {
                bestMetric = metric;
                best = oif;
            }
        });
    }
    char name[IF_NAMESIZE] = {};
    if (best == 0 || !if_indextoname(unsigned(best), name)) return {};
    return name;
}

std::unique_ptr<Monitor> Monitor::Start(Callback callback, int skipIndex, std::string& err) {
    std::unique_ptr<Monitor> m(new Monitor());
    m->sock_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    m->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (m->sock_ < 0 || m->wake_ < 0 || bind(m->sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = fail("open netlink monitor", -errno);
        return nullptr;
    }
    m->skipIndex_ = skipIndex;
    m->callback_ = std::move(callback);
    m->current_ = DefaultInterfaceName(skipIndex);
    m->thread_ = std::thread([p = m.get()] { p->loop(); });
    return m;
}

void Monitor::loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[1].revents) return;
        bool any = false;
        // Drain the burst first: one change of the table comes as several messages.
        while (recv(sock_, buf.data(), buf.size(), 0) > 0 || errno == ENOBUFS) any = true;
        if (!any) continue;
        std::string now = DefaultInterfaceName(skipIndex_);
        bool changed;
        {
            std::lock_guard lock(mu_);
            changed = now != current_;
            current_ = now;
        }
        if (callback_) callback_(now, changed);
    }
}

std::string Monitor::DefaultInterface() const {
    std::lock_guard lock(mu_);
    return current_;
}

void Monitor::Close() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (sock_ >= 0) close(sock_);
    if (wake_ >= 0) close(wake_);
    sock_ = wake_ = -1;
}

Monitor::~Monitor() { Close(); }

std::string Unsupported() {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    close(fd);
    if (geteuid() != 0) return "not root";
    return {};
}

}  // namespace platform::tun
