#pragma once

// The TLS privacy and camouflage blocks that several outbounds accept in their mappings
// (`ech-opts`, `reality-opts`, `restls-opts`, `shadow-tls-opts`, `jls-opts`, `tlsmirror-opts`):
// the option records and the step that checks each and gives its run-time settings. A block that
// is absent, or whose deciding keys are empty, turns its feature off: the step gives nothing.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/structure/structure.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/reality.h"
#include "core/engine/transport/restls/restls.h"
#include "core/engine/transport/jls/jls.h"
#include "core/engine/transport/shadowtls/shadowtls.h"

namespace core::outbound {

struct ECHOptions {
    bool Enable = false;
    std::string Config;           // an ECHConfigList in standard Base64; empty: looked up in DNS
    std::string QueryServerName;  // the name looked up; empty: the handshake's server name

    // The source of ECHConfigLists; null when ECH is off. A lookup goes through the resolver of
    // proxy server names at each handshake that asks, and its failure fails only that handshake.
    Result<ech::ConfigPtr> Parse() const;
};
ZV_RECORD(ECHOptions, ZV_FIELD(Enable, "proxy:enable,omitempty") ZV_FIELD(Config, "proxy:config,omitempty")
                          ZV_FIELD(QueryServerName, "proxy:query-server-name,omitempty"))

struct RealityOptions {
    std::string PublicKey;  // X25519, URL-safe Base64 without padding; empty turns REALITY off
    std::string ShortID;    // up to 16 hexadecimal digits
    bool SupportX25519MLKEM768 = false;

    Result<std::optional<tls::RealityConfig>> Parse() const;
};
ZV_RECORD(RealityOptions,
          ZV_FIELD(PublicKey, "proxy:public-key") ZV_FIELD(ShortID, "proxy:short-id,omitempty")
              ZV_FIELD(SupportX25519MLKEM768, "proxy:support-x25519mlkem768,omitempty"))

// The Restls client configuration (server name, password, version hint, script, browser hello).
using RestlsConfig = restls::Config;

struct RestlsOptions {
    std::string Password;
    std::string VersionHint;
    std::string RestlsScript;

    // Nothing when all three keys are empty.
    Result<std::optional<RestlsConfig>> Parse(const std::string& serverName,
                                              const std::string& clientFingerprint) const;
};
ZV_RECORD(RestlsOptions,
          ZV_FIELD(Password, "proxy:password,omitempty") ZV_FIELD(VersionHint, "proxy:version-hint,omitempty")
              ZV_FIELD(RestlsScript, "proxy:restls-script,omitempty"))

// Password and version (1 to 3).
using ShadowTLSConfig = shadowtls::Config;

struct ShadowTLSOptions {
    std::string Password;
    int Version = 0;  // 0 means 2

    Result<std::optional<ShadowTLSConfig>> Parse() const;
};
ZV_RECORD(ShadowTLSOptions,
          ZV_FIELD(Password, "proxy:password,omitempty") ZV_FIELD(Version, "proxy:version,omitempty"))

// The JLS user: name and password.
using JLSConfig = jls::User;

struct JLSOptions {
    std::string Username;
    std::string Password;

