#pragma once

// Settings records that the inbound servers receive: the fixed tunnels of the configuration's
// `tunnels` section, the users of an inbound's own list, and the camouflage, transport and
// multiplexing records that protocol servers embed. (auth_server.h: the local proxies' record.)

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/kcptun/config.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/listener/reality/reality.h"

namespace core::listenerconfig {

// One entry of the `tunnels` section: a fixed port forward.
struct Tunnel {
    std::vector<std::string> Network;
    std::string Address;
    std::string Target;
    std::string Proxy;  // empty: the rules decide

    // The short text form "tcp/udp,address,target[,proxy]" or a mapping with the four keys; the
    // mapping is taken as it is.
    Error UnmarshalYAML(const yaml::Value& node);
    friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// An authenticator over the given pairs in order; a name given twice keeps the later password.
auth::AuthenticatorPtr NewAuthenticator(const std::vector<std::pair<std::string, std::string>>& users);

// ---- camouflage layers -----------------------------------------------------------------------

struct ShadowTLSUser {
    std::string Name, Password;
    friend bool operator==(const ShadowTLSUser&, const ShadowTLSUser&) = default;
};
struct ShadowTLSHandshakeOptions {
    std::string Dest, Proxy;
    friend bool operator==(const ShadowTLSHandshakeOptions&, const ShadowTLSHandshakeOptions&) = default;
};
struct ShadowTLS {
    bool Enable = false;
    int Version = 0;
    std::string Password;
    std::optional<std::vector<ShadowTLSUser>> Users;
    ShadowTLSHandshakeOptions Handshake;
    std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
    bool StrictMode = false;
    std::string WildcardSNI;
    friend bool operator==(const ShadowTLS&, const ShadowTLS&) = default;
};

struct ResTLS {
    bool Enable = false;
    std::string Dest, Password, RestlsScript;
    int MinRecordLen = 0;
    uint64_t RateLimit = 0;
    std::string Proxy;
    // The record as JSON text; the field names are the keys, the password as its digest.
    std::string String() const;
    friend bool operator==(const ResTLS&, const ResTLS&) = default;
};

struct JLSUser {
    std::string Username, Password;
    friend bool operator==(const JLSUser&, const JLSUser&) = default;
};
struct JLSConfig {
    bool Enable = false;
    std::optional<std::vector<JLSUser>> Users;
    std::string SNI, Dest;
    std::optional<std::vector<std::string>> ALPN;  // absent when the option's list is empty
    std::string Proxy;
    uint64_t RateLimit = 0;
    friend bool operator==(const JLSConfig&, const JLSConfig&) = default;
};

struct RealityLimitFallback {
    uint64_t AfterBytes = 0, BytesPerSec = 0, BurstBytesPerSec = 0;
    friend bool operator==(const RealityLimitFallback&, const RealityLimitFallback&) = default;
};
struct RealityConfig {
    std::string Dest, PrivateKey;
    std::vector<std::string> ShortID, ServerNames;
    int MaxTimeDifference = 0;
    std::string Proxy;
    RealityLimitFallback LimitFallbackUpload, LimitFallbackDownload;
    friend bool operator==(const RealityConfig&, const RealityConfig&) = default;
};

struct TLSMirrorTimeSpec {
    uint64_t BaseNanoseconds = 0, UniformRandomMultiplierNanoseconds = 0;
    friend bool operator==(const TLSMirrorTimeSpec&, const TLSMirrorTimeSpec&) = default;
};
struct TLSMirrorTransportLayerPadding {
    bool Enabled = false;
    friend bool operator==(const TLSMirrorTransportLayerPadding&,
                           const TLSMirrorTransportLayerPadding&) = default;
};
struct TLSMirrorConnectionEnrolment {
    std::string PrimaryIngressOutbound, PrimaryEgressOutbound;
    friend bool operator==(const TLSMirrorConnectionEnrolment&,
                           const TLSMirrorConnectionEnrolment&) = default;
};
struct TLSMirrorConfig {
    std::string PrimaryKey, Dest, Proxy;
    std::vector<uint16_t> ExplicitNonceCipherSuites;
    TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
    TLSMirrorTransportLayerPadding TransportLayerPadding;
    std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
    bool SequenceWatermarkingEnabled = false;
    friend bool operator==(const TLSMirrorConfig&, const TLSMirrorConfig&) = default;
};

// The TLSMirror transport's own forms of the sub-records.
struct TLSMirrorTransportEnrolment {
    std::string PrimaryIngressOutbound, PrimaryEgressOutbound;
};
struct TLSMirrorTransportTimeSpec {
    uint64_t BaseNanoseconds = 0, UniformRandomMultiplierNanoseconds = 0;
};
std::optional<TLSMirrorTransportEnrolment> Build(const std::optional<TLSMirrorConnectionEnrolment>& e);
TLSMirrorTransportTimeSpec Build(const TLSMirrorTimeSpec& t);
bool Build(const TLSMirrorTransportLayerPadding& p);

// ---- transports ------------------------------------------------------------------------------

// The KCP tunnel transport's settings; 0 and empty leave the transport's defaults.
using KcpTunConfig = kcptun::Config;
struct KcpTun : KcpTunConfig {
    bool Enable = false;
    friend bool operator==(const KcpTun&, const KcpTun&) = default;
};

struct MKCPConfig {
    bool Enable = false;
    uint32_t MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;
    bool Congestion = false;
    uint32_t WriteBuffer = 0, ReadBuffer = 0;
    std::string Seed, Header;
    friend bool operator==(const MKCPConfig&, const MKCPConfig&) = default;
};
// The mKCP transport's configuration.
struct MKCPTransportConfig {
    uint32_t MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;
    bool Congestion = false;
    uint32_t WriteBuffer = 0, ReadBuffer = 0;
    std::string Seed, Header;
};
MKCPTransportConfig Build(const MKCPConfig& c);

struct MekyaConfig {
    bool Enable = false;
    std::string URL;
    int H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
        MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
    MKCPConfig KCP;
    friend bool operator==(const MekyaConfig&, const MekyaConfig&) = default;
};
// The Mekya transport's configuration: its mKCP settings come from its own `kcp` record.
struct MekyaTransportConfig {
    MKCPTransportConfig KCP;
    std::string URL;
    int H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
        MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
};
MekyaTransportConfig Build(const MekyaConfig& c);

struct XHTTPConfig {
    std::string Path, Host, Mode, XPaddingBytes;
    bool XPaddingObfsMode = false;
    std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod,
        SessionPlacement, SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey,
        UplinkChunkSize;
    bool NoSSEHeader = false;
    std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
    friend bool operator==(const XHTTPConfig&, const XHTTPConfig&) = default;
};

struct SimpleObfs {
    bool Enable = false;
    std::string Mode;
    friend bool operator==(const SimpleObfs&, const SimpleObfs&) = default;
};

// ---- multiplexing ----------------------------------------------------------------------------

struct BrutalOptions {
    bool Enabled = false;
    std::string Up, Down;  // a bare number is Mbps, else e.g. "100 Mbps"
    friend bool operator==(const BrutalOptions&, const BrutalOptions&) = default;
};
struct MuxOption {
    bool Padding = false;
    BrutalOptions Brutal;
    friend bool operator==(const MuxOption&, const MuxOption&) = default;
};

// ---- the records' texts -----------------------------------------------------------------------

// "sha256:" and the first 8 bytes of the secret's SHA-256 in hex; "" for no secret. The texts show
// secrets this way, so that a changed secret still changes the text.
std::string DigestOf(const std::string& secret);
// The JSON text as the servers report it (<, > and & escaped); "" when it cannot be encoded.
std::string Text(const nlohmann::ordered_json& j);
// Each record with its keys in field order; secrets (passwords, keys, seeds) as their digests.
nlohmann::ordered_json ToJSON(const ShadowTLS& s);
nlohmann::ordered_json ToJSON(const ResTLS& r);
nlohmann::ordered_json ToJSON(const JLSConfig& c);
nlohmann::ordered_json ToJSON(const reality::Config& c);
nlohmann::ordered_json ToJSON(const TLSMirrorConfig& c);
nlohmann::ordered_json ToJSON(const KcpTun& k);
nlohmann::ordered_json ToJSON(const MKCPConfig& c);
nlohmann::ordered_json ToJSON(const MekyaConfig& c);
nlohmann::ordered_json ToJSON(const XHTTPConfig& c);
nlohmann::ordered_json ToJSON(const SimpleObfs& s);
nlohmann::ordered_json ToJSON(const MuxOption& m);

}  // namespace core::listenerconfig
