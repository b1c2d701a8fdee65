#pragma once

// A userspace stack's tunnel end as a device's inner side: what the device decrypts goes into the
// stack, and what the stack makes goes to the device. Header only: its users link the stack.

#include <memory>

#include "core/engine/transport/wireguard/device.h"
#include "platform/netstack/netstack.h"

namespace core::wireguard {

class StackTun final : public Tun {
  public:
    explicit StackTun(platform::netstack::TunnelPtr t) : t_(std::move(t)) {}
    size_t BatchSize() const override { return t_->BatchSize(); }
    Task<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) override {
        return t_->Read(bufs, sizes, offset);
    }
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
        return t_->Write(bufs, offset);
    }
    Error Close() override { return t_->Close(); }

  private:
    platform::netstack::TunnelPtr t_;
};

}  // namespace core::wireguard
