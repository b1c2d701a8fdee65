#include "core/engine/common/net/socket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/post.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/batch.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/sockcore.h"
#include "core/engine/common/runtime/task.h"

namespace core::net {

using boost::system::error_code;

// Poller: the loop's own epoll set. Each socket joins it once, edge-triggered for both directions;
// the set itself joins the loop's reactor once, edge-triggered, with a standing operation that drains
// it on every edge (an awaited wait on the set would have the reactor re-arm the set's descriptor,
// one more system call for each wake-up). A batch of events only marks sockets ready; the parked
// waiters are resumed once the whole batch is handled, each socket held meanwhile, so no socket goes
// away under the batch.
namespace {

class Poller {
  public:
    static Poller& Current() {
        thread_local Poller poller;
        return poller;
    }

    bool Add(int fd, SockCore* core) {
        if (!Open()) return false;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = core;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        core->pollNext_ = head_;
        core->pollPrev_ = nullptr;
        if (head_) head_->pollPrev_ = core;
        head_ = core;
        return true;
    }

    void Remove(int fd, SockCore* core) {
        epoll_event ev{};
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
        if (core->pollPrev_) {
            core->pollPrev_->pollNext_ = core->pollNext_;
        } else if (head_ == core) {
            head_ = core->pollNext_;
        }
        if (core->pollNext_) core->pollNext_->pollPrev_ = core->pollPrev_;
        core->pollPrev_ = core->pollNext_ = nullptr;
    }

  private:
    using Reactor = asio::detail::reactor;

    // Never completes: on each edge of the set the reactor performs it, which drains the set, and it
    // stays queued. The reactor's shutdown only drops it (it is the poller's own).
    struct DrainOp : asio::detail::reactor_op {
        explicit DrainOp(Poller& p) : reactor_op(error_code(), &Perform, &Dropped), poller(p) {}
        static status Perform(reactor_op* base) {
            static_cast<DrainOp*>(base)->poller.Drain();
            return not_done;
        }
        static void Dropped(void*, asio::detail::operation*, const error_code&, std::size_t) {}
        Poller& poller;
    };

    Poller()
        : reactor_(asio::use_service<Reactor>(runtime::LoopContext(*runtime::CurrentLoop()))), op_(*this) {
        woken_.reserve(kBatch);
    }

