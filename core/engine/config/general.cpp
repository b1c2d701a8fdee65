/*
 * Carries the general settings between the raw config, the General record, the live state of the
 * engine's modules and JSON. parseGeneral builds the record from a document, updateGeneral writes
 * part of it into process-wide state, and GetGeneral reads a record back from that state.
 * temporaryUpdateGeneral joins the last two: it takes a snapshot, applies new values and returns a
 * function that puts the old ones back. The snapshot must come before the update, and the new
 * values stay in force for the whole process until that function is called.
 */
#include "core/engine/config/general.h"

#include <chrono>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/resource/resource.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/config/record_json.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/listener.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::config {

// This cannot fail: the removed fingerprint key is logged as an error and otherwise ignored.
General parseGeneral(const RawConfig& cfg) {
    if (!cfg.GlobalClientFingerprint.empty()) {
        log::Errorln(
            "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` "
            "directly on "
            "the proxy instead");
    }
    // Authentication, Tun, TuicServer and Sniffing are not set here and keep their defaults;
    // GetGeneral fills them from the running state.
    General g;
    g.Port = cfg.Port;
    g.SocksPort = cfg.SocksPort;
    g.RedirPort = cfg.RedirPort;
    g.TProxyPort = cfg.TProxyPort;
    g.MixedPort = cfg.MixedPort;
    g.ShadowSocksConfig = cfg.ShadowSocksConfig;
    g.VmessConfig = cfg.VmessConfig;
    g.AllowLan = cfg.AllowLan;
    g.SkipAuthPrefixes = cfg.SkipAuthPrefixes;
    g.LanAllowedIPs = cfg.LanAllowedIPs;
    g.LanDisAllowedIPs = cfg.LanDisAllowedIPs;
    g.BindAddress = cfg.BindAddress;
    g.InboundTfo = cfg.InboundTfo;
    g.InboundMPTCP = cfg.InboundMPTCP;
    g.UnifiedDelay = cfg.UnifiedDelay;
    g.Mode = cfg.Mode;
    g.LogLevel = cfg.LogLevel;
    g.IPv6 = cfg.IPv6;
    g.Interface = cfg.Interface;
    g.RoutingMark = cfg.RoutingMark;
    // These values are matched by position, so the order must follow the struct's members. A swap
    // would still compile and put a URL under the wrong database.
    g.GeoXUrl = {cfg.GeoXUrl.GeoIp, cfg.GeoXUrl.Mmdb, cfg.GeoXUrl.ASN, cfg.GeoXUrl.GeoSite};
    g.GeoAutoUpdate = cfg.GeoAutoUpdate;
    g.GeoUpdateInterval = cfg.GeoUpdateInterval;
    g.GeodataMode = cfg.GeodataMode;
    g.GeodataLoader = cfg.GeodataLoader;
    g.GeositeMatcher = cfg.GeositeMatcher;
    g.TCPConcurrent = cfg.TCPConcurrent;
    g.FindProcessMode = cfg.FindProcessMode;
    g.GlobalUA = cfg.GlobalUA;
    g.ETagSupport = cfg.ETagSupport;
    g.KeepAliveIdle = cfg.KeepAliveIdle;
    g.KeepAliveInterval = cfg.KeepAliveInterval;
    g.DisableKeepAlive = cfg.DisableKeepAlive;
    return g;
}

std::string MarshalGeneralJSON(const General& general) {
    auto json = detail::toJson(general);
    auto text = gofmt::MarshalJSON(json);
    // If the formatter fails, the library's own dump is returned, so the caller still gets JSON
    // text.
    return text ? *text : json.dump();
}

// Ports, bind address, LAN and auth prefixes, geo auto-update and the log level are not applied
// here, so a caller that needs those must set them itself. Values are stored one after another
// with no lock around the whole, so another thread may see a mix of old and new.
void updateGeneral(const General& general, bool logging) {
    using std::chrono::seconds;
    tunnel::SetMode(general.Mode);
    tunnel::SetFindProcessMode(general.FindProcessMode);
    // The resolver keeps the opposite flag, so the value is inverted here and again in GetGeneral.
    resolver::SetDisableIPv6(!general.IPv6);
    dialer::SetTcpConcurrent(general.TCPConcurrent);
    if (logging && general.TCPConcurrent) log::Infoln("Use tcp concurrent");
    inbound::SetTfo(general.InboundTfo);
    inbound::SetMPTCP(general.InboundMPTCP);
    keepalive::SetKeepAliveIdle(seconds(general.KeepAliveIdle));
    keepalive::SetKeepAliveInterval(seconds(general.KeepAliveInterval));
    keepalive::SetDisableKeepAlive(general.DisableKeepAlive);
    adapter::UnifiedDelaySwitch.store(general.UnifiedDelay);
    dialer::GlobalInterfaceName.Store(general.Interface);
    dialer::GlobalRoutingMark.store(static_cast<int32_t>(general.RoutingMark));
    // The mark is logged in hexadecimal, 255 as 0xff; zero logs nothing.
    if (logging && general.RoutingMark > 0) log::Infoln("Use routing mark: %#x", general.RoutingMark);
    iface::FlushCache();
    geodata::SetGeodataMode(general.GeodataMode);
    geodata::SetLoader(general.GeodataLoader);
    geodata::SetSiteMatcher(general.GeositeMatcher);
    geodata::SetGeoXUrls(
        {general.GeoXUrl.GeoIp, general.GeoXUrl.Mmdb, general.GeoXUrl.ASN, general.GeoXUrl.GeoSite});
    http::SetUA(general.GlobalUA);
    resource::SetETagSupport(general.ETagSupport);
}

