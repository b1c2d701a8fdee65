#pragma once

// The camouflage, transport and multiplexing sub-records of inbound options as the configuration
// writes them, and their conversions to the settings records the servers receive.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/structure/structure.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/reality/reality.h"

namespace core::listenerinbound {

// clang-format off
struct ShadowTLSUser {
    std::string Name, Password;
    listenerconfig::ShadowTLSUser Build() const { return {Name, Password}; }
    friend bool operator==(const ShadowTLSUser&, const ShadowTLSUser&) = default;
};
ZV_RECORD(ShadowTLSUser, ZV_FIELD(Name, "inbound:name,omitempty") ZV_FIELD(Password, "inbound:password,omitempty"))

struct ShadowTLSHandshakeOptions {
    std::string Dest, Proxy;
    listenerconfig::ShadowTLSHandshakeOptions Build() const { return {Dest, Proxy}; }
    friend bool operator==(const ShadowTLSHandshakeOptions&, const ShadowTLSHandshakeOptions&) = default;
};
ZV_RECORD(ShadowTLSHandshakeOptions, ZV_FIELD(Dest, "inbound:dest") ZV_FIELD(Proxy, "inbound:proxy,omitempty"))

struct ShadowTLS {
    bool Enable = false;
    int Version = 0;
    std::string Password;
    std::optional<std::vector<ShadowTLSUser>> Users;
    ShadowTLSHandshakeOptions Handshake;
    std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
    bool StrictMode = false;
    std::string WildcardSNI;
    listenerconfig::ShadowTLS Build() const;
    friend bool operator==(const ShadowTLS&, const ShadowTLS&) = default;
};
ZV_RECORD(ShadowTLS,
          ZV_FIELD(Enable, "inbound:enable")
          ZV_FIELD(Version, "inbound:version,omitempty")
          ZV_FIELD(Password, "inbound:password,omitempty")
          ZV_FIELD(Users, "inbound:users,omitempty")
          ZV_FIELD(Handshake, "inbound:handshake,omitempty")
          ZV_FIELD(HandshakeForServerName, "inbound:handshake-for-server-name,omitempty")
          ZV_FIELD(StrictMode, "inbound:strict-mode,omitempty")
          ZV_FIELD(WildcardSNI, "inbound:wildcard-sni,omitempty"))

struct ResTLS {
    bool Enable = false;
    std::string Dest, Password, RestlsScript;
    int MinRecordLen = 0;
    uint64_t RateLimit = 0;
    std::string Proxy;
    listenerconfig::ResTLS Build() const { return {Enable, Dest, Password, RestlsScript, MinRecordLen, RateLimit, Proxy}; }
    friend bool operator==(const ResTLS&, const ResTLS&) = default;
};
ZV_RECORD(ResTLS,
          ZV_FIELD(Enable, "inbound:enable")
          ZV_FIELD(Dest, "inbound:dest")
          ZV_FIELD(Password, "inbound:password")
          ZV_FIELD(RestlsScript, "inbound:restls-script,omitempty")
          ZV_FIELD(MinRecordLen, "inbound:min-record-len,omitempty")
          ZV_FIELD(RateLimit, "inbound:rate-limit,omitempty")
          ZV_FIELD(Proxy, "inbound:proxy,omitempty"))

struct JLSUser {
    std::string Username, Password;
    listenerconfig::JLSUser Build() const { return {Username, Password}; }
    friend bool operator==(const JLSUser&, const JLSUser&) = default;
};
ZV_RECORD(JLSUser, ZV_FIELD(Username, "inbound:username") ZV_FIELD(Password, "inbound:password"))

struct JLSConfig {
    bool Enable = false;
    std::optional<std::vector<JLSUser>> Users;
    std::string SNI, Dest;
    std::vector<std::string> ALPN;
    std::string Proxy;
    uint64_t RateLimit = 0;
    listenerconfig::JLSConfig Build() const;
    friend bool operator==(const JLSConfig&, const JLSConfig&) = default;
};
ZV_RECORD(JLSConfig,
          ZV_FIELD(Enable, "inbound:enable")
          ZV_FIELD(Users, "inbound:users")
          ZV_FIELD(SNI, "inbound:sni,omitempty")
          ZV_FIELD(Dest, "inbound:dest")
          ZV_FIELD(ALPN, "inbound:alpn,omitempty")
          ZV_FIELD(Proxy, "inbound:proxy,omitempty")
          ZV_FIELD(RateLimit, "inbound:rate-limit,omitempty"))

struct RealityLimitFallback {
    uint64_t AfterBytes = 0, BytesPerSec = 0, BurstBytesPerSec = 0;
    friend bool operator==(const RealityLimitFallback&, const RealityLimitFallback&) = default;
};
ZV_RECORD(RealityLimitFallback,
          ZV_FIELD(AfterBytes, "inbound:after-bytes,omitempty")
          ZV_FIELD(BytesPerSec, "inbound:bytes-per-sec,omitempty")
          ZV_FIELD(BurstBytesPerSec, "inbound:burst-bytes-per-sec,omitempty"))

struct RealityConfig {
    std::string Dest, PrivateKey;
    std::vector<std::string> ShortID, ServerNames;
    int MaxTimeDifference = 0;
    std::string Proxy;
    RealityLimitFallback LimitFallbackUpload, LimitFallbackDownload;
    reality::Config Build() const;
    friend bool operator==(const RealityConfig&, const RealityConfig&) = default;
};
ZV_RECORD(RealityConfig,
          ZV_FIELD(Dest, "inbound:dest")
          ZV_FIELD(PrivateKey, "inbound:private-key")
          ZV_FIELD(ShortID, "inbound:short-id")
          ZV_FIELD(ServerNames, "inbound:server-names")
          ZV_FIELD(MaxTimeDifference, "inbound:max-time-difference,omitempty")
          ZV_FIELD(Proxy, "inbound:proxy,omitempty")
          ZV_FIELD(LimitFallbackUpload, "inbound:limit-fallback-upload,omitempty")
          ZV_FIELD(LimitFallbackDownload, "inbound:limit-fallback-download,omitempty"))

struct TLSMirrorTimeSpec {
    uint64_t BaseNanoseconds = 0, UniformRandomMultiplierNanoseconds = 0;
    listenerconfig::TLSMirrorTimeSpec Build() const { return {BaseNanoseconds, UniformRandomMultiplierNanoseconds}; }
    friend bool operator==(const TLSMirrorTimeSpec&, const TLSMirrorTimeSpec&) = default;
};
ZV_RECORD(TLSMirrorTimeSpec,
          ZV_FIELD(BaseNanoseconds, "inbound:base-nanoseconds,omitempty")
          ZV_FIELD(UniformRandomMultiplierNanoseconds, "inbound:uniform-random-multiplier-nanoseconds,omitempty"))

struct TLSMirrorTransportLayerPadding {
    bool Enabled = false;
    listenerconfig::TLSMirrorTransportLayerPadding Build() const { return {Enabled}; }
    friend bool operator==(const TLSMirrorTransportLayerPadding&, const TLSMirrorTransportLayerPadding&) = default;
};
ZV_RECORD(TLSMirrorTransportLayerPadding, ZV_FIELD(Enabled, "inbound:enabled,omitempty"))

struct TLSMirrorConnectionEnrolment {
    std::string PrimaryIngressOutbound, PrimaryEgressOutbound;
    friend bool operator==(const TLSMirrorConnectionEnrolment&, const TLSMirrorConnectionEnrolment&) = default;
};
ZV_RECORD(TLSMirrorConnectionEnrolment,
          ZV_FIELD(PrimaryIngressOutbound, "inbound:primary-ingress-outbound,omitempty")
          ZV_FIELD(PrimaryEgressOutbound, "inbound:primary-egress-outbound,omitempty"))
// An absent sub-record stays absent.
std::optional<listenerconfig::TLSMirrorConnectionEnrolment> Build(const std::optional<TLSMirrorConnectionEnrolment>& e);

struct TLSMirrorConfig {
    std::string PrimaryKey, Dest, Proxy;
    std::vector<uint16_t> ExplicitNonceCipherSuites;
    TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
    TLSMirrorTransportLayerPadding TransportLayerPadding;
    std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
    bool SequenceWatermarkingEnabled = false;
    listenerconfig::TLSMirrorConfig Build() const;
    friend bool operator==(const TLSMirrorConfig&, const TLSMirrorConfig&) = default;
};
ZV_RECORD(TLSMirrorConfig,
          ZV_FIELD(PrimaryKey, "inbound:primary-key,omitempty")
          ZV_FIELD(Dest, "inbound:dest,omitempty")
          ZV_FIELD(Proxy, "inbound:proxy,omitempty")
          ZV_FIELD(ExplicitNonceCipherSuites, "inbound:explicit-nonce-ciphersuites,omitempty")
          ZV_FIELD(DeferInstanceDerivedWriteTime, "inbound:defer-instance-derived-write-time,omitempty")
          ZV_FIELD(TransportLayerPadding, "inbound:transport-layer-padding,omitempty")
          ZV_FIELD(ConnectionEnrolment, "inbound:connection-enrolment,omitempty")
          ZV_FIELD(SequenceWatermarkingEnabled, "inbound:sequence-watermarking-enabled,omitempty"))

struct KcpTun {
    bool Enable = false;
    std::string Key, Crypt, Mode;
    int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0,
        DataShard = 0, ParityShard = 0, DSCP = 0;
    bool NoComp = false, AckNodelay = false;
    int NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0,
        FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
    listenerconfig::KcpTun Build() const;
    friend bool operator==(const KcpTun&, const KcpTun&) = default;
};
ZV_RECORD(KcpTun,
          ZV_FIELD(Enable, "inbound:enable")
          ZV_FIELD(Key, "inbound:key,omitempty")
          ZV_FIELD(Crypt, "inbound:crypt,omitempty")
          ZV_FIELD(Mode, "inbound:mode,omitempty")
          ZV_FIELD(Conn, "inbound:conn,omitempty")
          ZV_FIELD(AutoExpire, "inbound:autoexpire,omitempty")
          ZV_FIELD(ScavengeTTL, "inbound:scavengettl,omitempty")
          ZV_FIELD(MTU, "inbound:mtu,omitempty")
          ZV_FIELD(RateLimit, "inbound:ratelimit,omitempty")
          ZV_FIELD(SndWnd, "inbound:sndwnd,omitempty")
          ZV_FIELD(RcvWnd, "inbound:rcvwnd,omitempty")
          ZV_FIELD(DataShard, "inbound:datashard,omitempty")
          ZV_FIELD(ParityShard, "inbound:parityshard,omitempty")
          ZV_FIELD(DSCP, "inbound:dscp,omitempty")
          ZV_FIELD(NoComp, "inbound:nocomp,omitempty")
          ZV_FIELD(AckNodelay, "inbound:acknodelay,omitempty")
          ZV_FIELD(NoDelay, "inbound:nodelay,omitempty")
          ZV_FIELD(Interval, "inbound:interval,omitempty")
          ZV_FIELD(Resend, "inbound:resend,omitempty")
          ZV_FIELD(NoCongestion, "inbound:nc,omitempty")
          ZV_FIELD(SockBuf, "inbound:sockbuf,omitempty")
          ZV_FIELD(SmuxVer, "inbound:smuxver,omitempty")
          ZV_FIELD(SmuxBuf, "inbound:smuxbuf,omitempty")
          ZV_FIELD(FrameSize, "inbound:framesize,omitempty")
          ZV_FIELD(StreamBuf, "inbound:streambuf,omitempty")
          ZV_FIELD(KeepAlive, "inbound:keepalive,omitempty"))

struct MKCPConfig {
    bool Enable = false;
    uint32_t MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;
    bool Congestion = false;
    uint32_t WriteBuffer = 0, ReadBuffer = 0;
    std::string Seed, Header;
    listenerconfig::MKCPConfig Build() const {
        return {Enable, MTU, TTI, UplinkCapacity, DownlinkCapacity, Congestion, WriteBuffer, ReadBuffer, Seed, Header};
    }
    friend bool operator==(const MKCPConfig&, const MKCPConfig&) = default;
};
ZV_RECORD(MKCPConfig,
          ZV_FIELD(Enable, "inbound:enable,omitempty")
          ZV_FIELD(MTU, "inbound:mtu,omitempty")
          ZV_FIELD(TTI, "inbound:tti,omitempty")
          ZV_FIELD(UplinkCapacity, "inbound:uplink-capacity,omitempty")
          ZV_FIELD(DownlinkCapacity, "inbound:downlink-capacity,omitempty")
          ZV_FIELD(Congestion, "inbound:congestion,omitempty")
          ZV_FIELD(WriteBuffer, "inbound:write-buffer,omitempty")
          ZV_FIELD(ReadBuffer, "inbound:read-buffer,omitempty")
          ZV_FIELD(Seed, "inbound:seed,omitempty")
          ZV_FIELD(Header, "inbound:header,omitempty"))

struct MekyaConfig {
    bool Enable = false;
    std::string URL;
    int H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
        MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
    MKCPConfig KCP;
    listenerconfig::MekyaConfig Build() const {
        return {Enable, URL, H2PoolSize, MaxWriteDelay, MaxRequestSize, PollingIntervalInitial, MaxWriteSize,
                MaxWriteDurationMs, MaxSimultaneousWriteConnection, PacketWritingBuffer, KCP.Build()};
    }
    friend bool operator==(const MekyaConfig&, const MekyaConfig&) = default;
};
ZV_RECORD(MekyaConfig,
          ZV_FIELD(Enable, "inbound:enable,omitempty")
          ZV_FIELD(URL, "inbound:url,omitempty")
          ZV_FIELD(H2PoolSize, "inbound:h2-pool-size,omitempty")
          ZV_FIELD(MaxWriteDelay, "inbound:max-write-delay,omitempty")
          ZV_FIELD(MaxRequestSize, "inbound:max-request-size,omitempty")
          ZV_FIELD(PollingIntervalInitial, "inbound:polling-interval-initial,omitempty")
          ZV_FIELD(MaxWriteSize, "inbound:max-write-size,omitempty")
          ZV_FIELD(MaxWriteDurationMs, "inbound:max-write-duration-ms,omitempty")
          ZV_FIELD(MaxSimultaneousWriteConnection, "inbound:max-simultaneous-write-connection,omitempty")
          ZV_FIELD(PacketWritingBuffer, "inbound:packet-writing-buffer,omitempty")
          ZV_FIELD(KCP, "inbound:kcp,omitempty"))

struct BrutalOptions {
    bool Enabled = false;
    std::string Up, Down;
    friend bool operator==(const BrutalOptions&, const BrutalOptions&) = default;
};
ZV_RECORD(BrutalOptions,
          ZV_FIELD(Enabled, "inbound:enabled,omitempty")
          ZV_FIELD(Up, "inbound:up,omitempty")
          ZV_FIELD(Down, "inbound:down,omitempty"))

struct MuxOption {
    bool Padding = false;
    BrutalOptions Brutal;
    listenerconfig::MuxOption Build() const { return {Padding, {Brutal.Enabled, Brutal.Up, Brutal.Down}}; }
    friend bool operator==(const MuxOption&, const MuxOption&) = default;
};
ZV_RECORD(MuxOption, ZV_FIELD(Padding, "inbound:padding,omitempty") ZV_FIELD(Brutal, "inbound:brutal,omitempty"))

struct XHTTPConfig {
    std::string Path, Host, Mode, XPaddingBytes;
    bool XPaddingObfsMode = false;
    std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod,
        SessionPlacement, SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
    bool NoSSEHeader = false;
    std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
    listenerconfig::XHTTPConfig Build() const;
    friend bool operator==(const XHTTPConfig&, const XHTTPConfig&) = default;
};
ZV_RECORD(XHTTPConfig,
          ZV_FIELD(Path, "inbound:path,omitempty")
          ZV_FIELD(Host, "inbound:host,omitempty")
          ZV_FIELD(Mode, "inbound:mode,omitempty")
          ZV_FIELD(XPaddingBytes, "inbound:x-padding-bytes,omitempty")
          ZV_FIELD(XPaddingObfsMode, "inbound:x-padding-obfs-mode,omitempty")
          ZV_FIELD(XPaddingKey, "inbound:x-padding-key,omitempty")
          ZV_FIELD(XPaddingHeader, "inbound:x-padding-header,omitempty")
          ZV_FIELD(XPaddingPlacement, "inbound:x-padding-placement,omitempty")
          ZV_FIELD(XPaddingMethod, "inbound:x-padding-method,omitempty")
          ZV_FIELD(UplinkHTTPMethod, "inbound:uplink-http-method,omitempty")
          ZV_FIELD(SessionPlacement, "inbound:session-placement,omitempty")
          ZV_FIELD(SessionKey, "inbound:session-key,omitempty")
          ZV_FIELD(SeqPlacement, "inbound:seq-placement,omitempty")
          ZV_FIELD(SeqKey, "inbound:seq-key,omitempty")
          ZV_FIELD(UplinkDataPlacement, "inbound:uplink-data-placement,omitempty")
          ZV_FIELD(UplinkDataKey, "inbound:uplink-data-key,omitempty")
          ZV_FIELD(UplinkChunkSize, "inbound:uplink-chunk-size,omitempty")
          ZV_FIELD(NoSSEHeader, "inbound:no-sse-header,omitempty")
          ZV_FIELD(ScStreamUpServerSecs, "inbound:sc-stream-up-server-secs,omitempty")
          ZV_FIELD(ScMaxBufferedPosts, "inbound:sc-max-buffered-posts,omitempty")
          ZV_FIELD(ScMaxEachPostBytes, "inbound:sc-max-each-post-bytes,omitempty"))

struct SimpleObfs {
    bool Enable = false;
    std::string Mode;
    listenerconfig::SimpleObfs Build() const { return {Enable, Mode}; }
    friend bool operator==(const SimpleObfs&, const SimpleObfs&) = default;
};
ZV_RECORD(SimpleObfs, ZV_FIELD(Enable, "inbound:enable,omitempty") ZV_FIELD(Mode, "inbound:mode,omitempty"))
// clang-format on

}  // namespace core::listenerinbound
