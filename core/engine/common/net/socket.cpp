#include "core/engine/common/net/socket.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/extended.h"

namespace core::net {

namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Deadline state of one direction. A timer cancels the socket's pending operations when the deadline
// passes; a cancelled operation whose own deadline has not passed (the other direction's timer
// fired) is simply started again, which loses nothing because a cancelled reactor operation has
// moved no bytes.
struct Direction {
    Deadline deadline{};
    std::unique_ptr<asio::steady_timer> timer;
    int pending = 0;
    bool Expired() const { return deadline != Deadline{} && Clock::now() >= deadline; }
};

enum class Outcome { kDone, kRetry };

// A stream operation that can complete at once is done in place: through the reactor its
// completion is handed to another runtime thread, which on a busy stream costs more than the copy.
// One in this many still goes through the reactor.
constexpr uint32_t kReactorEvery = 16;

// The socket and everything that touches it, guarded by one mutex so that Close, deadline timers
// and the starting of reads and writes from different tasks never race. Completions run without it.
template <class Socket>
class SocketCore : public std::enable_shared_from_this<SocketCore<Socket>> {
  public:
    explicit SocketCore(Socket s) : socket_(std::move(s)) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    Socket& socket() { return socket_; }

    // Starts op(socket, handler) unless the connection is closed or the direction's deadline passed;
    // in that case pre is set and the handler completes at once.
    template <class Sig, class Op>
    auto Start(Direction SocketCore::*dir, Error& pre, Op op) {
        auto token = asio::as_tuple(asio::use_awaitable);
        return asio::async_initiate<decltype(token), Sig>(
            [this, dir, &pre, op = std::move(op)](auto handler) mutable {
                std::lock_guard lock(mu_);
                Direction& d = this->*dir;
                pre = Refusal(d);
                if (pre) {
                    auto ex = asio::get_associated_executor(handler, socket_.get_executor());
                    asio::post(ex, [h = std::move(handler)]() mutable { CompleteEmpty<Sig>(std::move(h)); });
                    return;
                }
                ++d.pending;
                op(socket_, std::move(handler));
            },
            token);
    }

    // Maps an operation's result to the core's errors, or asks for a retry.
    Outcome Finish(Direction SocketCore::*dir, const error_code& ec, Error& out) {
        std::lock_guard lock(mu_);
        Direction& d = this->*dir;
        --d.pending;
        if (!ec) return Outcome::kDone;
        if (ec == asio::error::eof) {
            out = errors::ErrEOF;
        } else if (closed_) {
            out = ErrClosed;
        } else if (ec == asio::error::operation_aborted) {
            if (!d.Expired()) return Outcome::kRetry;
            out = ErrDeadlineExceeded;
        } else {
            out = errors::FromErrno(ec.value());
        }
        return Outcome::kDone;
    }

    Error SetDeadline(Direction SocketCore::*dir, Deadline t) {
        std::lock_guard lock(mu_);
        if (closed_) return ErrClosed;
        Direction& d = this->*dir;
        d.deadline = t;
        if (t == Deadline{}) {
            if (d.timer) d.timer->cancel();
            return {};
        }
        if (!d.timer) d.timer = std::make_unique<asio::steady_timer>(socket_.get_executor());
        d.timer->expires_at(t);
        std::weak_ptr<SocketCore> weak = this->shared_from_this();
        d.timer->async_wait([weak, dir](const error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->OnTimer(dir);
        });
        // An already passed deadline ends a pending operation at once.
        if (d.Expired() && d.pending) {
            error_code ignored;
            socket_.cancel(ignored);
        }
        return {};
    }

    Error Close() {
        std::lock_guard lock(mu_);
        if (closed_) return ErrClosed;
        closed_ = true;
        error_code ignored;
        socket_.close(ignored);
        if (rd_.timer) rd_.timer->cancel();
        if (wr_.timer) wr_.timer->cancel();
        return {};
    }

