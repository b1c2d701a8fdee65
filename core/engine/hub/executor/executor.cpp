#include "core/engine/hub/executor/executor.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/common/atomic/atomic.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/idle_memory.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/profile/profile.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/constant/features/features.h"
#include "core/engine/dns/enhancer.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/listener.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::executor {

namespace {

using constant::provider::ProviderType;
using constant::provider::VehicleType;

// Held for the whole of an apply, across its awaits.
runtime::AsyncMutex& applyLock() {
    static runtime::AsyncMutex* mu = new runtime::AsyncMutex();
    return *mu;
}

// The configuration in force, kept so that its tables are released off the loops when the next
// one replaces it, and read by the driver's patches. Replaced under the apply lock.
struct currentSlot {
    std::mutex mu;  // guards cfg
    ConfigPtr cfg;
};
currentSlot& current() {
    static auto* slot = new currentSlot();
    return *slot;
}

ConfigPtr exchangeCurrent(ConfigPtr next) {
    std::lock_guard lock(current().mu);
    return std::exchange(current().cfg, std::move(next));
}

// How long the replaced outbounds' transports take to close on their loops once the last reference
// has gone (a QUIC connection's close, a tunnel's device), after which what they held is free.
constexpr auto kTransportsSettle = std::chrono::seconds(2);

// Frees the replaced configuration and trims the heap on the blocking pool, without holding up
// the apply: a trim of a large heap takes a hundred milliseconds. One trim at a time. What the
// replaced transports free on their loops comes later and would stay in the loops' caches and the
// heap's arenas, so every loop gives its memory back once they have settled too.
void releasePrevious(ConfigPtr previous) {
    static std::atomic<bool> trimming{false};
    const bool trim = !trimming.exchange(true);
    boost::asio::post(runtime::BlockingPool(), [previous = std::move(previous), trim]() mutable {
        const bool replaced = previous != nullptr;
        previous.reset();
        if (replaced) net::ReleaseIdleMemoryAfter(kTransportsSettle);
        if (!trim) return;
        pool::ReleaseIdleMemory();
        trimming.store(false);
    });
}

// Set once by the driver, read by provider tasks on any loop.
atomic::SharedCell<const ProviderLoadedHook>& loadedHook() {
    static auto* hook = new atomic::SharedCell<const ProviderLoadedHook>();
    return *hook;
}

// The QUIC stack reads these switches once per connection; once off they stay off for the process.
void updateExperimental(const config::Experimental& e) {
    if (e.QUICGoDisableGSO) constant::features::SetQUICDisableGSO();
    if (e.QUICGoDisableECN) constant::features::SetQUICDisableECN();
    resolver::SetEnableIP4P(e.IP4PEnable);
}

void updateUsers(const std::vector<auth::AuthUser>& users) {
    auth::AuthenticatorPtr authenticator = auth::NewAuthenticator(users);
    listenerauth::Default()->SetAuthenticator(authenticator);
    if (authenticator) log::Infoln("Authentication of local server updated");
}

void updateSniffer(const sniffer::Config& settings) {
    auto [dispatcher, err] = sniffer::NewDispatcher(settings);
    if (err) log::Warnln("initial sniffer failed, err:%v", err);
    tunnel::UpdateSniffer(std::move(dispatcher));
    if (settings.Enable) {
        log::Infoln("Sniffer is loaded and working");
    } else {
        log::Infoln("Sniffer is closed");
    }
}

void updateDNS(const config::DNS& c, bool generalIPv6) {
    if (!c.Enable) {
        resolver::SetDefaultResolver(nullptr);
        resolver::SetDefaultEnhancer(nullptr);
        resolver::SetDefaultService(nullptr);
        resolver::SetProxyServerHostResolver(nullptr);
        resolver::SetDirectHostResolver(nullptr);
        dns::ReCreateServer("", nullptr, nullptr);
        return;
    }
    const bool ipv6 = generalIPv6 && c.IPv6;
    dns::Config rc;
    rc.NameServer = c.NameServer;
    rc.Fallback = c.Fallback;
    rc.DefaultNameserver = c.DefaultNameserver;
    rc.ProxyServerNameserver = c.ProxyServerNameserver;
    rc.DirectNameServer = c.DirectNameServer;
    rc.DirectFollowPolicy = c.DirectFollowPolicy;
    rc.IPv6Timeout = c.IPv6Timeout;
    rc.FallbackIPFilter = c.FallbackIPFilter;
    rc.FallbackDomainFilter = c.FallbackDomainFilter;
    rc.FallbackLazyQuery = c.FallbackLazyQuery;
    rc.NameServerPolicy = c.NameServerPolicy;
    rc.ProxyServerPolicy = c.ProxyServerPolicy;
    rc.CacheAlgorithm = c.CacheAlgorithm;
    rc.CacheMaxSize = c.CacheMaxSize;
    auto [main, proxy, direct] = dns::NewResolver(rc);

    dns::ResolverEnhancerPtr enhancer = dns::NewEnhancer(ipv6, c.EnhancedMode, c.FakeIPPool, c.FakeIPPool6,
                                                         c.FakeIPSkipper, c.FakeIPTTL, c.UseHosts);
    // The new enhancer takes over the mappings, so fake-IP answers survive the apply.
    if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::DefaultEnhancer())) {
        enhancer->PatchFrom(*old);
    }
    auto resolvers = std::make_shared<dns::Resolvers>(main, proxy, direct);
    resolver::ServicePtr service = dns::NewService(resolvers, enhancer);

    resolver::SetDefaultResolver(resolvers);
    resolver::SetDefaultEnhancer(enhancer);
    resolver::SetDefaultService(service);
    resolver::SetUseSystemHosts(c.UseSystemHosts);
    resolver::SetProxyServerHostResolver(proxy ? resolver::ResolverPtr(proxy) : resolver::ResolverPtr(main));
    resolver::SetDirectHostResolver(direct ? resolver::ResolverPtr(direct) : resolver::ResolverPtr(main));
    // The port is shared so that several loops read queries, each from a socket of its own.
    auto listen = inbound::NewListenConfig(c.ListenRoutingMark);
    listen->SetReusePort(true);
    dns::ReCreateServer(c.Listen, std::move(listen), service);
}

