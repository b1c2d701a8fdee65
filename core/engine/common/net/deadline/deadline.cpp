#include "core/engine/common/net/deadline/deadline.h"

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/task.h"

namespace core::deadline {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct PipeDeadline::State : std::enable_shared_from_this<State> {
    std::mutex mu;  // guards everything below
    runtime::ContextPtr signal;
    runtime::CancelFunc close;
    std::unique_ptr<asio::steady_timer> timer;
    uint64_t generation = 0;  // a timer that fires for an older generation does nothing

    void Open() { std::tie(signal, close) = runtime::WithCancel(runtime::Context::Background()); }
};

PipeDeadline::PipeDeadline() : state_(std::make_shared<State>()) { state_->Open(); }

PipeDeadline::~PipeDeadline() {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    if (state_->timer) state_->timer->cancel();
}

void PipeDeadline::Set(Deadline t) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    uint64_t gen = ++s.generation;
    if (s.timer) s.timer->cancel();
    bool closed = s.signal->Done();
    if (t == Deadline{}) {
        if (closed) s.Open();
        return;
    }
    if (t > Clock::now()) {
        if (closed) s.Open();
        if (!s.timer) s.timer = std::make_unique<asio::steady_timer>(runtime::GetExecutor());
        s.timer->expires_at(t);
        std::weak_ptr<State> weak = state_;
        s.timer->async_wait([weak, gen](const boost::system::error_code& ec) {
            if (ec) return;
            auto st = weak.lock();
            if (!st) return;
            std::lock_guard lock(st->mu);
            if (st->generation == gen) st->close();
        });
        return;
    }
    if (!closed) s.close();
}

runtime::ContextPtr PipeDeadline::Wait() const {
    std::lock_guard lock(state_->mu);
    return state_->signal;
}

namespace {

Deadline::rep Rep(Deadline t) { return t.time_since_epoch().count(); }

}  // namespace

Conn::Step Conn::Next(std::span<uint8_t> out, size_t& n, Error& err, std::shared_ptr<runtime::Event>& wait) {
    std::lock_guard lock(mu_);
    if (pending_) {
        n = std::min(out.size(), pending_->data.size() - pending_->off);
        if (n) std::memcpy(out.data(), pending_->data.data() + pending_->off, n);
        pending_->off += n;
        err = pending_->err;
        if (pending_->off == pending_->data.size()) pending_.reset();
        return Step::kDeliver;
    }
    if (!background_) {
        if (disablePipe_.load() || deadline_.load() == 0) return Step::kDirect;
        background_ = std::make_shared<runtime::Event>();
        wait = background_;
        return Step::kStart;
    }
    wait = background_;
    return Step::kWait;
}

Task<void> Conn::Background(std::shared_ptr<Conn> self, size_t n, std::shared_ptr<runtime::Event> done) {
    Pending p;
    p.data.resize(n);
    IoResult r = co_await self->conn_->Read(p.data);
    p.data.resize(std::min(r.n, n));
    p.err = r.err;
    {
        std::lock_guard lock(self->mu_);
        self->pending_ = std::move(p);
        self->background_.reset();
    }
    done->Fire();
}

Task<IoResult> Conn::ReadInto(std::span<uint8_t> p) {
    for (;;) {
        runtime::ContextPtr signal = pipeDeadline_.Wait();
        size_t n = 0;
        Error err;
        std::shared_ptr<runtime::Event> wait;
        switch (Next(p, n, err, wait)) {
            case Step::kDeliver:
                co_return IoResult{n, err};
            case Step::kDirect: {
                inRead_ = true;
                IoResult r = co_await conn_->Read(p);
                inRead_ = false;
                co_return r;
            }
            case Step::kStart:
                // Started outside the lock: the task may run at once on this thread.
                runtime::Spawn(runtime::GetExecutor(), Background(shared_from_this(), p.size(), wait));
                break;
            case Step::kWait:
                break;
        }
        if (signal->Done()) co_return IoResult{0, net::ErrDeadlineExceeded};
        Error timedOut = co_await wait->Wait(signal);
        if (timedOut) co_return IoResult{0, net::ErrDeadlineExceeded};
    }
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) { return ReadInto(p); }

Task<Error> Conn::ReadBuffer(buf::Buffer& buffer) {
    IoResult r = co_await ReadInto(buffer.FreeBytes());
    buffer.Extend(std::min(r.n, buffer.FreeLen()));
    co_return r.err;
}

Error Conn::SetReadDeadline(Deadline t) {
    if (disablePipe_.load()) return conn_->SetReadDeadline(t);
    if (inRead_.load()) {
        // A direct read is blocked in the inner connection; from now on the inner deadline rules.
        disablePipe_ = true;
        return conn_->SetReadDeadline(t);
    }
    deadline_ = Rep(t);
    pipeDeadline_.Set(t);
    return {};
}

bool Conn::ReaderReplaceable() const {
    std::lock_guard lock(mu_);
    if (background_ || pending_) return false;
    if (disablePipe_.load()) return true;
    return deadline_.load() == 0;
}

std::shared_ptr<Conn> NewConn(ConnPtr conn) {
    return std::make_shared<Conn>(net::NewExtendedConn(std::move(conn)));
}

