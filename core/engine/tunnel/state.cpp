/*
 * Holds the tunnel's process-wide state: the published configuration, the mode and status values,
 * the NAT table and a merged cache of proxies. Updates copy the current Config, change the copy
 * and swap it in whole, so a reader that loaded one keeps a consistent view for as long as it
 * holds the pointer. The merged cache is built on demand and checked against provider versions.
 * Mode, status and process-search mode are separate atomics and are not part of that snapshot.
 */
#include <mutex>

#include "core/engine/common/atomic/atomic.h"
#include "core/engine/component/nat/nat.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/rules/provider/rule_set.h"
#include "core/engine/tunnel/dns_dialer.h"
#include "core/engine/tunnel/internal.h"

namespace core::tunnel {

namespace {

// The enums are stored as int32_t and cast back on reading.
struct State {
    std::atomic<int32_t> status{static_cast<int32_t>(TunnelStatus::Suspend)};
    std::atomic<int32_t> mode{static_cast<int32_t>(TunnelMode::Rule)};
    std::atomic<int32_t> findProcessMode{static_cast<int32_t>(process::FindProcessMode::strict)};

    // Writers build a new Config from the current one under configMu and publish it whole; readers
    // load it without a lock.
    std::mutex configMu;
    // Starts with an empty Config instead of null, so readers can dereference what they load
    // without a check.
    atomic::SharedCell<const Config> config{std::make_shared<const Config>(emptyConfig())};

    // Lock order: configMu before cacheMu.
    std::mutex cacheMu;  // guards allProxies and versions
    // Null means there is no usable cache, and AllProxies has to build it.
    ProxyMap allProxies;
    std::map<std::string, uint32_t> versions;

    nat::Table natTable;
    utils::Callback<constant::provider::RuleProviderPtr> ruleUpdateCallback;

