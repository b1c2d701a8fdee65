#include "core/engine/component/keepalive/keepalive.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace core::keepalive {

namespace {

std::atomic<int64_t> idleNs{0};
std::atomic<int64_t> intervalNs{0};
std::atomic<bool> disabled{false};

bool probeCount() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // Every Linux kernel has the option; only a failed probe socket leaves the question open.
    if (fd < 0) return true;
    int one = 1;
    bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof(one)) == 0 || errno != ENOPROTOOPT;
    ::close(fd);
    return ok;
}

template <class Settings>
void apply(Settings& s) {
    if (DisableKeepAlive()) {
        s.KeepAlive = Duration(-1);
        s.KeepAliveConfig = net::KeepAliveConfig{};
        return;
    }
    s.KeepAliveConfig =
        net::KeepAliveConfig{true, KeepAliveIdle(), KeepAliveInterval(), SupportTCPKeepAliveCount() ? 0 : -1};
}

}  // namespace

void SetKeepAliveIdle(Duration d) { idleNs.store(d.count()); }
void SetKeepAliveInterval(Duration d) { intervalNs.store(d.count()); }
void SetDisableKeepAlive(bool disable) { disabled.store(disable); }
Duration KeepAliveIdle() { return Duration(idleNs.load()); }
Duration KeepAliveInterval() { return Duration(intervalNs.load()); }
bool DisableKeepAlive() { return disabled.load(); }

bool SupportTCPKeepAliveCount() {
    static const bool supported = probeCount();
    return supported;
}

void SetNetDialer(net::Dialer& dialer) { apply(dialer); }
void SetNetListenConfig(net::ListenConfig& lc) { apply(lc); }

}  // namespace core::keepalive
