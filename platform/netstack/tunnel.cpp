// The stack as the inner end of a VPN tunnel: what it makes waits in a bounded queue of reused
// buffers until the tunnel reads it in batches.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>

#include "core/engine/common/runtime/task.h"
#include "platform/netstack/internal.h"

namespace platform::netstack {

namespace net = core::net;
namespace asio = boost::asio;

namespace {

// What BatchSize reports, for callers to size their arrays by. Read itself is bounded by the
// number of buffers it is given.
constexpr size_t kBatch = 64;

// A tunnel end takes no connection of its own accord; pings to its addresses are answered.
class NoHandler final : public Handler {
  public:
    void NewConnection(core::net::ConnPtr conn, AddrPort, AddrPort) override { conn->Close(); }
    void NewPacketConnection(core::net::PacketConnPtr flow, AddrPort, AddrPort) override { flow->Close(); }
};

// Read, Write and Close move to loop_ before they touch queue_, free_ or closed_, so these members
// have no lock. Code added here has to keep to that loop as well.
class TunnelImpl final : public Tunnel, public std::enable_shared_from_this<TunnelImpl> {
  public:
    TunnelImpl(TunnelOptions o, core::runtime::Loop& loop)
        : opt_(std::move(o)), loop_(loop), waker_(core::runtime::LoopExecutor(loop)) {}

    // Separate from the constructor because weak_from_this yields an empty pointer until a
    // shared_ptr owns the object.
    Error Init() {
        Options so;
        so.mtu = opt_.mtu;
        so.localPrefixes = opt_.prefixes;
        so.keepAliveIdle = opt_.keepAliveIdle;
        so.keepAliveInterval = opt_.keepAliveInterval;
        so.keepAliveCount = opt_.keepAliveCount;
        so.maxOutOfOrder = opt_.maxOutOfOrder;
        so.congestion = opt_.congestion;
        // The tunnel owns the stack, and the stack holds this callback. A strong pointer here
        // would close a cycle, and neither would be freed.
        std::weak_ptr<TunnelImpl> weak = weak_from_this();
        so.output = [weak](std::span<const uint8_t> pkt) {
            if (auto self = weak.lock()) self->Output(pkt);
        };
        // Accepts 576 to 65535 inclusive. The check comes before the stack is built, so a refused
        // MTU leaves stack_ null.
        if (so.mtu < 576 || so.mtu > 65535) return core::errors::New("netstack: MTU out of range");
        // On the tunnel's own loop, whichever thread makes it.
        auto s = std::make_shared<detail::StackImpl>(std::move(so), std::make_shared<NoHandler>(), loop_);
        s->StartTick();
        stack_ = s;
        return Error();
    }

    size_t BatchSize() const override { return kBatch; }
    uint32_t MTU() const override { return opt_.mtu; }
    Congestion CongestionControl() const override { return opt_.congestion; }
    const Stats& Counters() const override { return stack_->Counters(); }

    // Waits until at least one packet is queued, then takes what is there up to the number of
    // buffers, without waiting for a full batch. The memory behind bufs and sizes has to stay
    // valid until the call completes.
    Task<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) override {
        // Off the loop, the same call is started again on it. The second pass finds itself on the
        // loop and goes on below.
        if (!core::runtime::OnLoop(loop_)) {
            co_return co_await asio::co_spawn(core::runtime::LoopExecutor(loop_), Read(bufs, sizes, offset),
                                              asio::use_awaitable);
        }
        // Keeps the tunnel alive while the coroutine is suspended, even if the caller lets go of
        // its pointer.
        auto self = shared_from_this();
        // A loop and not a single test, because Close wakes readers too and another reader may
        // have emptied the queue first. Close clears the queue, so a closed tunnel gives ErrClosed
        // and no leftover packets.
        while (queue_.empty()) {
            if (closed_) co_return Error(net::ErrClosed);
            co_await waker_.Wait({});
        }
        size_t n = 0;
        while (n < bufs.size() && !queue_.empty()) {
            std::vector<uint8_t>& p = queue_.front();
            // The copy is limited to the room behind the headroom. With offset 16, a buffer of
            // 1516 bytes takes a packet of 1400 whole, while one of 1000 bytes gets its first 984.
            // An offset past the end gives length 0.
            const size_t len = std::min(p.size(), bufs[n].size() - std::min(offset, bufs[n].size()));
            std::memcpy(bufs[n].data() + offset, p.data(), len);
            sizes[n] = len;
            ++n;
            // The storage moves to the free list before pop_front removes the emptied entry, so
            // Output can use it again.
            free_.push_back(std::move(p));
            queue_.pop_front();
        }
        co_return n;
    }

    // Packets start offset bytes into their buffers, and a buffer with nothing behind that is
    // skipped. The result still counts all buffers handed in.
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
        if (core::runtime::OnLoop(loop_)) {
            if (closed_) return Error(net::ErrClosed);
            for (auto b : bufs) {
                if (b.size() > offset) stack_->Input(b.subspan(offset));
            }
            // Flushed once after the whole batch, not once per packet.
            stack_->Flush();
            return bufs.size();
        }
        // Off the stack's loop the packets are copied and handed over.
        std::vector<std::vector<uint8_t>> copies;
        // The spans belong to the caller, who may reuse them as soon as Write returns, possibly
        // before the posted function runs.
        copies.reserve(bufs.size());
        for (auto b : bufs) {
            if (b.size() > offset) copies.emplace_back(b.begin() + offset, b.end());
        }
        asio::post(core::runtime::LoopExecutor(loop_), [self = shared_from_this(), copies = std::move(copies)] {
            // The tunnel may have been closed between the post and this point. The batch is then
            // dropped, although Write has already returned its count.
            if (self->closed_) return;
            for (const auto& c : copies) self->stack_->Input(c);
            self->stack_->Flush();
        });
        return bufs.size();
    }

