#include "core/engine/listener/inner/inner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/transport/socks5/socks5.h"

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/metadata.h"

namespace core::inner {

const Error ErrTunnelUninitialized = errors::Sentinel("tunnel uninitialized");

namespace {
std::mutex tunnelMu;  // guards tunnel
constant::TunnelPtr tunnel;
}  // namespace

void SetTunnel(constant::TunnelPtr t) {
    std::lock_guard lock(tunnelMu);
    tunnel = std::move(t);
}

constant::TunnelPtr Tunnel() {
    std::lock_guard lock(tunnelMu);
    return tunnel;
}

Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& t, std::string_view address,
                               std::string_view specialProxy) {
    if (!t) return ErrTunnelUninitialized;
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->NetWork = constant::NetWork::TCP;
    metadata->Type = constant::Type::Inner;
    metadata->Process = "korvan";
    if (!specialProxy.empty()) metadata->SpecialProxy = std::string(specialProxy);
    if (Error err = metadata->SetRemoteAddress(address)) return err;
    auto [near, far] = deadline::Pipe();
    runtime::Spawn(t->HandleTCPConn(far, std::move(metadata)));
    return net::ConnPtr(near);
}

}  // namespace core::inner

namespace core::inner {

using runtime::Task;

const Error ErrShortBuffer = errors::Sentinel("short buffer");

namespace {

const Error ErrMissingTargetAddress = errors::Sentinel("missing target address");

// Replies wait here at most this many deep; a reader that falls behind loses replies rather than
// stall the tunnel's workers.
constexpr size_t kReplyQueue = 128;

std::atomic<uint64_t> udpSerial{0};

class innerUDPAddr final : public net::Addr {
  public:
    innerUDPAddr(std::string network, std::string text)
        : network_(std::move(network)), text_(std::move(text)) {}
    std::string Network() const override { return network_; }
    std::string String() const override { return text_; }

  private:
    std::string network_, text_;
};

class innerUDPPacketConn;

class innerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    innerUDPPacket(std::shared_ptr<innerUDPPacketConn> conn, buf::Buffer payload)
        : conn_(std::move(conn)), payload_(std::move(payload)) {}
    std::span<const uint8_t> Data() const override {
        return payload_.IsNull() ? std::span<const uint8_t>() : payload_.Bytes();
    }
    void Drop() override { payload_.Release(); }
    net::AddrPtr LocalAddr() const override;
    net::AddrPtr InAddr() const override { return LocalAddr(); }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override;