    // Gives each table an empty map or list, because readers dereference these pointers directly.
    // A new table in Config needs the same treatment.
    static Config emptyConfig() {
        Config c;
        c.rules = std::make_shared<const std::vector<constant::RulePtr>>();
        c.subRules = std::make_shared<const SubRulesPtr::element_type>();
        c.proxies = std::make_shared<const ProxyMap::element_type>();
        c.providers = std::make_shared<const constant::provider::ProxyProviderMap::element_type>();
        c.ruleProviders = std::make_shared<const constant::provider::RuleProviderMap::element_type>();
        return c;
    }
};

State& state() {
    static State* s = new State();  // for the life of the process: tasks may outlive main's scope
    return *s;
}

// The lock covers load, change and publish together; otherwise two writers could start from the
// same Config and one update would be lost. The callback must not call another updater, since
// configMu is not recursive.
template <class F>
void updateConfig(F&& change) {
    State& s = state();
    std::lock_guard lock(s.configMu);
    Config next = *s.config.Load();
    change(next);
    s.config.Exchange(std::make_shared<const Config>(std::move(next)));
}

void invalidateAllProxies(State& s) {
    std::lock_guard lock(s.cacheMu);
    s.allProxies.reset();
    s.versions.clear();
}

// The caller must hold cacheMu. Equal sizes plus a matching version for each provider name mean
// that no provider was added, removed or refreshed since the cache was built.
bool allProxiesUpToDate(const State& s, const constant::provider::ProxyProviderMap& providers) {
    if (providers->size() != s.versions.size()) return false;
    for (const auto& [name, p] : *providers) {
        auto it = s.versions.find(name);
        if (it == s.versions.end() || it->second != p->Version()) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const Config> CurrentConfig() { return state().config.Load(); }

// Folds ASCII letters only and needs an exact match after that. On error the mode is not written.
Error UnmarshalText(TunnelMode& mode, std::string_view text) {
    std::string t(text);
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::map<std::string, TunnelMode, std::less<>> kModes = {
        {"global", TunnelMode::Global}, {"rule", TunnelMode::Rule}, {"direct", TunnelMode::Direct}};
    auto it = kModes.find(t);
    if (it == kModes.end()) return errors::New("invalid mode");
    mode = it->second;
    return Error();
}

std::string String(TunnelMode mode) {
    switch (mode) {
        case TunnelMode::Global:
            return "global";
        case TunnelMode::Rule:
            return "rule";
        case TunnelMode::Direct:
            return "direct";
    }
    return "Unknown";
}

std::string MarshalText(TunnelMode mode) { return String(mode); }

// Null sub-rules or providers become empty maps, which keeps the promise that tables in Config are
// not null. All three are published in one swap, so no reader sees new rules beside old providers.
void UpdateRules(std::vector<constant::RulePtr> rules, SubRulesPtr subRules,
                 constant::provider::RuleProviderMap ruleProviders) {
    auto list = std::make_shared<const std::vector<constant::RulePtr>>(std::move(rules));
    if (!subRules) subRules = std::make_shared<const SubRulesPtr::element_type>();
    if (!ruleProviders)
        ruleProviders = std::make_shared<const constant::provider::RuleProviderMap::element_type>();
    updateConfig([&](Config& c) {
        c.rules = std::move(list);
        c.subRules = std::move(subRules);
        c.ruleProviders = std::move(ruleProviders);
    });
}

// Doesn't go through updateConfig because the cache must be dropped while configMu is still held.
// AllProxies takes the same lock, so it can't return the old merge after the new proxies are
// published; the version check alone wouldn't notice a replaced proxy map.
void UpdateProxies(ProxyMap proxies, constant::provider::ProxyProviderMap providers) {
    if (!proxies) proxies = std::make_shared<const ProxyMap::element_type>();
    if (!providers) providers = std::make_shared<const constant::provider::ProxyProviderMap::element_type>();
    State& s = state();
    std::lock_guard lock(s.configMu);
    Config next = *s.config.Load();
    next.proxies = std::move(proxies);
    next.providers = std::move(providers);
    s.config.Exchange(std::make_shared<const Config>(std::move(next)));
    invalidateAllProxies(s);
}

void UpdateSniffer(sniffer::DispatcherPtr sniffer) {
    updateConfig([&](Config& c) {
        // Must be computed before the next line moves the pointer away.
        c.sniffing = sniffer && sniffer->Enable();
        c.sniffer = std::move(sniffer);
    });
}

// The first check avoids publishing an unchanged Config. It is repeated under the lock because the
// sniffer may have been replaced in between.
void SetSniffing(bool sniffing) {
    std::shared_ptr<const Config> c = CurrentConfig();
    if (!c->sniffer || !c->sniffer->Enable()) return;
    updateConfig([&](Config& next) {
        if (next.sniffer && next.sniffer->Enable()) next.sniffing = sniffing;
    });
}

bool IsSniffing() { return CurrentConfig()->sniffing; }

// All the conditions are read from one snapshot, so the returned sniffer belongs to the setting
// that allowed it.
sniffer::DispatcherPtr activeSniffer() {
    std::shared_ptr<const Config> c = CurrentConfig();
    if (!c->sniffing || !c->sniffer || !c->sniffer->Enable()) return nullptr;
    return c->sniffer;
}

void SetMode(TunnelMode mode) { state().mode.store(static_cast<int32_t>(mode)); }
TunnelMode Mode() { return static_cast<TunnelMode>(state().mode.load()); }

void SetFindProcessMode(process::FindProcessMode mode) {
    state().findProcessMode.store(static_cast<int32_t>(mode));
}
process::FindProcessMode FindProcessMode() {
    return static_cast<process::FindProcessMode>(state().findProcessMode.load());
}

void OnSuspend() { state().status.store(static_cast<int32_t>(TunnelStatus::Suspend)); }
void OnInnerLoading() { state().status.store(static_cast<int32_t>(TunnelStatus::Inner)); }
void OnRunning() { state().status.store(static_cast<int32_t>(TunnelStatus::Running)); }
TunnelStatus Status() { return static_cast<TunnelStatus>(state().status.load()); }

// While suspended nothing is accepted; in the Inner state only connections of type Inner are.
bool isHandle(constant::Type type) {
    TunnelStatus st = Status();
    return st == TunnelStatus::Running || (st == TunnelStatus::Inner && type == constant::Type::Inner);
}

ProxyMap Proxies() { return CurrentConfig()->proxies; }
constant::provider::ProxyProviderMap Providers() { return CurrentConfig()->providers; }
constant::provider::RuleProviderMap RuleProviders() { return CurrentConfig()->ruleProviders; }
// Unlike Providers, this waits for an update in progress to finish before reading.
constant::provider::ProxyProviderMap ProvidersSnapshot() {
    State& s = state();
    std::lock_guard lock(s.configMu);
    return s.config.Load()->providers;
}
constant::provider::RuleProviderMap RuleProvidersSnapshot() {
    State& s = state();
    std::lock_guard lock(s.configMu);
    return s.config.Load()->ruleProviders;
}

// Provider proxies are added over the configured ones, so on equal names the provider's wins, and
// among providers the last in map order. A returned map stays valid after a rebuild, which creates
// a new map instead of editing the old one.
ProxyMap AllProxies() {
    State& s = state();
    std::lock_guard configLock(s.configMu);
    std::lock_guard cacheLock(s.cacheMu);
    std::shared_ptr<const Config> c = s.config.Load();
    if (s.allProxies && allProxiesUpToDate(s, c->providers)) return s.allProxies;
    auto merged = std::make_shared<std::map<std::string, constant::ProxyPtr>>(*c->proxies);
    std::map<std::string, uint32_t> versions;
    for (const auto& [name, p] : *c->providers) {
        // Read before the proxies: if the provider changes between the two calls, the older
        // version is recorded and the next call rebuilds.
        versions[name] = p->Version();
        for (const constant::ProxyPtr& proxy : p->Proxies()) (*merged)[proxy->Name()] = proxy;
    }
    s.allProxies = std::move(merged);
    s.versions = std::move(versions);
    return s.allProxies;
}

void InvalidateAllProxies() { invalidateAllProxies(state()); }

constant::NatTable& NatTable() { return state().natTable; }

utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() {
    return state().ruleUpdateCallback;
}

// Returns a copy of the map, so changes by the caller don't reach the published configuration.
std::map<std::string, constant::ProxyPtr> TunnelValue::Proxies() {
    ProxyMap proxies = tunnel::Proxies();
    return proxies ? *proxies : std::map<std::string, constant::ProxyPtr>{};
}

// The holder is never destroyed, so the tunnel stays usable during process exit.
std::shared_ptr<TunnelValue> DefaultTunnel() {
    static auto* t = new std::shared_ptr<TunnelValue>(std::make_shared<TunnelValue>());
    return *t;
}

// Connects the tunnel to the inner listener, the rule providers and DNS, which reach it through
// these registrations.
void Install() {
    inner::SetTunnel(DefaultTunnel());
    rules::provider::SetTunnel(DefaultTunnel());
    dns::SetDNSDialerMaker(&makeDNSDialer);
}

// Returns configuration, cache, status and modes to their starting values. The NAT table and the
// rule update callback are kept, so a test that uses them has to tidy up itself.
void ResetForTest() {
    State& s = state();
    {
        std::lock_guard lock(s.configMu);
        s.config.Exchange(std::make_shared<const Config>(State::emptyConfig()));
    }
    invalidateAllProxies(s);
    OnSuspend();
    SetMode(TunnelMode::Rule);
    SetFindProcessMode(process::FindProcessMode::strict);
}

}  // namespace core::tunnel
