#pragma once

// Outbound adapters, groups and the health wrapper around them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/utils/ranges.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/constant/conn.h"

namespace core::constant {

// The dial-related facts of one adapter.
struct ProxyInfo {
    bool XUDP = false;
    bool TFO = false;
    bool MPTCP = false;
    bool SMUX = false;
    std::string Interface;
    int64_t RoutingMark = 0;
    std::string ProviderName;  // empty for proxies of the configuration itself
    std::string DialerProxy;   // empty for direct dialing
};

// One delay measurement; Delay 0 is a failed test.
struct DelayHistory {
    std::chrono::system_clock::time_point Time;
    uint16_t Delay = 0;
};
// {"time": RFC 3339 with up to nine fractional digits, "delay": n}
void to_json(nlohmann::ordered_json& j, const DelayHistory& h);

// The health of one proxy for one test URL; History oldest first.
struct ProxyState {
    bool Alive = false;
    std::vector<DelayHistory> History;
};
void to_json(nlohmann::ordered_json& j, const ProxyState& s);

class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// One outbound protocol instance or group. Shared by every connection task: implementations guard
// whatever state their operations change.
class ProxyAdapter {
public:
    virtual ~ProxyAdapter() = default;
    // The server address host:port as configured; empty for adapters without a server.
    virtual std::string Addr() const = 0;
    virtual Error Close() = 0;
    // A proxied stream to the metadata's destination; its adapter chain holds this adapter's name.
    virtual Task<Result<ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) = 0;
    // True when the adapter needs the destination as an IP address.
    virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
    virtual Task<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) = 0;
    // The adapter's JSON object, at least {"type": the AdapterType name}.
    virtual Result<nlohmann::ordered_json> MarshalJSON() const = 0;
    virtual std::string Name() const = 0;
    virtual constant::ProxyInfo ProxyInfo() const = 0;
    virtual bool SupportUDP() const = 0;
    virtual bool SupportUOT() const = 0;
    virtual AdapterType Type() const = 0;
    // Groups: the member they would use now for this metadata (touch also marks their providers
    // as used); plain adapters: null.
    virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// A ProxyAdapter with its health. The shared operations forward to the wrapped adapter; MarshalJSON
// adds the health.
class Proxy : public ProxyAdapter {
public:
    virtual ProxyAdapterPtr Adapter() const = 0;
    // The alive flag for that test URL; the overall one when the URL was never tested.
    virtual bool AliveForTestUrl(const std::string& url) const = 0;
    // A copy of the overall history, oldest first.
    virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
    virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
    // The newest delay for the URL when alive for it and not 0; otherwise 65535.
    virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
    // Measures the delay of an HTTP request through the proxy and records it; an empty expected
    // list accepts any status.
    virtual Task<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) = 0;
};

}  // namespace core::constant
