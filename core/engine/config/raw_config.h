#pragma once

// The configuration document model: RawConfig and its section records, the defaults every
// document is decoded over, and UnmarshalRawConfig. Decoding is blocking work (callers run it on
// the blocking pool); the YAML reader bounds the document's size, nesting and alias expansion.
//
// Lists and mappings are optional: absent (null) and empty are different values, and the JSON form
// writes them differently (null and []). Each record lists its keys once in Visit, which the
// decoder and the JSON writer share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/orderedmap/orderedmap.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/component/process/process.h"
#include "core/engine/constant/dns.h"
#include "core/engine/constant/tun.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::config {

template <class T>
using List = std::optional<std::vector<T>>;
template <class T>
using Dict = std::optional<std::map<std::string, T>>;

// Routing mode of the tunnel (`mode`) and when a connection's owning process is looked up
// (`find-process-mode`): the tunnel's and the process lookup's own types, read without regard to
// case ("invalid mode", "invalid find process mode").
using TunnelMode = tunnel::TunnelMode;
using FindProcessMode = process::FindProcessMode;
// The decoder's form of process::Set.
Error UnmarshalText(FindProcessMode& mode, std::string_view text);

// Passed to Visit: the key, the field, and whether the JSON form leaves the field out when it is
// empty, zero or false.
inline constexpr bool kOmitEmpty = true;

struct RawCors {
    List<std::string> AllowOrigins;
    bool AllowPrivateNetwork = true;
    template <class V>
    void Visit(V& v) {
        v("allow-origins", AllowOrigins);
        v("allow-private-network", AllowPrivateNetwork);
    }
};

struct RawNTP {
    bool Enable = false;
    std::string Server;
    int64_t Port = 123;
    int64_t Interval = 30;  // minutes
    std::string DialerProxy;
    bool WriteToSystem = false;
    template <class V>
    void Visit(V& v) {
        v("enable", Enable);
        v("server", Server);
        v("port", Port);
        v("interval", Interval);
        v("dialer-proxy", DialerProxy);
        v("write-to-system", WriteToSystem);
    }
};

struct RawTuicServer {
    bool Enable = false;
    std::string Listen;
    List<std::string> Token;
    Dict<std::string> Users;
    std::string Certificate;
    std::string PrivateKey;
    std::string CongestionController;
    int64_t MaxIdleTime = 15000;           // milliseconds
    int64_t AuthenticationTimeout = 1000;  // milliseconds
    List<std::string> ALPN;
    int64_t MaxUdpRelayPacketSize = 1500;  // bytes
    int64_t CWND = 0;
    template <class V>
    void Visit(V& v) {
        v("enable", Enable);
        v("listen", Listen);
        v("token", Token);
        v("users", Users);
        v("certificate", Certificate);
        v("private-key", PrivateKey);
        v("congestion-controller", CongestionController);
        v("max-idle-time", MaxIdleTime);
        v("authentication-timeout", AuthenticationTimeout);
        v("alpn", ALPN);
        v("max-udp-relay-packet-size", MaxUdpRelayPacketSize);
        v("cwnd", CWND);
    }
};

// Carried, not acted on.
struct RawIPTables {
    bool Enable = false;
    std::string InboundInterface = "lo";
    List<std::string> Bypass;
    bool DNSRedirect = true;
    template <class V>
    void Visit(V& v) {
        v("enable", Enable);
        v("inbound-interface", InboundInterface);
        v("bypass", Bypass);
        v("dns-redirect", DNSRedirect);
    }
};

struct RawExperimental {
    List<std::string> Fingerprints;  // accepted, not used
    bool QUICGoDisableGSO = false;
    bool QUICGoDisableECN = true;
    bool IP4PEnable = false;
    template <class V>
    void Visit(V& v) {
        v("fingerprints", Fingerprints);
        v("quic-disable-gso", QUICGoDisableGSO);
        v("quic-disable-ecn", QUICGoDisableECN);
        v("dialer-ip4p-convert", IP4PEnable);
    }
};

struct RawProfile {
    bool StoreSelected = true;
    bool StoreFakeIP = false;
    template <class V>
    void Visit(V& v) {
        v("store-selected", StoreSelected);
        v("store-fake-ip", StoreFakeIP);
    }
};

struct RawGeoXUrl {
    std::string GeoIp;
    std::string Mmdb;
    std::string ASN;
    std::string GeoSite;
    template <class V>
    void Visit(V& v) {
        v("geoip", GeoIp);
        v("mmdb", Mmdb);
        v("asn", ASN);
        v("geosite", GeoSite);
    }
};

