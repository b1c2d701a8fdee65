#include "core/engine/common/net/dialer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace core::net {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultKeepAlive = 15s;
constexpr int kDefaultKeepAliveCount = 9;
// The queue of Fast Open requests a listening socket keeps.
constexpr int kFastOpenQueue = 256;

struct NetSpec {
    bool tcp = true;
    int family = 0;  // 0 either, 4, 6
};

Result<NetSpec> parseNetwork(const std::string& network) {
    static const std::pair<const char*, NetSpec> kNetworks[] = {
        {"tcp", {true, 0}},  {"tcp4", {true, 4}},  {"tcp6", {true, 6}},
        {"udp", {false, 0}}, {"udp4", {false, 4}}, {"udp6", {false, 6}},
    };
    for (const auto& [name, kind] : kNetworks) {
        if (network == name) return kind;
    }
    return errors::New("unknown network " + network);
}

// A socket descriptor that closes itself unless released.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

Error sysError(const char* call, int code) { return NewSyscallError(call, code); }
Error setInt(int fd, int level, int opt, int value) { return SetsockoptInt(fd, level, opt, value); }

int seconds(std::chrono::nanoseconds d) {
    // Rounded up: a period shorter than a second still probes.
    auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
    return s < 1 ? 1 : s > INT32_MAX ? INT32_MAX : static_cast<int>(s);
}

// Creates the socket; a multipath request falls back to plain TCP where the system lacks it.
Result<Fd> openSocket(int af, bool tcp, bool multipath) {
    // Non-blocking from the start: the connection would make it so anyway, with two calls more.
    int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    if (tcp && multipath) {
        int fd = ::socket(af, type, IPPROTO_MPTCP);
        if (fd >= 0) return Fd(fd);
        if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT)
            return sysError("socket", errno);
    }
    int fd = ::socket(af, type, 0);
    if (fd < 0) return sysError("socket", errno);
    return Fd(fd);
}

// The socket's family for a remote address under a network's family constraint.
Result<int> familyFor(const NetSpec& kind, const netip::Addr& ip) {
    bool v4 = ip.Unmap().Is4();
    if ((kind.family == 4 && !v4) || (kind.family == 6 && v4))
        return errors::New("no suitable address found");
    return v4 ? AF_INET : AF_INET6;
}

std::string familyNetwork(const NetSpec& kind, int af) {
    return std::string(kind.tcp ? "tcp" : "udp") + (af == AF_INET ? "4" : "6");
}

struct Prepared {
    Fd fd;
    int af = AF_INET;
    netip::AddrPort remote;
};

// Everything before the connect: parse, create the socket, run the control hook, bind.
Result<Prepared> prepareDial(const Dialer& d, const NetSpec& kind, const std::string& network,
                             const std::string& address) {
    auto ap = netip::ParseAddrPort(address);
    if (!ap) return NewOpError("dial", network, d.LocalAddr, nullptr, ap.Err());
    netip::AddrPort remote(ap->Address().Unmap(), ap->Port());
    AddrPtr raddr = kind.tcp ? TCPAddr(remote) : UDPAddr(remote);
    auto af = familyFor(kind, remote.Address());
    if (!af) return NewOpError("dial", network, d.LocalAddr, raddr, af.Err());
    auto fd = openSocket(*af, kind.tcp, d.MultipathTCP());
    if (!fd) return NewOpError("dial", network, d.LocalAddr, raddr, fd.Err());
    if (d.Control) {
        if (Error err = d.Control(familyNetwork(kind, *af), remote.String(), fd->get())) {
            return NewOpError("dial", network, d.LocalAddr, raddr, err);
        }
    }
    if (d.LocalAddr) {
        std::optional<netip::AddrPort> local = d.LocalAddr->AddrPort();
        if (local) {
            netip::AddrPort lap(local->Address().Unmap(), local->Port());
            auto [ss, len] = ToSockaddr(lap, *af);
            if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
                return NewOpError("dial", network, d.LocalAddr, raddr, sysError("bind", errno));
            }
        }
    }
    return Prepared{std::move(*fd), *af, remote};
}

Error applyKeepAlive(const Dialer& d, int fd) { return SetKeepAlive(fd, d.KeepAlive, d.KeepAliveConfig); }

