/*
 * Two connections, one for streams and one for packets, whose calls finish without waiting on
 * anything. A test hands in the addresses, lets the code under test run, then looks at how often
 * Close was called and, for packets, at the last destination written. Writes claim full success
 * while reads report an end at once, so a copy loop over them stops at its first read. Closing
 * only counts and changes no later answer.
 */
#pragma once

// Connections of the core's outbound interfaces that move no bytes, for tests of code that only
// looks at addresses, chains and closes.

#include <atomic>
#include <span>
#include <string>

#include "core/engine/common/runtime/await.h"
#include "core/engine/constant/conn.h"

namespace tests::stubs {

using core::Error;
using core::runtime::Task;
namespace net = core::net;
namespace constant = core::constant;

class StubConn final : public constant::Conn {
  public:
    explicit StubConn(net::AddrPtr local = nullptr, net::AddrPtr remote = nullptr)
        : local_(std::move(local)), remote_(std::move(remote)) {}
    Task<net::IoResult> Read(std::span<uint8_t>) override {
        co_return net::IoResult{0, core::errors::ErrEOF};
    }
    // Reports the whole span as written, so a caller that loops until all is sent is done after
    // one call: 10 bytes in, 10 reported.
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
    Task<Error> ReadBuffer(core::buf::Buffer&) override { co_return net::ErrUnsupported; }
    Task<Error> WriteBuffer(core::buf::Buffer&) override { co_return net::ErrUnsupported; }
    // A count, not a flag: a connection closed twice shows 2, so a test can tell a double close
    // from a single one.
    Error Close() override {
        closes.fetch_add(1);
        return {};
    }
    net::AddrPtr LocalAddr() const override { return local_; }
    net::AddrPtr RemoteAddr() const override { return remote_; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    void AppendToChains(const constant::ProxyAdapter&) override {}
    constant::Chain Chains() const override { return {}; }
    constant::Chain ProviderChains() const override { return {}; }
    // A null remote gives an empty string, because the pointer is tested before it is used.
    std::string RemoteDestination() const override { return remote_ ? remote_->String() : std::string(); }

    std::atomic<int> closes{0};

  private:
    net::AddrPtr local_, remote_;
};

// resolveErr is what ResolveUDP answers; on success it sets the destination to resolved.
class StubPacketConn final : public constant::PacketConn {
  public:
    explicit StubPacketConn(net::AddrPtr local = nullptr) : local_(std::move(local)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
        // Fails from the first read, before any Close, so a receive loop ends instead of waiting
        // for a datagram.
        co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        // Overwritten by each write, and a null address leaves it empty. It is a plain string with
        // no lock, so read it only once the write has finished.
        lastTo = addr ? addr->String() : std::string();
        co_return net::IoResult{p.size(), {}};
    }
    Error Close() override {
        closes.fetch_add(1);
        return {};
    }
    net::AddrPtr LocalAddr() const override { return local_; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    void AppendToChains(const constant::ProxyAdapter&) override {}
    constant::Chain Chains() const override { return {}; }
    constant::Chain ProviderChains() const override { return {}; }
    std::string RemoteDestination() const override { return {}; }
    // On failure the metadata is left as it was; on success m must not be null, since it is
    // written through.
    Task<Error> ResolveUDP(constant::ContextPtr, constant::MetadataPtr m) override {
        if (!resolveErr.IsNil()) co_return resolveErr;
        m->DstIP = resolved;
        co_return Error();
    }
    Task<constant::WaitReadResult> WaitReadFrom() override {
        co_return constant::WaitReadResult{{}, {}, nullptr, net::ErrClosed};
    }

    std::atomic<int> closes{0};
    Error resolveErr;
    core::netip::Addr resolved;
    std::string lastTo;

  private:
    net::AddrPtr local_;
};

}  // namespace tests::stubs
