#include "core/engine/common/net/listen.h"

#include <cerrno>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

#include "core/engine/common/net/sockcore.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::net {

namespace {

// An accepted descriptor with its peer, not yet a connection.
struct acceptedFd {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t len = 0;
};

// How a listener's accepted descriptors become connections; shared with the loops that make them.
struct acceptedKind {
    bool unixStream = false;
    std::string unixName;
    AcceptedFrom from;

    ConnPtr Adopt(const acceptedFd& a) const {
        if (unixStream) return NewUnixConn(a.fd, unixName);
        return NewAcceptedTCPConn(a.fd, reinterpret_cast<const sockaddr*>(&a.peer), a.len, from);
    }
};

// Accepts on the loop that made it; the accepted connections are bound to the loop of their first
// operation, so an accept loop that hands each to another loop spreads them.
class TCPListener final : public Listener {
  public:
    TCPListener(SockCorePtr core, AddrPtr addr, std::shared_ptr<const acceptedKind> kind)
        : core_(std::move(core)), addr_(std::move(addr)), kind_(std::move(kind)) {}
    ~TCPListener() override { (void)core_->Close(true); }

    Task<Result<ConnPtr>> Accept() override {
        if (!core_->Here()) co_return co_await OnHome<Result<ConnPtr>>(*core_, [&] { return Accept(); });
        Result<acceptedFd> a = co_await AcceptFd();
        if (!a) co_return a.Err();
        co_return kind_->Adopt(*a);
    }

    // On home.
    Task<Result<acceptedFd>> AcceptFd() {
        for (;;) {
            if (core_->Closed()) co_return NewOpError("accept", "tcp", nullptr, addr_, ErrClosed);
            acceptedFd a;
            a.len = sizeof(a.peer);
            a.fd = ::accept4(core_->Fd(), reinterpret_cast<sockaddr*>(&a.peer), &a.len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (a.fd >= 0) co_return a;
            int e = errno;
            // A connection that was reset before it was taken is not the listener's failure.
            if (e == EINTR || e == ECONNABORTED) continue;
            // A listener shut down by Close from another thread refuses the accept (EINVAL).
            if (core_->Closed()) co_return NewOpError("accept", "tcp", nullptr, addr_, ErrClosed);
            if (e != EAGAIN && e != EWOULDBLOCK) {
                co_return NewOpError("accept", "tcp", nullptr, addr_, errors::FromErrno(e));
            }
            core_->WouldBlock(Dir::kRead);
            if (Error err = co_await core_->WaitReady(Dir::kRead)) {
                co_return NewOpError("accept", "tcp", nullptr, addr_, err);
            }
        }
    }

    bool Here() { return core_->Here(); }
    const std::shared_ptr<const acceptedKind>& Kind() const { return kind_; }

    // The address is free for a new listener when Close returns.
    Error Close() override {
        if (core_->Close(true)) return NewOpError("close", "tcp", nullptr, addr_, ErrClosed);
        return {};
    }

    AddrPtr Addr() const override { return addr_; }

  private:
    SockCorePtr core_;
    AddrPtr addr_;
    std::shared_ptr<const acceptedKind> kind_;
};

int FamilyOf(const netip::Addr& ip) { return ip.IsValid() && ip.Unmap().Is4() ? AF_INET : AF_INET6; }

Result<int> BoundSocket(const netip::AddrPort& ap, int type, const char* network) {
    int af = FamilyOf(ap.Address());
    int fd = ::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto fail = [&](const char* call, int e) -> Error {
        if (fd >= 0) ::close(fd);
        AddrPtr a = network[0] == 't' ? TCPAddr(ap) : UDPAddr(ap);
        return NewOpError("listen", network, nullptr, a, NewSyscallError(call, e));
    };
    if (fd < 0) return fail("socket", errno);
    if (type == SOCK_STREAM) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    netip::AddrPort bindAp(ap.Address().Unmap(), ap.Port());
    auto [ss, len] = ToSockaddr(bindAp, af);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
    if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0) return fail("listen", errno);
    return fd;
}

}  // namespace

Result<ListenerPtr> ListenTCP(const netip::AddrPort& ap) {
    auto fd = BoundSocket(ap, SOCK_STREAM, "tcp");
    if (!fd) return fd.Err();
    return NewTCPListener(*fd);
}

namespace {

bool intOption(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    return ::getsockopt(fd, level, name, &v, &len) == 0 && v != 0;
}

// What every socket the listener accepts has from it. A plain TCP listener passes TCP_NODELAY on to
// them (set once here rather than on each); an MPTCP one sets it per socket. A listener bound to one
// address gives its accepted sockets that address, unless it is transparent, whose sockets have the
// address each client asked for.
AcceptedFrom acceptedFrom(int fd, const netip::AddrPort& bound) {
    AcceptedFrom from;
    int protocol = 0;
    socklen_t plen = sizeof(protocol);
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &plen) == 0 && protocol == IPPROTO_TCP) {
        int one = 1;
        from.noDelay = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
    }
    const netip::Addr& ip = bound.Address();
    bool transparent = intOption(fd, SOL_IP, IP_TRANSPARENT) || intOption(fd, SOL_IPV6, IPV6_TRANSPARENT);
    if (ip.IsValid() && !ip.IsUnspecified() && !transparent) from.local = bound;
    return from;
}

}  // namespace

ListenerPtr NewTCPListener(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    netip::AddrPort bound = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    auto kind = std::make_shared<acceptedKind>();
    kind->from = acceptedFrom(fd, bound);
    auto core = std::make_shared<SockCore>(fd, &runtime::HomeLoop());
    return std::make_shared<TCPListener>(std::move(core), TCPAddr(bound), std::move(kind));
}

