#include "core/engine/transport/hysteria2/hop.h"

#include <atomic>
#include <mutex>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria2/wrapped.h"

namespace core::hysteria2 {

namespace {

uint64_t random64() {
    uint64_t v = 0;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return v;
}

class hopConn final : public wrappedPacketConn {
  public:
    hopConn(net::PacketConnPtr pc, netip::AddrPort server, HopConfig config)
        : wrappedPacketConn(std::move(pc)), server_(server), dialled_(net::UDPAddr(server)), config_(std::move(config)) {
        hop(std::chrono::steady_clock::now());
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        net::ReadFromResult r = co_await pc_->ReadFrom(p);
        if (!r.err) r.addr = dialled_;
        co_return r;
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        net::AddrPtr to;
        {
            std::lock_guard g(mu_);
            auto now = std::chrono::steady_clock::now();
            if (now >= next_) hop(now);
            to = current_;
        }
        co_return co_await pc_->WriteTo(p, to);
    }


  private:
    // Under mu_ (or from the constructor).
    void hop(std::chrono::steady_clock::time_point now) {
        uint16_t port = config_.Ports.empty() ? server_.Port() : config_.Ports[random64() % config_.Ports.size()];
        current_ = net::UDPAddr(netip::AddrPort(server_.Address(), port));
        auto span = config_.MaxInterval - config_.MinInterval;
        auto extra = span.count() > 0 ? std::chrono::nanoseconds(random64() % uint64_t(span.count() + 1))
                                      : std::chrono::nanoseconds(0);
        next_ = now + config_.MinInterval + extra;
    }

    netip::AddrPort server_;
    net::AddrPtr dialled_;
    HopConfig config_;
    std::mutex mu_;  // guards current_, next_
    net::AddrPtr current_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace

net::PacketConnPtr NewHopPacketConn(net::PacketConnPtr pc, netip::AddrPort server, HopConfig config) {
    return std::make_shared<hopConn>(std::move(pc), server, std::move(config));
}

}  // namespace core::hysteria2
