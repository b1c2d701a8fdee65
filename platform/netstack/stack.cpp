/*
 * Takes raw IP packets from Input or an attached tun device, sorts them by protocol, and hands
 * them to the TCP connection, UDP flow or echo answer they belong to. Packets going out are built
 * in one shared scratch buffer and leave through Emit, to the output callback or the device. The
 * tables, the scratch and the connections' state belong to one home loop without locks, so the
 * calls made by users first move onto that loop. Whoever feeds Input calls Flush after a batch to
 * send the acknowledgements it left pending, and Tick drives the timers. When TunnelEnd() holds,
 * packets to foreign addresses are dropped, and connections and sockets begin only from this side,
 * through DialTCP and OpenUDP.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "core/engine/common/runtime/task.h"
#include "platform/netstack/internal.h"

namespace platform::netstack {

namespace net = core::net;
using namespace std::chrono_literals;

namespace detail {

namespace {
// Payload bytes one flow may hold unread, beside the limit on datagrams in Options::udpQueue. With
// datagrams of 1000 bytes, 1048 fit and the next is dropped, unless udpQueue is reached first.
constexpr size_t kFlowBytes = 1 << 20;
}  // namespace

// ---- UdpFlow

UdpFlow::UdpFlow(std::shared_ptr<StackImpl> stack, FlowKey key)
    : stack_(std::move(stack)),
      key_(key),
      localAddr_(net::UDPAddr(key.local)),
      readWaker_(stack_->Executor()),
      lastActive_(stack_->Now()) {}

// An outward socket: the key's remote half stays empty because sockets_ is keyed by the local
// address alone. A peer, if given, limits both directions: InputUdp drops datagrams from others,
// and WriteHome refuses to send to others.
UdpFlow::UdpFlow(std::shared_ptr<StackImpl> stack, AddrPort local, std::optional<AddrPort> peer)
    : stack_(std::move(stack)),
      key_{local, AddrPort()},
      localAddr_(net::UDPAddr(local)),
      readWaker_(stack_->Executor()),
      lastActive_(stack_->Now()),
      outward_(true),
      peer_(peer) {}

UdpFlow::~UdpFlow() = default;

// Queues one datagram for the reader. The address stored with it is what ReadFrom will report: for
// a flow opened by an arriving packet it is the destination the sender aimed at, for an outward
// socket it is the datagram's source.
void UdpFlow::Deliver(AddrPort dst, std::span<const uint8_t> payload) {
    if (closed_) return;
    // Bounded per flow (count and bytes) and over the stack, so a reader that stalls costs little.
    if (queue_.size() >= stack_->Opts().udpQueue || queuedBytes_ + payload.size() > kFlowBytes ||
        !stack_->TakeUdpBytes(payload.size())) {
        stack_->MutableStats().udpDropped++;
        return;
    }
    // The stack-wide budget was charged by TakeUdpBytes, which is asked last so that a datagram
    // refused by the flow's own limits charges nothing. Each way out of the queue must give the
    // same bytes back, as ReadHome and End do.
    queuedBytes_ += payload.size();
    // An empty datagram is still queued and read as a result of zero bytes, so at least one byte
    // of buffer is requested for it.
    Datagram d{dst, core::buf::Buffer::NewSize(std::max<size_t>(payload.size(), 1))};
    d.data.Write(payload);
    queue_.push_back(std::move(d));
    lastActive_ = stack_->Now();
    readWaker_.Wake();
}

// Runs on the home loop and does its work once. It gives back the budget of the unread datagrams
// and wakes the reader, which then finds closed_ set. Remove may drop the last reference held by a
// table, so the caller must keep one of its own across this call.
void UdpFlow::End() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    stack_->GiveUdpBytes(std::exchange(queuedBytes_, 0));
    readWaker_.Wake();
    stack_->Remove(*this);
}

// The queue and the waker have no lock, so a caller on another loop has the whole read run as a
// coroutine on the home loop and waits for its result there. WriteTo does the same.
Task<net::ReadFromResult> UdpFlow::ReadFrom(std::span<uint8_t> p) {
    if (core::runtime::OnLoop(stack_->HomeLoop())) co_return co_await ReadHome(p);
    co_return co_await asio::co_spawn(stack_->Executor(), ReadHome(p), asio::use_awaitable);
}

// Loops because a wake-up promises nothing: it may come from a datagram, from End or from a
// changed deadline, and each round looks at the state afresh.
Task<net::ReadFromResult> UdpFlow::ReadHome(std::span<uint8_t> p) {
    auto self = shared_from_this();
    for (;;) {
        if (!queue_.empty()) {
            Datagram& d = queue_.front();
            // One read takes one datagram, and what does not fit in p is lost with it: a datagram
            // of 1200 bytes read into 512 returns 512 and discards 688. The budget gets back the
            // full 1200.
            size_t n = std::min(p.size(), d.data.Len());
            std::memcpy(p.data(), d.data.Bytes().data(), n);
            // The address object is built again only when the address differs from the previous
            // datagram's, so a run from one place shares a single object.
            if (!lastDstAddr_ || !(d.dst == lastDst_)) {
                lastDst_ = d.dst;
                lastDstAddr_ = net::UDPAddr(d.dst);
            }
            queuedBytes_ -= d.data.Len();
            stack_->GiveUdpBytes(d.data.Len());
            queue_.pop_front();
            co_return net::ReadFromResult{n, lastDstAddr_, Error()};
        }
        if (closed_) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
        bool woken = co_await readWaker_.Wait(readDeadline_);
        if (!woken) co_return net::ReadFromResult{0, nullptr, net::ErrDeadlineExceeded};
    }
}

Task<net::IoResult> UdpFlow::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    if (core::runtime::OnLoop(stack_->HomeLoop())) co_return co_await WriteHome(p, addr);
    co_return co_await asio::co_spawn(stack_->Executor(), WriteHome(p, addr), asio::use_awaitable);
}

// The address means opposite things in the two modes: the destination for an outward socket, the
// source to answer from for a flow. It is taken by value so that it outlives the caller's
// reference while the coroutine is handed to another loop. From Scratch to Emit nothing may
// suspend, or another packet would be built over this one.
Task<net::IoResult> UdpFlow::WriteHome(std::span<const uint8_t> p, net::AddrPtr addr) {
    if (closed_) co_return net::IoResult{0, net::ErrClosed};
    std::optional<AddrPort> ap = addr ? addr->AddrPort() : std::nullopt;
    if (outward_) {
        // From the socket's own address to the destination (the connected peer only, if set).
        if (peer_ && (!ap || !ap->IsValid())) ap = peer_;
        if (!ap || !ap->IsValid() || ap->Port() == 0)
            co_return net::IoResult{0, core::errors::New("netstack: send without an IP destination")};
        // An IPv4-mapped destination is reduced to plain IPv4, and the next line widens it again
        // if the socket is bound to an IPv6 address. The peer and family checks below then compare
        // addresses in the same form.
        AddrPort to(ap->Address().Unmap(), ap->Port());
        if (key_.local.Address().Is6() && to.Address().Is4()) to = AddrPort(core::netip::Addr::From16(to.Address().As16()), to.Port());
        if (peer_ && !(to == *peer_)) co_return net::IoResult{0, core::errors::New("netstack: a connected socket sends only to its peer")};
        if (to.Address().Is4() != key_.local.Address().Is4())
            co_return net::IoResult{0, core::errors::New("netstack: destination of another family")};
        const Addr& src = key_.local.Address();
        const Addr& dst = to.Address();
        size_t hdr = wire::IpHeaderLen(dst);
        // Datagrams are not fragmented, so one that is too large fails here. With an MTU of 1500
        // the largest payload is 1500 - 20 - 8 = 1472 bytes over IPv4 and 1500 - 40 - 8 = 1452
        // over IPv6.
        if (hdr + 8 + p.size() > stack_->Opts().mtu) co_return net::IoResult{0, core::errors::FromErrno(EMSGSIZE)};
        uint8_t* out = stack_->Scratch();
        uint8_t* u = out + hdr;
        std::memcpy(u + 8, p.data(), p.size());
        size_t len = 8 + p.size();
        wire::Put16(u, key_.local.Port());
        wire::Put16(u + 2, to.Port());
        wire::Put16(u + 4, uint16_t(len));
        // The checksum field is part of the summed bytes and must be zero while the sum is taken;
        // the scratch still holds bytes of an earlier packet.
        wire::Put16(u + 6, 0);
        uint16_t sum = wire::Fold(wire::Sum(u, len, wire::PseudoSum(src, dst, wire::kUDP, len)));
        // In UDP a checksum of zero means that none was computed, so a computed zero is sent as
        // its equal in ones' complement, 0xffff.
        wire::Put16(u + 6, sum == 0 ? 0xffff : sum);
        wire::WriteIpHeader(out, src, dst, wire::kUDP, len, stack_->NextId());
        stack_->Emit(hdr + len);
        co_return net::IoResult{p.size(), Error()};
    }
    if (!ap || !ap->IsValid())
        co_return net::IoResult{0, core::errors::New("netstack: answer without an IP source")};
    // The answer leaves with the address the caller names as its source, normally the one ReadFrom
    // reported, so the client sees it come from where it sent to.
    Addr src = ap->Address();
    const Addr& dst = key_.remote.Address();
    if (dst.Is4() && src.Is4In6()) src = src.Unmap();
    if (src.Is4() != dst.Is4())
        co_return net::IoResult{0, core::errors::New("netstack: answer source of another family")};
    size_t hdr = wire::IpHeaderLen(dst);
    if (hdr + 8 + p.size() > stack_->Opts().mtu)
        co_return net::IoResult{0, core::errors::FromErrno(EMSGSIZE)};
    uint8_t* out = stack_->Scratch();
    uint8_t* u = out + hdr;
    std::memcpy(u + 8, p.data(), p.size());
    size_t len = 8 + p.size();
    wire::Put16(u, ap->Port());
    wire::Put16(u + 2, key_.remote.Port());
    wire::Put16(u + 4, uint16_t(len));
    wire::Put16(u + 6, 0);
    uint16_t sum = wire::Fold(wire::Sum(u, len, wire::PseudoSum(src, dst, wire::kUDP, len)));
    wire::Put16(u + 6, sum == 0 ? 0xffff : sum);
    wire::WriteIpHeader(out, src, dst, wire::kUDP, len, stack_->NextId());
    stack_->Emit(hdr + len);
    // An answer counts as activity, as an arriving datagram does, and puts off the idle timeout.
    // Outward sockets need no stamp when they send, since Tick ages only the flows in udp_.
    lastActive_ = stack_->Now();
    co_return net::IoResult{p.size(), Error()};
}

// From another loop this returns before the flow has ended; the captured reference keeps the flow
// alive until the posted End has run.
Error UdpFlow::Close() {
    auto self = shared_from_this();
    if (core::runtime::OnLoop(stack_->HomeLoop())) {
        End();
    } else {
        asio::post(stack_->Executor(), [self] { self->End(); });
    }
    return Error();
}

// The wake-up makes a pending read go round its loop and wait again under the new deadline. If
// that deadline has already passed, the second wait returns false at once and the read fails with
// ErrDeadlineExceeded.
Error UdpFlow::SetReadDeadline(net::Deadline t) {
    auto fn = [self = shared_from_this(), t] {
        self->readDeadline_ = t;
        self->readWaker_.Wake();
    };
    if (core::runtime::OnLoop(stack_->HomeLoop())) {
        fn();
    } else {
        asio::post(stack_->Executor(), std::move(fn));
    }
    return Error();
}

Error UdpFlow::SetWriteDeadline(net::Deadline) { return Error(); }  // writes never wait

// ---- StackImpl

StackImpl::StackImpl(Options options, std::shared_ptr<Handler> handler, core::runtime::Loop& loop)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      loop_(loop),
      scratch_(options_.mtu + 256),
      rng_(std::random_device{}()) {
    // The first automatic port lies between 32768 and 60767. DialTCP and OpenUDP share this
    // counter, which runs up to 60999 and then returns to 32768.
    nextPort_ = uint16_t(32768 + rng_() % 28000);
}

StackImpl::~StackImpl() = default;

core::runtime::Executor StackImpl::Executor() const { return core::runtime::LoopExecutor(loop_); }

uint32_t StackImpl::NewIss() { return rng_(); }

// The largest TCP payload that fits the MTU after the IP header and 20 bytes of TCP header: 1460
// for IPv4 and 1440 for IPv6 at an MTU of 1500. NewStack refuses an MTU below 576, so the
// subtraction cannot wrap.
uint32_t StackImpl::LocalMss(const Addr& a) const {
    uint32_t over = a.Is4() ? 40 : 60;
    return std::clamp<uint32_t>(options_.mtu - over, 536, 65495);
}

// Sends the first n bytes of the scratch. The callback is given the scratch itself, not a copy, so
// it must finish with the bytes or copy them before another packet is built. A callback takes
// precedence over an attached device.
void StackImpl::Emit(size_t n) {
    stats_.packetsOut++;
    if (options_.output) {
        options_.output({scratch_.data(), n});
        return;
    }
    if (deviceFd_ < 0) return;
    static const uint8_t kNoOffload[16] = {};
    // A tun device takes each write as one packet, so the header and the packet go out in one
    // writev. The header is all zeros, which asks for no offload, and AttachDevice limits its
    // length to the 16 bytes available here.
    iovec iov[2] = {{const_cast<uint8_t*>(kNoOffload), vnetHeader_}, {scratch_.data(), n}};
    ssize_t r = vnetHeader_ ? ::writev(deviceFd_, iov, 2) : ::write(deviceFd_, scratch_.data(), n);
    // The descriptor does not block, so a full device queue loses the packet instead of stalling
    // the loop. TCP makes up for that by retransmission.
    if (r < 0) stats_.deviceDropped++;
}

// The pointer is compared as well as the key, so a connection that ends late cannot take out a
// newer one on the same addresses. Calling this for an entry already gone is harmless.
void StackImpl::Remove(const TcpConn& c) {
    auto it = tcp_.find(c.Key());
    if (it != tcp_.end() && it->second.get() == &c) tcp_.erase(it);
    TrackBusy();
}

void StackImpl::TrackBusy() {
    // The loop moves every packet of these connections: their relays and other new connections
    // are better off on the other loops.
    const bool busy = !tcp_.empty();
    // Only the step between no connections and some is reported, so this can follow each change of
    // the table cheaply.
    if (busy == busy_) return;
    busy_ = busy;
    core::runtime::MarkBusy(loop_, busy);
}

void StackImpl::Remove(const UdpFlow& f) {
    if (f.Outward()) {
        auto s = sockets_.find(f.Key().local);
        if (s != sockets_.end() && s->second.get() == &f) sockets_.erase(s);
        return;
    }
    auto it = udp_.find(f.Key());
    if (it != udp_.end() && it->second.get() == &f) udp_.erase(it);
}

void StackImpl::Input(std::span<const uint8_t> packet) { InputPacket(packet, false); }

// checksumTrusted is passed to the parser for packets whose checksum the device reports as partial
// or already verified. Each packet refused here is counted under its reason and gets no answer.
void StackImpl::InputPacket(std::span<const uint8_t> packet, bool checksumTrusted) {
    stats_.packetsIn++;
    if (closed_) return;
    wire::IpPacket ip;
    ip.checksumTrusted = checksumTrusted;
    switch (wire::ParseIp(packet, ip)) {
        case wire::ParseStatus::kOk:
            break;
        case wire::ParseStatus::kBadChecksum:
            stats_.badChecksum++;
            return;
        case wire::ParseStatus::kFragment:
            stats_.fragments++;
            return;
        default:
            stats_.malformed++;
            return;
    }
    // Nothing to or from these is a conversation the stack can hold.
    if (ip.src.IsMulticast() || ip.src.IsUnspecified() || ip.dst.IsUnspecified()) {
        stats_.malformed++;
        return;
    }
    if (TunnelEnd() && !Own(ip.dst)) {
        stats_.foreign++;
        return;
    }
    switch (ip.proto) {
        case wire::kTCP:
            InputTcp(ip);
            break;
        case wire::kUDP:
            InputUdp(ip);
            break;
        case wire::kICMP:
            if (ip.src.Is4())
                InputIcmp(ip);
            else
                stats_.unsupported++;
            break;
        case wire::kICMPv6:
            if (ip.src.Is6())
                InputIcmp(ip);
            else
                stats_.unsupported++;
            break;
        default:
            stats_.unsupported++;
    }
}

void StackImpl::InputTcp(const wire::IpPacket& ip) {
    wire::TcpSegment seg;
    switch (wire::ParseTcp(ip, seg)) {
        case wire::ParseStatus::kOk:
            break;
        case wire::ParseStatus::kBadChecksum:
            stats_.badChecksum++;
            return;
        default:
            stats_.malformed++;
            return;
    }
    if (ip.dst.IsMulticast() || seg.srcPort == 0 || seg.dstPort == 0) {
        stats_.malformed++;
        return;
    }
    FlowKey key{AddrPort(ip.dst, seg.dstPort), AddrPort(ip.src, seg.srcPort)};
    if (auto it = tcp_.find(key); it != tcp_.end()) {
        TcpConnPtr c = it->second;  // the segment may end it
        c->Segment(seg);
        return;
    }
    // A reset for an unknown connection is never answered with another, or two stacks could reset
    // each other without end.
    if (seg.flags & wire::kRst) return;
    if (!TunnelEnd() && (seg.flags & (wire::kSyn | wire::kAck | wire::kFin)) == wire::kSyn) {
        // At either limit the SYN is dropped without a reset, so the peer's own retransmission
        // tries again later when there may be room.
        if (halfOpen_ >= options_.maxHalfOpen || tcp_.size() >= options_.maxConnections) {
            stats_.synDropped++;
            return;
        }
        auto c = std::make_shared<TcpConn>(shared_from_this(), key);
        // The connection goes into the table and the half-open count before StartPassive sends the
        // SYN-ACK. Established or Finish takes the count down again, so the increment has to come
        // first.
        tcp_.emplace(key, c);
        TrackBusy();
        ++halfOpen_;
        c->StartPassive(seg);
        return;
    }
    SendReset(ip, seg);
}

// Answers a segment that has no connection, with the addresses and ports swapped. If the segment
// carried an ACK, the reset takes its sequence number from there, which is what the peer will
// accept.
void StackImpl::SendReset(const wire::IpPacket& ip, const wire::TcpSegment& seg) {
    wire::TcpHeader h{seg.dstPort, seg.srcPort, 0, 0, wire::kRst, 0};
    if (seg.flags & wire::kAck) {
        h.seq = seg.ack;
    } else {
        h.flags |= wire::kAck;
        // Without an ACK the reset must acknowledge all the segment occupied, where SYN and FIN
        // count as one each. A bare SYN with sequence 1000 is answered with acknowledgement 1001.
        h.ack = seg.seq + uint32_t(seg.payload.size()) + ((seg.flags & wire::kSyn) ? 1 : 0) +
                ((seg.flags & wire::kFin) ? 1 : 0);
    }
    stats_.resetsSent++;
    Emit(wire::WriteTcp(scratch_.data(), ip.dst, ip.src, h, 0, NextId()));
}

void StackImpl::InputUdp(const wire::IpPacket& ip) {
    wire::UdpDatagram d;
    switch (wire::ParseUdp(ip, d)) {
        case wire::ParseStatus::kOk:
            break;
        case wire::ParseStatus::kBadChecksum:
            stats_.badChecksum++;
            return;
        default:
            stats_.malformed++;
            return;
    }
    if (d.srcPort == 0 || d.dstPort == 0) {
        stats_.malformed++;
        return;
    }
    AddrPort src(ip.src, d.srcPort), dst(ip.dst, d.dstPort);
    if (TunnelEnd()) {
        auto s = sockets_.find(dst);
        // A socket with a peer takes datagrams from that address and port only; others are counted
        // as dropped, just like those for an address with no socket.
        if (s == sockets_.end() || (s->second->Peer() && !(*s->second->Peer() == src))) {
            stats_.udpDropped++;
            return;
        }
        UdpFlowPtr sock = s->second;
        sock->Deliver(src, d.payload);
        return;
    }
    // Under endpoint-independent NAT the key holds only the source, so one client port has a
    // single flow whatever it sends to. The address given to Deliver still tells the reader each
    // datagram's own destination.
    FlowKey key{options_.endpointIndependentNat ? AddrPort() : dst, src};
    auto it = udp_.find(key);
    if (it != udp_.end()) {
        it->second->Deliver(dst, d.payload);
        return;
    }
    if (udp_.size() >= options_.maxUdpFlows) {
        stats_.udpDropped++;
        return;
    }
    auto flow = std::make_shared<UdpFlow>(shared_from_this(), FlowKey{dst, src});
    // The table's key drops the destination under endpoint-independent NAT.
    udp_.emplace(key, flow);
    // The first datagram is queued before the handler hears of the flow, so a read from inside the
    // handler finds it. The local copy of the handler keeps it alive if the call closes the stack,
    // which resets handler_.
    flow->Deliver(dst, d.payload);
    if (auto h = handler_) h->NewPacketConnection(flow, src, dst);
}

void StackImpl::InputIcmp(const wire::IpPacket& ip) {
    auto p = ip.payload;
    bool v4 = ip.src.Is4();
    if (p.size() < 8) {
        stats_.malformed++;
        return;
    }
    // ICMPv6 includes the pseudo-header of addresses and length in its checksum and ICMP for IPv4
    // does not. Summing a valid message together with its checksum folds to zero.
    uint64_t sum =
        wire::Sum(p.data(), p.size(), v4 ? 0 : wire::PseudoSum(ip.src, ip.dst, wire::kICMPv6, p.size()));
    if (wire::Fold(sum) != 0) {
        stats_.badChecksum++;
        return;
    }
    uint8_t request = v4 ? 8 : 128, reply = v4 ? 0 : 129;
    if (p[0] != request || p[1] != 0) return;  // only echo requests are answered
    auto h = handler_;
    if (ip.dst.IsMulticast() || !h || !h->AnswerPing(ip.src, ip.dst, p)) return;
    size_t hdr = wire::IpHeaderLen(ip.src);
    // The scratch is only 256 bytes larger than the MTU while a device read can bring nearly 64
    // KiB, so a larger echo request goes unanswered.
    if (hdr + p.size() > scratch_.size()) return;
    uint8_t* out = scratch_.data();
    uint8_t* m = out + hdr;
    // The identifier, sequence number and data return unchanged; only the type and the checksum
    // differ from the request.
    std::memcpy(m, p.data(), p.size());
    m[0] = reply;
    wire::Put16(m + 2, 0);
    uint64_t s = wire::Sum(m, p.size(), v4 ? 0 : wire::PseudoSum(ip.dst, ip.src, wire::kICMPv6, p.size()));
    wire::Put16(m + 2, wire::Fold(s));
    wire::WriteIpHeader(out, ip.dst, ip.src, v4 ? wire::kICMP : wire::kICMPv6, p.size(), NextId());
    stats_.echoReplies++;
    Emit(hdr + p.size());
}

void StackImpl::Flush() {
    for (auto& c : pendingAcks_) c->FlushAck();
    pendingAcks_.clear();
}

void StackImpl::Tick() {
    auto now = Now();
    Flush();
    tickList_.clear();
    // OnTick can end a connection and so erase it from tcp_, which would break iteration over the
    // table. The list also holds a reference to each one until its call has returned; udpTickList_
    // serves the same purpose for flows.
    for (auto& [k, c] : tcp_) tickList_.push_back(c);
    for (auto& c : tickList_) c->OnTick(now);
    tickList_.clear();
    udpTickList_.clear();
    for (auto& [k, f] : udp_) {
        if (now - f->LastActive() >= options_.udpTimeout) udpTickList_.push_back(f);
    }
    for (auto& f : udpTickList_) f->End();
    udpTickList_.clear();
}

void StackImpl::StartTick() {
    // With a clock of its own, the caller also has to call Tick itself; no timer is started.
    if (options_.clock) return;
    ticker_ = std::make_unique<asio::steady_timer>(Executor());
    core::runtime::Spawn(Executor(), TickLoop(weak_from_this()));
}

// Holds the stack only weakly and drops its lock before waiting, so a sleeping ticker does not
// keep an abandoned stack alive.
Task<void> StackImpl::TickLoop(std::weak_ptr<StackImpl> weak) {
    for (;;) {
        asio::steady_timer* timer;
        {
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            self->Tick();
            timer = self->ticker_.get();
            timer->expires_after(kTickInterval);
        }
        // The stack's Close cancels the timer before it lets go of it, so the wait ends first.
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// Can succeed once per stack, as device_ stays set even after Close. The descriptor is switched to
// non-blocking because DeviceLoop reads until nothing is left.
Error StackImpl::AttachDevice(int fd, size_t vnetHeader) {
    if (device_) return core::errors::New("netstack: a device is already attached");
    if (vnetHeader > 16) return core::errors::New("netstack: virtio-net header too long");
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return core::errors::FromErrno(errno);
    deviceFd_ = fd;
    vnetHeader_ = vnetHeader;
    readBuf_.resize(65536 + vnetHeader);
    device_ = std::make_shared<asio::posix::stream_descriptor>(Executor(), fd);
    core::runtime::Spawn(Executor(), DeviceLoop(device_));
    return Error();
}

// The reference to itself keeps the stack alive while a device is attached, until Close or a
// failing wait ends the loop.
Task<void> StackImpl::DeviceLoop(std::shared_ptr<asio::posix::stream_descriptor> dev) {
    auto self = shared_from_this();
    while (!closed_) {
        auto [ec] = co_await dev->async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
        if (ec || closed_) break;
        // A batch per wake-up; the acknowledgements it leaves pending go out once after it.
        for (int i = 0; i < 256; ++i) {
            ssize_t n = ::read(deviceFd_, readBuf_.data(), readBuf_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // Usually EAGAIN, meaning the device has been drained; the outer loop flushes the
                // acknowledgements and waits again.
                break;
            }
            if (n == 0) break;
            if (vnetHeader_) {
                if (size_t(n) < vnetHeader_) continue;
                // NEEDS_CSUM (the checksum is partial) or DATA_VALID (it was checked).
                const bool trusted = readBuf_[0] & 0x03;
                InputPacket({readBuf_.data() + vnetHeader_, size_t(n) - vnetHeader_}, trusted);
            } else {
                Input({readBuf_.data(), size_t(n)});
            }
            // A handler called for this packet may have closed the stack, and deviceFd_ is then
            // -1.
            if (closed_) break;
        }
        Flush();
    }
}

Task<Result<net::ConnPtr>> StackImpl::DialTCP(core::runtime::ContextPtr ctx, AddrPort local,
                                              AddrPort remote) {
    if (!core::runtime::OnLoop(loop_)) {
        co_return co_await asio::co_spawn(Executor(), DialTCP(ctx, local, remote), asio::use_awaitable);
    }
    auto self = shared_from_this();
    if (closed_) co_return Error(net::ErrClosed);
    if (!local.IsValid() || !remote.IsValid() || local.Address().Is4() != remote.Address().Is4() ||
        remote.Port() == 0) {
        co_return core::errors::New("netstack: dial needs a local and a remote address of one family");
    }
    if (tcp_.size() >= options_.maxConnections) co_return core::errors::FromErrno(EAGAIN);
    FlowKey key{local, remote};
    if (local.Port() == 0) {
        bool found = false;
        for (int i = 0; i < 28000; ++i) {
            uint16_t port = nextPort_;
            // Moves on for failed tries too, so the next dial starts after the port taken here. A
            // port is busy only for the same local address and remote end, so dials to different
            // remotes can share one.
            nextPort_ = nextPort_ >= 60999 ? 32768 : nextPort_ + 1;
            key.local = AddrPort(local.Address(), port);
            if (!tcp_.count(key)) {
                found = true;
                break;
            }
        }
        if (!found) co_return core::errors::FromErrno(EADDRNOTAVAIL);
    } else if (tcp_.count(key)) {
        co_return core::errors::FromErrno(EADDRINUSE);
    }
    auto c = std::make_shared<TcpConn>(self, key);
    // The table must know the connection before its SYN goes out, because the answer is matched
    // there. An outgoing dial does not count in halfOpen_.
    tcp_.emplace(key, c);
    TrackBusy();
    c->StartActive();
    if (Error err = co_await c->WaitConnected(ctx)) {
        // Has no effect if the dial ended through Finish, as a refusal, a timeout or a
        // cancellation in kSynSent does.
        c->Abort(err, false);
        co_return net::NewOpError("dial", "tcp", net::TCPAddr(key.local), net::TCPAddr(remote), err);
    }
    co_return net::ConnPtr(c);
}

bool StackImpl::Own(const Addr& a) const {
    for (const auto& p : options_.localPrefixes) {
        if (p.Contains(a)) return true;
    }
    return false;
}

Task<Result<net::PacketConnPtr>> StackImpl::OpenUDP(AddrPort local, std::optional<AddrPort> remote) {
    if (!core::runtime::OnLoop(loop_)) {
        co_return co_await asio::co_spawn(Executor(), OpenUDP(local, remote), asio::use_awaitable);
    }
    auto self = shared_from_this();
    if (closed_) co_return Error(net::ErrClosed);
    if (!local.IsValid() || (remote && (!remote->IsValid() || remote->Port() == 0 ||
                                        remote->Address().Is4() != local.Address().Is4()))) {
        co_return core::errors::New("netstack: a UDP socket needs a local and a remote address of one family");
    }
    if (sockets_.size() >= options_.maxUdpFlows) co_return core::errors::FromErrno(EAGAIN);
    if (local.Port() == 0) {
        bool found = false;
        for (int i = 0; i < 28000; ++i) {
            uint16_t port = nextPort_;
            nextPort_ = nextPort_ >= 60999 ? 32768 : nextPort_ + 1;
            local = AddrPort(local.Address(), port);
            if (!sockets_.count(local)) {
                found = true;
                break;
            }
        }
        if (!found) co_return core::errors::FromErrno(EADDRNOTAVAIL);
    } else if (sockets_.count(local)) {
        co_return core::errors::FromErrno(EADDRINUSE);
    }
    auto sock = std::make_shared<UdpFlow>(self, local, remote);
    sockets_.emplace(local, sock);
    co_return net::PacketConnPtr(sock);
}

void StackImpl::Close() {
    if (!core::runtime::OnLoop(loop_)) {
        asio::post(Executor(), [self = shared_from_this()] { self->Close(); });
        return;
    }
    if (closed_) return;
    // Set before anything is torn down, so packets and calls arriving from handlers or woken users
    // during the rest are turned away. The connections are then aborted from a copied list, since
    // Abort erases them from tcp_.
    closed_ = true;
    if (ticker_) ticker_->cancel();
    if (device_) {
        device_->release();  // the descriptor stays the caller's
        deviceFd_ = -1;
    }
    tickList_.clear();
    for (auto& [k, c] : tcp_) tickList_.push_back(c);
    for (auto& c : tickList_) c->Abort(net::ErrClosed, true);
    tickList_.clear();
    tcp_.clear();
    TrackBusy();
    for (auto& [k, f] : udp_) udpTickList_.push_back(f);
    for (auto& [k, f] : sockets_) udpTickList_.push_back(f);
    for (auto& f : udpTickList_) f->End();
    udpTickList_.clear();
    udp_.clear();
    sockets_.clear();
    pendingAcks_.clear();
    // A handler that keeps the connections it was given would otherwise keep the stack alive
    // through them; nothing calls it once the stack is closed.
    handler_.reset();
}

}  // namespace detail

Result<StackPtr> NewStack(Options options, std::shared_ptr<Handler> handler) {
    if (!handler) return core::errors::New("netstack: no handler");
    if (options.mtu < 576 || options.mtu > 65535) return core::errors::New("netstack: MTU out of range");
    if (options.receiveBuffer < 4096 || options.sendBuffer < 4096) {
        return core::errors::New("netstack: buffers below 4 KiB");
    }
    // Zero or negative timeouts mean the defaults, 300 seconds for UDP and 10 for ICMP.
    if (options.udpTimeout.count() <= 0) options.udpTimeout = std::chrono::seconds(300);
    if (options.icmpTimeout.count() <= 0) options.icmpTimeout = std::chrono::seconds(10);
    auto s = std::make_shared<detail::StackImpl>(std::move(options), std::move(handler),
                                                 core::runtime::HomeLoop());
    // Must follow make_shared: the tick loop takes a weak reference, which does not exist while
    // the constructor runs.
    s->StartTick();
    return StackPtr(s);
}

// The caller owns the returned descriptor. A name must be shorter than IFNAMSIZ so that the zeroed
// field keeps its terminator, and IFF_NO_PI makes each read begin with the IP header, as
// DeviceLoop expects with a vnetHeader of 0.
Result<int> OpenTun(const std::string& name) {
    if (name.size() >= IFNAMSIZ) return core::errors::New("netstack: device name too long");
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return core::errors::FromErrno(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return core::errors::FromErrno(e);
    }
    return fd;
}

}  // namespace platform::netstack
