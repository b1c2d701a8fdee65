#pragma once

// A packet socket that loses a share of the datagrams each way, from a fixed seed, for tests of
// protocols that must carry every byte over a lossy path.

#include <mutex>
#include <random>

#include "core/engine/common/net/conn.h"

namespace tests::support {

class LossyPacketConn final : public core::net::PacketConn {
  public:
    LossyPacketConn(core::net::PacketConnPtr inner, double loss) : inner_(std::move(inner)), loss_(loss) {}
    core::runtime::Task<core::net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            core::net::ReadFromResult r = co_await inner_->ReadFrom(p);
            if (r.err || !drop()) co_return r;
        }
    }
    core::runtime::Task<core::net::IoResult> WriteTo(std::span<const uint8_t> p,
                                                     const core::net::AddrPtr& addr) override {
        if (drop()) co_return core::net::IoResult{p.size(), core::Error()};
        co_return co_await inner_->WriteTo(p, addr);
    }
    core::Error Close() override { return inner_->Close(); }
    core::net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    core::Error SetReadDeadline(core::net::Deadline t) override { return inner_->SetReadDeadline(t); }
    core::Error SetWriteDeadline(core::net::Deadline t) override { return inner_->SetWriteDeadline(t); }

  private:
    // Reads and writes may come from different loops.
    bool drop() {
        std::lock_guard lock(mu_);
        return std::uniform_real_distribution<double>(0, 1)(rng_) < loss_;
    }
    core::net::PacketConnPtr inner_;
    double loss_;
    std::mutex mu_;
    std::mt19937 rng_{7};
};

}  // namespace tests::support