void updateNTP(const config::NTP& c) {
    if (!c.Enable) {
        ntp::ReCreateNTPService("", 0, "", tunnel::DefaultTunnel(), false);
        return;
    }
    std::string addr = c.Server.find(':') != std::string::npos ? gofmt::Sprintf("[%s]:%d", c.Server, c.Port)
                                                               : gofmt::Sprintf("%s:%d", c.Server, c.Port);
    ntp::ReCreateNTPService(std::move(addr), c.Interval, c.DialerProxy, tunnel::DefaultTunnel(),
                            c.WriteToSystem);
}

Task<void> loadOne(std::shared_ptr<constant::provider::Provider> p, ProviderType kind) {
    const std::string name = p->Name();
    if (p->VehicleType() == VehicleType::Compatible) {
        log::Infoln("Start initial compatible provider %s", name);
    } else {
        log::Infoln("Start initial provider %s", name);
    }
    if (Error err = co_await p->Initial()) {
        if (kind == ProviderType::Proxy) {
            log::Warnln("initial proxy provider %s error: %v", name, err);
        } else {
            log::Warnln("initial rule provider %s error: %v", name, err);
        }
        co_return;
    }
    if (std::shared_ptr<const ProviderLoadedHook> hook = loadedHook().Load(); hook && *hook) (*hook)(name);
}

template <class Map>
void loadProvider(const Map& providers, ProviderType kind) {
    for (const auto& [name, p] : providers) {
        (void)name;
        // Spread over the loops: a load with a health check does much work before its first
        // await, which would otherwise hold up the rest of the apply on this loop.
        if (p) runtime::SpawnOn(runtime::NextLoop(), loadOne(p, kind));
    }
}

// Forces each selectable group to the member stored for it, when the cache file has any.
Task<void> patchSelectGroup(const config::ProxyTable& proxies) {
    cachefile::CacheFile* cache = co_await cachefile::CacheAsync();
    auto read = [cache] { return cache->SelectedMap(); };
    auto selected = co_await runtime::Blocking(std::move(read));
    if (!selected || selected->empty()) co_return;
    for (const auto& [name, proxy] : proxies) {
        auto it = selected->find(name);
        if (it == selected->end() || !proxy) continue;
        auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(proxy->Adapter().get());
        if (group) group->ForceSet(it->second);
    }
}

Task<void> updateProfile(const config::Config& cfg) {
    profile::StoreSelected.store(cfg.Profile.StoreSelected);
    if (cfg.Profile.StoreSelected) co_await patchSelectGroup(cfg.Proxies);
}

Task<void> updateUpdater(const config::Config& cfg) {
    updater::SetGeoAutoUpdate(cfg.General.GeoAutoUpdate);
    updater::SetGeoUpdateInterval(static_cast<int>(cfg.General.GeoUpdateInterval));
    updater::UIUpdaterPtr ui = updater::NewUiUpdater(cfg.Controller.ExternalUI, cfg.Controller.ExternalUIURL,
                                                     cfg.Controller.ExternalUIName);
    updater::SetDefaultUiUpdater(ui);
    co_await ui->AutoDownloadUI();
}

