#pragma once

// The part every socket wrapper under QUIC shares: all but reading and writing go to the socket
// below.

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"

namespace core::hysteria2 {

class wrappedPacketConn : public net::PacketConn {
  public:
    explicit wrappedPacketConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
    Error Close() override { return pc_->Close(); }
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return pc_; }

  protected:
    net::PacketConnPtr pc_;
};

// A socket seen through a packet obfuscation: Obfs gives ObfuscatedRoom, Obfuscate and Deobfuscate
// (0 for a datagram to drop, decoding in place allowed).
template <class Obfs>
class obfuscatedPacketConn final : public wrappedPacketConn {
  public:
    obfuscatedPacketConn(net::PacketConnPtr pc, Obfs obfs)
        : wrappedPacketConn(std::move(pc)), obfs_(std::move(obfs)) {}

    runtime::Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            net::ReadFromResult r = co_await pc_->ReadFrom(readBuf_);
            if (r.err) co_return net::ReadFromResult{0, r.addr, r.err};
            size_t n = obfs_.Deobfuscate(std::span<const uint8_t>(readBuf_.data(), r.n), readBuf_);
            if (n == 0) continue;
            // Decoded in place, then cut to the caller's room.
            n = std::min(n, p.size());
            std::memcpy(p.data(), readBuf_.data(), n);
            co_return net::ReadFromResult{n, r.addr, {}};
        }
    }

    runtime::Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        // Writes may overlap (the QUIC server answers some packets on tasks of their own).
        std::vector<uint8_t> own;
        bool shared = !writing_;
        std::vector<uint8_t>& buf = shared ? writeBuf_ : own;
        if (shared) writing_ = true;
        buf.resize(obfs_.ObfuscatedRoom(p.size()));
        size_t n = obfs_.Obfuscate(p, buf);
        net::IoResult r = co_await pc_->WriteTo(std::span<const uint8_t>(buf.data(), n), addr);
        if (shared) writing_ = false;
        if (r.err) co_return net::IoResult{0, r.err};
        co_return net::IoResult{p.size(), {}};
    }

  private:
    Obfs obfs_;
    std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(65536);
    std::vector<uint8_t> writeBuf_;
    bool writing_ = false;
};

}  // namespace core::hysteria2