    // Runs op(socket, ec) -> bytes once without waiting, unless the connection is closed or the
    // direction's deadline passed (pre is set then). Gives nothing when the socket would block or
    // an operation of the direction is under way, so that the caller goes through the reactor.
    template <class Op>
    std::optional<std::pair<error_code, size_t>> TryNow(Direction SocketCore::*dir, Error& pre, Op&& op) {
        std::lock_guard lock(mu_);
        Direction& d = this->*dir;
        pre = Refusal(d);
        if (pre) return std::pair{error_code(), size_t{0}};
        if (d.pending) return std::nullopt;
        error_code ec;
        size_t n = op(socket_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
        return std::pair{ec, n};
    }

    template <class F>
    Error Locked(F&& f) {
        std::lock_guard lock(mu_);
        if (closed_) return ErrClosed;
        return f(socket_);
    }

    Direction rd_, wr_;

  private:
    // Why an operation of direction d cannot start; nil when it can. Called under mu_.
    Error Refusal(const Direction& d) const {
        if (closed_) return ErrClosed;
        if (d.Expired()) return ErrDeadlineExceeded;
        return {};
    }

    template <class Sig, class H>
    static void CompleteEmpty(H&& h) {
        if constexpr (std::is_same_v<Sig, void(error_code, size_t)>) {
            std::move(h)(error_code(), size_t{0});
        } else {
            std::move(h)(error_code(), size_t{0}, typename Socket::protocol_type::endpoint());
        }
    }

    void OnTimer(Direction SocketCore::*dir) {
        std::lock_guard lock(mu_);
        Direction& d = this->*dir;
        if (closed_ || !d.Expired() || d.pending == 0) return;
        error_code ignored;
        socket_.cancel(ignored);
    }

    std::mutex mu_;  // guards socket_, closed_, rd_, wr_
    Socket socket_;
    bool closed_ = false;
};

AddrPtr EndpointAddr(const std::string& network, const asio::ip::tcp::endpoint& ep) {
    return std::make_shared<IPAddr>(network, FromEndpoint(ep));
}

template <class Socket>
class StreamConn final : public ExtendedConn, public RawConn {
  public:
    StreamConn(Socket s, std::string network, AddrPtr local, AddrPtr remote)
        : core_(std::make_shared<SocketCore<Socket>>(std::move(s))),
          network_(std::move(network)),
          local_(std::move(local)),
          remote_(std::move(remote)) {}
    ~StreamConn() override { (void)core_->Close(); }

    // The operations are named closures, never temporaries inside co_await: GCC 12 destroys a
    // closure temporary of a co_await expression twice.
    Task<IoResult> Read(std::span<uint8_t> p) override {
        if (p.empty()) co_return IoResult{};
        if (Immediate(readsNow_)) {
            Error pre;
            auto now = core_->TryNow(&Core::rd_, pre, [p](Socket& s, error_code& ec) {
                return s.read_some(asio::buffer(p.data(), p.size()), ec);
            });
            if (pre) co_return IoResult{0, Wrap("read", pre)};
            if (now) {
                if (now->first == asio::error::eof) co_return IoResult{0, errors::ErrEOF};
                if (now->first) co_return IoResult{0, Wrap("read", errors::FromErrno(now->first.value()))};
                co_return IoResult{now->second, {}};
            }
        }
        for (;;) {
            Error pre;
            auto op = [p](Socket& s, auto handler) {
                s.async_read_some(asio::buffer(p.data(), p.size()), std::move(handler));
            };
            auto [ec, n] = co_await core_->template Start<void(error_code, size_t)>(&Core::rd_, pre, op);
            if (pre) co_return IoResult{0, Wrap("read", pre)};
            Error err;
            if (core_->Finish(&Core::rd_, ec, err) == Outcome::kRetry) continue;
            if (err && !errors::Is(err, errors::ErrEOF)) err = Wrap("read", err);
            co_return IoResult{n, err};
        }
    }