bool IsConn(const ConnPtr& conn) { return dynamic_cast<const Conn*>(conn.get()) != nullptr; }

PacketConn::PacketConn(net::PacketConnPtr pc)
    : pc_(std::move(pc)),
      enhanced_(dynamic_cast<net::EnhancePacketConn*>(pc_.get())),
      buffers_(dynamic_cast<net::BufferPacketConn*>(pc_.get())) {}

Task<net::WaitReadFromResult> PacketConn::Direct(Kind kind, size_t room) {
    if (kind == Kind::kWaitReadFrom && enhanced_) {
        net::WaitReadFromResult r = co_await enhanced_->WaitReadFrom();
        co_return r;
    }
    if (kind == Kind::kReadPacket && buffers_) {
        buf::Buffer b = buf::Buffer::NewSize(room);
        Result<AddrPtr> r = co_await buffers_->ReadPacket(b);
        net::WaitReadFromResult out{{}, r ? *r : nullptr, r.Err()};
        if (!b.IsEmpty()) out.buffer = std::move(b);
        co_return out;
    }
    buf::Buffer b = buf::Buffer::NewSize(std::max<size_t>(room, 1));
    net::ReadFromResult r = co_await pc_->ReadFrom(b.FreeBytes());
    net::WaitReadFromResult out{{}, r.addr, r.err};
    if (r.n > 0) {
        b.Extend(std::min(r.n, b.FreeLen()));
        out.buffer = std::move(b);
    }
    co_return out;
}

Task<void> PacketConn::Background(std::shared_ptr<PacketConn> self, Kind kind, size_t room,
                                  std::shared_ptr<runtime::Event> done) {
    net::WaitReadFromResult r = co_await self->Direct(kind, room);
    {
        std::lock_guard lock(self->mu_);
        self->pending_ = std::move(r);
        self->background_.reset();
    }
    done->Fire();
}

Task<net::WaitReadFromResult> PacketConn::ReadOne(Kind kind, size_t room) {
    // Any reader takes any pending datagram, whichever kind of read fetched it.
    for (;;) {
        runtime::ContextPtr signal = pipeDeadline_.Wait();
        std::shared_ptr<runtime::Event> wait;
        bool direct = false;
        bool start = false;
        {
            std::lock_guard lock(mu_);
            if (pending_) {
                net::WaitReadFromResult out = std::move(*pending_);
                pending_.reset();
                co_return out;
            }
            if (!background_) {
                if (disablePipe_.load() || deadline_.load() == 0) {
                    direct = true;
                } else {
                    background_ = std::make_shared<runtime::Event>();
                    start = true;
                }
            }
            wait = background_;
        }
        if (start) runtime::Spawn(runtime::GetExecutor(), Background(shared_from_this(), kind, room, wait));
        if (direct) {
            inRead_ = true;
            net::WaitReadFromResult r = co_await Direct(kind, room);
            inRead_ = false;
            co_return r;
        }
        if (signal->Done()) co_return net::WaitReadFromResult{{}, nullptr, net::ErrDeadlineExceeded};
        Error timedOut = co_await wait->Wait(signal);
        if (timedOut) co_return net::WaitReadFromResult{{}, nullptr, net::ErrDeadlineExceeded};
    }
}

Task<net::ReadFromResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
    net::WaitReadFromResult r = co_await ReadOne(Kind::kReadFrom, p.size());
    auto data = r.Data();
    size_t n = std::min(p.size(), data.size());
    if (n) std::memcpy(p.data(), data.data(), n);
    co_return net::ReadFromResult{n, r.addr, r.err};
}

Task<net::WaitReadFromResult> PacketConn::WaitReadFrom() {
    net::WaitReadFromResult r = co_await ReadOne(Kind::kWaitReadFrom, buf::kPacketSize);
    co_return r;
}

Task<Result<AddrPtr>> BufferPacketConn::ReadPacket(buf::Buffer& buffer) {
    net::WaitReadFromResult r = co_await ReadOne(Kind::kReadPacket, buffer.FreeLen());
    buffer.Write(r.Data());
    if (r.err) co_return r.err;
    co_return r.addr;
}

Error PacketConn::SetReadDeadline(Deadline t) {
    if (disablePipe_.load()) return pc_->SetReadDeadline(t);
    if (inRead_.load()) {
        disablePipe_ = true;
        return pc_->SetReadDeadline(t);
    }
    deadline_ = Rep(t);
    pipeDeadline_.Set(t);
    return {};
}

bool PacketConn::ReaderReplaceable() const {
    std::lock_guard lock(mu_);
    if (background_ || pending_) return false;
    if (disablePipe_.load()) return true;
    return deadline_.load() == 0;
}

net::EnhancePacketConnPtr NewNetPacketConn(net::PacketConnPtr pc) {
    if (dynamic_cast<net::BufferPacketConn*>(pc.get()))
        return std::make_shared<BufferPacketConn>(std::move(pc));
    return std::make_shared<PacketConn>(std::move(pc));
}

net::EnhancePacketConnPtr NewEnhancePacketConn(net::EnhancePacketConnPtr pc) {
    return NewNetPacketConn(std::move(pc));
}

}  // namespace core::deadline