// Connects a prepared TCP socket under ctx and, when data is given, writes it before handing the
// connection out (the Fast Open path: after a deferred connect the first write starts the handshake).
Task<Result<ConnPtr>> connectTCP(runtime::ContextPtr ctx, Dialer d, std::string network, Prepared p,
                                 std::vector<uint8_t> data) {
    AddrPtr raddr = TCPAddr(p.remote);
    int fd = p.fd.release();
    Result<ConnPtr> conn = co_await ConnectTCP(ctx, fd, p.remote, p.af);
    if (!conn) co_return NewOpError("dial", network, d.LocalAddr, raddr, conn.Err());
    if (!data.empty()) {
        // The write ends early when ctx ends: closing the connection ends it.
        runtime::CancelRegistration reg = ctx->OnCancel([c = *conn] { (void)c->Close(); });
        IoResult w = co_await (*conn)->Write(data);
        reg.Stop();
        if (Error err = ctx->Err()) {
            (void)(*conn)->Close();
            co_return NewOpError("dial", network, d.LocalAddr, raddr, err);
        }
        if (w.err) {
            (void)(*conn)->Close();
            const auto* sys = errors::As<errors::SysError>(w.err);
            co_return NewOpError("dial", network, d.LocalAddr, raddr,
                                 sys ? sysError("write", sys->Code()) : w.err);
        }
    }
    if (auto* raw = dynamic_cast<RawConn*>(conn->get())) {
        (void)raw->Control([&d](RawSocket s) { (void)applyKeepAlive(d, s); });
    }
    co_return conn;
}

Result<ConnPtr> connectUDP(const Dialer& d, const std::string& network, Prepared p) {
    AddrPtr raddr = UDPAddr(p.remote);
    auto [ss, len] = ToSockaddr(p.remote, p.af);
    if (::connect(p.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return NewOpError("dial", network, d.LocalAddr, raddr, sysError("connect", errno));
    }
    return NewBindPacketConn(NewUDPConn(p.fd.release()), raddr);
}

Task<Result<ConnPtr>> dial(runtime::ContextPtr ctx, Dialer d, std::string network, std::string address,
                           std::vector<uint8_t> data, bool fastOpen) {
    auto kind = parseNetwork(network);
    if (!kind) co_return NewOpError("dial", network, d.LocalAddr, nullptr, kind.Err());
    if (Error err = ctx->Err()) co_return NewOpError("dial", network, d.LocalAddr, nullptr, err);
    auto p = prepareDial(d, *kind, network, address);
    if (!p) co_return p.Err();
    if (!kind->tcp) {
        auto conn = connectUDP(d, network, std::move(*p));
        if (!conn || data.empty()) co_return conn;
        IoResult w = co_await (*conn)->Write(data);
        if (w.err) {
            (void)(*conn)->Close();
            co_return w.err;
        }
        co_return conn;
    }
    if (fastOpen && !data.empty()) {
        // The kernel defers the handshake to the first write, which then carries the data.
        (void)setInt(p->fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1);
    }
    Result<ConnPtr> conn =
        co_await connectTCP(std::move(ctx), std::move(d), network, std::move(*p), std::move(data));
    co_return conn;
}

}  // namespace

ControlFunc ChainControl(ControlFunc first, ControlFunc next) {
    if (!first) return next;
    if (!next) return first;
    return [first = std::move(first), next = std::move(next)](const std::string& network,
                                                              const std::string& address, RawSocket fd) {
        if (Error err = first(network, address, fd)) return err;
        return next(network, address, fd);
    };
}

Error SetKeepAlive(RawSocket fd, std::chrono::nanoseconds keepAlive, const KeepAliveConfig& cfg) {
    KeepAliveConfig c = cfg;
    if (!c.Enable) {
        if (keepAlive < std::chrono::nanoseconds::zero()) return setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
        c = KeepAliveConfig{true, keepAlive, keepAlive, -1};
    }
    if (c.Idle == std::chrono::nanoseconds::zero()) c.Idle = kDefaultKeepAlive;
    if (c.Interval == std::chrono::nanoseconds::zero()) c.Interval = kDefaultKeepAlive;
    if (c.Count == 0) c.Count = kDefaultKeepAliveCount;
    if (Error err = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
    if (c.Idle > std::chrono::nanoseconds::zero()) {
        if (Error err = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, seconds(c.Idle))) return err;
    }
    if (c.Interval > std::chrono::nanoseconds::zero()) {
        if (Error err = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, seconds(c.Interval))) return err;
    }
    if (c.Count > 0) {
        if (Error err = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, c.Count)) return err;
    }
    return {};
}

Task<Result<ConnPtr>> Dialer::DialContext(runtime::ContextPtr ctx, std::string network,
                                          std::string address) const {
    return dial(std::move(ctx), *this, std::move(network), std::move(address), {}, false);
}

Task<Result<ConnPtr>> Dialer::DialTFO(runtime::ContextPtr ctx, std::string network, std::string address,
                                      std::vector<uint8_t> data) const {
    return dial(std::move(ctx), *this, std::move(network), std::move(address), std::move(data), true);
}