    Task<IoResult> Write(std::span<const uint8_t> p) override {
        size_t done = 0;
        while (done < p.size() && Immediate(writesNow_)) {
            Error pre;
            auto rest = p.subspan(done);
            auto now = core_->TryNow(&Core::wr_, pre, [rest](Socket& s, error_code& ec) {
                return s.write_some(asio::buffer(rest.data(), rest.size()), ec);
            });
            if (pre) co_return IoResult{done, Wrap("write", pre)};
            if (!now) break;
            if (now->first) co_return IoResult{done, Wrap("write", errors::FromErrno(now->first.value()))};
            done += now->second;
        }
        while (done < p.size()) {
            Error pre;
            auto rest = p.subspan(done);
            auto op = [rest](Socket& s, auto handler) {
                s.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(handler));
            };
            auto [ec, n] = co_await core_->template Start<void(error_code, size_t)>(&Core::wr_, pre, op);
            if (pre) co_return IoResult{done, Wrap("write", pre)};
            done += n;
            Error err;
            if (core_->Finish(&Core::wr_, ec, err) == Outcome::kRetry) continue;
            if (err) {
                if (errors::Is(err, errors::ErrEOF)) err = errors::FromErrno(EPIPE);
                co_return IoResult{done, Wrap("write", err)};
            }
        }
        co_return IoResult{done, {}};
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
    Error SetReadDeadline(Deadline t) override { return core_->SetDeadline(&Core::rd_, t); }
    Error SetWriteDeadline(Deadline t) override { return core_->SetDeadline(&Core::wr_, t); }
    Error CloseWrite() override {
        return core_->Locked([](Socket& s) {
            error_code ec;
            s.shutdown(Socket::shutdown_send, ec);
            return ec ? errors::FromErrno(ec.value()) : Error();
        });
    }
    Error Control(const std::function<void(RawSocket)>& fn) override {
        return core_->Locked([&fn](Socket& s) {
            fn(s.native_handle());
            return Error();
        });
    }

  private:
    using Core = SocketCore<Socket>;
    Error Wrap(const char* op, const Error& err) const {
        return NewOpError(op, network_, local_, remote_, err);
    }
    // Every so many operations of a direction go through the reactor even when the socket is
    // ready, so that a stream that is always ready still lets its thread run other tasks.
    static bool Immediate(std::atomic<uint32_t>& count) {
        return count.fetch_add(1, std::memory_order_relaxed) % kReactorEvery != kReactorEvery - 1;
    }

    std::shared_ptr<Core> core_;
    std::string network_;
    AddrPtr local_, remote_;
    std::atomic<uint32_t> readsNow_{0}, writesNow_{0};
};

class UDPConn final : public EnhancePacketConn, public RawConn {
  public:
    using Socket = asio::ip::udp::socket;
    UDPConn(Socket s, AddrPtr local)
        : core_(std::make_shared<Core>(std::move(s))), local_(std::move(local)) {}
    ~UDPConn() override { (void)core_->Close(); }

    Task<ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            Error pre;
            auto from = std::make_shared<asio::ip::udp::endpoint>();
            auto op = [p, from](Socket& s, auto handler) {
                s.async_receive_from(asio::buffer(p.data(), p.size()), *from, std::move(handler));
            };
            auto [ec, n] = co_await core_->template Start<void(error_code, size_t)>(&Core::rd_, pre, op);
            if (pre) co_return ReadFromResult{0, nullptr, NewOpError("read", "udp", local_, nullptr, pre)};
            Error err;
            if (core_->Finish(&Core::rd_, ec, err) == Outcome::kRetry) continue;
            if (err) co_return ReadFromResult{0, nullptr, NewOpError("read", "udp", local_, nullptr, err)};
            co_return ReadFromResult{n, UDPAddr(FromEndpoint(*from)), {}};
        }
    }

