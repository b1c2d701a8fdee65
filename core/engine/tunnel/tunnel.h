#pragma once

// The core's one dispatcher: every inbound connection and datagram comes here, is matched by mode
// and rules, dialled through the chosen outbound with retry, relayed and tracked. The state is
// process-wide; tables are published whole and never changed in place, so the data path reads them
// without a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/component/process/process.h"
#include "core/engine/component/proxydialer/proxydialer.h"

// The dispatcher's header names Task without bringing it in.
namespace core::sniffer {
using runtime::Task;
}

#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/constant/provider/provider.h"
#include "core/engine/constant/proxy.h"
#include "core/engine/constant/rule.h"
#include "core/engine/constant/tunnel.h"

namespace core::tunnel {

using runtime::Task;

enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };

// "global", "rule" or "direct" in any letter case; else "invalid mode".
Error UnmarshalText(TunnelMode& mode, std::string_view text);
// The text of the value; "Unknown" for any other.
std::string MarshalText(TunnelMode mode);
std::string String(TunnelMode mode);

enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };

using ProxyMap = std::shared_ptr<const std::map<std::string, constant::ProxyPtr>>;
using RuleList = std::shared_ptr<const std::vector<constant::RulePtr>>;
// The same type as the rule parser's sub-rule table.
using SubRulesPtr = std::shared_ptr<const std::unordered_map<std::string, std::vector<constant::RulePtr>>>;

void UpdateRules(std::vector<constant::RulePtr> rules, SubRulesPtr subRules,
                 constant::provider::RuleProviderMap ruleProviders);
// Also empties the all-proxies cache.
void UpdateProxies(ProxyMap proxies, constant::provider::ProxyProviderMap providers);
// Sniffing is on exactly when a sniffer is installed and enabled.
void UpdateSniffer(sniffer::DispatcherPtr sniffer);
// Only with an enabled sniffer installed; otherwise nothing changes.
void SetSniffing(bool sniffing);
bool IsSniffing();

void SetMode(TunnelMode mode);
TunnelMode Mode();
void SetFindProcessMode(process::FindProcessMode mode);
process::FindProcessMode FindProcessMode();

void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();

ProxyMap Proxies();
constant::provider::ProxyProviderMap Providers();
constant::provider::RuleProviderMap RuleProviders();
constant::provider::ProxyProviderMap ProvidersSnapshot();
constant::provider::RuleProviderMap RuleProvidersSnapshot();
// Every proxy: the configuration's, then each provider's under its name (a provider's proxy hides a
// configuration proxy of the same name). Cached until a provider's version changes or the proxies
// are replaced; the map is shared and read-only.
ProxyMap AllProxies();
void InvalidateAllProxies();

constant::NatTable& NatTable();
utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback();

// The tunnel value that inbounds, providers and rule sets are handed.
class TunnelValue final : public proxydialer::Tunnel, public constant::provider::Tunnel {
  public:
    // The configuration's proxies and groups, by which `dialer-proxy` names its proxy.
    std::map<std::string, constant::ProxyPtr> Proxies() override;
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override;
    Task<net::ConnPtr> DialTCPConn(constant::MetadataPtr metadata) override;
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
    Task<void> ForwardUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
    Task<void> ForwardUDPIntake(constant::UDPPacketPtr packet, const constant::UDPIntake& intake) override;
    constant::NatTable& NatTable() override { return tunnel::NatTable(); }
    constant::provider::ProxyProviderMap Providers() const override { return tunnel::Providers(); }
    constant::provider::RuleProviderMap RuleProviders() const override { return tunnel::RuleProviders(); }
    utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override {
        return tunnel::RuleUpdateCallback();
    }
};
std::shared_ptr<TunnelValue> DefaultTunnel();

// Hands the tunnel to the inner inbound and to rule sets, and makes the DNS clients dial through
// the tunnel's DNS dialer. The core calls it once at start.
void Install();

// Back to the state of a fresh process (tables empty, status suspend, mode rule), for tests.
void ResetForTest();

}  // namespace core::tunnel