    // Makes the set on first use. At the descriptor limit that fails with errno set, and the
    // caller's wait reports it; a later wait tries again.
    bool Open() {
        if (registered_) return true;
        if (epfd_ < 0 && (epfd_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return false;
        if (int e = reactor_.register_internal_descriptor(Reactor::read_op, epfd_, state_, &op_)) {
            // The record holds the operation already: taken back before the record is reused.
            reactor_.deregister_internal_descriptor(epfd_, state_);
            reactor_.cleanup_descriptor_data(state_);
            errno = e;
            return false;
        }
        registered_ = true;
        return true;
    }
    ~Poller() {
        // The loop has ended: the tasks still parked here will never resume. Ending them breaks the
        // cycle each forms with its socket.
        std::vector<SockCorePtr> parked;
        for (SockCore* c = head_; c; c = c->pollNext_) parked.push_back(c->shared_from_this());
        for (auto& c : parked) c->DropWaiters();
        if (registered_) {
            reactor_.deregister_internal_descriptor(epfd_, state_);
            reactor_.cleanup_descriptor_data(state_);
        }
        if (epfd_ >= 0) ::close(epfd_);
    }

    void Drain() {
        for (;;) {
            int n = ::epoll_wait(epfd_, events_, kBatch, 0);
            for (int i = 0; i < n; ++i) {
                auto* core = static_cast<SockCore*>(events_[i].data.ptr);
                if (core->OnEvents(events_[i].events)) woken_.push_back(core->shared_from_this());
            }
            for (auto& core : woken_) core->Resume();
            woken_.clear();
            if (n < kBatch) return;
        }
    }

    static constexpr int kBatch = 256;
    Reactor& reactor_;
    DrainOp op_;
    Reactor::per_descriptor_data state_ = nullptr;
    int epfd_ = -1;
    bool registered_ = false;   // the set is in the loop's reactor
    SockCore* head_ = nullptr;  // the sockets in the set
    epoll_event events_[kBatch];
    std::vector<SockCorePtr> woken_;
};

}  // namespace

// SockCore

SockCore::SockCore(int fd, runtime::Loop* home, bool nonBlocking) : fd_(fd), home_(nullptr) {
    int flags = nonBlocking ? 0 : ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && !nonBlocking && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    if (home) home_.store(home, std::memory_order_release);
}

SockCore::~SockCore() {
    // Close's end ran on home (the owner's destructor closes it) unless the loops have stopped;
    // closing the descriptor also takes it out of the loop's epoll set.
    if (fd_ >= 0) ::close(fd_);
}

int64_t SockCore::Now() { return runtime::Clock::now().time_since_epoch().count(); }

bool SockCore::Here() {
    if (runtime::Loop* h = home_.load(std::memory_order_acquire)) return runtime::OnLoop(*h);
    runtime::Loop* cur = runtime::CurrentLoop();
    std::lock_guard lock(mu_);
    if (runtime::Loop* h = home_.load(std::memory_order_acquire)) return runtime::OnLoop(*h);
    runtime::Loop* home = cur ? cur : &runtime::NextLoop();
    home_.store(home, std::memory_order_release);
    return home == cur;
}

Error SockCore::Check(Dir d) const {
    if (Closed()) return ErrClosed;
    int64_t at = deadline_[Index(d)].load(std::memory_order_relaxed);
    if (at != 0 && Now() >= at) return ErrDeadlineExceeded;
    return {};
}

bool SockCore::OnEvents(uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready_[0] = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready_[1] = true;
    return (ready_[0] && Parked(0)) || (ready_[1] && Parked(1));
}

void SockCore::Wake(size_t i, bool inlineOk) {
    if (ReadyWaiter** r = std::get_if<ReadyWaiter*>(&waiter_[i])) {
        ReadyWaiter* w = *r;
        waiter_[i].emplace<std::monostate>();
        w->Wake(inlineOk);
        return;
    }
    if (!Parked(i)) return;
    Waiter w = std::move(std::get<Waiter>(waiter_[i]));
    waiter_[i].emplace<std::monostate>();
    if (inlineOk) {
        std::move(w)();
    } else {
        asio::post(std::move(w));
    }
}

void SockCore::Unpark(Dir d, const ReadyWaiter& w) {
    const size_t i = Index(d);
    if (ReadyWaiter** r = std::get_if<ReadyWaiter*>(&waiter_[i]); r && *r == &w) {
        waiter_[i].emplace<std::monostate>();
    }
}

void SockCore::Resume() {
    for (size_t i = 0; i < 2; ++i) {
        // Inline: this runs from the poller's completion, where the loop would resume it anyway.
        if (ready_[i]) Wake(i, true);
    }
}

void SockCore::PostWaiter(size_t i) { Wake(i, false); }

void SockCore::DropWaiters() {
    for (auto& slot : waiter_) {
        if (ReadyWaiter** r = std::get_if<ReadyWaiter*>(&slot)) {
            ReadyWaiter* w = *r;
            slot.emplace<std::monostate>();
            w->Drop();
        }
    }
    // Destroyed outside the slots: ending a task may reach this socket again.
    std::optional<Waiter> drop[2];
    for (size_t i = 0; i < 2; ++i) {
        if (Waiter* w = std::get_if<Waiter>(&waiter_[i])) {
            drop[i].emplace(std::move(*w));
            waiter_[i].emplace<std::monostate>();
        }
    }
}

Task<Error> SockCore::WaitReady(Dir d) {
    for (;;) {
        bool ready = false;
        if (Error err = PrepareWait(d, ready)) co_return err;
        if (ready) co_return Error();
        co_await Park(d);
    }
}

Error SockCore::PrepareWait(Dir d, bool& ready) {
    const size_t i = Index(d);
    ready = false;
    if (!registered_ && fd_ >= 0 && !Closed()) {
        if (!Poller::Current().Add(fd_, this)) return errors::FromErrno(errno);
        registered_ = true;
    }
    if (Error err = Check(d)) return err;
    if (ready_[i]) {
        ready = true;
        return {};
    }
    int64_t at = deadline_[i].load(std::memory_order_relaxed);
    if (at != 0) ArmTimer(at);
    return {};
}

// Resumed by an edge, a close or a deadline; PrepareWait looks at each again.
Task<void> SockCore::Park(Dir d) {
    const size_t i = Index(d);
    auto park = [this, i](auto handler) { waiter_[i].emplace<Waiter>(std::move(handler)); };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
}

void SockCore::ArmTimer(int64_t at) {
    int64_t armed = armedAt_.load(std::memory_order_relaxed);
    if (armed != 0 && armed <= at) return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(runtime::LoopContext(*Home()));
    armedAt_.store(at, std::memory_order_relaxed);
    uint64_t generation = ++timerGeneration_;
    timer_->expires_at(runtime::Clock::time_point(runtime::Clock::duration(at)));
    timer_->async_wait([weak = weak_from_this(), generation](const error_code&) {
        if (auto self = weak.lock()) self->OnTimer(generation);
    });
}

// The timer fires at the earliest deadline it was armed for: it ends the waits whose deadline has
// passed and re-arms itself for the next one still ahead. Deadlines moved later in the meantime
// cost nothing until then.
void SockCore::OnTimer(uint64_t generation) {
    if (generation != timerGeneration_) return;
    armedAt_.store(0, std::memory_order_relaxed);
    if (Closed()) return;
    int64_t now = Now();
    int64_t next = 0;
    for (size_t i = 0; i < 2; ++i) {
        int64_t at = deadline_[i].load(std::memory_order_relaxed);
        if (at == 0 || !Parked(i)) continue;
        if (at <= now) {
            Wake(i, true);
        } else if (next == 0 || at < next) {
            next = at;
        }
    }
    if (next != 0) {
        ArmTimer(next);
    } else if (armedAt_.load(std::memory_order_relaxed) == 0) {
        // Nothing left to time (and no waiter resumed above armed it again): a later wait with a
        // deadline makes a new one.
        timer_.reset();
    }
}

// Both deadlines cleared: the timer goes now rather than when it would fire. A setter on another
// thread that read armedAt_ before it was cleared here stored its deadline before that, so the
// second look sees it and the timer stays; one that reads it cleared posts its deadline here.
void SockCore::DropUnusedTimer() {
    auto unset = [this] {
        return deadline_[0].load(std::memory_order_seq_cst) == 0 &&
               deadline_[1].load(std::memory_order_seq_cst) == 0;
    };
    if (!timer_ || !unset()) return;
    armedAt_.store(0, std::memory_order_seq_cst);
    if (!unset()) return;
    ++timerGeneration_;  // the cancelled wait's end is ignored
    timer_.reset();
}

void SockCore::OnDeadlineMoved(Dir d) {
    const size_t i = Index(d);
    if (Closed() || !Parked(i)) return;
    int64_t at = deadline_[i].load(std::memory_order_relaxed);
    if (at == 0) return;
    if (at <= Now()) {
        PostWaiter(i);
    } else {
        ArmTimer(at);
    }
}

Error SockCore::SetDeadline(Dir d, Deadline t) {
    if (Closed()) return ErrClosed;
    int64_t at = t == Deadline{} ? 0 : std::max<int64_t>(1, t.time_since_epoch().count());
    // Ordered with armedAt_ (see DropUnusedTimer).
    deadline_[Index(d)].store(at, std::memory_order_seq_cst);
    runtime::Loop* home = Home();
    if (at == 0) {
        if (home && runtime::OnLoop(*home)) DropUnusedTimer();
        return {};
    }
    if (!home) return {};  // the first wait arms it
    if (runtime::OnLoop(*home)) {
        OnDeadlineMoved(d);
        return {};
    }
    // A timer already armed for an earlier point sees the new deadline when it fires.
    int64_t armed = armedAt_.load(std::memory_order_seq_cst);
    if (armed != 0 && armed <= at && at > Now()) return {};
    asio::post(runtime::LoopContext(*home), [self = shared_from_this(), d] { self->OnDeadlineMoved(d); });
    return {};
}

Error SockCore::Close(bool shutDown) {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed;
    runtime::Loop* home;
    {
        std::lock_guard lock(mu_);
        if (shutDown && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        home = Home();
        if (!home) {
            if (fd_ >= 0) ::close(std::exchange(fd_, -1));
            return {};
        }
    }
    if (runtime::OnLoop(*home)) {
        Finish();
    } else {
        asio::post(runtime::LoopContext(*home), [self = shared_from_this()] { self->Finish(); });
    }
    return {};
}

void SockCore::Finish() {
    {
        std::lock_guard lock(mu_);
        if (fd_ >= 0) {
            if (registered_) Poller::Current().Remove(fd_, this);
            registered_ = false;
            ::close(std::exchange(fd_, -1));
        }
    }
    if (timer_) timer_->cancel();
    // The parked waiters wake and find the socket closed.
    PostWaiter(0);
    PostWaiter(1);
}

// Addresses

uint32_t ScopeID(std::string_view zone) {
    if (zone.empty()) return 0;
    std::string z(zone);
    char* end = nullptr;
    unsigned long id = std::strtoul(z.c_str(), &end, 10);
    if (end && *end == '\0') return static_cast<uint32_t>(id);
    return if_nametoindex(z.c_str());
}

std::pair<sockaddr_storage, socklen_t> ToSockaddr(const netip::AddrPort& ap, int af) {
    sockaddr_storage ss{};
    const netip::Addr& ip = ap.Address();
    if (af == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(ap.Port());
        if (ip.IsValid()) {
            auto b = ip.As4();
            std::memcpy(&sa->sin_addr, b.data(), 4);
        }
        return {ss, sizeof(sockaddr_in)};
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(ap.Port());
    if (ip.IsValid()) {
        auto b = ip.As16();
        std::memcpy(&sa->sin6_addr, b.data(), 16);
        sa->sin6_scope_id = ScopeID(ip.Zone());
    }
    return {ss, sizeof(sockaddr_in6)};
}

netip::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len) {
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &in->sin_addr, 4);
        return netip::AddrPort(netip::Addr::From4(b), ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        std::string zone;
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            zone = if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
        }
        return netip::AddrPort(netip::Addr::From16(b, std::move(zone)).Unmap(), ntohs(in6->sin6_port));
    }
    return {};
}

namespace {

AddrPtr SocketName(int fd, bool peer, const char* network) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    netip::AddrPort ap = rc == 0 ? FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len) : netip::AddrPort();
    return network[0] == 't' ? TCPAddr(ap) : UDPAddr(ap);
}

bool IsWouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// The system-call records of one batch, kept with the connection so that a batch allocates nothing.
struct BatchSlots {
    static constexpr size_t kMax = 64;
    static constexpr size_t kControl = CMSG_SPACE(sizeof(int));
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    sockaddr_storage names[kMax];
    alignas(cmsghdr) unsigned char control[kMax][kControl];
    size_t entry[kMax];   // the batch entry each record carries (writes cut one entry into several)
    size_t offset[kMax];  // and where in that entry it starts
};

// A connected stream socket: TCP or Unix.
class StreamConn final : public ExtendedConn,
                         public RawConn,
                         public std::enable_shared_from_this<StreamConn> {
  public:
    // network: "tcp" or "unix".
    StreamConn(SockCorePtr core, std::string_view network, AddrPtr local, AddrPtr remote)
        : core_(std::move(core)),
          local_(std::move(local)),
          remote_(std::move(remote)),
          tcp_(network == "tcp") {}
    ~StreamConn() override { (void)core_->Close(); }

    Task<IoResult> Read(std::span<uint8_t> p) override {
        if (!core_->Here()) co_return co_await OnHome<IoResult>(*core_, [&] { return Read(p); });
        if (p.empty()) co_return IoResult{};
        // A reply that has not come yet (an upstream's first read) costs no failed recv.
        if (core_->Unready(Dir::kRead)) {
            Error err = co_await core_->WaitReady(Dir::kRead);
            if (err) co_return IoResult{0, Wrap("read", err)};
        }
        for (;;) {
            if (Error err = core_->Check(Dir::kRead)) co_return IoResult{0, Wrap("read", err)};
            ssize_t n = ::recv(core_->Fd(), p.data(), p.size(), MSG_DONTWAIT);
            if (n > 0) {
                if (core_->ShouldYield(Dir::kRead)) co_await runtime::Yield();
                co_return IoResult{static_cast<size_t>(n), {}};
            }
            if (n == 0) co_return IoResult{0, errors::ErrEOF};
            int e = errno;
            if (e == EINTR) continue;
            if (!IsWouldBlock(e)) co_return IoResult{0, Wrap("read", errors::FromErrno(e))};
            core_->WouldBlock(Dir::kRead);
            Error err = co_await core_->WaitReady(Dir::kRead);
            if (err) co_return IoResult{0, Wrap("read", err)};
        }
    }

    Task<IoResult> Write(std::span<const uint8_t> p) override {
        if (!core_->Here()) co_return co_await OnHome<IoResult>(*core_, [&] { return Write(p); });
        size_t done = 0;
        while (done < p.size()) {
            if (Error err = core_->Check(Dir::kWrite)) co_return IoResult{done, Wrap("write", err)};
            ssize_t n = ::send(core_->Fd(), p.data() + done, p.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            int e = errno;
            if (e == EINTR) continue;
            // EINPROGRESS: a Fast Open connect without a cookie sent its SYN alone; the data follows
            // once the handshake is done.
            if (!IsWouldBlock(e) && e != EINPROGRESS) {
                co_return IoResult{done, Wrap("write", errors::FromErrno(e))};
            }
            core_->WouldBlock(Dir::kWrite);
            Error err = co_await core_->WaitReady(Dir::kWrite);
            if (err) co_return IoResult{done, Wrap("write", err)};
        }
        if (core_->ShouldYield(Dir::kWrite)) co_await runtime::Yield();
        co_return IoResult{done, {}};
    }

    Task<Error> WaitReadable() override {
        if (!core_->Here()) co_return co_await OnHome<Error>(*core_, [&] { return WaitReadable(); });
        if (Error err = core_->Check(Dir::kRead)) co_return Wrap("read", err);
        Error err = co_await core_->WaitReady(Dir::kRead);
        co_return err ? Wrap("read", err) : Error();
    }

    IoResult TryRead(std::span<uint8_t> p) override {
        // Off the home loop the caller must read through Read, which hops there.
        if (!core_->Here()) return IoResult{0, ErrUnsupported};
        if (Error err = core_->Check(Dir::kRead)) return IoResult{0, Wrap("read", err)};
        if (!p.empty() && core_->Unready(Dir::kRead)) return IoResult{0, ErrWouldBlock};
        for (;;) {
            ssize_t n = ::recv(core_->Fd(), p.data(), p.size(), MSG_DONTWAIT);
            if (n > 0) return IoResult{static_cast<size_t>(n), {}};
            if (n == 0) return IoResult{0, p.empty() ? Error() : errors::ErrEOF};
            int e = errno;
            if (e == EINTR) continue;
            if (IsWouldBlock(e)) {
                core_->WouldBlock(Dir::kRead);
                return IoResult{0, ErrWouldBlock};
            }
            return IoResult{0, Wrap("read", errors::FromErrno(e))};
        }
    }

    Task<Error> ReadBuffer(buf::Buffer& buffer) override {
        IoResult r = co_await Read(buffer.FreeBytes());
        buffer.Extend(std::min(r.n, buffer.FreeLen()));
        co_return r.err;
    }

    Task<Error> WriteBuffer(buf::Buffer& buffer) override {
        IoResult r = co_await Write(buffer.Bytes());
        co_return r.err;
    }

    Error Close() override {
        Error err = core_->Close();
        return err ? Wrap("close", err) : Error();
    }
    AddrPtr LocalAddr() const override { return local_; }
    AddrPtr RemoteAddr() const override { return remote_; }
    Error SetReadDeadline(Deadline t) override { return core_->SetDeadline(Dir::kRead, t); }
    Error SetWriteDeadline(Deadline t) override { return core_->SetDeadline(Dir::kWrite, t); }
    Error CloseWrite() override {
        return core_->WithFd(
            [](int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? Error() : errors::FromErrno(errno); });
    }
    Error Control(const std::function<void(RawSocket)>& fn) override {
        return core_->WithFd([&fn](int fd) {
            fn(fd);
            return Error();
        });
    }
    runtime::Loop* Home() const override { return core_->Home(); }
    SockCore* TCPCore() const { return tcp_ ? core_.get() : nullptr; }

  private:
    Error Wrap(const char* op, const Error& err) const {
        if (errors::Is(err, errors::ErrEOF)) return err;
        return NewOpError(op, tcp_ ? "tcp" : "unix", local_, remote_, err);
    }

    SockCorePtr core_;
    AddrPtr local_, remote_;
    bool tcp_;  // rather than the network's text: every connection keeps its sockets' objects
};

class UDPConn final : public EnhancePacketConn,
                      public BatchPacketConn,
                      public BatchWaitReader,
                      public BatchWriter,
                      public RawConn {
  public:
    UDPConn(SockCorePtr core, AddrPtr local) : core_(std::move(core)), local_(std::move(local)) {}
    ~UDPConn() override { (void)core_->Close(); }

    Task<ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        if (!core_->Here()) co_return co_await OnHome<ReadFromResult>(*core_, [&] { return ReadFrom(p); });
        for (;;) {
            if (Error err = core_->Check(Dir::kRead))
                co_return ReadFromResult{0, nullptr, Wrap("read", nullptr, err)};
            sockaddr_storage ss;
            socklen_t len = sizeof(ss);
            ssize_t n = ::recvfrom(core_->Fd(), p.data(), p.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&ss), &len);
            if (n >= 0) {
                if (core_->ShouldYield(Dir::kRead)) co_await runtime::Yield();
                size_t got = std::min(static_cast<size_t>(n), p.size());
                co_return ReadFromResult{got, Source(reinterpret_cast<sockaddr*>(&ss), len), {}};
            }
            int e = errno;
            if (e == EINTR) continue;
            if (!IsWouldBlock(e))
                co_return ReadFromResult{0, nullptr, Wrap("read", nullptr, errors::FromErrno(e))};
            core_->WouldBlock(Dir::kRead);
            Error err = co_await core_->WaitReady(Dir::kRead);
            if (err) co_return ReadFromResult{0, nullptr, Wrap("read", nullptr, err)};
        }
    }

