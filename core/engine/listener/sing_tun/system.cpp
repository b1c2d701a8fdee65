/*
 * Turns the packets of a TUN device into connections and datagrams for a handler, while the
 * kernel's own TCP stack terminates the streams. A thread per device queue reads batches and sorts
 * them: TCP is rewritten in place and written back so that it reaches a local listener, UDP goes
 * to the handler or to a fed userspace stack, and echo requests go to the ping forwarder. The
 * accept side recovers a connection's original endpoints from the translation table that the
 * reader threads fill. Listeners and helpers must exist before the threads start, and the threads
 * must be joined before the helpers close.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/sing_tun/nat.h"
#include "core/engine/listener/sing_tun/packet.h"
#include "core/engine/listener/sing_tun/ping.h"
#include "core/engine/listener/sing_tun/stack.h"
#include "core/engine/listener/sing_tun/userspace.h"
#include "core/engine/log/log.h"
#include "platform/tun/tun.h"

namespace core::sing_tun {

namespace {

// Packets per read. Each worker allocates this many buffers at once, so with offload a queue takes
// about 32 x 64 KiB = 2 MiB.
constexpr size_t kBatch = 32;
// Limit per worker, not for the whole stack: each worker keeps its own map of reply writers.
constexpr size_t kMaxUdpWriters = 4096;

// Taken from the steady clock, so setting the system time does not change the age of flows. The
// value means something only next to another one from here.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes a flow's replies into the device as IP packets from the replying address to the client.
class deviceReply final : public sing::PacketWriter {
  public:
    deviceReply(platform::tun::Device* dev, netip::AddrPort client, size_t mtu)
        : dev_(dev), client_(client), mtu_(mtu) {}
    Task<net::IoResult> WritePacket(std::span<const uint8_t> payload, const net::AddrPtr& from) override {
        std::optional<netip::AddrPort> src = from ? from->AddrPort() : std::nullopt;
        if (!src) co_return net::IoResult{0, errors::New("reply without an address")};
        // Both addresses of an IP packet must be of one family. The source is first reduced to
        // plain IPv4 where it is a mapped address, then put back into mapped form if the client
        // speaks IPv6.
        netip::AddrPort s(src->Address().Unmap(), src->Port());
        if (client_.Address().Is6() && s.Address().Is4())
            s = netip::AddrPort(netip::Addr::From16(s.Address().As16()), s.Port());
        // Nothing is fragmented here: a payload above mtu_ - kUDPHeadroom is refused. The full
        // headroom is charged whichever family the reply uses.
        if (payload.size() + kUDPHeadroom > mtu_) co_return net::IoResult{0, errors::New("reply too long")};
        buf::Buffer out = buf::Buffer::NewSize(payload.size() + kUDPHeadroom);
        std::span<uint8_t> room = out.FreeBytes();
        size_t n = BuildUDP(room, s, client_, payload);
        if (n == 0) co_return net::IoResult{0, errors::New("reply does not fit")};
        // A non-zero result is read as a negative errno. On success the caller gets the payload's
        // size, not that of the packet built around it.
        if (int rc = dev_->Write(room.data(), n)) co_return net::IoResult{0, errors::New(std::strerror(-rc))};
        co_return net::IoResult{payload.size(), Error()};
    }

  private:
    platform::tun::Device* dev_;
    netip::AddrPort client_;
    size_t mtu_;
};

// Both parameters are taken by value, so the coroutine's frame owns them while the accept loop
// runs.
Task<void> serveStack(net::ListenerPtr listener, net::ConnHandler handle) {
    (void)co_await net::Serve(std::move(listener), std::move(handle));
}

// One family's translation: the device's own address (where the kernel's listener is bound) and
// the peer address under which translated flows reach it.
struct natSide {
    netip::Addr local, peer;
    // The kernel picks it, because Start binds port 0.
    uint16_t port = 0;
    net::ListenerPtr listener;
};

// The stack for the system and mixed kinds; they differ only in whether a worker has a FedStack
// for its UDP.
class systemStack final : public Stack {
  public:
    systemStack(StackOptions o, bool mixed)
        : o_(std::move(o)), mixed_(mixed), shared_(std::make_shared<acceptShared>()) {
        // Read from o_, since the parameter o has already been moved from.
        shared_->handler = o_.Handler;
    }
    ~systemStack() override { (void)Close(); }

    // An error returns at once and leaves what was already opened in the members; Close, which the
    // destructor also runs, takes it down.
    Error Start() override {
        // Index 0 is IPv4 and 1 is IPv6; handle() picks the side by the same numbering.
        for (int i = 0; i < 2; ++i) {
            const auto& prefixes = i == 0 ? o_.Inet4Address : o_.Inet6Address;
            if (prefixes.empty()) continue;
            natSide& side = sides_[i];
            side.local = prefixes[0].Address();
            // The peer is the address after the device's own and must lie in the same prefix. A
            // /30 whose first host is the device has room for it; a /32 or /128 holds a single
            // address and is refused.
            side.peer = side.local.Next();
            if (!side.peer.IsValid() || !prefixes[0].Contains(side.peer))
                return gofmt::Errorf("system stack: prefix %s leaves no room for a peer address",
                                     prefixes[0].String());
            auto l = net::ListenTCP(netip::AddrPort(side.local, 0));
            if (!l) return gofmt::Errorf("system stack: listen: %w", l.Err());
            side.listener = *l;
            auto bound = side.listener->Addr()->AddrPort();
            side.port = bound ? bound->Port() : 0;
            // The accept callback captures the shared part and not this, because a connection's
            // task can still be running after the stack is destroyed.
            std::shared_ptr<acceptShared> shared = shared_;
            // Not a coroutine itself: each connection's task owns its copy of what it needs.
            net::ConnHandler handle = [shared](net::ConnPtr conn) {
                return accepted(shared, std::move(conn));
            };
            runtime::Spawn(serveStack(side.listener, std::move(handle)));
        }
        hdr_ = o_.Device->VnetHeaderSize();
        pings_ = std::make_unique<PingForwarder>(o_.Device, o_.Handler, std::chrono::seconds(o_.ICMPTimeout));
        // One thread per device queue: the kernel keeps each flow on one queue, so the rewriting and
        // the two copies through the device spread over the flows.
        workers_.resize(o_.Device->QueueCount());
        for (size_t i = 0; i < workers_.size(); ++i) {
            workers_[i].queue = i;
            if (mixed_) {
                auto fed = FedStack::Start(o_);
                if (!fed) return fed.Err();
                workers_[i].udp = std::move(*fed);
            }
        }
        // Started last: the loops read hdr_, sides_, pings_ and their own worker without a lock,
        // so all of that must be final by now.
        for (worker& w : workers_) w.thread = std::thread([this, &w] { loop(w); });
        return Error();
    }

    // Only the first call does the work, so an explicit Close followed by the destructor is fine.
    // closed_ is set before the interrupt, so a reader that wakes up finds it set.
    Error Close() override {
        if (closed_.exchange(true)) return Error();
        if (o_.Device) o_.Device->Interrupt();
        // The threads go first, since handle() uses pings_ and w.udp, and FedStack::Close must not
        // run beside its feeding thread.
        for (worker& w : workers_)
            if (w.thread.joinable()) w.thread.join();
        if (pings_) pings_->Close();
        for (worker& w : workers_)
            if (w.udp) w.udp->Close();
        // A family without a prefix has no listener, nor has one that Start did not get to.
        for (natSide& s : sides_)
            if (s.listener) (void)s.listener->Close();
        return Error();
    }

  private:
    // What the accepted connections' tasks share with the stack, which may be gone before them.
    struct acceptShared {
        TcpNat nat;
        StackHandlerPtr handler;
    };

    // A queue's reader; only its own thread touches it once started.
    struct worker {
        size_t queue = 0;
        size_t lastLength = 0;          // the length of the packet handle() last rewrote
        std::unique_ptr<FedStack> udp;  // "mixed": UDP goes to the userspace stack
        // Keyed by the client's address alone: one writer serves all destinations that the client
        // talks to.
        std::unordered_map<netip::AddrPort, sing::PacketWriterPtr> replies;
        std::thread thread;
    };

    // The remote port of an accepted connection is the one the translation gave the flow, so it is
    // enough to look up the real source and destination.
    static Task<void> accepted(std::shared_ptr<acceptShared> shared, net::ConnPtr conn) {
        std::optional<netip::AddrPort> peer =
            conn->RemoteAddr() ? conn->RemoteAddr()->AddrPort() : std::nullopt;
        std::optional<FlowKey> key = peer ? shared->nat.Lookup(peer->Port()) : std::nullopt;
        // No flow stands behind this port, so there is no destination to hand on and the
        // connection is dropped.
        if (!key) {
            (void)conn->Close();
            co_return;
        }
        const netip::AddrPort source(key->src, key->sport), destination(key->dst, key->dport);
        Task<Error> handled = shared->handler->NewConnection(std::move(conn), source, destination);
        Error err = co_await std::move(handled);
        if (err)
            log::Debugln("[TUN] connection %s: %s", netip::AddrPort(key->dst, key->dport).String(),
                         err.Message());
    }

    void loop(worker& w) {
        // With offload a read may be a whole TCP super-packet.
        const size_t cap = hdr_ ? 65535 + hdr_ : std::min<size_t>(size_t(o_.MTU) + 64, 65535);
        std::vector<uint8_t> storage(kBatch * cap);
        std::array<platform::tun::Packet, kBatch> in;
        std::array<platform::tun::Packet, kBatch> out;
        for (size_t i = 0; i < kBatch; ++i) in[i] = {storage.data() + i * cap, cap, 0};
        platform::tun::Device* dev = o_.Device;
        // Relaxed order is enough, as the flag publishes no other data; Close synchronises with
        // the thread by joining it.
        while (!closed_.load(std::memory_order_relaxed)) {
            int n = dev->ReadBatch(in, w.queue);
            // A negative count ends this worker for good, while zero only means that nothing is
            // waiting.
            if (n < 0) break;
            if (n == 0) {
                if (!dev->WaitReadable(w.queue)) break;
                continue;
            }
            // One timestamp serves the whole batch, which saves a clock read per packet.
            const int64_t now = nowSeconds();
            size_t outs = 0;
            for (int i = 0; i < n; ++i)
                if (handle(w, std::span<uint8_t>(in[i].data, in[i].size), now)) {
                    // The packet's own length: a read may carry bytes beyond it.
                    out[outs] = in[i];
                    out[outs++].size = hdr_ + w.lastLength;
                }
            if (outs)
                (void)dev->WriteBatch(std::span<const platform::tun::Packet>(out.data(), outs), w.queue);
            // Hands over the UDP packets of this batch even if the feed buffer is not full;
            // otherwise they would wait for later traffic.
            if (w.udp) w.udp->Commit();
        }
    }

    // True when the packet was rewritten in place and goes back into the device.
    bool handle(worker& w, std::span<uint8_t> raw, int64_t now) {
        if (raw.size() < hdr_) return false;
        // The virtio-net header's first byte: the transport checksum is the device's to finish.
        const bool partial = hdr_ && (raw[0] & 1);
        std::span<uint8_t> pkt = raw.subspan(hdr_);
        std::optional<Parsed> p = Parse(pkt);
        if (!p) return false;
        const natSide& side = sides_[p->version == 4 ? 0 : 1];
        // Cuts off bytes after the IP packet; the UDP and ICMP cases below take their lengths from
        // pkt.size().
        pkt = pkt.first(p->length);
        w.lastLength = p->length;
        switch (p->proto) {
            case kProtoTCP: {
                if (!side.listener) return false;
                // A packet sent by our own listener. This must be tested before the outbound case,
                // which would otherwise record the listener's replies as new flows.
                if (p->src == side.local && p->sport == side.port && p->dst == side.peer) {
                    std::optional<FlowKey> key = nat_.Inbound(p->dport, p->tcpFlags, now);
                    if (!key) return false;
                    // The flow's destination becomes the source, so the client sees the answer
                    // come from the address it dialled.
                    Rewrite(pkt, *p, key->dst, key->dport, key->src, key->sport, partial);
                    return true;
                }
                const FlowKey key{p->src, p->dst, p->sport, p->dport};
                // For example, client C port 40000 to D port 443 may get port 10007. The packet
                // goes back as peer:10007 to local:side.port, and the listener's answer to
                // peer:10007 is turned into D:443 to C:40000 above. Port 0 means that the flow
                // gets no translation, and the packet is dropped.
                uint16_t port = nat_.Outbound(key, p->tcpFlags, now);
                if (port == 0) return false;
                Rewrite(pkt, *p, side.peer, port, side.local, side.port, partial);
                return true;
            }
            case kProtoUDP: {
                if (w.udp) {
                    // Push expects finished checksums, so one that was left to the device is
                    // completed here first.
                    if (partial && !CompleteChecksum(pkt, csumStart(raw), csumOffset(raw))) return false;
                    w.udp->Push(pkt);
                    // False here means that the packet was consumed, not that it failed.
                    return false;
                }
                const size_t payloadAt = p->l4 + 8;
                // The handler keeps the payload while this read buffer is reused by the next
                // batch, so it is copied, with kUDPHeadroom bytes left free in front.
                buf::Buffer payload = buf::Buffer::NewSize(pkt.size() - payloadAt + kUDPHeadroom);
                payload.Reserve(kUDPHeadroom);
                std::span<uint8_t> to = payload.Extend(pkt.size() - payloadAt);
                std::memcpy(to.data(), pkt.data() + payloadAt, to.size());
                const netip::AddrPort src(p->src, p->sport), dst(p->dst, p->dport);
                o_.Handler->NewPacket(std::move(payload), src, dst, replyFor(w, src));
                return false;
            }
            case kProtoICMP:
            case kProtoICMPv6: {
                if (p->icmpType != (p->version == 4 ? 8 : 128)) return false;  // echo requests only
                // True from the forwarder means that the echo is answered here, by turning the
                // request into its reply in place; on false nothing is written back.
                if (!pings_->Input(p->src, p->dst, pkt.subspan(p->l4))) return false;
                return EchoReply(pkt, *p);
            }
        }
        return false;
    }

    // The virtio-net header's checksum start and offset (native byte order).
    static size_t csumStart(std::span<const uint8_t> raw) {
        // Copied bytewise because the header need not be aligned. It is called only for partial
        // packets, so a header is known to be present.
        uint16_t v;
        std::memcpy(&v, raw.data() + 6, 2);
        return v;
    }
    static size_t csumOffset(std::span<const uint8_t> raw) {
        uint16_t v;
        std::memcpy(&v, raw.data() + 8, 2);
        return v;
    }

    sing::PacketWriterPtr replyFor(worker& w, const netip::AddrPort& client) {
        auto it = w.replies.find(client);
        if (it != w.replies.end()) return it->second;
        // At the limit the whole map is dropped instead of the oldest entry. Writers hold no state
        // of the flow, and those still in use live on through their shared pointers.
        if (w.replies.size() >= kMaxUdpWriters) w.replies.clear();
        auto reply = std::make_shared<deviceReply>(o_.Device, client, std::min<size_t>(o_.MTU, 65535));
        w.replies.emplace(client, reply);
        return reply;
    }

    StackOptions o_;
    bool mixed_ = false;
    std::array<natSide, 2> sides_;
    std::shared_ptr<acceptShared> shared_;
    // Refers into shared_, which must stay declared above it, since members are initialised in the
    // order of declaration.
    TcpNat& nat_ = shared_->nat;
    std::atomic<bool> closed_{false};
    size_t hdr_ = 0;  // the device's virtio-net header size
    std::unique_ptr<PingForwarder> pings_;
    std::vector<worker> workers_;
};

}  // namespace

Result<std::unique_ptr<Stack>> newUserspaceStack(StackOptions options);

Result<std::unique_ptr<Stack>> NewStack(constant::TUNStack kind, StackOptions options) {
    if (!options.Device || !options.Handler) return errors::New("tun stack: no device or handler");
    // This kind bypasses the kernel's TCP completely; any other value gets the system stack, with
    // the flag set for Mixed.
    if (kind == constant::TUNStack::GVisor) return newUserspaceStack(std::move(options));
    return std::unique_ptr<Stack>(new systemStack(std::move(options), kind == constant::TUNStack::Mixed));
}

}  // namespace core::sing_tun
