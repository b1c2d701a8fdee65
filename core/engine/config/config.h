#pragma once

// The parsed configuration that the executor applies, and the parse that makes it from document
// text. Parsing is blocking work (YAML, files of rule sets, many proxies): callers run it on the
// blocking pool, one parse or apply at a time, since it puts the document's general settings in
// force while it runs.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/config/controller.h"
#include "core/engine/config/dns.h"
#include "core/engine/config/general.h"
#include "core/engine/config/hosts.h"
#include "core/engine/config/proxies.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/config/rules.h"
#include "core/engine/config/users.h"
#include "core/engine/constant/listener.h"
#include "core/engine/listener/config/config.h"

namespace core::config {

struct Experimental {
    bool QUICGoDisableGSO = false;
    bool QUICGoDisableECN = false;
    bool IP4PEnable = false;
};

// Carried for the app; nothing acts on it on this platform.
struct IPTables {
    bool Enable = false;
    std::string InboundInterface;
    std::vector<std::string> Bypass;
    bool DnsRedirect = false;
};

struct NTP {
    bool Enable = false;
    std::string Server;
    int64_t Port = 0;
    int64_t Interval = 0;  // minutes
    std::string DialerProxy;
    bool WriteToSystem = false;
};

struct Profile {
    bool StoreSelected = false;
    bool StoreFakeIP = false;
};

struct TLS {
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    std::vector<std::string> CustomTrustCert;
};

using ListenerTable = std::map<std::string, constant::InboundListenerPtr>;

struct Config {
    config::General General;
    config::Controller Controller;
    config::Experimental Experimental;
    config::IPTables IPTables;
    config::NTP NTP;
    config::DNS DNS;
    HostsPtr Hosts;
    config::Profile Profile;
    std::vector<constant::RulePtr> Rules;
    SubRulesTable SubRules;
    std::vector<AuthUser> Users;
    ProxyTable Proxies;
    ListenerTable Listeners;
    ProviderTable Providers;
    config::RuleProviders RuleProviders;
    std::vector<listenerconfig::Tunnel> Tunnels;
    sniffer::Config Sniffer;
    config::TLS TLS;
};

// UnmarshalRawConfig, then ParseRawConfig; the first error is returned as it is.
Result<Config> Parse(std::string_view text);

// Every section in its fixed order, with the document's general settings in force for the length
// of the parse (the previous ones are back on every way out). Reorders raw's `proxy-groups` into
// dependency order; without usable IPv6 it clears the DNS section's IPv6 fake-IP range and the TUN
// section's IPv6 address.
Result<Config> ParseRawConfig(RawConfig& raw);

// The `listeners` section as inbounds by name, built but not started.
Result<ListenerTable> parseListeners(const RawConfig& cfg);

}  // namespace core::config