ListenerPtr NewUnixListener(int fd, std::string path) {
    auto kind = std::make_shared<acceptedKind>();
    kind->unixStream = true;
    kind->unixName = path;
    auto core = std::make_shared<SockCore>(fd, &runtime::HomeLoop());
    return std::make_shared<TCPListener>(std::move(core), std::make_shared<UnixAddr>(std::move(path)),
                                         std::move(kind));
}

Result<PacketConnPtr> ListenUDP(const netip::AddrPort& ap) {
    auto fd = BoundSocket(ap, SOCK_DGRAM, "udp");
    if (!fd) return fd.Err();
    return NewUDPConn(*fd);
}

Task<Result<ConnPtr>> DialTCP(runtime::ContextPtr ctx, netip::AddrPort ap) {
    if (Error err = ctx->Err()) co_return NewOpError("dial", "tcp", nullptr, TCPAddr(ap), err);
    netip::AddrPort remote(ap.Address().Unmap(), ap.Port());
    int fd = ::socket(FamilyOf(remote.Address()), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return NewOpError("dial", "tcp", nullptr, TCPAddr(ap), NewSyscallError("socket", errno));
    Result<ConnPtr> c = co_await ConnectTCP(std::move(ctx), fd, remote, FamilyOf(remote.Address()));
    if (!c) co_return NewOpError("dial", "tcp", nullptr, TCPAddr(ap), c.Err());
    co_return c;
}

Task<void> RetryBackoff::Wait() {
    co_await runtime::Sleep(pause_);
    pause_ = std::min(pause_ * 2, kLast);
}

bool TemporaryAcceptError(const Error& err) {
    const auto* sys = errors::As<errors::SysError>(err);
    return sys && (sys->Code() == EMFILE || sys->Code() == ENFILE || sys->Code() == ENOBUFS ||
                   sys->Code() == ENOMEM);
}

runtime::Loop& HandlerLoop(const Conn& conn) {
    runtime::Loop* home = conn.Home();
    return home ? *home : runtime::NextLoop();
}

namespace {

// The handler's first frames (the task that waits for the whole connection) live as long as the
// connection. Asio hands a new frame the thread's last freed frame block whole if it fits, and on a
// serving loop that is a finished handshake's, often much larger; under a frame cache of their own,
// empty, these frames get blocks of their own size.
Task<void> withOwnFrames(const ConnHandler& handle, ConnPtr conn) {
    asio::detail::thread_info_base empty;
    asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::context scope(
        nullptr, empty);
    return handle(std::move(conn));
}

// An accepted descriptor on its way to the loop that serves it, closed if it never gets there.
struct handOver {
    acceptedFd a;
    std::shared_ptr<const acceptedKind> kind;
    std::shared_ptr<const ConnHandler> handle;

    handOver(acceptedFd accepted, std::shared_ptr<const acceptedKind> k, std::shared_ptr<const ConnHandler> h)
        : a(accepted), kind(std::move(k)), handle(std::move(h)) {}
    handOver(handOver&& o) noexcept : a(o.a), kind(std::move(o.kind)), handle(std::move(o.handle)) {
        o.a.fd = -1;
    }
    handOver& operator=(handOver&&) = delete;
    ~handOver() {
        if (a.fd >= 0) ::close(a.fd);
    }

    // On the serving loop. What the handler throws is reported as a task's would be, rather than
    // leaving the loop.
    void operator()() {
        try {
            acceptedFd taken = std::exchange(a, acceptedFd{});  // the connection owns it now
            ConnPtr conn = kind->Adopt(taken);
            runtime::Spawn(withOwnFrames(*handle, std::move(conn)));
        } catch (const std::exception& e) {
            runtime::ReportPanic(e.what());
        }
    }
};

}  // namespace

// One loop accepts and hands each connection on. Accepting on every loop and serving where accepted
// (one queue with exclusive wake-ups, or a socket per loop) measured slower for short connections:
// each client's connect then wakes a sleeping loop on the client's own time, and the kernel's choice
// of loop either piles connections onto the first loops or spreads them by hash instead of in turn.
// A socket of this package's own listener goes over as its bare descriptor: the serving loop makes
// the connection and the handler's task, so what they allocate is freed on the thread that took it
// from the heap rather than contending for the accepting thread's arena.
Task<Error> Serve(ListenerPtr listener, ConnHandler handle) {
    RetryBackoff backoff;
    auto* own = dynamic_cast<TCPListener*>(listener.get());
    if (own && own->Here()) {
        auto shared = std::make_shared<const ConnHandler>(std::move(handle));
        for (;;) {
            Result<acceptedFd> a = co_await own->AcceptFd();
            if (a) {
                backoff.Reset();
                asio::post(runtime::LoopExecutor(runtime::NextLoop()), handOver(*a, own->Kind(), shared));
                continue;
            }
            if (!TemporaryAcceptError(a.Err())) co_return a.Err();
            co_await backoff.Wait();
        }
    }
    for (;;) {
        Result<ConnPtr> c = co_await listener->Accept();
        if (c) {
            backoff.Reset();
            runtime::Loop& loop = HandlerLoop(**c);
            runtime::SpawnOn(loop, handle(std::move(*c)));
            continue;
        }
        if (!TemporaryAcceptError(c.Err())) co_return c.Err();
        co_await backoff.Wait();
    }
}

}  // namespace core::net
