#pragma once

// What the Shadowsocks connection wrappers share: the calls that go straight to the wrapped
// connection, and the datagram loop of a connection that seals each packet on its own.

#include <cstdint>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/extended.h"

namespace core::shadowaead {

using runtime::Task;

// A stream connection over inner_: closing, addresses, deadlines and the chain go to it.
class WrapConn : public net::ExtendedConn {
  public:
    explicit WrapConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
    Error Close() override { return inner_->Close(); }
    Error CloseWrite() override { return inner_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return inner_; }

  protected:
    net::ConnPtr inner_;
};

// A packet connection over inner_, the same way.
class WrapPacketConn : public net::EnhancePacketConn {
  public:
    explicit WrapPacketConn(net::EnhancePacketConnPtr inner) : inner_(std::move(inner)) {}
    Error Close() override { return inner_->Close(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return inner_; }

  protected:
    // ReadFrom through WaitReadFrom: the datagram copied out of its buffer, cut to p.
    Task<net::ReadFromResult> ReadFromWaited(std::span<uint8_t> p);

    net::EnhancePacketConnPtr inner_;
};

// Datagrams that are each packed and unpacked on their own, with the sender's address as it is.
class CodecPacketConn : public WrapPacketConn {
  public:
    using WrapPacketConn::WrapPacketConn;
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Task<net::WaitReadFromResult> WaitReadFrom() override;

  protected:
    // The datagram of plaintext in dst; a view of dst.
    virtual Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst,
                                            std::span<const uint8_t> plaintext) const = 0;
    // The plaintext of a datagram, opened where it lies: a view inside pkt.
    virtual Result<std::span<uint8_t>> Unpack(std::span<uint8_t> pkt) const = 0;
};

}  // namespace core::shadowaead