    // Nothing when both are empty; one without the other is an error.
    Result<std::optional<JLSConfig>> Parse() const;
};
ZV_RECORD(JLSOptions, ZV_FIELD(Username, "proxy:username") ZV_FIELD(Password, "proxy:password"))

// The nested records of a TLSMirror block; the run-time settings hold the same records.
struct TLSMirrorTimeSpec {
    uint64_t BaseNanoseconds = 0;
    uint64_t UniformRandomMultiplierNanoseconds = 0;
};
ZV_RECORD(TLSMirrorTimeSpec, ZV_FIELD(BaseNanoseconds, "proxy:base-nanoseconds,omitempty")
                                 ZV_FIELD(UniformRandomMultiplierNanoseconds,
                                          "proxy:uniform-random-multiplier-nanoseconds,omitempty"))

struct TLSMirrorTransportLayerPadding {
    bool Enabled = false;
};
ZV_RECORD(TLSMirrorTransportLayerPadding, ZV_FIELD(Enabled, "proxy:enabled,omitempty"))

struct TLSMirrorConnectionEnrolment {
    std::string PrimaryIngressOutbound;
    std::string PrimaryEgressOutbound;
};
ZV_RECORD(TLSMirrorConnectionEnrolment,
          ZV_FIELD(PrimaryIngressOutbound, "proxy:primary-ingress-outbound,omitempty")
              ZV_FIELD(PrimaryEgressOutbound, "proxy:primary-egress-outbound,omitempty"))

struct TLSMirrorTrafficHeader {
    std::string Name;
    std::string Value;
    std::vector<std::string> Values;
};
ZV_RECORD(TLSMirrorTrafficHeader,
          ZV_FIELD(Name, "proxy:name,omitempty") ZV_FIELD(Value, "proxy:value,omitempty")
              ZV_FIELD(Values, "proxy:values,omitempty"))

struct TLSMirrorTrafficTransferCandidate {
    int32_t Weight = 0;
    int GotoLocation = 0;  // index of a step
};
ZV_RECORD(TLSMirrorTrafficTransferCandidate,
          ZV_FIELD(Weight, "proxy:weight,omitempty") ZV_FIELD(GotoLocation, "proxy:goto-location,omitempty"))

struct TLSMirrorTrafficStep {
    std::string Name;
    std::string Host;
    std::string Path;
    std::string Method;
    std::vector<TLSMirrorTrafficHeader> Headers;
    std::vector<TLSMirrorTrafficTransferCandidate> NextStep;
    bool ConnectionReady = false;
    bool ConnectionRecallExit = false;
    std::optional<TLSMirrorTimeSpec> WaitTime;
    bool H2DoNotWaitForDownloadFinish = false;
};
ZV_RECORD(TLSMirrorTrafficStep,
          ZV_FIELD(Name, "proxy:name,omitempty") ZV_FIELD(Host, "proxy:host,omitempty")
              ZV_FIELD(Path, "proxy:path,omitempty") ZV_FIELD(Method, "proxy:method,omitempty")
                  ZV_FIELD(Headers, "proxy:headers,omitempty") ZV_FIELD(NextStep, "proxy:next-step,omitempty")
                      ZV_FIELD(ConnectionReady, "proxy:connection-ready,omitempty")
                          ZV_FIELD(ConnectionRecallExit, "proxy:connection-recall-exit,omitempty")
                              ZV_FIELD(WaitTime, "proxy:wait-time,omitempty")
                                  ZV_FIELD(H2DoNotWaitForDownloadFinish,
                                           "proxy:h2-do-not-wait-for-download-finish,omitempty"))

struct TLSMirrorTrafficGenerator {
    std::vector<TLSMirrorTrafficStep> Steps;
};
ZV_RECORD(TLSMirrorTrafficGenerator, ZV_FIELD(Steps, "proxy:steps,omitempty"))

// The TLSMirror client's settings. PrimaryKey is a secret of the user's configuration.
struct TLSMirrorConfig {
    std::string PrimaryKey;
    std::vector<uint16_t> ExplicitNonceCipherSuites;
    std::optional<TLSMirrorTimeSpec> DeferInstanceDerivedWrite;
    std::optional<TLSMirrorTransportLayerPadding> TransportLayerPadding;
    std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;  // absent when the block has none
    bool SequenceWatermarkingEnabled = false;
    std::optional<TLSMirrorTrafficGenerator> EmbeddedTrafficGenerator;  // absent without steps
};

struct TLSMirrorOptions {
    std::string PrimaryKey;  // empty turns TLSMirror off
    std::vector<uint16_t> ExplicitNonceCipherSuites;
    std::optional<TLSMirrorTimeSpec> DeferInstanceDerivedWriteTime;
    std::optional<TLSMirrorTransportLayerPadding> TransportLayerPadding;
    std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
    std::optional<TLSMirrorTrafficGenerator> EmbeddedTrafficGenerator;
    bool SequenceWatermarkingEnabled = false;

    // A copy in list order; nothing without a primary key. Never fails.
    std::optional<TLSMirrorConfig> Build() const;
};
ZV_RECORD(TLSMirrorOptions,
          ZV_FIELD(PrimaryKey, "proxy:primary-key,omitempty")
              ZV_FIELD(ExplicitNonceCipherSuites, "proxy:explicit-nonce-ciphersuites,omitempty")
                  ZV_FIELD(DeferInstanceDerivedWriteTime, "proxy:defer-instance-derived-write-time,omitempty")
                      ZV_FIELD(TransportLayerPadding, "proxy:transport-layer-padding,omitempty")
                          ZV_FIELD(ConnectionEnrolment, "proxy:connection-enrolment,omitempty")
                              ZV_FIELD(EmbeddedTrafficGenerator, "proxy:embedded-traffic-generator,omitempty")
                                  ZV_FIELD(SequenceWatermarkingEnabled,
                                           "proxy:sequence-watermarking-enabled,omitempty"))

// At most one camouflage mode may be on: the names of those that are, in the order given, fail with
// "security modes are mutually exclusive: A, B" when there are two or more.
Error CheckExclusiveModes(std::initializer_list<std::pair<bool, const char*>> modes);

// A parsed block as the read-only settings the TLS step shares between dials; null when it is off.
template <class T>
std::shared_ptr<const T> SharedSettings(std::optional<T> v) {
    if (!v) return nullptr;
    return std::make_shared<const T>(std::move(*v));
}

}  // namespace core::outbound
