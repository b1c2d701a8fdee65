#pragma once

// ClientHello presets as data: a hello identity names a browser and version; its layout lists the
// cipher suites and the extensions in order, each extension kind written once below. A built
// hello may be edited (the extension objects are the caller's to change) and built again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/component/tls/wire.h"

namespace core::tls {

using wire::Bytes;
using wire::ByteView;

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// Groups.
inline constexpr uint16_t CurveP256 = 23;
inline constexpr uint16_t CurveP384 = 24;
inline constexpr uint16_t CurveP521 = 25;
inline constexpr uint16_t X25519 = 29;
inline constexpr uint16_t FFDHE2048 = 256;
inline constexpr uint16_t FFDHE3072 = 257;
inline constexpr uint16_t X25519MLKEM768 = 0x11EC;
// The pre-standard hybrid that Chrome offered before X25519MLKEM768: X25519 first, then Kyber768
// of the third NIST round.
inline constexpr uint16_t X25519Kyber768Draft00 = 0x6399;
// Stands for this connection's GREASE value in suite, group, version and scheme lists.
inline constexpr uint16_t GREASE_PLACEHOLDER = 0x0A0A;
bool IsGREASE(uint16_t v);

// Extension codes.
enum ExtensionType : uint16_t {
    extServerName = 0,
    extStatusRequest = 5,
    extSupportedCurves = 10,
    extSupportedPoints = 11,
    extSignatureAlgorithms = 13,
    extALPN = 16,
    extSCT = 18,
    extPadding = 21,
    extExtendedMasterSecret = 23,
    extCompressCertificate = 27,
    extRecordSizeLimit = 28,
    extDelegatedCredentials = 34,
    extSessionTicket = 35,
    extPreSharedKey = 41,
    extEarlyData = 42,
    extSupportedVersions = 43,
    extCookie = 44,
    extCertificateAuthorities = 47,
    extPSKModes = 45,
    extSignatureAlgorithmsCert = 50,
    extKeyShare = 51,
    extQUICTransportParameters = 57,
    extApplicationSettings = 17513,
    extApplicationSettingsNew = 17613,
    extChannelID = 30032,
    extEncryptedClientHello = 0xFE0D,
    extECHOuterExtensions = 0xFD00,
    extRenegotiationInfo = 0xFF01,
};

// Certificate compression algorithms.
inline constexpr uint16_t CertCompressionZlib = 1;
inline constexpr uint16_t CertCompressionBrotli = 2;
inline constexpr uint16_t CertCompressionZstd = 3;

struct KeyShareEntry {
    uint16_t Group = 0;
    Bytes Data;
};

// Randomisation weights of the "randomized" preset: the chance of each choice.
struct Weights {
    double Extensions_Append_ALPN = 0.7;
    double TLSVersMax_Set_VersionTLS13 = 0.4;
    double CipherSuites_Remove_RandomCiphers = 0.4;
    double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
    double SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = 0.59;
    double SigAndHashAlgos_Append_PSSWithSHA256 = 0.51;
    double SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0.9;
    double CurveIDs_Append_X25519 = 0.71;
    double CurveIDs_Append_CurveP521 = 0.46;
    double Extensions_Append_Padding = 0.62;
    double Extensions_Append_Status = 0.74;
    double Extensions_Append_SCT = 0.46;
    double Extensions_Append_Reneg = 0.75;
    double Extensions_Append_EMS = 0.77;
    double FirstKeyShare_Set_CurveP256 = 0.25;
    double Extensions_Append_ALPS = 0.33;
};
const Weights& DefaultWeights();

// Selects a preset: client name and version; the randomized preset also has a seed and weights.
struct ClientHelloID {
    std::string Client;
    std::string Version;
    std::optional<uint64_t> Seed;
    std::shared_ptr<const tls::Weights> Weights;
    std::string Str() const { return Client + "-" + Version; }
    bool operator==(const ClientHelloID& o) const {
        return Client == o.Client && Version == o.Version && Seed == o.Seed;
    }
};

// The per-connection values an extension needs while it is written.
struct HelloBuilder {
    std::string ServerName;  // empty or an IP: no server_name extension
    std::array<uint16_t, 8> Grease{};
    std::vector<KeyShareEntry> KeyShareData;  // public share of every group the hello offers
    std::vector<uint16_t> KeyShareOnly;       // after a HelloRetryRequest: the one group to send
    size_t PaddingLen = 0;                    // computed in a second pass
    bool Padding = false;
    Bytes Cookie;       // from a HelloRetryRequest
    Bytes PskIdentity;  // the ticket, when resuming
    uint32_t PskObfuscatedAge = 0;
    size_t PskBinderLen = 0;
    bool EarlyData = false;  // the resumed session's 0-RTT is offered
    Bytes EchOuter;         // the ECH extension body of an outer hello
    bool EchInner = false;  // write the inner ECH marker instead of GREASE ECH
    Bytes GreaseEch;        // this connection's GREASE ECH body
    ByteView Share(uint16_t group) const;
};

// Grease indexes, as BoringSSL numbers them.
enum GreaseIndex {
    kGreaseCipher = 0,
    kGreaseGroup = 1,
    kGreaseExtension1 = 2,
    kGreaseExtension2 = 3,
    kGreaseVersion = 4,
    kGreaseTicketExtension = 5,
    kGreaseSignature = 6
};

class TLSExtension {
  public:
    virtual ~TLSExtension() = default;
    virtual uint16_t ExtType(const HelloBuilder& b) const = 0;
    // Writes the body; false leaves the extension out of this hello.
    virtual bool WriteBody(const HelloBuilder& b, wire::Writer& w) const = 0;
    virtual std::shared_ptr<TLSExtension> Clone() const = 0;
};
using ExtensionPtr = std::shared_ptr<TLSExtension>;

template <class T>
class ExtensionBase : public TLSExtension {
  public:
    ExtensionPtr Clone() const override { return std::make_shared<T>(static_cast<const T&>(*this)); }
};

struct GREASEExtension : ExtensionBase<GREASEExtension> {
    bool Second = false;  // the trailing GREASE extension (a distinct value, one zero byte)
    explicit GREASEExtension(bool second = false) : Second(second) {}
    uint16_t ExtType(const HelloBuilder& b) const override {
        return b.Grease[Second ? kGreaseExtension2 : kGreaseExtension1];
    }
    bool WriteBody(const HelloBuilder&, wire::Writer& w) const override {
        if (Second) w.U8(0);
        return true;
    }
};

struct SNIExtension : ExtensionBase<SNIExtension> {
    uint16_t ExtType(const HelloBuilder&) const override { return extServerName; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

// An extension with fixed bytes: EMS, SCT, session ticket, channel id and unknown ones.
struct GenericExtension : ExtensionBase<GenericExtension> {
    uint16_t Id = 0;
    Bytes Data;
    GenericExtension(uint16_t id, Bytes data = {}) : Id(id), Data(std::move(data)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return Id; }
    bool WriteBody(const HelloBuilder&, wire::Writer& w) const override {
        w.Raw(Data);
        return true;
    }
};

struct SupportedCurvesExtension : ExtensionBase<SupportedCurvesExtension> {
    std::vector<uint16_t> Curves;
    explicit SupportedCurvesExtension(std::vector<uint16_t> c) : Curves(std::move(c)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return extSupportedCurves; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct SupportedPointsExtension : ExtensionBase<SupportedPointsExtension> {
    std::vector<uint8_t> Formats{0};
    uint16_t ExtType(const HelloBuilder&) const override { return extSupportedPoints; }
    bool WriteBody(const HelloBuilder&, wire::Writer& w) const override {
        w.Vec8(Formats);
        return true;
    }
};

struct ALPNExtension : ExtensionBase<ALPNExtension> {
    std::vector<std::string> AlpnProtocols;
    explicit ALPNExtension(std::vector<std::string> p) : AlpnProtocols(std::move(p)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return extALPN; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct StatusRequestExtension : ExtensionBase<StatusRequestExtension> {
    uint16_t ExtType(const HelloBuilder&) const override { return extStatusRequest; }
    bool WriteBody(const HelloBuilder&, wire::Writer& w) const override {
        w.U8(1);  // OCSP
        w.U16(0);
        w.U16(0);
        return true;
    }
};

struct SignatureAlgorithmsExtension : ExtensionBase<SignatureAlgorithmsExtension> {
    std::vector<uint16_t> Schemes;
    uint16_t Id = extSignatureAlgorithms;
    explicit SignatureAlgorithmsExtension(std::vector<uint16_t> s, uint16_t id = extSignatureAlgorithms)
        : Schemes(std::move(s)), Id(id) {}
    uint16_t ExtType(const HelloBuilder&) const override { return Id; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct KeyShareExtension : ExtensionBase<KeyShareExtension> {
    std::vector<uint16_t> Groups;  // GREASE_PLACEHOLDER writes a one-byte GREASE share
    explicit KeyShareExtension(std::vector<uint16_t> g) : Groups(std::move(g)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return extKeyShare; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct PSKKeyExchangeModesExtension : ExtensionBase<PSKKeyExchangeModesExtension> {
    std::vector<uint8_t> Modes{1};  // psk_dhe_ke
    uint16_t ExtType(const HelloBuilder&) const override { return extPSKModes; }
    bool WriteBody(const HelloBuilder&, wire::Writer& w) const override {
        w.Vec8(Modes);
        return true;
    }
};

struct SupportedVersionsExtension : ExtensionBase<SupportedVersionsExtension> {
    std::vector<uint16_t> Versions;
    explicit SupportedVersionsExtension(std::vector<uint16_t> v) : Versions(std::move(v)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return extSupportedVersions; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct CompressCertificateExtension : ExtensionBase<CompressCertificateExtension> {
    std::vector<uint16_t> Algorithms;
    explicit CompressCertificateExtension(std::vector<uint16_t> a) : Algorithms(std::move(a)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return extCompressCertificate; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct ApplicationSettingsExtension : ExtensionBase<ApplicationSettingsExtension> {
    uint16_t CodePoint = extApplicationSettings;
    std::vector<std::string> SupportedProtocols;
    ApplicationSettingsExtension(uint16_t cp, std::vector<std::string> p)
        : CodePoint(cp), SupportedProtocols(std::move(p)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return CodePoint; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct DelegatedCredentialsExtension : ExtensionBase<DelegatedCredentialsExtension> {
    std::vector<uint16_t> Schemes;
    explicit DelegatedCredentialsExtension(std::vector<uint16_t> s) : Schemes(std::move(s)) {}
    uint16_t ExtType(const HelloBuilder&) const override { return extDelegatedCredentials; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct RecordSizeLimitExtension : ExtensionBase<RecordSizeLimitExtension> {
    uint16_t Limit = 0x4001;
    explicit RecordSizeLimitExtension(uint16_t l) : Limit(l) {}
    uint16_t ExtType(const HelloBuilder&) const override { return extRecordSizeLimit; }
    bool WriteBody(const HelloBuilder&, wire::Writer& w) const override {
        w.U16(Limit);
        return true;
    }
};

// The ECH slot: GREASE ECH when no ECH is configured, the real outer or inner ECH otherwise.
struct EncryptedClientHelloExtension : ExtensionBase<EncryptedClientHelloExtension> {
    uint16_t ExtType(const HelloBuilder&) const override { return extEncryptedClientHello; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

// Pads the hello to 512 bytes when it is between 256 and 511 bytes long.
struct PaddingExtension : ExtensionBase<PaddingExtension> {
    uint16_t ExtType(const HelloBuilder&) const override { return extPadding; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

// Present only when a resumed session's early data is offered.
struct EarlyDataExtension : ExtensionBase<EarlyDataExtension> {
    uint16_t ExtType(const HelloBuilder&) const override { return extEarlyData; }
    bool WriteBody(const HelloBuilder& b, wire::Writer&) const override { return b.EarlyData; }
};

// Present only when a session is resumed; always last.
struct PreSharedKeyExtension : ExtensionBase<PreSharedKeyExtension> {
    uint16_t ExtType(const HelloBuilder&) const override { return extPreSharedKey; }
    bool WriteBody(const HelloBuilder& b, wire::Writer& w) const override;
};

struct ClientHelloLayout {
    std::vector<uint16_t> CipherSuites;
    std::vector<uint8_t> CompressionMethods{0};
    std::vector<ExtensionPtr> Extensions;
    uint16_t TLSVersMin = 0;
    uint16_t TLSVersMax = 0;
    // Chrome's per-connection order: every extension but GREASE, padding and pre_shared_key moves.
    bool ShuffleExtensions = false;
    ClientHelloLayout Clone() const;
};

// The layout of a preset; "Randomized" draws one from the identity's seed and weights.
std::optional<ClientHelloLayout> LayoutForHelloID(const ClientHelloID& id);
// The stack's own hello, used by Client; with ech it carries the extension an ECH offer goes in.
ClientHelloLayout DefaultHelloLayout(const std::vector<std::string>& alpn, bool ech = false);

extern const ClientHelloID HelloChrome_133, HelloChrome_120, HelloChrome_100_PSK, HelloChrome_106_Shuffle,
    HelloChrome_114_Padding_PSK_Shuf, HelloChrome_115_PQ, HelloChrome_115_PQ_PSK, HelloFirefox_120,
    HelloSafari_16_0, HelloIOS_14, HelloAndroid_11_OkHttp, HelloEdge_85, Hello360_7_5, HelloQQ_11_1,
    HelloRandomized;

}  // namespace core::tls