    // One datagram in a pooled buffer of the largest datagram's size, taken only once one has come:
    // a socket that waits holds none.
    Task<WaitReadFromResult> WaitReadFrom() override {
        if (!core_->Here())
            co_return co_await OnHome<WaitReadFromResult>(*core_, [&] { return WaitReadFrom(); });
        for (;;) {
            if (Error err = core_->Check(Dir::kRead))
                co_return WaitReadFromResult{{}, nullptr, Wrap("read", nullptr, err)};
            buf::Buffer b = buf::NewPacket();
            sockaddr_storage ss;
            socklen_t len = sizeof(ss);
            ssize_t n = ::recvfrom(core_->Fd(), b.FreeBytes().data(), b.FreeLen(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&ss), &len);
            if (n >= 0) {
                WaitReadFromResult out{{}, Source(reinterpret_cast<sockaddr*>(&ss), len), {}};
                if (n > 0) {
                    b.Extend(size_t(n));
                    out.buffer = std::move(b);
                }
                if (core_->ShouldYield(Dir::kRead)) co_await runtime::Yield();
                co_return out;
            }
            int e = errno;
            b.Release();
            if (e == EINTR) continue;
            if (!IsWouldBlock(e))
                co_return WaitReadFromResult{{}, nullptr, Wrap("read", nullptr, errors::FromErrno(e))};
            core_->WouldBlock(Dir::kRead);
            Error err = co_await core_->WaitReady(Dir::kRead);
            if (err) co_return WaitReadFromResult{{}, nullptr, Wrap("read", nullptr, err)};
        }
    }

