#include "platform/tun/monitor.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <climits>

#include "platform/tun/netlink.h"

namespace platform::tun {

int DefaultRouteIndex(int skipIndex, std::string& err) {
    detail::Netlink nl;
    if (!nl.ok()) {
        err = std::string("open netlink socket: ") + std::strerror(errno);
        return 0;
    }
    uint32_t bestMetric = UINT32_MAX;
    int best = 0;
    for (uint8_t fam : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        rtmsg rt{};
        rt.rtm_family = fam;
        detail::Message m(RTM_GETROUTE, 0, &rt, sizeof rt);
        int rc = nl.Dump(m.bytes(), [&](nlmsghdr* h) {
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
        if (rc < 0) {
            err = std::string("read routes: ") + std::strerror(-rc);
            return 0;
        }
    }
    return best;
}

// ---- network changes ---------------------------------------------------------------------------

NetworkUpdateMonitor::~NetworkUpdateMonitor() { (void)Close(); }

int NetworkUpdateMonitor::RegisterCallback(Callback callback) {
    std::lock_guard lock(mu_);
    callbacks_.emplace_back(++nextId_, std::move(callback));
    return nextId_;
}

void NetworkUpdateMonitor::UnregisterCallback(int id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
}

std::string NetworkUpdateMonitor::Start() {
    if (thread_.joinable()) return {};
    sock_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (sock_ < 0 || wake_ < 0 || bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::string err = std::string("open netlink monitor: ") + std::strerror(errno);
        (void)Close();
        return err;
    }
    thread_ = std::thread([this] { loop(); });
    return {};
}

void NetworkUpdateMonitor::loop() {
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
        std::lock_guard lock(mu_);
        for (auto& [id, callback] : callbacks_) callback();
    }
}

std::string NetworkUpdateMonitor::Close() {
    std::string err;
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&sock_, &wake_}) {
        if (*fd >= 0 && close(*fd) != 0) err = std::string("close netlink monitor: ") + std::strerror(errno);
        *fd = -1;
    }
    return err;
}

// ---- the default interface ---------------------------------------------------------------------

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitor& network, InterfaceFinder& finder,
                                                 DefaultInterfaceMonitorOptions options)
    : network_(network), finder_(finder), options_(options) {}

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { (void)Close(); }

void DefaultInterfaceMonitor::RegisterCallback(Callback callback) {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callback));
}

std::string DefaultInterfaceMonitor::Start() {
    if (networkCallback_ >= 0) return {};
    std::string err;
    const int index = DefaultRouteIndex(options_.SkipIndex, err);
    if (!err.empty()) return err;
    std::optional<Interface> now;
    if (index != 0) now = finder_.ByIndex(index, err);
    {
        std::lock_guard lock(mu_);
        current_ = std::move(now);
    }
    networkCallback_ = network_.RegisterCallback([this] { update(); });
    return {};
}

void DefaultInterfaceMonitor::update() {
    // Any change of links or addresses makes the finder's table stale, not only a new default.
    (void)finder_.Update();
    std::string err;
    const int index = DefaultRouteIndex(options_.SkipIndex, err);
    std::optional<Interface> now;
    if (index != 0) now = finder_.ByIndex(index, err);
    std::vector<Callback> callbacks;
    {
        std::lock_guard lock(mu_);
        const bool changed = now.has_value() != current_.has_value() ||
                             (now && (now->Index != current_->Index || now->Name != current_->Name));
        current_ = now;
        if (!changed) return;
        callbacks = callbacks_;
    }
    for (const Callback& c : callbacks) c(now, 0);
}

std::optional<Interface> DefaultInterfaceMonitor::DefaultInterface() const {
    std::lock_guard lock(mu_);
    return current_;
}

std::string DefaultInterfaceMonitor::Close() {
    // The network monitor's lock is held while it calls back, so none of ours runs after this.
    if (networkCallback_ >= 0) network_.UnregisterCallback(networkCallback_);
    networkCallback_ = -1;
    return {};
}

}  // namespace platform::tun