Task<void> apply(const ConfigPtr& cfgPtr) {
    const config::Config& cfg = *cfgPtr;
    log::SetLevel(cfg.General.LogLevel);
    tunnel::OnSuspend();

    ca::ResetCertificate();
    for (const std::string& cert : cfg.TLS.CustomTrustCert) {
        if (Error err = ca::AddCertificate(cert)) log::Warnln("%s\nadd error: %s", cert, err.Message());
    }

    updateExperimental(cfg.Experimental);
    updateUsers(cfg.Users);

    // Each table goes in whole; the data path keeps reading the old one until the swap. The tables
    // are the configuration's own, shared rather than copied: it stays unchanged once applied, and
    // it is released off the loops when the next one replaces it.
    tunnel::UpdateProxies(
        std::shared_ptr<const std::map<std::string, constant::ProxyPtr>>(cfgPtr, &cfg.Proxies),
        std::shared_ptr<const std::map<std::string, constant::provider::ProxyProviderPtr>>(cfgPtr,
                                                                                           &cfg.Providers));
    tunnel::SubRulesPtr subRules = cfg.SubRules;
    if (!subRules) subRules = std::make_shared<const rules::common::SubRules>();
    tunnel::UpdateRules(cfg.Rules, std::move(subRules),
                        std::shared_ptr<const std::map<std::string, constant::provider::RuleProviderPtr>>(
                            cfgPtr, &cfg.RuleProviders));
    updateSniffer(cfg.Sniffer);

    resolver::SetDefaultHosts(cfg.Hosts);

    config::updateGeneral(cfg.General, true);

    updateDNS(cfg.DNS, cfg.General.IPv6);
    updateNTP(cfg.NTP);
    listener::PatchTunnel(cfg.Tunnels, tunnel::DefaultTunnel());

    tunnel::OnInnerLoading();
    inner::New(tunnel::DefaultTunnel());

    loadProvider(cfg.Providers, ProviderType::Proxy);
    co_await updateProfile(cfg);
    loadProvider(cfg.RuleProviders, ProviderType::Rule);

    releasePrevious(exchangeCurrent(cfgPtr));

    tunnel::OnRunning();
    co_await updateUpdater(cfg);
    resolver::ResetConnection();
}

}  // namespace

Task<void> ApplyConfig(ConfigPtr cfg, bool force) {
    (void)force;
    if (!cfg) co_return;
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(applyLock());
    // The providers' first checks dial every proxy: they start once the apply is done.
    adapter::provider::CheckHold hold = adapter::provider::HoldChecks();
    co_await apply(cfg);
}

ConfigPtr CurrentConfig() {
    std::lock_guard lock(current().mu);
    return current().cfg;
}

Result<std::string> readConfig(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return gofmt::Errorf("stat %s: %w", path, errors::FromErrno(errno));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return gofmt::Errorf("open %s: %w", path, errors::FromErrno(errno));
    std::string data;
    char chunk[64 * 1024];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        data.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    const bool failed = std::ferror(f) != 0;
    const int code = errno;
    std::fclose(f);
    if (failed) return gofmt::Errorf("read %s: %w", path, errors::FromErrno(code));
    if (data.empty()) return gofmt::Errorf("configuration file %s is empty", path);
    return data;
}

Task<Result<ConfigPtr>> ParseWithPath(std::string path) {
    auto parse = [path = std::move(path)]() -> Result<ConfigPtr> {
        Result<std::string> data = readConfig(path);
        if (!data) return data.Err();
        auto raw = config::UnmarshalRawConfig(*data);
        if (!raw) return raw.Err();
        Result<config::Config> cfg = config::ParseRawConfig(*raw);
        // The decoded document (every proxy's mapping, every rule's text) is freed on the pool,
        // not on the way to the apply.
        boost::asio::post(
            runtime::BlockingPool(),
            [done = std::make_unique<config::RawConfig>(std::move(*raw))]() mutable { done.reset(); });
        if (!cfg) return cfg.Err();
        return std::make_shared<config::Config>(std::move(*cfg));
    };
    co_return co_await runtime::Blocking(std::move(parse));
}

void Shutdown() {
    listener::Cleanup();
    if (resolver::EnhancerPtr e = resolver::DefaultEnhancer()) e->StoreFakePoolState();
    log::Warnln("Korvan shutting down");
}

void SetProviderLoadedHook(ProviderLoadedHook hook) {
    loadedHook().Exchange(hook ? std::make_shared<const ProviderLoadedHook>(std::move(hook)) : nullptr);
}

}  // namespace core::executor