struct RawTLS {
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    List<std::string> CustomTrustCert;
    template <class V>
    void Visit(V& v) {
        v("certificate", Certificate);
        v("private-key", PrivateKey);
        v("client-auth-type", ClientAuthType);
        v("client-auth-cert", ClientAuthCert);
        v("ech-key", EchKey);
        v("custom-certifactes", CustomTrustCert);
    }
};

// Accepted and ignored.
struct RawVarnelForAndroid {
    bool AppendSystemDNS = false;
    std::string UiSubtitlePattern;
    template <class V>
    void Visit(V& v) {
        v("append-system-dns", AppendSystemDNS);
        v("ui-subtitle-pattern", UiSubtitlePattern);
    }
};

struct RawFallbackFilter {
    bool GeoIP = true;
    std::string GeoIPCode = "CN";
    List<std::string> IPCIDR;
    List<std::string> Domain;
    List<std::string> GeoSite;
    template <class V>
    void Visit(V& v) {
        v("geoip", GeoIP);
        v("geoip-code", GeoIPCode);
        v("ipcidr", IPCIDR);
        v("domain", Domain);
        v("geosite", GeoSite);
    }
};

struct RawDNS {
    bool Enable = false;
    bool PreferH3 = false;
    bool IPv6 = false;
    uint32_t IPv6Timeout = 100;  // milliseconds
    bool UseHosts = true;
    bool UseSystemHosts = true;
    bool RespectRules = false;
    List<std::string> NameServer;
    List<std::string> Fallback;
    RawFallbackFilter FallbackFilter;
    bool FallbackLazyQuery = false;
    std::string Listen;
    int64_t ListenRoutingMark = 0;
    constant::DNSMode EnhancedMode = constant::DNSMode::RedirHost;
    std::string FakeIPRange = "198.18.0.1/16";
    std::string FakeIPRange6;
    List<std::string> FakeIPFilter;
    constant::FilterMode FakeIPFilterMode = constant::FilterMode::Blacklist;
    int64_t FakeIPTTL = 1;  // seconds
    List<std::string> DefaultNameserver;
    std::string CacheAlgorithm;
    int64_t CacheMaxSize = 0;
    std::optional<orderedmap::OrderedMap> NameServerPolicy;
    List<std::string> ProxyServerNameserver;
    std::optional<orderedmap::OrderedMap> ProxyServerNameserverPolicy;
    List<std::string> DirectNameServer;
    bool DirectNameServerFollowPolicy = false;
    template <class V>
    void Visit(V& v) {
        v("enable", Enable);
        v("prefer-h3", PreferH3);
        v("ipv6", IPv6);
        v("ipv6-timeout", IPv6Timeout);
        v("use-hosts", UseHosts);
        v("use-system-hosts", UseSystemHosts);
        v("respect-rules", RespectRules);
        v("nameserver", NameServer);
        v("fallback", Fallback);
        v("fallback-filter", FallbackFilter);
        v("fallback-lazy-query", FallbackLazyQuery);
        v("listen", Listen);
        v("listen-routing-mark", ListenRoutingMark);
        v("enhanced-mode", EnhancedMode);
        v("fake-ip-range", FakeIPRange);
        v("fake-ip-range6", FakeIPRange6);
        v("fake-ip-filter", FakeIPFilter);
        v("fake-ip-filter-mode", FakeIPFilterMode);
        v("fake-ip-ttl", FakeIPTTL);
        v("default-nameserver", DefaultNameserver);
        v("cache-algorithm", CacheAlgorithm);
        v("cache-max-size", CacheMaxSize);
        v("nameserver-policy", NameServerPolicy);
        v("proxy-server-nameserver", ProxyServerNameserver);
        v("proxy-server-nameserver-policy", ProxyServerNameserverPolicy);
        v("direct-nameserver", DirectNameServer);
        v("direct-nameserver-follow-policy", DirectNameServerFollowPolicy);
    }
};