namespace {

// Turns an empty list into nullopt, so in a snapshot a list that was never set and one set to
// empty look the same.
List<netip::Prefix> listOrNone(std::vector<netip::Prefix> prefixes) {
    if (prefixes.empty()) return std::nullopt;
    return prefixes;
}

}  // namespace

// The values come from the modules, not from a stored document, so they include changes made at
// run time since the last profile was applied.
General GetGeneral() {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    General g;
    const listener::Ports ports = listener::GetPorts();
    g.Port = ports.Port;
    g.SocksPort = ports.SocksPort;
    g.RedirPort = ports.RedirPort;
    g.TProxyPort = ports.TProxyPort;
    g.MixedPort = ports.MixedPort;
    g.ShadowSocksConfig = ports.ShadowSocksConfig;
    g.VmessConfig = ports.VmessConfig;
    // Without an authenticator the pointer is null and the user list keeps its default.
    if (auth::AuthenticatorPtr authenticator = listenerauth::Default()->Authenticator()) {
        g.Authentication = authenticator->Users();
    }
    g.Tun = listener::GetTunConf();
    g.TuicServer = listener::GetTuicConf();
    g.SkipAuthPrefixes = listOrNone(inbound::SkipAuthPrefixes());
    g.LanAllowedIPs = listOrNone(inbound::AllowedIPs());
    g.LanDisAllowedIPs = listOrNone(inbound::DisAllowedIPs());
    g.AllowLan = listener::AllowLan();
    g.BindAddress = listener::BindAddress();
    g.InboundTfo = inbound::Tfo();
    g.InboundMPTCP = inbound::MPTCP();
    g.Mode = tunnel::Mode();
    g.UnifiedDelay = adapter::UnifiedDelaySwitch.load();
    g.LogLevel = log::CurrentLevel();
    g.IPv6 = !resolver::DisableIPv6();
    g.Interface = dialer::GlobalInterfaceName.Load();
    g.RoutingMark = dialer::GlobalRoutingMark.load();
    const geodata::GeoXUrl urls = geodata::GeoXUrls();
    g.GeoXUrl = {urls.GeoIp, urls.Mmdb, urls.ASN, urls.GeoSite};
    g.GeoAutoUpdate = updater::GeoAutoUpdate();
    g.GeoUpdateInterval = updater::GeoUpdateInterval();
    g.GeodataMode = geodata::GeodataMode();
    g.GeodataLoader = geodata::LoaderName();
    g.GeositeMatcher = geodata::SiteMatcherName();
    g.TCPConcurrent = dialer::GetTcpConcurrent();
    g.FindProcessMode = tunnel::FindProcessMode();
    g.Sniffing = tunnel::IsSniffing();
    g.GlobalUA = http::UA();
    g.ETagSupport = resource::ETagSupport();
    // Durations are cut to whole seconds, the unit updateGeneral takes: 1500 ms would read back as
    // 1.
    g.KeepAliveIdle = duration_cast<seconds>(keepalive::KeepAliveIdle()).count();
    g.KeepAliveInterval = duration_cast<seconds>(keepalive::KeepAliveInterval()).count();
    g.DisableKeepAlive = keepalive::DisableKeepAlive();
    return g;
}

std::function<void()> temporaryUpdateGeneral(const General& general) {
    // Must run before the update, or the snapshot would hold the new values and the undo would
    // change nothing.
    General old = GetGeneral();
    updateGeneral(general, false);
    // The document's level too: what the parse itself logs (the cache file's repair, when the
    // fake-IP pool opens it) is kept or dropped as this profile asks, not as the one before it did.
    log::SetLevel(general.LogLevel);
    // The snapshot is moved into the function, so it outlives this call. Dropping the function
    // without calling it leaves the new settings in place. Calling it also overwrites changes made
    // to the same settings in between, so nested updates must be undone in reverse order. Ports
    // and other listener values in the snapshot are not restored, because updateGeneral does not
    // apply them.
    return [old = std::move(old)] {
        updateGeneral(old, false);
        log::SetLevel(old.LogLevel);
    };
}

}  // namespace core::config