namespace {

// Where a listen binds: the local address, and the socket family its network and address give.
struct ListenTarget {
    NetSpec kind;
    netip::AddrPort local;
    AddrPtr laddr;
    int af = AF_INET6;
    bool wildcard = false;
};

Result<ListenTarget> listenTarget(const std::string& network, std::string address, bool tcp) {
    auto kind = parseNetwork(network);
    if (kind && kind->tcp != tcp) kind = errors::New("unknown network " + network);
    if (!kind) return NewOpError("listen", network, nullptr, nullptr, kind.Err());
    if (address.empty()) address = ":0";
    auto hp = netip::SplitHostPort(address);
    if (!hp) return NewOpError("listen", network, nullptr, nullptr, hp.Err());
    netip::Addr ip;
    if (!hp->host.empty()) {
        auto parsed = netip::ParseAddr(hp->host);
        if (!parsed) return NewOpError("listen", network, nullptr, nullptr, parsed.Err());
        ip = parsed->Unmap();
    }
    char* end = nullptr;
    unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
    if (hp->port.empty() || *end != '\0' || port > 65535) {
        return NewOpError("listen", network, nullptr, nullptr, errors::New("invalid port " + hp->port));
    }
    ListenTarget t{*kind, netip::AddrPort(ip, static_cast<uint16_t>(port)), nullptr};
    t.laddr = tcp ? TCPAddr(t.local) : UDPAddr(t.local);
    // The any-address of "udp", and of "tcp" without a host or with "::", listens on both
    // families, as one IPv6 socket; a TCP listen on 0.0.0.0 stays IPv4.
    t.wildcard = (!ip.IsValid() || ip.IsUnspecified()) && !(tcp && ip.IsValid() && ip.Is4());
    if (kind->family == 4 || (kind->family == 0 && !t.wildcard && ip.Is4())) t.af = AF_INET;
    if (ip.IsValid() && !t.wildcard && ((t.af == AF_INET) != ip.Is4())) {
        return NewOpError("listen", network, nullptr, t.laddr, errors::New("no suitable address found"));
    }
    return t;
}

// Sets the family's dual-stack switch and runs the control step, before bind.
Error prepareListen(const ListenConfig& lc, const ListenTarget& t, int fd) {
    if (t.af == AF_INET6) {
        if (Error err = setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, t.kind.family == 6 ? 1 : 0)) return err;
    }
    if (!lc.Control) return Error();
    // An address without an IP reaches the hook as ":port", the way it was asked for.
    std::string text = t.local.Address().IsValid() ? t.local.String() : ":" + std::to_string(t.local.Port());
    return lc.Control(familyNetwork(t.kind, t.af), text, fd);
}

Error bindTo(const ListenTarget& t, int fd) {
    netip::AddrPort bindAp = t.wildcard ? netip::AddrPort(netip::Addr(), t.local.Port()) : t.local;
    auto [ss, len] = ToSockaddr(bindAp, t.af);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return sysError("bind", errno);
    return Error();
}

Result<ListenerPtr> listenUnix(const ListenConfig& lc, const std::string& path) {
    AddrPtr laddr = std::make_shared<UnixAddr>(path);
    auto fail = [&](const Error& err) -> Error { return NewOpError("listen", "unix", nullptr, laddr, err); };
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) return fail(errors::New("invalid socket path"));
    std::memcpy(sa.sun_path, path.data(), path.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail(sysError("socket", errno));
    if (lc.Control) {
        if (Error err = lc.Control("unix", path, fd.get())) return fail(err);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return fail(sysError("bind", errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail(sysError("listen", errno));
    return NewUnixListener(fd.release(), path);
}

}  // namespace

Result<ListenerPtr> ListenConfig::Listen(std::string network, std::string address) const {
    if (network == "unix") return listenUnix(*this, address);
    Result<ListenTarget> t = listenTarget(network, std::move(address), true);
    if (!t) return t.Err();
    auto fail = [&](const Error& err) -> Error {
        return NewOpError("listen", network, nullptr, t->laddr, err);
    };
    auto fd = openSocket(t->af, true, MultipathTCP);
    if (!fd) return fail(fd.Err());
    (void)setInt(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (Error err = prepareListen(*this, *t, fd->get())) return fail(err);
    // A system without Fast Open listens without it.
    if (FastOpen) (void)setInt(fd->get(), IPPROTO_TCP, TCP_FASTOPEN, kFastOpenQueue);
    if (Error err = bindTo(*t, fd->get())) return fail(err);
    if (::listen(fd->get(), SOMAXCONN) != 0) return fail(sysError("listen", errno));
    return NewTCPListener(fd->release());
}

Result<PacketConnPtr> ListenConfig::ListenPacket(std::string network, std::string address) const {
    Result<ListenTarget> t = listenTarget(network, std::move(address), false);
    if (!t) return t.Err();
    auto fd = openSocket(t->af, false, false);
    if (!fd) return NewOpError("listen", network, nullptr, t->laddr, fd.Err());
    if (Error err = prepareListen(*this, *t, fd->get()))
        return NewOpError("listen", network, nullptr, t->laddr, err);
    if (Error err = bindTo(*t, fd->get())) return NewOpError("listen", network, nullptr, t->laddr, err);
    return NewUDPConn(fd->release());
}

}  // namespace core::net
