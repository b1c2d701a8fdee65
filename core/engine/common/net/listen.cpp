#include "core/engine/common/net/listen.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/common/net/sockcore.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::net {

namespace {

// Accepts on the loop that made it; the accepted connections are bound to the loop of their first
// operation, so an accept loop that hands each to another loop spreads them.
class TCPListener final : public Listener {
  public:
    TCPListener(SockCorePtr core, AddrPtr addr, bool unixStream = false)
        : core_(std::move(core)), addr_(std::move(addr)), unix_(unixStream) {}
    ~TCPListener() override { (void)core_->Close(true); }

    Task<Result<ConnPtr>> Accept() override {
        if (!core_->Here()) co_return co_await OnHome<Result<ConnPtr>>(*core_, [&] { return Accept(); });
        for (;;) {
            if (core_->Closed()) co_return NewOpError("accept", "tcp", nullptr, addr_, ErrClosed);
            sockaddr_storage peer{};
            socklen_t plen = sizeof(peer);
            int fd = ::accept4(core_->Fd(), reinterpret_cast<sockaddr*>(&peer), &plen,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                if (unix_) co_return NewUnixConn(fd, addr_->String());
                co_return NewAcceptedTCPConn(fd, reinterpret_cast<sockaddr*>(&peer), plen);
            }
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

    // The address is free for a new listener when Close returns.
    Error Close() override {
        if (core_->Close(true)) return NewOpError("close", "tcp", nullptr, addr_, ErrClosed);
        return {};
    }

    AddrPtr Addr() const override { return addr_; }

  private:
    SockCorePtr core_;
    AddrPtr addr_;
    bool unix_;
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

ListenerPtr NewTCPListener(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    AddrPtr addr = TCPAddr(FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len));
    auto core = std::make_shared<SockCore>(fd, &runtime::HomeLoop());
    return std::make_shared<TCPListener>(std::move(core), std::move(addr));
}

ListenerPtr NewUnixListener(int fd, std::string path) {
    auto core = std::make_shared<SockCore>(fd, &runtime::HomeLoop());
    return std::make_shared<TCPListener>(std::move(core), std::make_shared<UnixAddr>(std::move(path)), true);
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

// One loop accepts and hands each connection on. Accepting on every loop and serving where accepted
// (one queue with exclusive wake-ups, or a socket per loop) measured slower for short connections:
// each client's connect then wakes a sleeping loop on the client's own time, and the kernel's choice
// of loop either piles connections onto the first loops or spreads them by hash instead of in turn.
Task<Error> Serve(ListenerPtr listener, ConnHandler handle) {
    RetryBackoff backoff;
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