struct RawTun {
    bool Enable = false;
    std::string Device;
    constant::TUNStack Stack = constant::TUNStack::GVisor;
    List<std::string> DNSHijack;
    bool AutoRoute = true;
    bool AutoDetectInterface = true;
    uint32_t MTU = 0;
    bool GSO = false;
    uint32_t GSOMaxSize = 0;
    List<netip::Prefix> Inet6Address;
    int64_t IPRoute2TableIndex = 0;
    int64_t IPRoute2RuleIndex = 0;
    bool AutoRedirect = false;
    uint32_t AutoRedirectInputMark = 0;
    uint32_t AutoRedirectOutputMark = 0;
    int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
    List<netip::Addr> LoopbackAddress;
    bool StrictRoute = false;
    List<netip::Prefix> RouteAddress;
    List<std::string> RouteAddressSet;
    List<netip::Prefix> RouteExcludeAddress;
    List<std::string> RouteExcludeAddressSet;
    List<std::string> IncludeInterface;
    List<std::string> ExcludeInterface;
    List<uint32_t> IncludeUID;
    List<std::string> IncludeUIDRange;
    List<uint32_t> ExcludeUID;
    List<std::string> ExcludeUIDRange;
    List<uint16_t> ExcludeSrcPort;
    List<std::string> ExcludeSrcPortRange;
    List<uint16_t> ExcludeDstPort;
    List<std::string> ExcludeDstPortRange;
    List<int64_t> IncludeAndroidUser;
    List<std::string> IncludePackage;
    List<std::string> ExcludePackage;
    List<std::string> IncludeMACAddress;
    List<std::string> ExcludeMACAddress;
    bool EndpointIndependentNat = false;
    int64_t UDPTimeout = 0;   // seconds
    int64_t ICMPTimeout = 0;  // seconds
    bool DisableICMPForwarding = false;
    int64_t FileDescriptor = 0;
    List<netip::Prefix> Inet4RouteAddress;
    List<netip::Prefix> Inet6RouteAddress;
    List<netip::Prefix> Inet4RouteExcludeAddress;
    List<netip::Prefix> Inet6RouteExcludeAddress;
    bool RecvMsgX = true;
    bool SendMsgX = false;
    template <class V>
    void Visit(V& v) {
        VisitWith(v, [] {});
    }
    // after runs where the TUN option record has its extra key.
    template <class V, class F>
    void VisitWith(V& v, F&& after) {
        v("enable", Enable);
        v("device", Device);
        v("stack", Stack);
        v("dns-hijack", DNSHijack);
        v("auto-route", AutoRoute);
        v("auto-detect-interface", AutoDetectInterface);
        v("mtu", MTU, kOmitEmpty);
        v("gso", GSO, kOmitEmpty);
        v("gso-max-size", GSOMaxSize, kOmitEmpty);
        after();
        v("inet6-address", Inet6Address, kOmitEmpty);
        v("iproute2-table-index", IPRoute2TableIndex, kOmitEmpty);
        v("iproute2-rule-index", IPRoute2RuleIndex, kOmitEmpty);
        v("auto-redirect", AutoRedirect, kOmitEmpty);
        v("auto-redirect-input-mark", AutoRedirectInputMark, kOmitEmpty);
        v("auto-redirect-output-mark", AutoRedirectOutputMark, kOmitEmpty);
        v("auto-redirect-iproute2-fallback-rule-index", AutoRedirectIPRoute2FallbackRuleIndex, kOmitEmpty);
        v("loopback-address", LoopbackAddress, kOmitEmpty);
        v("strict-route", StrictRoute, kOmitEmpty);
        v("route-address", RouteAddress, kOmitEmpty);
        v("route-address-set", RouteAddressSet, kOmitEmpty);
        v("route-exclude-address", RouteExcludeAddress, kOmitEmpty);
        v("route-exclude-address-set", RouteExcludeAddressSet, kOmitEmpty);
        v("include-interface", IncludeInterface, kOmitEmpty);
        v("exclude-interface", ExcludeInterface, kOmitEmpty);
        v("include-uid", IncludeUID, kOmitEmpty);
        v("include-uid-range", IncludeUIDRange, kOmitEmpty);
        v("exclude-uid", ExcludeUID, kOmitEmpty);
        v("exclude-uid-range", ExcludeUIDRange, kOmitEmpty);
        v("exclude-src-port", ExcludeSrcPort, kOmitEmpty);
        v("exclude-src-port-range", ExcludeSrcPortRange, kOmitEmpty);
        v("exclude-dst-port", ExcludeDstPort, kOmitEmpty);
        v("exclude-dst-port-range", ExcludeDstPortRange, kOmitEmpty);
        v("include-android-user", IncludeAndroidUser, kOmitEmpty);
        v("include-package", IncludePackage, kOmitEmpty);
        v("exclude-package", ExcludePackage, kOmitEmpty);
        v("include-mac-address", IncludeMACAddress, kOmitEmpty);
        v("exclude-mac-address", ExcludeMACAddress, kOmitEmpty);
        v("endpoint-independent-nat", EndpointIndependentNat, kOmitEmpty);
        v("udp-timeout", UDPTimeout, kOmitEmpty);
        v("icmp-timeout", ICMPTimeout, kOmitEmpty);
        v("disable-icmp-forwarding", DisableICMPForwarding, kOmitEmpty);
        v("file-descriptor", FileDescriptor);
        v("inet4-route-address", Inet4RouteAddress, kOmitEmpty);
        v("inet6-route-address", Inet6RouteAddress, kOmitEmpty);
        v("inet4-route-exclude-address", Inet4RouteExcludeAddress, kOmitEmpty);
        v("inet6-route-exclude-address", Inet6RouteExcludeAddress, kOmitEmpty);
        v("recvmsgx", RecvMsgX, kOmitEmpty);
        v("sendmsgx", SendMsgX, kOmitEmpty);
    }
};