    // One datagram in a pooled 16384-byte buffer.
    Task<WaitReadFromResult> WaitReadFrom() override {
        buf::Buffer b = buf::NewPacket();
        ReadFromResult r = co_await ReadFrom(b.FreeBytes());
        WaitReadFromResult out{{}, r.addr, r.err};
        if (r.n > 0) {
            b.Extend(r.n);
            out.buffer = std::move(b);
        }
        co_return out;
    }

    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        std::optional<netip::AddrPort> ap = addr ? addr->AddrPort() : std::nullopt;
        if (!ap || !ap->Address().IsValid()) {
            co_return IoResult{0, NewOpError("write", "udp", local_, addr, errors::New("invalid address"))};
        }
        asio::ip::udp::endpoint to(ToAsio(ap->Address()), ap->Port());
        for (;;) {
            Error pre;
            auto op = [p, to](Socket& s, auto handler) {
                s.async_send_to(asio::buffer(p.data(), p.size()), to, std::move(handler));
            };
            auto [ec, n] = co_await core_->template Start<void(error_code, size_t)>(&Core::wr_, pre, op);
            if (pre) co_return IoResult{0, NewOpError("write", "udp", local_, addr, pre)};
            Error err;
            if (core_->Finish(&Core::wr_, ec, err) == Outcome::kRetry) continue;
            if (err) co_return IoResult{0, NewOpError("write", "udp", local_, addr, err)};
            co_return IoResult{n, {}};
        }
    }

    Error Close() override {
        Error err = core_->Close();
        return err ? NewOpError("close", "udp", local_, nullptr, err) : Error();
    }
    AddrPtr LocalAddr() const override { return local_; }
    Error SetReadDeadline(Deadline t) override { return core_->SetDeadline(&Core::rd_, t); }
    Error SetWriteDeadline(Deadline t) override { return core_->SetDeadline(&Core::wr_, t); }
    Error Control(const std::function<void(RawSocket)>& fn) override {
        return core_->Locked([&fn](Socket& s) {
            fn(s.native_handle());
            return Error();
        });
    }

  private:
    using Core = SocketCore<Socket>;
    std::shared_ptr<Core> core_;
    AddrPtr local_;
};

}  // namespace

asio::ip::address ToAsio(const netip::Addr& addr) {
    if (addr.Is4()) return asio::ip::address_v4(addr.As4());
    asio::ip::address_v6 v6(addr.As16());
    if (!addr.Zone().empty()) {
        // Numeric zones are scope ids; names are interface names.
        char* end = nullptr;
        unsigned long id = std::strtoul(addr.Zone().c_str(), &end, 10);
        if (end && *end == '\0') {
            v6.scope_id(id);
        } else {
            v6.scope_id(if_nametoindex(addr.Zone().c_str()));
        }
    }
    return v6;
}

netip::Addr FromAsio(const asio::ip::address& addr) {
    if (addr.is_v4()) return netip::Addr::From4(addr.to_v4().to_bytes());
    auto v6 = addr.to_v6();
    std::string zone;
    if (v6.scope_id() != 0) {
        char name[IF_NAMESIZE] = {};
        zone = if_indextoname(v6.scope_id(), name) ? name : std::to_string(v6.scope_id());
    }
    return netip::Addr::From16(v6.to_bytes(), std::move(zone));
}

netip::AddrPort FromEndpoint(const asio::ip::tcp::endpoint& ep) {
    return netip::AddrPort(FromAsio(ep.address()).Unmap(), ep.port());
}

netip::AddrPort FromEndpoint(const asio::ip::udp::endpoint& ep) {
    return netip::AddrPort(FromAsio(ep.address()).Unmap(), ep.port());
}

ConnPtr NewTCPConn(asio::ip::tcp::socket socket) {
    error_code ec;
    auto local = socket.local_endpoint(ec);
    auto remote = socket.remote_endpoint(ec);
    return std::make_shared<StreamConn<asio::ip::tcp::socket>>(
        std::move(socket), "tcp", EndpointAddr("tcp", local), EndpointAddr("tcp", remote));
}

ConnPtr NewUnixConn(asio::local::stream_protocol::socket socket, std::string localName,
                    std::string remoteName) {
    return std::make_shared<StreamConn<asio::local::stream_protocol::socket>>(
        std::move(socket), "unix", std::make_shared<UnixAddr>(std::move(localName)),
        std::make_shared<UnixAddr>(std::move(remoteName)));
}

PacketConnPtr NewUDPConn(asio::ip::udp::socket socket) {
    error_code ec;
    auto local = socket.local_endpoint(ec);
    return std::make_shared<UDPConn>(std::move(socket), UDPAddr(FromEndpoint(local)));
}

}  // namespace core::net
