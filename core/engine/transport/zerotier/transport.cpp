#include "core/engine/transport/zerotier/transport.h"

#include <boost/asio/any_io_executor.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/zerotier/wire.h"

namespace core::zerotier {

namespace {
constexpr size_t kSendQueue = 512;
}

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

Result<std::shared_ptr<Transport>> Transport::New(TransportConfig config) {
    if (Error err = ValidateTransportConfig(config)) return err;
    return std::shared_ptr<Transport>(new Transport(std::move(config)));
}

Transport::~Transport() { Close(); }

runtime::Task<Error> Transport::Start(runtime::ContextPtr ctx, std::weak_ptr<PacketSink> sink) {
    loop_ = runtime::CurrentLoop();
    if (!loop_) co_return errors::New("ZeroTier transport must start on a loop");
    const std::string local = ":" + std::to_string(config_.primaryPort);
    Result<net::PacketConnPtr> conn = co_await config_.dialer->ListenPacket(ctx, "udp", local, netip::AddrPort());
    if (!conn) co_return conn.Err();
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            (*conn)->Close();
            co_return net::ErrClosed;
        }
        conn_ = *conn;
        ring_.resize(kSendQueue);
        running_ = 2;
        done_ = std::make_unique<runtime::Signal>(*loop_);
        wake_ = std::make_unique<runtime::Signal>(*loop_);
    }
    if (net::AddrPtr a = (*conn)->LocalAddr()) {
        if (std::optional<netip::AddrPort> ap = a->AddrPort()) localPort_ = ap->Port();
    }
    if (config_.log) config_.log(true, gofmt::Sprintf("listening on UDP port %d", int(localPort_)));
    auto self = shared_from_this();
    runtime::Spawn(runtime::LoopExecutor(*loop_), readLoop(*conn, std::move(sink)));
    runtime::Spawn(runtime::LoopExecutor(*loop_), writeLoop(*conn));
    co_return Error();
}

void Transport::Send(const netip::AddrPort& to, ByteView packet) {
    std::unique_lock lock(mu_);
    if (closed_ || !conn_ || count_ == ring_.size()) return;
    Out& o = ring_[(head_ + count_) % ring_.size()];
    o.to = to;
    o.data.assign(packet.begin(), packet.end());
    ++count_;
    // A one-shot signal per wait: the writer re-arms it after each wake.
    std::optional<runtime::Signal> w;
    if (wake_) w = *wake_;
    lock.unlock();
    if (w) w->Fire();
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
            if (count_ == 0) {
                *wake_ = wake;
            } else {
                Out& o = ring_[head_];
                std::swap(buf, o.data);
                to = o.to;
                head_ = (head_ + 1) % ring_.size();
                --count_;
            }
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
    if (--running_ == 0) done_->Fire();
}

runtime::Task<void> Transport::readLoop(net::PacketConnPtr conn, std::weak_ptr<PacketSink> sink) {
    auto self = shared_from_this();
    Bytes buf(wire::kMaxPacket + 1);
    for (;;) {
        net::ReadFromResult r = co_await conn->ReadFrom(buf);
        if (r.err) break;
        std::shared_ptr<PacketSink> s = sink.lock();
        if (!s) break;
        if (!r.addr || r.n > wire::kMaxPacket) continue;
        std::optional<netip::AddrPort> from = r.addr->AddrPort();
        if (!from) continue;
        s->Receive(ByteView(buf.data(), r.n), netip::AddrPort(from->Address().Unmap(), from->Port()));
    }
    Close();
    if (--running_ == 0) done_->Fire();
}

void Transport::Close() {
    net::PacketConnPtr conn;
    std::optional<runtime::Signal> w;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        conn = std::move(conn_);
        if (wake_) w = *wake_;
    }
    if (conn) conn->Close();
    if (w) w->Fire();
}

runtime::Task<void> Transport::Wait() {
    std::optional<runtime::Signal> done;
    {
        std::lock_guard lock(mu_);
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
            if (!p.Address().IsLoopback()) out.emplace_back(p.Address(), localPort_);
        }
    }
    return out;
}

}  // namespace core::zerotier