    Task<IoResult> WaitReadFromBatch(std::span<WaitReadFromResult> out) override {
        if (!core_->Here())
            co_return co_await OnHome<IoResult>(*core_, [&] { return WaitReadFromBatch(out); });
        if (out.empty()) co_return IoResult{};
        BatchSlots& b = Slots(readSlots_);
        const size_t most = std::min(out.size(), BatchSlots::kMax);
        for (;;) {
            if (Error err = core_->Check(Dir::kRead)) co_return IoResult{0, Wrap("read", nullptr, err)};
            // As many buffers as the last read filled and more, so that a trickle takes one or two a
            // call and a burst grows to the whole batch.
            const size_t count = std::clamp<size_t>(2 * lastBatch_, 1, most);
            for (size_t i = 0; i < count; ++i) {
                out[i] = WaitReadFromResult{buf::NewPacket(), nullptr, {}};
                b.iov[i] = iovec{out[i].buffer.FreeBytes().data(), out[i].buffer.FreeLen()};
                b.msgs[i].msg_hdr =
                    msghdr{&b.names[i], sizeof(sockaddr_storage), &b.iov[i], 1, nullptr, 0, 0};
                b.msgs[i].msg_len = 0;
            }
            int n = ::recvmmsg(core_->Fd(), b.msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
            const int e = errno;
            const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
            for (size_t i = 0; i < count; ++i) {
                if (i < got) {
                    const msghdr& h = b.msgs[i].msg_hdr;
                    out[i].addr = Source(reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
                    if (b.msgs[i].msg_len > 0) {
                        out[i].buffer.Extend(std::min<size_t>(b.msgs[i].msg_len, out[i].buffer.FreeLen()));
                        continue;
                    }
                }
                out[i].buffer.Release();  // unused, or an empty datagram: no data
            }
            if (got > 0) {
                lastBatch_ = got;
                if (core_->ShouldYield(Dir::kRead)) co_await runtime::Yield();
                co_return IoResult{got, {}};
            }
            if (e == EINTR) continue;
            if (!IsWouldBlock(e)) co_return IoResult{0, Wrap("read", nullptr, errors::FromErrno(e))};
            lastBatch_ = 1;
            core_->WouldBlock(Dir::kRead);
            Error err = co_await core_->WaitReady(Dir::kRead);
            if (err) co_return IoResult{0, Wrap("read", nullptr, err)};
        }
    }

    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        std::optional<netip::AddrPort> ap = addr ? addr->AddrPort() : std::nullopt;
        if (!ap || !ap->Address().IsValid()) {
            co_return IoResult{0, Wrap("write", addr, errors::New("invalid address"))};
        }
        if (!core_->Here()) co_return co_await OnHome<IoResult>(*core_, [&] { return WriteTo(p, addr); });
        auto [ss, len] = ToSockaddr(*ap, Family());
        for (;;) {
            if (Error err = core_->Check(Dir::kWrite)) co_return IoResult{0, Wrap("write", addr, err)};
            ssize_t n = ::sendto(core_->Fd(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&ss), len);
            if (n >= 0) {
                if (core_->ShouldYield(Dir::kWrite)) co_await runtime::Yield();
                co_return IoResult{static_cast<size_t>(n), {}};
            }
            int e = errno;
            if (e == EINTR) continue;
            if (!IsWouldBlock(e)) co_return IoResult{0, Wrap("write", addr, errors::FromErrno(e))};
            core_->WouldBlock(Dir::kWrite);
            Error err = co_await core_->WaitReady(Dir::kWrite);
            if (err) co_return IoResult{0, Wrap("write", addr, err)};
        }
    }

    Task<IoResult> ReadBatch(std::span<Datagram> batch) override {
        if (!core_->Here()) co_return co_await OnHome<IoResult>(*core_, [&] { return ReadBatch(batch); });
        if (batch.empty()) co_return IoResult{};
        BatchSlots& b = Slots(readSlots_);
        size_t count = std::min(batch.size(), BatchSlots::kMax);
        for (;;) {
            if (Error err = core_->Check(Dir::kRead)) co_return IoResult{0, Wrap("read", nullptr, err)};
            for (size_t i = 0; i < count; ++i) {
                b.iov[i] = iovec{batch[i].buffer.data(), batch[i].buffer.size()};
                b.msgs[i].msg_hdr = msghdr{&b.names[i],
                                           sizeof(sockaddr_storage),
                                           &b.iov[i],
                                           1,
                                           gro_ ? b.control[i] : nullptr,
                                           gro_ ? BatchSlots::kControl : 0,
                                           0};
                b.msgs[i].msg_len = 0;
            }
            int n = ::recvmmsg(core_->Fd(), b.msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
            if (n > 0) {
                for (int i = 0; i < n; ++i) {
                    const msghdr& h = b.msgs[i].msg_hdr;
                    Datagram& d = batch[i];
                    d.n = std::min<size_t>(b.msgs[i].msg_len, d.buffer.size());
                    d.addr = FromSockaddr(reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
                    d.segment = 0;
                    for (cmsghdr* c = CMSG_FIRSTHDR(&h); gro_ && c;
                         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
                        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                            int size = 0;
                            std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                            if (size > 0 && static_cast<size_t>(size) < d.n)
                                d.segment = static_cast<uint16_t>(size);
                        }
                    }
                }
                if (core_->ShouldYield(Dir::kRead)) co_await runtime::Yield();
                co_return IoResult{static_cast<size_t>(n), {}};
            }
            int e = errno;
            if (e == EINTR) continue;
            if (!IsWouldBlock(e)) co_return IoResult{0, Wrap("read", nullptr, errors::FromErrno(e))};
            core_->WouldBlock(Dir::kRead);
            Error err = co_await core_->WaitReady(Dir::kRead);
            if (err) co_return IoResult{0, Wrap("read", nullptr, err)};
        }
    }

    Task<IoResult> WriteToBatch(std::span<const Datagram> batch) override { return WriteBatch(batch); }

    Task<IoResult> WriteBatch(std::span<const Datagram> batch) override {
        if (!core_->Here()) co_return co_await OnHome<IoResult>(*core_, [&] { return WriteBatch(batch); });
        BatchSlots& b = Slots(writeSlots_);
        const int family = Family();
        const bool gso = GSO();
        size_t next = 0;     // the first entry not yet put into records
        size_t nextOff = 0;  // how far into it (when cut here)
        size_t done = 0;     // entries sent whole
        while (done < batch.size()) {
            if (Error err = core_->Check(Dir::kWrite)) co_return IoResult{done, Wrap("write", nullptr, err)};
            // Fill the records from where the last call stopped.
            size_t k = 0;
            size_t scanEntry = next, scanOff = nextOff;
            while (k < BatchSlots::kMax && scanEntry < batch.size()) {
                const Datagram& d = batch[scanEntry];
                auto [ss, len] = ToSockaddr(d.addr, family);
                b.names[k] = ss;
                mmsghdr& m = b.msgs[k];
                m.msg_hdr = msghdr{&b.names[k], len, &b.iov[k], 1, nullptr, 0, 0};
                m.msg_len = 0;
                size_t size = d.buffer.size();
                if (d.segment != 0 && size > d.segment && !gso) {
                    size_t piece = std::min<size_t>(d.segment, size - scanOff);
                    b.iov[k] = iovec{d.buffer.data() + scanOff, piece};
                    scanOff += piece;
                } else {
                    b.iov[k] = iovec{d.buffer.data(), size};
                    scanOff = size;
                    if (d.segment != 0 && size > d.segment) {
                        m.msg_hdr.msg_control = b.control[k];
                        m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
                        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                        c->cmsg_level = SOL_UDP;
                        c->cmsg_type = UDP_SEGMENT;
                        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                        uint16_t seg = d.segment;
                        std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
                    }
                }
                b.entry[k] = scanEntry;
                b.offset[k] =
                    static_cast<size_t>(static_cast<const uint8_t*>(b.iov[k].iov_base) - d.buffer.data());
                ++k;
                if (scanOff >= size) {
                    ++scanEntry;
                    scanOff = 0;
                }
            }
            int n = ::sendmmsg(core_->Fd(), b.msgs, static_cast<unsigned>(k), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                // Every entry before the first unsent record's is whole; that one resumes there.
                if (static_cast<size_t>(n) == k) {
                    next = scanEntry;
                    nextOff = scanOff;
                } else {
                    next = b.entry[n];
                    nextOff = b.offset[n];
                }
                done = next;
                if (core_->ShouldYield(Dir::kWrite)) co_await runtime::Yield();
                continue;
            }
            int e = errno;
            if (e == EINTR) continue;
            if (!IsWouldBlock(e)) co_return IoResult{done, Wrap("write", nullptr, errors::FromErrno(e))};
            core_->WouldBlock(Dir::kWrite);
            Error err = co_await core_->WaitReady(Dir::kWrite);
            if (err) co_return IoResult{done, Wrap("write", nullptr, err)};
        }
        co_return IoResult{done, {}};
    }

    bool EnableGRO() override {
        if (gro_) return true;
        int one = 1;
        gro_ = core_
                   ->WithFd([&](int fd) {
                       return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0
                                  ? Error()
                                  : errors::FromErrno(errno);
                   })
                   .IsNil();
        return gro_;
    }

    bool GSO() const override {
        if (gso_ < 0) {
            int zero = 0;
            gso_ = core_->WithFd([&](int fd) {
                            return ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0
                                       ? Error()
                                       : errors::FromErrno(errno);
                        }).IsNil()
                       ? 1
                       : 0;
        }
        return gso_ == 1;
    }

    Error Close() override {
        Error err = core_->Close();
        return err ? Wrap("close", nullptr, err) : Error();
    }
    AddrPtr LocalAddr() const override { return local_; }
    Error SetReadDeadline(Deadline t) override { return core_->SetDeadline(Dir::kRead, t); }
    Error SetWriteDeadline(Deadline t) override { return core_->SetDeadline(Dir::kWrite, t); }
    Error Control(const std::function<void(RawSocket)>& fn) override {
        return core_->WithFd([&fn](int fd) {
            fn(fd);
            return Error();
        });
    }

  private:
    Error Wrap(const char* op, const AddrPtr& addr, const Error& err) const {
        return NewOpError(op, "udp", local_, addr, err);
    }

    int Family() {
        if (family_ == 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof(ss);
            family_ = ::getsockname(core_->Fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family
                                                                                              : AF_INET6;
        }
        return family_;
    }

    // The sender's address; a flow's datagrams keep coming from one sender, so its address is made
    // once and handed out again while it stays the same.
    AddrPtr Source(const sockaddr* sa, socklen_t len) {
        netip::AddrPort ap = FromSockaddr(sa, len);
        if (!lastSource_ || lastAp_ != ap) {
            lastAp_ = ap;
            lastSource_ = UDPAddr(ap);
        }
        return lastSource_;
    }

    static BatchSlots& Slots(std::unique_ptr<BatchSlots>& slots) {
        if (!slots) slots = std::make_unique<BatchSlots>();
        return *slots;
    }

    SockCorePtr core_;
    AddrPtr local_;
    int family_ = 0;
    bool gro_ = false;
    mutable int gso_ = -1;                                // unknown until asked
    std::unique_ptr<BatchSlots> readSlots_, writeSlots_;  // one batch of each kind at a time
    size_t lastBatch_ = 1;                                // datagrams the last batch read (home only)
    netip::AddrPort lastAp_;                              // home only, with lastSource_
    AddrPtr lastSource_;
};

}  // namespace

SockCore* TCPCoreOf(const Conn& conn) {
    auto* s = dynamic_cast<const StreamConn*>(&conn);
    return s ? s->TCPCore() : nullptr;
}

namespace {
// Every TCP stream sends what it is given at once: with Nagle's wait a small write behind another
// (an answer's head, then its body) sits out the peer's delayed acknowledgement.
void setNoDelay(int fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}
}  // namespace

ConnPtr NewTCPConn(int fd) {
    setNoDelay(fd);
    AddrPtr local = SocketName(fd, false, "tcp");
    AddrPtr remote = SocketName(fd, true, "tcp");
    return std::make_shared<StreamConn>(std::make_shared<SockCore>(fd, nullptr), "tcp", std::move(local),
                                        std::move(remote));
}

ConnPtr NewAcceptedTCPConn(int fd, const sockaddr* peer, socklen_t len, const AcceptedFrom& from) {
    if (!from.noDelay) setNoDelay(fd);
    AddrPtr local = from.local ? TCPAddr(*from.local) : SocketName(fd, false, "tcp");
    return std::make_shared<StreamConn>(std::make_shared<SockCore>(fd, nullptr, true), "tcp",
                                        std::move(local), TCPAddr(FromSockaddr(peer, len)));
}

ConnPtr NewUnixConn(int fd, std::string localName, std::string remoteName) {
    return std::make_shared<StreamConn>(std::make_shared<SockCore>(fd, nullptr), "unix",
                                        std::make_shared<UnixAddr>(std::move(localName)),
                                        std::make_shared<UnixAddr>(std::move(remoteName)));
}

PacketConnPtr NewUDPConn(int fd) {
    AddrPtr local = SocketName(fd, false, "udp");
    return std::make_shared<UDPConn>(std::make_shared<SockCore>(fd, &runtime::HomeLoop()), std::move(local));
}

Task<Result<ConnPtr>> ConnectTCP(runtime::ContextPtr ctx, int fd, netip::AddrPort remote, int af) {
    if (!ctx) ctx = runtime::Context::Background();
    setNoDelay(fd);
    // A known family means the caller made the socket itself, non-blocking.
    auto core = std::make_shared<SockCore>(fd, &runtime::HomeLoop(), af != 0);
    if (af == 0) {
        sockaddr_storage ss{};
        socklen_t slen = sizeof(ss);
        af = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) == 0 ? ss.ss_family : AF_INET6;
    }
    auto [sa, len] = ToSockaddr(remote, af);
    // The peer the handshake's check read, so that it is not asked twice.
    sockaddr_storage peer{};
    socklen_t plen = 0;
    if (Error err = ctx->Err()) {
        (void)core->Close();
        co_return err;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
    int e = rc == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
        // Over loopback the handshake has mostly ended by the time connect returns: then nothing
        // is waited for (elsewhere this asks once in vain before the wait).
        plen = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
            e = 0;
        } else {
            plen = 0;
        }
    }
    if (e == EINPROGRESS || e == EINTR) {
        // A context that ends closes the socket, which ends the wait.
        runtime::CancelRegistration reg = ctx->OnCancel([core] { (void)core->Close(); });
        for (;;) {
            // The socket lives on this loop, so the wait runs here.
            Error werr = co_await core->WaitReady(Dir::kWrite);
            if (Error cerr = ctx->Err()) {
                (void)core->Close();
                co_return cerr;
            }
            if (werr) co_return werr;
            int soErr = 0;
            socklen_t olen = sizeof(soErr);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &olen) != 0) soErr = errno;
            e = soErr;
            if (e != 0) break;
            plen = sizeof(peer);
            // Writable and still not connected: a wake-up without the handshake's end.
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) break;
            plen = 0;
            if (errno != ENOTCONN) break;
        }
    }
    if (e != 0) {
        (void)core->Close();
        co_return NewSyscallError("connect", e);
    }
    AddrPtr local = SocketName(fd, false, "tcp");
    AddrPtr raddr = plen != 0 ? TCPAddr(FromSockaddr(reinterpret_cast<sockaddr*>(&peer), plen))
                              : SocketName(fd, true, "tcp");
    // A deferred (Fast Open) connect has no peer yet: name the one it was asked for.
    if (!raddr->AddrPort()->IsValid()) raddr = TCPAddr(remote);
    co_return ConnPtr(
        std::make_shared<StreamConn>(std::move(core), "tcp", std::move(local), std::move(raddr)));
}

}  // namespace core::net
