#include "core/engine/config/general.h"

#include <chrono>

#include "core/engine/adapter/adapter.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/resource/resource.h"
#include "core/engine/config/record_json.h"

namespace core::config {

General parseGeneral(const RawConfig& cfg) {
    if (!cfg.GlobalClientFingerprint.empty()) {
        log::Errorln(
            "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` "
            "directly on "
            "the proxy instead");
    }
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
    return text ? *text : json.dump();
}

void updateGeneral(const General& general, bool logging) {
    using std::chrono::seconds;
    resolver::SetDisableIPv6(!general.IPv6);
    dialer::SetTcpConcurrent(general.TCPConcurrent);
    if (logging && general.TCPConcurrent) log::Infoln("Use tcp concurrent");
    keepalive::SetKeepAliveIdle(seconds(general.KeepAliveIdle));
    keepalive::SetKeepAliveInterval(seconds(general.KeepAliveInterval));
    keepalive::SetDisableKeepAlive(general.DisableKeepAlive);
    adapter::UnifiedDelaySwitch.store(general.UnifiedDelay);
    dialer::GlobalInterfaceName.Store(general.Interface);
    dialer::GlobalRoutingMark.store(static_cast<int32_t>(general.RoutingMark));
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

// The settings that updateGeneral puts in force, read back from where it put them.
General settingsInForce() {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    General g;
    g.IPv6 = !resolver::DisableIPv6();
    g.TCPConcurrent = dialer::GetTcpConcurrent();
    g.KeepAliveIdle = duration_cast<seconds>(keepalive::KeepAliveIdle()).count();
    g.KeepAliveInterval = duration_cast<seconds>(keepalive::KeepAliveInterval()).count();
    g.DisableKeepAlive = keepalive::DisableKeepAlive();
    g.UnifiedDelay = adapter::UnifiedDelaySwitch.load();
    g.Interface = dialer::GlobalInterfaceName.Load();
    g.RoutingMark = dialer::GlobalRoutingMark.load();
    g.GeodataMode = geodata::GeodataMode();
    g.GeodataLoader = geodata::LoaderName();
    g.GeositeMatcher = geodata::SiteMatcherName();
    const geodata::GeoXUrl urls = geodata::GeoXUrls();
    g.GeoXUrl = {urls.GeoIp, urls.Mmdb, urls.ASN, urls.GeoSite};
    g.GlobalUA = http::UA();
    g.ETagSupport = resource::ETagSupport();
    return g;
}

}  // namespace

std::function<void()> temporaryUpdateGeneral(const General& general) {
    General old = settingsInForce();
    updateGeneral(general, false);
    return [old = std::move(old)] { updateGeneral(old, false); };
}

}  // namespace core::config