  private:
    std::shared_ptr<innerUDPPacketConn> conn_;
    buf::Buffer payload_;
};

class innerUDPPacketConn final : public net::PacketConn,
                                 public std::enable_shared_from_this<innerUDPPacketConn> {
  public:
    innerUDPPacketConn(constant::TunnelPtr tunnel, std::string proxy, net::AddrPtr localAddr)
        : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)), localAddr_(std::move(localAddr)) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            runtime::Signal wake;
            {
                std::lock_guard lock(mu_);
                if (closed_) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
                if (!queue_.empty()) {
                    Reply r = std::move(queue_.front());
                    queue_.pop_front();
                    size_t n = std::min(p.size(), r.payload.Len());
                    std::memcpy(p.data(), r.payload.Bytes().data(), n);
                    Error err = n < r.payload.Len() ? ErrShortBuffer : Error();
                    r.payload.Release();
                    co_return net::ReadFromResult{n, std::move(r.from), std::move(err)};
                }
                if (readDeadline_.Wait()->Err())
                    co_return net::ReadFromResult{0, nullptr, net::ErrDeadlineExceeded};
                wake_ = wake;
            }
            (void)co_await wake.Wait(readDeadline_.Wait());
        }
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        if (!addr) co_return net::IoResult{0, ErrMissingTargetAddress};
        if (writeDeadline_.Wait()->Err()) co_return net::IoResult{0, net::ErrDeadlineExceeded};
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return net::IoResult{0, net::ErrClosed};
        }
        socks5::Addr target = socks5::ParseAddr(addr->String());
        if (target.Empty())
            co_return net::IoResult{0, gofmt::Errorf("invalid target address %s", addr->String())};
        buf::Buffer b = buf::Buffer::NewSize(p.size());
        b.Write(p);
        auto packet = std::make_shared<innerUDPPacket>(shared_from_this(), std::move(b));
        auto [pkt, m] = inbound::NewPacket(target, packet, constant::Type::Inner, {});
        m->DNSMode = constant::DNSMode::Normal;
        m->Process = "korvan";
        m->SpecialProxy = proxy_;
        tunnel_->HandleUDPPacket(std::move(pkt), std::move(m));
        co_return net::IoResult{p.size(), Error()};
    }

    // A reply from the tunnel's UDP workers; never waits.
    net::IoResult WriteBack(std::span<const uint8_t> b, net::AddrPtr from) {
        buf::Buffer copy = buf::Buffer::NewSize(b.size());
        copy.Write(b);
        runtime::Signal wake;
        {
            std::lock_guard lock(mu_);
            if (closed_) return {0, net::ErrClosed};
            if (queue_.size() >= kReplyQueue) return {b.size(), Error()};  // dropped; the buffer goes back
            queue_.push_back({std::move(copy), std::move(from)});
            wake = std::exchange(wake_, runtime::Signal());
        }
        wake.Fire();
        return {b.size(), Error()};
    }

    Error Close() override {
        runtime::Signal wake;
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error();
            closed_ = true;
            for (Reply& r : queue_) r.payload.Release();
            queue_.clear();
            wake = wake_;
        }
        wake.Fire();
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return localAddr_; }
    Error SetReadDeadline(net::Deadline t) override {
        readDeadline_.Set(t);
        wakeReader();
        return Error();
    }
    Error SetWriteDeadline(net::Deadline t) override {
        writeDeadline_.Set(t);
        return Error();
    }

  private:
    struct Reply {
        buf::Buffer payload;
        net::AddrPtr from;
    };
    void wakeReader() {
        runtime::Signal wake;
        {
            std::lock_guard lock(mu_);
            wake = wake_;
        }
        wake.Fire();
    }

    constant::TunnelPtr tunnel_;
    std::string proxy_;
    net::AddrPtr localAddr_;
    std::mutex mu_;  // guards closed_, queue_ and wake_
    bool closed_ = false;
    std::deque<Reply> queue_;
    runtime::Signal wake_;  // fired for the waiting reader
    deadline::PipeDeadline readDeadline_, writeDeadline_;
};

net::AddrPtr innerUDPPacket::LocalAddr() const { return conn_->LocalAddr(); }

Task<net::IoResult> innerUDPPacket::WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) {
    co_return conn_->WriteBack(b, std::move(addr));
}

}  // namespace

Result<std::pair<net::PacketConnPtr, net::AddrPtr>> HandleUdp(const constant::TunnelPtr& t,
                                                              std::string_view network,
                                                              std::string_view target,
                                                              std::string_view specialProxy) {
    if (!t) return ErrTunnelUninitialized;
    if (network != "udp" && network != "udp4" && network != "udp6")
        return gofmt::Errorf("unsupported network %s", network);
    if (socks5::ParseAddr(target).Empty()) return gofmt::Errorf("invalid target address %s", target);
    const uint64_t serial = ++udpSerial;
    auto local = std::make_shared<innerUDPAddr>(std::string(network), gofmt::Sprintf("inner-udp-%d", serial));
    auto conn = std::make_shared<innerUDPPacketConn>(t, std::string(specialProxy), local);
    return std::pair<net::PacketConnPtr, net::AddrPtr>(
        conn, std::make_shared<innerUDPAddr>(std::string(network), std::string(target)));
}

}  // namespace core::inner
