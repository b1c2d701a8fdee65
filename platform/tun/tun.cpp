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

#include "platform/tun/netlink.h"

namespace platform::tun {

namespace {

using detail::Message;
using detail::Netlink;

// struct virtio_net_hdr (its header cannot be included from C++: a field is named class).
constexpr int kVnetHdrSize = 10;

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
    const Range<uint32_t>* uid = nullptr;
    const Range<uint16_t>* sport = nullptr;
    const Range<uint16_t>* dport = nullptr;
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
    if (r.uid) {
        fib_rule_uid_range range{r.uid->Start, r.uid->End};
        m.Attr(FRA_UID_RANGE, &range, sizeof range);
    }
    for (auto [attr, ports] : {std::pair{FRA_SPORT_RANGE, r.sport}, std::pair{FRA_DPORT_RANGE, r.dport}})
        if (ports) {
            fib_rule_port_range range{ports->Start, ports->End};
            m.Attr(attr, &range, sizeof range);
        }
    return std::move(m.bytes());
}

}  // namespace

std::unique_ptr<Device> Device::Open(const Options& o, std::string& err) {
    if (o.FileDescriptor > 0) {
        err = "invalid argument";
        return nullptr;
    }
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
                (void)d->Close();
                return nullptr;
            }
        } else {
            for (const IPPrefix& p : routes)
                if (int rc = addRoute(nl, d->index_, o.TableIndex, p)) {
                    err = fail("add route", rc);
                    (void)d->Close();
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
        for (const std::string& name : o.ExcludeInterface) {
            rules.push_back(rule(o.RuleIndex, RT_TABLE_MAIN));
            rules.back().iif = name;
        }
        for (const Range<uint32_t>& uid : o.ExcludeUID) {
            rules.push_back(rule(o.RuleIndex, RT_TABLE_MAIN));
            rules.back().uid = &uid;
        }
        for (const Range<uint16_t>& port : o.ExcludeSrcPort) {
            rules.push_back(rule(o.RuleIndex, RT_TABLE_MAIN));
            rules.back().sport = &port;
        }
        for (const Range<uint16_t>& port : o.ExcludeDstPort) {
            rules.push_back(rule(o.RuleIndex, RT_TABLE_MAIN));
            rules.back().dport = &port;
        }
        if (!o.StrictRoute) {
            rules.push_back(rule(o.RuleIndex + 1, RT_TABLE_MAIN));
            rules.back().suppressPrefixLength = 0;
        }
        // Into the device: everything, or each pair of an included interface and user.
        const std::vector<std::string> anyName{""};
        const auto& names = o.IncludeInterface.empty() ? anyName : o.IncludeInterface;
        for (const std::string& name : names) {
            auto into = [&](const Range<uint32_t>* uid) {
                rules.push_back(rule(o.RuleIndex + 2, o.TableIndex));
                rules.back().iif = name;
                rules.back().uid = uid;
            };
            if (o.IncludeUID.empty()) into(nullptr);
            for (const Range<uint32_t>& uid : o.IncludeUID) into(&uid);
        }
        for (const Rule& r : rules) {
            auto add = ruleMessage(RTM_NEWRULE, r);
            if (int rc = nl.Do(add)) {
                err = fail("add rule", rc);
                (void)d->Close();
                return nullptr;
            }
            std::lock_guard lock(d->mu_);
            d->rules_.push_back(ruleMessage(RTM_DELRULE, r));
        }
    }
    return d;
}

Device::~Device() {
    (void)Close();
    if (wake_ >= 0) close(wake_);
}

std::string Device::Close() {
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
    std::string err;
    if (!rules.empty()) {
        Netlink nl;
        if (!nl.ok()) err = "open netlink socket";
        for (auto it = rules.rbegin(); it != rules.rend() && nl.ok(); ++it)
            if (int rc = nl.Do(*it)) err = fail("delete rule", rc);
    }
    if (fd >= 0) {
        Interrupt();
        // The device is not persistent: closing its last descriptor removes it with its addresses
        // and the routes through it.
        if (close(fd) != 0) err = fail("close device", -errno);
    }
    return err;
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

std::string Unsupported() {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    close(fd);
    if (geteuid() != 0) return "not root";
    return {};
}

}  // namespace platform::tun
