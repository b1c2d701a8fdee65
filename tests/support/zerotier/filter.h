#pragma once

// A firewall for one node's UDP: a dialer whose packet sockets drop the datagrams to and from the
// endpoints the test blocks (all of them, or all but the root's), while TCP dials pass.

#include <memory>
#include <mutex>
#include <optional>

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/conn.h"
#include "tests/support/lossy_packet_conn.h"

namespace tests::zerotier {

class UdpFilter {
  public:
    // Every datagram passes.
    void Open() { set(Mode::Open, {}); }
    // No datagram passes.
    void BlockAll() { set(Mode::All, {}); }
    // Only datagrams to and from allowed pass.
    void BlockAllBut(core::netip::AddrPort allowed) { set(Mode::AllBut, allowed); }

    bool Passes(const core::net::AddrPtr& a) const {
        std::lock_guard lock(mu_);
        if (mode_ == Mode::Open) return true;
        if (mode_ == Mode::All || !a) return false;
        std::optional<core::netip::AddrPort> ap = a->AddrPort();
        return ap && core::netip::AddrPort(ap->Address().Unmap(), ap->Port()) == allowed_;
    }

  private:
    enum class Mode { Open, All, AllBut };
    void set(Mode m, core::netip::AddrPort a) {
        std::lock_guard lock(mu_);
        mode_ = m;
        allowed_ = a;
    }
    mutable std::mutex mu_;  // guards mode_, allowed_ (the node's loop reads, the test writes)
    Mode mode_ = Mode::Open;
    core::netip::AddrPort allowed_;
};
using UdpFilterPtr = std::shared_ptr<UdpFilter>;

class FilteredPacketConn final : public tests::support::DroppingPacketConn {
  public:
    FilteredPacketConn(core::net::PacketConnPtr inner, UdpFilterPtr filter)
        : DroppingPacketConn(std::move(inner)), filter_(std::move(filter)) {}

  protected:
    bool Drop(const core::net::AddrPtr& peer, bool) override { return !filter_->Passes(peer); }

  private:
    UdpFilterPtr filter_;
};

class FilteredDialer final : public core::constant::Dialer {
  public:
    FilteredDialer(core::constant::DialerPtr inner, UdpFilterPtr filter)
        : inner_(std::move(inner)), filter_(std::move(filter)) {}
    core::runtime::Task<core::Result<core::net::ConnPtr>> DialContext(core::runtime::ContextPtr ctx,
                                                                      std::string network,
                                                                      std::string address) override {
        co_return co_await inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
    }
    core::runtime::Task<core::Result<core::net::PacketConnPtr>> ListenPacket(
        core::runtime::ContextPtr ctx, std::string network, std::string address,
        core::netip::AddrPort r) override {
        core::Result<core::net::PacketConnPtr> pc =
            co_await inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), r);
        if (!pc) co_return pc.Err();
        co_return core::net::PacketConnPtr(std::make_shared<FilteredPacketConn>(*pc, filter_));
    }

  private:
    core::constant::DialerPtr inner_;
    UdpFilterPtr filter_;
};

}  // namespace tests::zerotier
