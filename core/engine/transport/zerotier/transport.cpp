/*
 * Carries a node's datagrams over one or two UDP sockets, and through a TCP relay when that is
 * forced or UDP goes unanswered. Send queues packets in two bounded rings: writeLoop drains one to
 * the primary socket, relayLoop the other to the relay connection, and the readers hand what
 * arrives to the sink. Send drops packets until Start has opened the sockets. The rings and wake
 * signals are shared under mu_. Close makes the loops end, and Wait returns once the count of
 * running loops has reached zero.
 */
#include "core/engine/transport/zerotier/transport.h"

#include <boost/asio/any_io_executor.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/zerotier/wire.h"

namespace core::zerotier {

namespace {
constexpr size_t kSendQueue = 512;
constexpr size_t kRelayQueue = 256;
// Held in the steady clock's own duration type, because udpSilentLocked compares raw tick counts;
// another unit here would change the wait.
constexpr std::chrono::steady_clock::duration kUdpSilence = std::chrono::seconds(5);
}

// Port 0 leaves the choice to the system, and a secondary port of -1 means no second socket. Two
// zeros are therefore accepted, while 4000 with 4000 is refused. The relay needs a host and a
// non-zero port even when the fallback is disabled.
Error ValidateTransportConfig(const TransportConfig& c) {
    if (!c.dialer) return errors::New("nil ZeroTier physical transport dialer");
    if (c.primaryPort < 0 || c.primaryPort > 65535) return errors::New("ZeroTier primary port must be between 0 and 65535");
    if (c.secondaryPort < -1 || c.secondaryPort > 65535) {
        return errors::New("ZeroTier secondary port must be between -1 and 65535");
    }
    if (c.secondaryPort != -1 && c.primaryPort != 0 && c.primaryPort == c.secondaryPort) {
        return errors::New("ZeroTier primary and secondary ports must differ");
    }
    if (c.fallbackMode < int(FallbackMode::Auto) || c.fallbackMode > int(FallbackMode::Disable)) {
        return errors::New("invalid ZeroTier TCP fallback mode");
    }
    Result<netip::HostPort> hp = netip::SplitHostPort(c.relay);
    if (!hp) return gofmt::Errorf("invalid ZeroTier TCP fallback relay: %w", hp.Err());
    if (hp->host.empty() || hp->port.empty() || hp->port == "0") {
        return gofmt::Errorf("invalid ZeroTier TCP fallback relay: %w",
                             errors::New("relay host and port must be non-zero"));
    }
    return Error();
}

bool Transport::Queue::Push(const netip::AddrPort& to, ByteView packet) {
    // A ring that Start has not sized yet has no slots and counts as full, so the modulo below
    // never divides by zero.
    if (count == slots.size()) return false;
    // The write position wraps: with 512 slots, head 510 and count 3, the packet goes into slot
    // 513 % 512 = 1.
    Out& o = slots[(head + count) % slots.size()];
    o.to = to;
    o.data.assign(packet.begin(), packet.end());
    ++count;
    return true;
}

bool Transport::Queue::Pop(Bytes& buf, netip::AddrPort& to) {
    if (count == 0) return false;
    Out& o = slots[head];
    // Swapping hands the packet over without a copy and leaves the caller's old buffer in the slot
    // for a later Push to fill.
    std::swap(buf, o.data);
    to = o.to;
    head = (head + 1) % slots.size();
    --count;
    return true;
}

Result<std::shared_ptr<Transport>> Transport::New(TransportConfig config) {
    if (Error err = ValidateTransportConfig(config)) return err;
    return std::shared_ptr<Transport>(new Transport(std::move(config)));
}

// A running loop holds a shared reference to the transport, so dropping the outside references
// does not by itself stop the loops.
Transport::~Transport() { Close(); }

runtime::Task<Error> Transport::Start(runtime::ContextPtr ctx, std::weak_ptr<PacketSink> sink) {
    loop_ = runtime::CurrentLoop();
    if (!loop_) co_return errors::New("ZeroTier transport must start on a loop");
    Result<net::PacketConnPtr> conn =
        co_await config_.dialer->ListenPacket(ctx, "udp", ":" + std::to_string(config_.primaryPort), netip::AddrPort());
    if (!conn) co_return conn.Err();
    net::PacketConnPtr second;
    if (config_.secondaryPort != -1) {
        Result<net::PacketConnPtr> c = co_await config_.dialer->ListenPacket(
            ctx, "udp", ":" + std::to_string(config_.secondaryPort), netip::AddrPort());
        if (!c) {
            (*conn)->Close();
            co_return gofmt::Errorf("ZeroTier secondary port: %w", c.Err());
        }
        second = *c;
    }
    // The port really bound, which differs from the configured one when that is 0; 0 if the socket
    // reports no address.
    auto portOf = [](const net::PacketConnPtr& c) -> uint16_t {
        if (net::AddrPtr a = c->LocalAddr()) {
            if (std::optional<netip::AddrPort> ap = a->AddrPort()) return ap->Port();
        }
        return 0;
    };
    {
        std::lock_guard lock(mu_);
        // Close may have run while the sockets were being opened. It could not see them, so they
        // are closed here.
        if (closed_) {
            (*conn)->Close();
            if (second) second->Close();
            co_return net::ErrClosed;
        }
        conn_ = *conn;
        secondary_ = second;
        ring_.slots.resize(kSendQueue);
        tcpRing_.slots.resize(kRelayQueue);
        // One reader per socket plus the writer. Set before the loops are spawned, so that an
        // early exit cannot bring the count to zero while others have yet to start.
        running_ = second ? 3 : 2;
        done_ = std::make_unique<runtime::Signal>(*loop_);
        wake_ = std::make_unique<runtime::Signal>(*loop_);
        tcpWake_ = std::make_unique<runtime::Signal>(*loop_);
        ctx_ = ctx;
        sink_ = sink;
        localPort_ = portOf(*conn);
        if (second) secondaryLocalPort_ = portOf(second);
    }
    if (config_.log) {
        config_.log(true, second ? gofmt::Sprintf("listening on UDP ports %d and %d", int(localPort_),
                                                  int(secondaryLocalPort_))
                                 : gofmt::Sprintf("listening on UDP port %d", int(localPort_)));
    }
    auto self = shared_from_this();
    runtime::Spawn(runtime::LoopExecutor(*loop_), readLoop(*conn, sink));
    if (second) runtime::Spawn(runtime::LoopExecutor(*loop_), readLoop(second, sink));
    runtime::Spawn(runtime::LoopExecutor(*loop_), writeLoop(*conn));
    co_return Error();
}

// True once an answer has been awaited for more than five seconds with no datagram heard since the
// wait began. With a wait from second 10, second 15 is not yet silent but anything later is; a
// datagram at second 12 makes it false again. Call with mu_ held.
bool Transport::udpSilentLocked(std::chrono::steady_clock::time_point now) const {
    return unansweredSince_ != 0 && udpHeard_.load() < unansweredSince_ &&
           now.time_since_epoch().count() - unansweredSince_ > kUdpSilence.count();
}

void Transport::Send(const netip::AddrPort& to, ByteView packet, bool wantsAnswer) {
    std::unique_lock lock(mu_);
    if (closed_ || !conn_) return;
    const auto mode = FallbackMode(config_.fallbackMode);
    const auto now = std::chrono::steady_clock::now();
    // The first such datagram since the last one came in starts the wait for an answer.
    if (wantsAnswer && (unansweredSince_ == 0 || udpHeard_.load() >= unansweredSince_)) {
        unansweredSince_ = now.time_since_epoch().count();
    }
    // In Auto mode a silent UDP adds the relay without replacing UDP: the packet is queued on
    // both, so a UDP answer can still come and end the fallback.
    const bool tcp = mode == FallbackMode::Force || (mode == FallbackMode::Auto && udpSilentLocked(now));
    std::optional<runtime::Signal> w, tw;
    bool startRelay = false;
    // A one-shot signal per wait: the writer re-arms it after each wake.
    if (mode != FallbackMode::Force && ring_.Push(to, packet) && wake_) w = *wake_;
    if (tcp && tcpRing_.Push(to, packet)) {
        if (!relayRunning_) {
            // Set under the same lock in which relayLoop clears it, so two sends cannot both start
            // a relay loop. The loop is counted before it is spawned, which keeps Wait from
            // returning early.
            relayRunning_ = startRelay = true;
            ++running_;
        } else if (tcpWake_) {
            tw = *tcpWake_;
        }
    }
    lock.unlock();
    if (w) w->Fire();
    if (tw) tw->Fire();
    if (startRelay) runtime::Spawn(runtime::LoopExecutor(*loop_), relayLoop());
}

// Each loop calls this once as its last step; the one that brings the count to zero releases Wait.
void Transport::ended() {
    if (--running_ == 0) done_->Fire();
}

runtime::Task<void> Transport::relayLoop() {
    auto self = shared_from_this();
    const bool force = FallbackMode(config_.fallbackMode) == FallbackMode::Force;
    if (config_.log) {
        config_.log(true, force ? "sending through the TCP relay " + config_.relay
                                : "UDP gets no answer; also sending through the TCP relay " + config_.relay);
    }
    Bytes buf, frame;
    netip::AddrPort to;
    net::ConnPtr conn;
    bool stopped = false, udpBack = false;
    while (!stopped) {
        runtime::Signal wake(*loop_);
        {
            std::lock_guard lock(mu_);
            // Checked before each packet, so outside Force mode the loop leaves as soon as UDP is
            // no longer silent. Packets still queued for the relay are dropped then; Send had
            // offered them to the UDP ring as well.
            if (closed_ || (!force && !udpSilentLocked(std::chrono::steady_clock::now()))) {
                stopped = true;
                udpBack = !closed_;
                relayRunning_ = false;
                // Resetting the count is enough to empty the ring, as Push places packets relative
                // to head wherever it stands.
                tcpRing_.count = 0;
                relayConn_.reset();
            } else if (!tcpRing_.Pop(buf, to)) {
                *tcpWake_ = wake;
            }
        }
        if (stopped) break;
        if (buf.empty()) {
            co_await wake.Wait();
            continue;
        }
        if (!conn) {
            Result<net::ConnPtr> c = co_await config_.dialer->DialContext(ctx_, "tcp", config_.relay);
            if (!c) {
                if (config_.log) config_.log(false, "TCP relay " + config_.relay + ": " + c.Err().Message());
                buf.clear();
                // What waits meanwhile is dropped, as lost datagrams would be.
                if (co_await runtime::Sleep(ctx_, std::chrono::seconds(1))) break;
                std::lock_guard lock(mu_);
                tcpRing_.count = 0;
                continue;
            }
            conn = *c;
            {
                std::lock_guard lock(mu_);
                // The dial suspends, and a Close during it found no relay connection to close.
                if (closed_) {
                    conn->Close();
                    break;
                }
                relayConn_ = conn;
                // The reader counts as a loop of its own, since it may outlive relayLoop by the
                // time its pending read takes to fail.
                ++running_;
            }
            runtime::Spawn(runtime::LoopExecutor(*loop_), relayReader(conn));
        }
        frame.clear();
        wire::PutRelayFrame(frame, to, buf);
        // Cleared before the write, so a packet whose write fails is not tried again; the next one
        // dials a new connection.
        buf.clear();
        if (net::IoResult r = co_await conn->Write(frame); r.err) {
            if (config_.log) config_.log(false, "TCP relay " + config_.relay + ": " + r.err.Message());
            conn->Close();
            conn.reset();
        }
    }
    if (conn) conn->Close();
    {
        std::lock_guard lock(mu_);
        // Needed for the exits that skip the stop branch above: a close during the dial, or the
        // context ending during the pause.
        relayRunning_ = false;
    }
    if (config_.log && udpBack) config_.log(true, "UDP answers again; left the TCP relay");
    ended();
}

// Rebuilds frames from the TCP stream. Bytes arriving here do not touch udpHeard_, so relayed
// answers do not count as UDP working.
runtime::Task<void> Transport::relayReader(net::ConnPtr conn) {
    auto self = shared_from_this();
    Bytes in, chunk(wire::kMaxRelayFrame);
    bool bad = false;
    while (!bad) {
        net::IoResult r = co_await conn->Read(chunk);
        if (r.n == 0 || r.err) break;
        in.insert(in.end(), chunk.begin(), chunk.begin() + r.n);
        size_t at = 0;
        for (;;) {
            std::optional<wire::RelayFrame> f = wire::ParseRelayFrame(ByteView(in).subspan(at));
            if (!f) {
                bad = true;
                break;
            }
            // Size 0 means the frame is still incomplete. If a read brings one and a half frames,
            // the first is delivered and the half stays in the buffer for the next read to
            // complete.
            if (f->size == 0) break;
            at += f->size;
            // The position has already moved past the frame, so an oversized packet is skipped and
            // the stream stays in step.
            if (f->packet.size() > wire::kMaxPacket) continue;
            std::shared_ptr<PacketSink> s = sink_.lock();
            if (!s) {
                bad = true;
                break;
            }
            s->Receive(f->packet, netip::AddrPort(f->peer.Address().Unmap(), f->peer.Port()));
        }
        // Done only after the inner loop, as the parsed packets refer to bytes in this buffer.
        in.erase(in.begin(), in.begin() + at);
    }
    conn->Close();
    ended();
}

runtime::Task<void> Transport::writeLoop(net::PacketConnPtr conn) {
    auto self = shared_from_this();
    Bytes buf;
    netip::AddrPort to;
    for (;;) {
        runtime::Signal wake(*loop_);
        {
            std::lock_guard lock(mu_);
            if (closed_) break;
            if (!ring_.Pop(buf, to)) *wake_ = wake;
        }
        if (buf.empty()) {
            co_await wake.Wait();
            continue;
        }
        net::IoResult r = co_await conn->WriteTo(buf, net::UDPAddr(to));
        if (r.err && config_.log) config_.log(false, "send to " + to.String() + ": " + r.err.Message());
        // The buffer goes back into the ring at the next swap, keeping its capacity.
        buf.clear();
    }
    ended();
}

runtime::Task<void> Transport::readLoop(net::PacketConnPtr conn, std::weak_ptr<PacketSink> sink) {
    auto self = shared_from_this();
    // The extra byte exposes oversized datagrams: one cut to fit reads as kMaxPacket + 1 and is
    // dropped, where an exact buffer would make it look whole.
    Bytes buf(wire::kMaxPacket + 1);
    for (;;) {
        net::ReadFromResult r = co_await conn->ReadFrom(buf);
        if (r.err) break;
        std::shared_ptr<PacketSink> s = sink.lock();
        if (!s) break;
        if (!r.addr || r.n > wire::kMaxPacket) continue;
        std::optional<netip::AddrPort> from = r.addr->AddrPort();
        if (!from) continue;
        // A datagram from any sender on either socket counts as UDP getting through.
        udpHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        if (relayRunning_.load()) {
            // The relay's task ends once UDP answers.
            std::optional<runtime::Signal> tw;
            {
                std::lock_guard lock(mu_);
                if (tcpWake_) tw = *tcpWake_;
            }
            if (tw) tw->Fire();
        }
        s->Receive(ByteView(buf.data(), r.n), netip::AddrPort(from->Address().Unmap(), from->Port()));
    }
    // A failed read on one socket, or a sink that is gone, closes the whole transport, and the
    // other loops end with it.
    Close();
    ended();
}

// Repeated calls do nothing. The handles are moved out under the lock and closed outside it;
// closing ends pending reads, and the signals rouse writers that are waiting on an empty ring. It
// does not wait for the loops, which is what Wait is for.
void Transport::Close() {
    net::PacketConnPtr conn, second;
    net::ConnPtr relay;
    std::optional<runtime::Signal> w, tw;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        conn = std::move(conn_);
        second = std::move(secondary_);
        relay = std::move(relayConn_);
        if (wake_) w = *wake_;
        if (tcpWake_) tw = *tcpWake_;
    }
    if (conn) conn->Close();
    if (second) second->Close();
    if (relay) relay->Close();
    if (w) w->Fire();
    if (tw) tw->Fire();
}

runtime::Task<void> Transport::Wait() {
    std::optional<runtime::Signal> done;
    {
        std::lock_guard lock(mu_);
        // Without a successful Start there is no signal and Wait returns at once.
        if (done_) done = *done_;
    }
    if (done) co_await done->Wait();
}

std::vector<netip::AddrPort> Transport::DirectPaths() const {
    std::vector<netip::AddrPort> out;
    if (!config_.interfaces) return out;
    Result<std::vector<LocalInterface>> ifs = config_.interfaces();
    if (!ifs) return out;
    for (const LocalInterface& i : *ifs) {
        for (const netip::Prefix& p : i.prefixes) {
            if (p.Address().IsLoopback()) continue;
            out.emplace_back(p.Address(), localPort_);
            if (secondaryLocalPort_ != 0) out.emplace_back(p.Address(), secondaryLocalPort_);
        }
    }
    return out;
}

}  // namespace core::zerotier