struct RawSniffingConfig {
    List<std::string> Ports;
    std::optional<bool> OverrideDest;
    template <class V>
    void Visit(V& v) {
        v("ports", Ports);
        v("override-destination", OverrideDest);
    }
};

struct RawSniffer {
    bool Enable = false;
    bool OverrideDest = true;
    List<std::string> Sniffing;
    List<std::string> ForceDomain;
    List<std::string> SkipSrcAddress;
    List<std::string> SkipDstAddress;
    List<std::string> SkipDomain;
    List<std::string> Ports;
    bool ForceDnsMapping = true;
    bool ParsePureIp = true;
    Dict<RawSniffingConfig> Sniff;
    template <class V>
    void Visit(V& v) {
        v("enable", Enable);
        v("override-destination", OverrideDest);
        v("sniffing", Sniffing);
        v("force-domain", ForceDomain);
        v("skip-src-address", SkipSrcAddress);
        v("skip-dst-address", SkipDstAddress);
        v("skip-domain", SkipDomain);
        v("port-whitelist", Ports);
        v("force-dns-mapping", ForceDnsMapping);
        v("parse-pure-ip", ParsePureIp);
        v("sniff", Sniff);
    }
};

struct RawConfig {
    int64_t Port = 0;
    int64_t SocksPort = 0;
    int64_t RedirPort = 0;
    int64_t TProxyPort = 0;
    int64_t MixedPort = 0;
    std::string ShadowSocksConfig;
    std::string VmessConfig;
    bool InboundTfo = false;
    bool InboundMPTCP = false;
    List<std::string> Authentication;
    List<netip::Prefix> SkipAuthPrefixes;
    List<netip::Prefix> LanAllowedIPs;
    List<netip::Prefix> LanDisAllowedIPs;
    bool AllowLan = false;
    std::string BindAddress = "*";
    TunnelMode Mode = TunnelMode::Rule;
    bool UnifiedDelay = false;
    log::LogLevel LogLevel = log::LogLevel::kInfo;
    bool IPv6 = true;
    std::string ExternalController;
    int64_t ExternalControllerRoutingMark = 0;
    std::string ExternalControllerPipe;
    std::string ExternalControllerUnix;
    std::string ExternalControllerTLS;
    RawCors ExternalControllerCors;
    std::string ExternalUI;
    std::string ExternalUIURL;
    std::string ExternalUIName;
    std::string ExternalDohServer;
    std::string Secret;
    std::string Interface;
    int64_t RoutingMark = 0;
    // Fixed-target tunnel entries, a mapping or a one-line text each; read by the listener side.
    List<yaml::Value> Tunnels;
    bool GeoAutoUpdate = false;
    int64_t GeoUpdateInterval = 24;  // hours
    bool GeodataMode = false;
    std::string GeodataLoader = "memconservative";
    std::string GeositeMatcher;
    bool TCPConcurrent = false;
    config::FindProcessMode FindProcessMode = config::FindProcessMode::strict;
    std::string GlobalClientFingerprint;
    std::string GlobalUA;
    bool ETagSupport = true;
    int64_t KeepAliveIdle = 0;      // seconds
    int64_t KeepAliveInterval = 0;  // seconds
    bool DisableKeepAlive = false;
    Dict<yaml::Mapping> ProxyProvider;
    Dict<yaml::Mapping> RuleProvider;
    List<yaml::Mapping> Proxy;
    List<yaml::Mapping> ProxyGroup;
    List<std::string> Rule;
    Dict<std::vector<std::string>> SubRules;
    List<yaml::Mapping> Listeners;
    Dict<yaml::Value> Hosts;
    RawDNS DNS;
    RawNTP NTP;
    RawTun Tun;
    RawTuicServer TuicServer;
    RawIPTables IPTables;
    RawExperimental Experimental;
    RawProfile Profile;
    RawGeoXUrl GeoXUrl;
    RawSniffer Sniffer;
    RawTLS TLS;
    std::optional<RawVarnelForAndroid> VarnelForAndroid;

