#pragma once

// Packet sockets that drop datagrams for tests: LossyPacketConn loses a share each way, from a
// fixed seed, for protocols that must carry every byte over a lossy path; DroppingPacketConn is
// their base for other rules (a firewall by address).

#include <mutex>
#include <random>

#include "core/engine/common/net/conn.h"

namespace tests::support {

// A packet socket that drops the datagrams Drop picks, each way; a dropped write reports success,
// as a lost datagram would.
class DroppingPacketConn : public core::net::PacketConn {
  public:
    explicit DroppingPacketConn(core::net::PacketConnPtr inner) : inner_(std::move(inner)) {}
    core::runtime::Task<core::net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            core::net::ReadFromResult r = co_await inner_->ReadFrom(p);
            if (r.err || !Drop(r.addr, true)) co_return r;
        }
    }
    core::runtime::Task<core::net::IoResult> WriteTo(std::span<const uint8_t> p,
                                                     const core::net::AddrPtr& addr) override {
        if (Drop(addr, false)) co_return core::net::IoResult{p.size(), core::Error()};
        co_return co_await inner_->WriteTo(p, addr);
    }
    core::Error Close() override { return inner_->Close(); }
    core::net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    core::Error SetReadDeadline(core::net::Deadline t) override { return inner_->SetReadDeadline(t); }
    core::Error SetWriteDeadline(core::net::Deadline t) override { return inner_->SetWriteDeadline(t); }

  protected:
    // The far end's address of the datagram, and whether it is one read; reads and writes may come
    // from different loops.
    virtual bool Drop(const core::net::AddrPtr& peer, bool incoming) = 0;

  private:
    core::net::PacketConnPtr inner_;
};

class LossyPacketConn final : public DroppingPacketConn {
  public:
    LossyPacketConn(core::net::PacketConnPtr inner, double loss)
        : DroppingPacketConn(std::move(inner)), loss_(loss) {}

  protected:
    bool Drop(const core::net::AddrPtr&, bool) override {
        std::lock_guard lock(mu_);
        return std::uniform_real_distribution<double>(0, 1)(rng_) < loss_;
    }

  private:
    double loss_;
    std::mutex mu_;
    std::mt19937 rng_{7};
};

}  // namespace tests::support
