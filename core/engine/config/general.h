#pragma once

// The general settings: the record of the process-wide switches that no single section owns,
// how the document fills it, and the step that puts it in force (and back again for the length of
// a parse).

#include <cstdint>
#include <functional>
#include <string>

#include "core/engine/config/raw_config.h"
#include "core/engine/config/tun.h"
#include "core/engine/listener/config/tuic.h"

namespace core::config {

struct Inbound {
    int64_t Port = 0;
    int64_t SocksPort = 0;
    int64_t RedirPort = 0;
    int64_t TProxyPort = 0;
    int64_t MixedPort = 0;
    config::Tun Tun;
    listenerconfig::TuicServer TuicServer;
    std::string ShadowSocksConfig;
    std::string VmessConfig;
    List<std::string> Authentication;
    List<netip::Prefix> SkipAuthPrefixes;
    List<netip::Prefix> LanAllowedIPs;
    List<netip::Prefix> LanDisAllowedIPs;
    bool AllowLan = false;
    std::string BindAddress;
    bool InboundTfo = false;
    bool InboundMPTCP = false;
};

struct GeoXUrl {
    std::string GeoIp;
    std::string Mmdb;
    std::string ASN;
    std::string GeoSite;
    template <class V>
    void Visit(V& v) {
        v("geo-ip", GeoIp);
        v("mmdb", Mmdb);
        v("asn", ASN);
        v("geo-site", GeoSite);
    }
};

struct General : Inbound {
    TunnelMode Mode = TunnelMode::Rule;
    bool UnifiedDelay = false;
    log::LogLevel LogLevel = log::LogLevel::kInfo;
    bool IPv6 = false;
    std::string Interface;
    int64_t RoutingMark = 0;
    config::GeoXUrl GeoXUrl;
    bool GeoAutoUpdate = false;
    int64_t GeoUpdateInterval = 0;  // hours
    bool GeodataMode = false;
    std::string GeodataLoader;
    std::string GeositeMatcher;
    bool TCPConcurrent = false;
    config::FindProcessMode FindProcessMode = config::FindProcessMode::strict;
    bool Sniffing = false;
    std::string GlobalUA;
    bool ETagSupport = false;
    int64_t KeepAliveIdle = 0;      // seconds
    int64_t KeepAliveInterval = 0;  // seconds
    bool DisableKeepAlive = false;

    template <class V>
    void Visit(V& v) {
        v("port", Port);
        v("socks-port", SocksPort);
        v("redir-port", RedirPort);
        v("tproxy-port", TProxyPort);
        v("mixed-port", MixedPort);
        v("tun", Tun);
        v("tuic-server", TuicServer);
        v("ss-config", ShadowSocksConfig);
        v("vmess-config", VmessConfig);
        v("authentication", Authentication);
        v("skip-auth-prefixes", SkipAuthPrefixes);
        v("lan-allowed-ips", LanAllowedIPs);
        v("lan-disallowed-ips", LanDisAllowedIPs);
        v("allow-lan", AllowLan);
        v("bind-address", BindAddress);
        v("inbound-tfo", InboundTfo);
        v("inbound-mptcp", InboundMPTCP);
        v("mode", Mode);
        v("unified-delay", UnifiedDelay);
        v("log-level", LogLevel);
        v("ipv6", IPv6);
        v("interface-name", Interface);
        v("routing-mark", RoutingMark);
        v("geox-url", GeoXUrl);
        v("geo-auto-update", GeoAutoUpdate);
        v("geo-update-interval", GeoUpdateInterval);
        v("geodata-mode", GeodataMode);
        v("geodata-loader", GeodataLoader);
        v("geosite-matcher", GeositeMatcher);
        v("tcp-concurrent", TCPConcurrent);
        v("find-process-mode", FindProcessMode);
        v("sniffing", Sniffing);
        v("global-ua", GlobalUA);
        v("etag-support", ETagSupport);
        v("keep-alive-idle", KeepAliveIdle);
        v("keep-alive-interval", KeepAliveInterval);
        v("disable-keep-alive", DisableKeepAlive);
    }
};

// The document's general settings; Authentication, Sniffing and the TUN record stay empty here.
// A removed key that is still set is logged. Never fails.
General parseGeneral(const RawConfig& cfg);

std::string MarshalGeneralJSON(const General& general);

// Puts the settings in force, each replaced whole: the tunnel's mode and find-process mode, the
// resolver's IPv6 switch, TCP concurrency, the inbound Fast Open and Multipath TCP switches,
// keep-alive, unified delay, the default interface and routing mark (and a fresh interface
// table), the geodata settings, the user agent and entity-tag switch. With logging on, the
// concurrency and routing-mark lines are logged.
void updateGeneral(const General& general, bool logging);

// The settings as the running core has them: the ports and one-line inbounds that run, the TUN
// record of the running device (else the one applied last), the user names (no passwords) of the
// authenticator in force, the inbound access settings, and every value updateGeneral and the
// executor put in force. Takes no lock of the executor; during an apply it may mix old and new
// values.
General GetGeneral();

// Puts the settings in force without logging and gives the action that puts back those that were
// in force before.
std::function<void()> temporaryUpdateGeneral(const General& general);

}  // namespace core::config
