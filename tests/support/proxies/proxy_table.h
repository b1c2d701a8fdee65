/*
 * Wraps adapters as proxies and keeps them in a map by name, so that code under test can look them
 * up through the tunnel interface. Put wraps an adapter in a PlainProxy and stores it under the
 * adapter's own name; Proxies hands out a copy of the map, whose entries forward dials and queries
 * to the adapter. Health queries get fixed answers, and traffic sent to the table itself is closed
 * or dropped.
 */
#pragma once

// A proxy table for tests of code that finds proxies by name (dialer proxies, groups): adapters
// held as proxies without health of their own, in a tunnel that only lists them.

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/await.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/constant/proxy.h"

namespace tests::support {

namespace constant = core::constant;
using core::Error;
using core::Result;
using core::runtime::Task;

// Every operation goes to the adapter; it is always alive and never tested.
class PlainProxy final : public constant::Proxy {
  public:
    // The adapter is shared and must not be null, since the forwarding methods use it without a
    // check.
    explicit PlainProxy(constant::ProxyAdapterPtr adapter) : a_(std::move(adapter)) {}
    std::string Addr() const override { return a_->Addr(); }
    Error Close() override { return a_->Close(); }
    // Hands back the adapter's own task, without a coroutine in between, so the result and any
    // error reach the caller unchanged.
    Task<Result<constant::ConnPtr>> DialContext(constant::ContextPtr ctx, constant::MetadataPtr m) override {
        return a_->DialContext(std::move(ctx), std::move(m));
    }
    bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::ContextPtr ctx,
                                                              constant::MetadataPtr m) override {
        return a_->ListenPacketContext(std::move(ctx), std::move(m));
    }
    Result<nlohmann::ordered_json> MarshalJSON() const override { return a_->MarshalJSON(); }
    std::string Name() const override { return a_->Name(); }
    constant::ProxyInfo ProxyInfo() const override { return a_->ProxyInfo(); }
    bool SupportUDP() const override { return a_->SupportUDP(); }
    bool SupportUOT() const override { return a_->SupportUOT(); }
    constant::AdapterType Type() const override { return a_->Type(); }
    constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
        return a_->Unwrap(m, touch);
    }
    // Gives out the wrapped adapter itself, for callers that need more than the proxy interface.
    constant::ProxyAdapterPtr Adapter() const override { return a_; }
    bool AliveForTestUrl(const std::string&) const override { return true; }
    std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
    std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
    // The same value, the highest a uint16_t holds, for every URL, as no delay is measured here.
    uint16_t LastDelayForTestUrl(const std::string&) const override { return 0xFFFF; }
    Task<Result<uint16_t>> URLTest(constant::ContextPtr, std::string,
                                   core::utils::IntRanges<uint16_t>) override {
        // Fails without touching the network, so code that starts a health check gets an error and
        // not a made-up delay.
        co_return core::errors::New("not tested here");
    }

  private:
    constant::ProxyAdapterPtr a_;
};

// Lists the proxies put in; carries no traffic of its own.
class ProxyTable final : public core::proxydialer::Tunnel {
  public:
    void Put(constant::ProxyAdapterPtr adapter) {
        std::lock_guard lock(mu_);
        // The name is read before the adapter is moved into its proxy; afterwards the pointer
        // would be empty. A second adapter with the same name replaces the first.
        std::string name = adapter->Name();
        proxies_[name] = std::make_shared<PlainProxy>(std::move(adapter));
    }
    std::map<std::string, constant::ProxyPtr> Proxies() override {
        std::lock_guard lock(mu_);
        // The copy is made under the lock, so the caller can go through it while another thread
        // calls Put. It doesn't see later additions, but its shared pointers keep the listed
        // proxies alive.
        return proxies_;
    }
    // A connection that arrives here has nowhere to go; closing it lets its other end notice
    // instead of waiting.
    Task<void> HandleTCPConn(core::net::ConnPtr conn, constant::MetadataPtr) override {
        (void)conn->Close();
        co_return;
    }
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
    // The interface wants a reference and the table has none to give, so a test that gets here
    // ends at once.
    constant::NatTable& NatTable() override { std::abort(); }

  private:
    std::mutex mu_;  // guards proxies_
    std::map<std::string, constant::ProxyPtr> proxies_;
};

}  // namespace tests::support
