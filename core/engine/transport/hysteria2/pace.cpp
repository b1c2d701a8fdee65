/*
 * Delays outgoing datagrams so that a destination with a set rate gets its bytes no faster than
 * that, apart from a short burst. The paced socket's WriteTo asks the shared Pacer for a wait,
 * sleeps on a timer and then hands the packet to the inner socket, while reads go straight
 * through. One mutex guards the schedules and is released before the sleep, so rates can change
 * while packets wait.
 */
#include "core/engine/transport/hysteria2/pace.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria2/wrapped.h"

namespace core::hysteria2 {

std::chrono::nanoseconds PaceState::Take(size_t size, std::chrono::steady_clock::time_point now,
                                         std::chrono::nanoseconds burst) {
    if (bytesPerSecond == 0) return std::chrono::nanoseconds(0);
    // An idle destination saves up no more than burst. At 1,000,000 bytes per second a 1200-byte
    // packet takes 1.2 ms, so with 5 ms saved five packets leave at once and the sixth waits 1 ms.
    if (next < now - burst) next = now - burst;
    auto wait = next > now ? next - now : std::chrono::nanoseconds(0);
    next += std::chrono::nanoseconds(uint64_t(size) * 1000000000ULL / bytesPerSecond);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
}

void Pacer::SetRate(const net::AddrPtr& to, uint64_t bytesPerSecond) {
    auto ap = to ? to->AddrPort() : std::nullopt;
    if (!ap) return;
    std::lock_guard g(mu_);
    if (bytesPerSecond == 0) {
        states_.erase(*ap);
        return;
    }
    // A changed rate keeps next, so time already booked still counts.
    states_[*ap].bytesPerSecond = bytesPerSecond;
}

std::chrono::nanoseconds Pacer::Take(const net::AddrPtr& to, size_t size) {
    std::lock_guard g(mu_);
    if (states_.empty() || !to) return std::chrono::nanoseconds(0);
    auto ap = to->AddrPort();
    if (!ap) return std::chrono::nanoseconds(0);
    auto it = states_.find(*ap);
    if (it == states_.end()) return std::chrono::nanoseconds(0);
    return it->second.Take(size, std::chrono::steady_clock::now());
}

uint64_t Pacer::Rate(const net::AddrPtr& to) const {
    auto ap = to ? to->AddrPort() : std::nullopt;
    if (!ap) return 0;
    std::lock_guard g(mu_);
    auto it = states_.find(*ap);
    return it == states_.end() ? 0 : it->second.bytesPerSecond;
}

namespace {

class pacedConn final : public wrappedPacketConn {
  public:
    pacedConn(net::PacketConnPtr pc, PacerPtr pacer) : wrappedPacketConn(std::move(pc)), pacer_(std::move(pacer)) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        // The slot is booked before the sleep, so writers running at once get successive slots.
        auto wait = pacer_->Take(addr, p.size());
        if (wait.count() > 0) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, wait);
            boost::system::error_code ec;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        co_return co_await pc_->WriteTo(p, addr);
    }


  private:
    PacerPtr pacer_;
};

}  // namespace

net::PacketConnPtr NewPacedPacketConn(net::PacketConnPtr pc, PacerPtr pacer) {
    return std::make_shared<pacedConn>(std::move(pc), std::move(pacer));
}

}  // namespace core::hysteria2
