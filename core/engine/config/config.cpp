#include "core/engine/config/config.h"

#include <chrono>
#include <thread>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/config/sniffer.h"
#include "core/engine/config/tun.h"
#include "core/engine/config/values.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/listener/parse.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::config {

namespace {

// Runs the action when the scope ends, whichever way.
class scopeRestore {
  public:
    explicit scopeRestore(std::function<void()> restore) : restore_(std::move(restore)) {}
    ~scopeRestore() {
        if (restore_) restore_();
    }
    scopeRestore(const scopeRestore&) = delete;
    scopeRestore& operator=(const scopeRestore&) = delete;

  private:
    std::function<void()> restore_;
};

// Outbounds with nameserver lists of their own parse them as the DNS section does.
const bool nameServerListHookInstalled = [] {
    dns::SetNameServerListHook(
        [](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); });
    return true;
}();

// The keys the `tuic-server` section offers; the rest of the record stays empty.
listenerconfig::TuicServer tuicServerOf(const RawTuicServer& raw) {
    listenerconfig::TuicServer t;
    t.Enable = raw.Enable;
    t.Listen = raw.Listen;
    t.Token = raw.Token;
    t.Users = raw.Users;
    t.Certificate = raw.Certificate;
    t.PrivateKey = raw.PrivateKey;
    t.CongestionController = raw.CongestionController;
    t.MaxIdleTime = raw.MaxIdleTime;
    t.AuthenticationTimeout = raw.AuthenticationTimeout;
    t.ALPN = raw.ALPN;
    t.MaxUdpRelayPacketSize = raw.MaxUdpRelayPacketSize;
    t.CWND = raw.CWND;
    return t;
}

Result<std::vector<listenerconfig::Tunnel>> parseTunnels(const RawConfig& raw, const ProxyTable& proxies) {
    std::vector<listenerconfig::Tunnel> out;
    if (!raw.Tunnels) return out;
    out.reserve(raw.Tunnels->size());
    for (std::size_t i = 0; i < raw.Tunnels->size(); ++i) {
        listenerconfig::Tunnel t;
        if (Error err = t.UnmarshalYAML((*raw.Tunnels)[i])) return gofmt::Errorf("tunnels[%d]: %w", i, err);
        if (!t.Proxy.empty() && !proxies.count(t.Proxy)) {
            return gofmt::Errorf("tunnel proxy %s not found", t.Proxy);
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

Result<ListenerTable> parseListeners(const RawConfig& cfg) {
    ListenerTable listeners;
    if (!cfg.Listeners) return listeners;
    for (std::size_t i = 0; i < cfg.Listeners->size(); ++i) {
        auto l = listener::ParseListener((*cfg.Listeners)[i]);
        if (!l) return gofmt::Errorf("listener %d: %w", i, l.Err());
        const std::string name = (*l)->Name();
        if (listeners.count(name)) return gofmt::Errorf("listener %s is the duplicate name", name);
        listeners.emplace(name, std::move(*l));
    }
    return listeners;
}

Result<Config> ParseRawConfig(RawConfig& raw) {
    log::Infoln("Start initial configuration in progress");
    const auto start = std::chrono::steady_clock::now();

    Config config;
    config.General = parseGeneral(raw);
    const scopeRestore restore(temporaryUpdateGeneral(config.General));
    // The apply reads the stored selections: the cache file opens beside the parse, under the
    // document's level as it would under the apply, and is waited for before the level goes back.
    struct Joiner {
        std::thread t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } ahead;
    if (raw.Profile.StoreSelected) ahead.t = cachefile::StartOpenAhead();

    auto controller = parseController(raw);
    if (!controller) return controller.Err();
    config.Controller = std::move(*controller);

    config.Experimental = {raw.Experimental.QUICGoDisableGSO, raw.Experimental.QUICGoDisableECN,
                           raw.Experimental.IP4PEnable};
    config.IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, orEmpty(raw.IPTables.Bypass),
                       raw.IPTables.DNSRedirect};
    config.NTP = {raw.NTP.Enable,   raw.NTP.Server,      raw.NTP.Port,
                  raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
    config.Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
    config.TLS = {raw.TLS.Certificate,    raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
                  raw.TLS.ClientAuthCert, raw.TLS.EchKey,     orEmpty(raw.TLS.CustomTrustCert)};

    auto proxies = parseProxies(raw, tunnel::DefaultTunnel());
    if (!proxies) return proxies.Err();
    config.Proxies = std::move(proxies->Proxies);
    config.Providers = std::move(proxies->Providers);

    auto listeners = parseListeners(raw);
    if (!listeners) return listeners.Err();
    config.Listeners = std::move(*listeners);

    log::Infoln("Geodata Loader mode: %s", geodata::LoaderName());
    log::Infoln("Geosite Matcher implementation: %s", geodata::SiteMatcherName());

    auto ruleProviders = parseRuleProviders(raw, tunnel::DefaultTunnel());
    if (!ruleProviders) return ruleProviders.Err();
    config.RuleProviders = std::move(*ruleProviders);

    auto subRules = parseSubRules(raw, config.Proxies, config.RuleProviders);
    if (!subRules) return subRules.Err();
    config.SubRules = std::move(*subRules);

    auto rules =
        parseRules(orEmpty(raw.Rule), config.Proxies, config.RuleProviders, config.SubRules, "rules");
    if (!rules) return rules.Err();
    config.Rules = std::move(*rules);

    auto hosts = parseHosts(raw);
    if (!hosts) return hosts.Err();
    config.Hosts = std::move(*hosts);

    // Without IPv6 the fake-IP pool and the TUN device get no IPv6 range.
    if (!raw.IPv6 || !verifyIP6()) {
        raw.DNS.FakeIPRange6.clear();
        raw.Tun.Inet6Address.reset();
    }

    auto dns = parseDNS(raw, config.RuleProviders);
    if (!dns) return dns.Err();
    config.DNS = std::move(*dns);

    config.General.Tun = parseTun(raw.Tun, config.DNS);
    config.General.TuicServer = tuicServerOf(raw.TuicServer);
    config.Users = parseAuthentication(orEmpty(raw.Authentication));

    auto tunnels = parseTunnels(raw, config.Proxies);
    if (!tunnels) return tunnels.Err();
    config.Tunnels = std::move(*tunnels);

    auto sniffer = parseSniffer(raw.Sniffer, config.RuleProviders);
    if (!sniffer) return sniffer.Err();
    config.Sniffer = std::move(*sniffer);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Infoln("Initial configuration complete, total time: %dms", static_cast<int64_t>(elapsed.count()));
    return config;
}

Result<Config> Parse(std::string_view text) {
    auto raw = UnmarshalRawConfig(text);
    if (!raw) return raw.Err();
    return ParseRawConfig(*raw);
}

}  // namespace core::config