    Task<Result<net::ConnPtr>> DialTCP(core::runtime::ContextPtr ctx, AddrPort local, AddrPort remote) override {
        Result<std::pair<AddrPort, AddrPort>> ends = Ends(local, remote);
        if (!ends) co_return ends.Err();
        co_return co_await stack_->DialTCP(std::move(ctx), ends->first, ends->second);
    }

    Task<Result<net::PacketConnPtr>> DialUDP(core::runtime::ContextPtr, AddrPort local, AddrPort remote) override {
        Result<std::pair<AddrPort, AddrPort>> ends = Ends(local, remote);
        if (!ends) co_return ends.Err();
        co_return co_await stack_->OpenUDP(ends->first, ends->second);
    }

    Task<Result<net::PacketConnPtr>> ListenUDP(core::runtime::ContextPtr, AddrPort local) override {
        // An unspecified address listens on the first address of the tunnel: one family per socket.
        if (!local.IsValid() || local.Address().IsUnspecified()) {
            const bool want6 = local.IsValid() && local.Address().Is6();
            std::optional<Addr> a = Pick(want6, !local.IsValid());
            if (!a) co_return core::errors::New("netstack: no local address of that family");
            local = AddrPort(*a, local.Port());
        }
        // Without a remote the socket is not tied to a single peer.
        co_return co_await stack_->OpenUDP(local, std::nullopt);
    }

    Error Close() override {
        if (!core::runtime::OnLoop(loop_)) {
            // Returns before the close has happened. The posted function holds a reference, so the
            // tunnel lives until then.
            asio::post(core::runtime::LoopExecutor(loop_), [self = shared_from_this()] { self->Close(); });
            return Error();
        }
        if (closed_) return Error();
        // Set before the stack closes, so that packets it sends on the way out are discarded by
        // Output and not queued.
        closed_ = true;
        stack_->Close();
        queue_.clear();
        free_.clear();
        // A waiting reader wakes to an empty queue and a set closed_, and returns ErrClosed.
        waker_.Wake();
        return Error();
    }

  private:
    void Output(std::span<const uint8_t> pkt) {
        if (closed_) return;
        // When the queue is full the newest packet is dropped and those already waiting stay. With
        // a limit of 2, a third packet is lost.
        if (queue_.size() >= opt_.queue) {
            ++dropped_;
            return;
        }
        std::vector<uint8_t> b;
        // A new buffer is made only when no used one is free, so queue_ and free_ together hold no
        // more than opt_.queue buffers.
        if (!free_.empty()) {
            b = std::move(free_.back());
            free_.pop_back();
        }
        // Reused buffers keep their capacity: the queue allocates only while it grows.
        b.reserve(opt_.mtu);
        b.assign(pkt.begin(), pkt.end());
        queue_.push_back(std::move(b));
        waker_.Wake();
    }

    // The first match in the order of the options wins. With any set, six is ignored.
    std::optional<Addr> Pick(bool six, bool any) const {
        for (const auto& p : opt_.prefixes) {
            if (any || p.Address().Is6() == six) return p.Address();
        }
        return std::nullopt;
    }

    // Settles both ends of a dial. A missing or unspecified local is filled in from the tunnel's
    // prefixes, and a specific one passes through as given.
    Result<std::pair<AddrPort, AddrPort>> Ends(AddrPort local, AddrPort remote) const {
        if (!remote.IsValid()) return core::errors::New("netstack: no remote address");
        remote = AddrPort(remote.Address().Unmap(), remote.Port());
        if (!local.IsValid() || local.Address().IsUnspecified()) {
            std::optional<Addr> a = Pick(remote.Address().Is6(), false);
            if (!a) {
                return core::errors::New(remote.Address().Is4() ? "netstack: the tunnel has no IPv4 address"
                                                                : "netstack: the tunnel has no IPv6 address");
            }
            local = AddrPort(*a, local.IsValid() ? local.Port() : 0);
        }
        return std::make_pair(local, remote);
    }

    TunnelOptions opt_;
    core::runtime::Loop& loop_;
    std::shared_ptr<detail::StackImpl> stack_;
    detail::Waker waker_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<std::vector<uint8_t>> free_;
    uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace

Result<TunnelPtr> NewTunnel(TunnelOptions options) {
    if (options.prefixes.empty()) return core::errors::New("netstack: a tunnel needs its own addresses");
    // The loop is taken from the options before they are moved away on the next line.
    core::runtime::Loop& loop = options.loop ? *options.loop : core::runtime::HomeLoop();
    auto t = std::make_shared<TunnelImpl>(std::move(options), loop);
    // On failure the half-built tunnel is released with t, and the caller gets just the error.
    if (Error err = t->Init()) return err;
    return TunnelPtr(t);
}

}  // namespace platform::netstack
