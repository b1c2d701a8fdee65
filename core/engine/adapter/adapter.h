#pragma once

// Proxy: every outbound the core routes to (built-ins, parsed adapters, groups), held with its
// health: an alive flag and bounded delay histories, overall and per test URL. URLTest measures one
// HTTP HEAD request through the adapter and records the result.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/queue/queue.h"
#include "core/engine/common/xsync/map.h"
#include "core/engine/constant/proxy.h"

namespace core::adapter {

using constant::ContextPtr;
using constant::Task;

// How many measurements each history keeps.
inline constexpr int64_t kDefaultHistoriesNum = 10;

// Makes URLTest measure a second request on the same connection. Set by the configuration.
extern std::atomic<bool> UnifiedDelaySwitch;

// Called with (test URL, proxy name, delay) after every test; delay 0 for a failed one.
using DelayResultHookFunc =
    std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
// Set once at start by the core driver; null clears it.
void SetDelayResultHook(DelayResultHookFunc hook);

// The health of one test URL.
struct internalProxyState {
    std::atomic<bool> alive{true};
    queue::Queue<constant::DelayHistory> history{kDefaultHistoriesNum};
};

class Proxy final : public constant::Proxy {
  public:
    explicit Proxy(constant::ProxyAdapterPtr adapter);

    // The adapter's own operations.
    std::string Addr() const override { return adapter_->Addr(); }
    Error Close() override { return adapter_->Close(); }
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata& metadata) const override {
        return adapter_->IsL3Protocol(metadata);
    }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                              constant::MetadataPtr metadata) override;
    std::string Name() const override { return adapter_->Name(); }
    constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
    bool SupportUDP() const override { return adapter_->SupportUDP(); }
    bool SupportUOT() const override { return adapter_->SupportUOT(); }
    constant::AdapterType Type() const override { return adapter_->Type(); }
    constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
        return adapter_->Unwrap(metadata, touch);
    }

    // The adapter's object with the health and the dial facts added; keys sorted.
    Result<nlohmann::ordered_json> MarshalJSON() const override;
    // The same object's JSON text (gofmt::MarshalJSON of MarshalJSON) appended to out, written
    // without building the document; on an error out may hold part of it.
    Error AppendJSON(std::string& out) const;

    constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
    bool AliveForTestUrl(const std::string& url) const override;
    std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
    std::vector<constant::DelayHistory> DelayHistoryForTestUrl(const std::string& url) const;
    std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
    uint16_t LastDelayForTestUrl(const std::string& url) const override;
    bool Alive() const { return alive_.load(); }

    // The delay of a HEAD request for url through the adapter (dial and TLS included), recorded
    // overall and for url. A status outside expected keeps the proxy alive overall but marks url
    // dead with delay 0; an error marks both dead.
    Task<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                   utils::IntRanges<uint16_t> expected) override;

  private:
    Task<Result<uint16_t>> measure(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected,
                                   bool unified, bool* satisfied);
    void record(const std::string& url, uint16_t delay, bool alive, bool satisfied);
    std::shared_ptr<internalProxyState> state(const std::string& url) const;

    const constant::ProxyAdapterPtr adapter_;
    std::atomic<bool> alive_{true};
    queue::Queue<constant::DelayHistory> history_{kDefaultHistoriesNum};  // guards itself
    // Per test URL; entries are made once and never removed. The map guards itself.
    mutable xsync::Map<std::string, std::shared_ptr<internalProxyState>> extra_;
};

// A new proxy: alive, with empty histories.
std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

}  // namespace core::adapter