    // keyRule is "rules" in YAML and "rule" in the JSON form.
    template <class V>
    void Visit(V& v, std::string_view keyRule = "rules") {
        v("port", Port);
        v("socks-port", SocksPort);
        v("redir-port", RedirPort);
        v("tproxy-port", TProxyPort);
        v("mixed-port", MixedPort);
        v("ss-config", ShadowSocksConfig);
        v("vmess-config", VmessConfig);
        v("inbound-tfo", InboundTfo);
        v("inbound-mptcp", InboundMPTCP);
        v("authentication", Authentication);
        v("skip-auth-prefixes", SkipAuthPrefixes);
        v("lan-allowed-ips", LanAllowedIPs);
        v("lan-disallowed-ips", LanDisAllowedIPs);
        v("allow-lan", AllowLan);
        v("bind-address", BindAddress);
        v("mode", Mode);
        v("unified-delay", UnifiedDelay);
        v("log-level", LogLevel);
        v("ipv6", IPv6);
        v("external-controller", ExternalController);
        v("external-controller-routing-mark", ExternalControllerRoutingMark);
        v("external-controller-pipe", ExternalControllerPipe);
        v("external-controller-unix", ExternalControllerUnix);
        v("external-controller-tls", ExternalControllerTLS);
        v("external-controller-cors", ExternalControllerCors);
        v("external-ui", ExternalUI);
        v("external-ui-url", ExternalUIURL);
        v("external-ui-name", ExternalUIName);
        v("external-doh-server", ExternalDohServer);
        v("secret", Secret);
        v("interface-name", Interface);
        v("routing-mark", RoutingMark);
        v("tunnels", Tunnels);
        v("geo-auto-update", GeoAutoUpdate);
        v("geo-update-interval", GeoUpdateInterval);
        v("geodata-mode", GeodataMode);
        v("geodata-loader", GeodataLoader);
        v("geosite-matcher", GeositeMatcher);
        v("tcp-concurrent", TCPConcurrent);
        v("find-process-mode", FindProcessMode);
        v("global-client-fingerprint", GlobalClientFingerprint);
        v("global-ua", GlobalUA);
        v("etag-support", ETagSupport);
        v("keep-alive-idle", KeepAliveIdle);
        v("keep-alive-interval", KeepAliveInterval);
        v("disable-keep-alive", DisableKeepAlive);
        v("proxy-providers", ProxyProvider);
        v("rule-providers", RuleProvider);
        v("proxies", Proxy);
        v("proxy-groups", ProxyGroup);
        v(keyRule, Rule);
        v("sub-rules", SubRules);
        v("listeners", Listeners);
        v("hosts", Hosts);
        v("dns", DNS);
        v("ntp", NTP);
        v("tun", Tun);
        v("tuic-server", TuicServer);
        v("iptables", IPTables);
        v("experimental", Experimental);
        v("profile", Profile);
        v("geox-url", GeoXUrl);
        v("sniffer", Sniffer);
        v("tls", TLS);
        v("varnel-for-android", VarnelForAndroid);
    }
};

// The core's version, which the default user agent carries.
inline constexpr std::string_view kCoreVersion = "1.10.0";

// A fresh record with every default; lists and mappings are new on every call. The default of
// geodata-mode is the geodata mode in force.
RawConfig DefaultRawConfig();

// Decodes document text over the defaults. An age-armoured document is decrypted first
// ("decrypt config error: %w"); with no identity configured it always fails there. Syntax and
// type errors name the line and the key.
Result<RawConfig> UnmarshalRawConfig(std::string_view text);

// The JSON form the core driver hands the app: the YAML keys (but `rule` for the rules),
// enumerations as their texts, prefixes in CIDR form.
std::string MarshalRawConfigJSON(const RawConfig& raw);

}  // namespace core::config
