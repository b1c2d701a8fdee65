// The presets: one table per browser and version. Each extension kind is written once in
// hello.cpp; a table only lists which ones, with what values, in which order.

#include <random>

#include "core/engine/component/tls/hello_layout.h"

namespace core::tls {

const ClientHelloID HelloChrome_133{"Chrome", "133", {}, {}};
const ClientHelloID HelloChrome_120{"Chrome", "120", {}, {}};
const ClientHelloID HelloChrome_100_PSK{"Chrome", "100_PSK", {}, {}};
const ClientHelloID HelloChrome_106_Shuffle{"Chrome", "106", {}, {}};
const ClientHelloID HelloChrome_114_Padding_PSK_Shuf{"Chrome", "114_PSK", {}, {}};
const ClientHelloID HelloChrome_115_PQ{"Chrome", "115_PQ", {}, {}};
const ClientHelloID HelloChrome_115_PQ_PSK{"Chrome", "115_PQ_PSK", {}, {}};
const ClientHelloID HelloFirefox_120{"Firefox", "120", {}, {}};
const ClientHelloID HelloSafari_16_0{"Safari", "16.0", {}, {}};
const ClientHelloID HelloIOS_14{"iOS", "14", {}, {}};
const ClientHelloID HelloAndroid_11_OkHttp{"Android", "11", {}, {}};
const ClientHelloID HelloEdge_85{"Edge", "85", {}, {}};
const ClientHelloID Hello360_7_5{"360Browser", "7.5", {}, {}};
const ClientHelloID HelloQQ_11_1{"QQBrowser", "11.1", {}, {}};
const ClientHelloID HelloRandomized{"Randomized", "0", {}, {}};

const Weights& DefaultWeights() {
    static const Weights w;
    return w;
}

namespace {

constexpr uint16_t G = GREASE_PLACEHOLDER;
using List = std::vector<uint16_t>;
using Protos = std::vector<std::string>;

ExtensionPtr Grease(bool second = false) { return std::make_shared<GREASEExtension>(second); }
ExtensionPtr Sni() { return std::make_shared<SNIExtension>(); }
ExtensionPtr Ems() { return std::make_shared<GenericExtension>(extExtendedMasterSecret); }
ExtensionPtr Reneg() { return std::make_shared<GenericExtension>(extRenegotiationInfo, Bytes{0}); }
ExtensionPtr Curves(List c) { return std::make_shared<SupportedCurvesExtension>(std::move(c)); }
ExtensionPtr Points() { return std::make_shared<SupportedPointsExtension>(); }
ExtensionPtr Ticket() { return std::make_shared<GenericExtension>(extSessionTicket); }
ExtensionPtr Alpn(Protos p = {"h2", "http/1.1"}) { return std::make_shared<ALPNExtension>(std::move(p)); }
ExtensionPtr Status() { return std::make_shared<StatusRequestExtension>(); }
ExtensionPtr SigAlgs(List s) { return std::make_shared<SignatureAlgorithmsExtension>(std::move(s)); }
ExtensionPtr Sct() { return std::make_shared<GenericExtension>(extSCT); }
ExtensionPtr KeyShare(List g) { return std::make_shared<KeyShareExtension>(std::move(g)); }
ExtensionPtr PskModes() { return std::make_shared<PSKKeyExchangeModesExtension>(); }
ExtensionPtr Versions(List v) { return std::make_shared<SupportedVersionsExtension>(std::move(v)); }
ExtensionPtr CompressCert(List a) { return std::make_shared<CompressCertificateExtension>(std::move(a)); }
ExtensionPtr Alps(uint16_t cp) { return std::make_shared<ApplicationSettingsExtension>(cp, Protos{"h2"}); }
ExtensionPtr Ech() { return std::make_shared<EncryptedClientHelloExtension>(); }
ExtensionPtr Padding() { return std::make_shared<PaddingExtension>(); }
ExtensionPtr Psk() { return std::make_shared<PreSharedKeyExtension>(); }
ExtensionPtr Delegated(List s) { return std::make_shared<DelegatedCredentialsExtension>(std::move(s)); }
ExtensionPtr RecordLimit(uint16_t l) { return std::make_shared<RecordSizeLimitExtension>(l); }
ExtensionPtr ChannelID() { return std::make_shared<GenericExtension>(extChannelID); }

const List kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                            0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
const List kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const List kChromeVersions = {G, VersionTLS13, VersionTLS12};
const List kLegacyVersions = {G, VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10};
const List kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                            0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

// Chrome since 106: shuffled extensions; the groups, ALPS code point and ECH vary by version.
ClientHelloLayout Chrome(List curves, List shares, uint16_t alps, bool ech, bool padding, bool psk,
                       bool shuffle) {
    ClientHelloLayout s;
    s.CipherSuites = kChromeSuites;
    s.Extensions = {Grease(),
                    Sni(),
                    Ems(),
                    Reneg(),
                    Curves(std::move(curves)),
                    Points(),
                    Ticket(),
                    Alpn(),
                    Status(),
                    SigAlgs(kChromeSigAlgs),
                    Sct(),
                    KeyShare(std::move(shares)),
                    PskModes(),
                    Versions(kChromeVersions),
                    CompressCert({CertCompressionBrotli}),
                    Alps(alps)};
    if (ech) s.Extensions.push_back(Ech());
    s.Extensions.push_back(Grease(true));
    if (padding) s.Extensions.push_back(Padding());
    if (psk) s.Extensions.push_back(Psk());
    s.ShuffleExtensions = shuffle;
    return s;
}

ClientHelloLayout Firefox120() {
    ClientHelloLayout s;
    s.CipherSuites = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C,
                      0xC030, 0xC00A, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
    s.Extensions = {
        Sni(),
        Ems(),
        Reneg(),
        Curves({X25519, CurveP256, CurveP384, CurveP521, FFDHE2048, FFDHE3072}),
        Points(),
        Ticket(),
        Alpn(),
        Status(),
        Delegated({0x0403, 0x0503, 0x0603, 0x0203}),
        Sct(),
        KeyShare({X25519, CurveP256}),
        Versions({VersionTLS13, VersionTLS12}),
        SigAlgs({0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
        PskModes(),
        RecordLimit(0x4001),
        CompressCert({CertCompressionZlib, CertCompressionBrotli, CertCompressionZstd}),
        Ech(),
        Psk()};
    return s;
}

ClientHelloLayout Apple(List suites, bool compress) {
    ClientHelloLayout s;
    s.CipherSuites = std::move(suites);
    s.Extensions = {Grease(),
                    Sni(),
                    Ems(),
                    Reneg(),
                    Curves({G, X25519, CurveP256, CurveP384, CurveP521}),
                    Points(),
                    Alpn(),
                    Status(),
                    SigAlgs(kAppleSigAlgs),
                    Sct(),
                    KeyShare({G, X25519}),
                    PskModes(),
                    Versions(kLegacyVersions)};
    if (compress) s.Extensions.push_back(CompressCert({CertCompressionZlib}));
    s.Extensions.push_back(Grease(true));
    s.Extensions.push_back(Padding());
    return s;
}

ClientHelloLayout Android11() {
    ClientHelloLayout s;
    s.CipherSuites = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02C, 0xCCA9, 0xC02F, 0xC030,
                      0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
    s.Extensions = {Sni(),
                    Ems(),
                    Reneg(),
                    Curves({X25519, CurveP256, CurveP384}),
                    Points(),
                    Ticket(),
                    Alpn(),
                    Status(),
                    SigAlgs({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
                    KeyShare({X25519}),
                    PskModes(),
                    Versions({VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10}),
                    Padding()};
    return s;
}

// Chromium-based browsers before the shuffle: Edge 85 and QQ Browser 11.1.
ClientHelloLayout OldChrome(uint16_t alps) {
    ClientHelloLayout s;
    s.CipherSuites = kChromeSuites;
    s.Extensions = {Grease(),
                    Sni(),
                    Ems(),
                    Reneg(),
                    Curves({G, X25519, CurveP256, CurveP384}),
                    Points(),
                    Ticket(),
                    Alpn(),
                    Status(),
                    SigAlgs(kChromeSigAlgs),
                    Sct(),
                    KeyShare({G, X25519}),
                    PskModes(),
                    Versions(kLegacyVersions),
                    CompressCert({CertCompressionBrotli})};
    if (alps) s.Extensions.push_back(Alps(alps));
    s.Extensions.push_back(Grease(true));
    s.Extensions.push_back(Padding());
    return s;
}

ClientHelloLayout Browser360() {
    ClientHelloLayout s;
    s.CipherSuites = kChromeSuites;
    s.CipherSuites.push_back(0x000A);
    s.Extensions = {Grease(),
                    Reneg(),
                    Sni(),
                    Ems(),
                    Ticket(),
                    SigAlgs({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
                    Status(),
                    Sct(),
                    Alpn(),
                    ChannelID(),
                    Points(),
                    KeyShare({G, X25519}),
                    PskModes(),
                    Versions(kLegacyVersions),
                    Curves({G, X25519, CurveP256, CurveP384}),
                    Grease(true),
                    Padding()};
    return s;
}

bool Chance(std::mt19937_64& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

// A hello drawn from the seed: the same seed and weights always give the same shape.
ClientHelloLayout Randomized(uint64_t seed, const Weights& w) {
    std::mt19937_64 rng(seed);
    ClientHelloLayout s;
    const bool tls13 = Chance(rng, w.TLSVersMax_Set_VersionTLS13);
    const bool grease = Chance(rng, 0.5);
    List tls13Suites = {0x1301, 0x1302, 0x1303};
    std::shuffle(tls13Suites.begin(), tls13Suites.end(), rng);
    List suites12 = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8};
    std::shuffle(suites12.begin(), suites12.end(), rng);
    if (Chance(rng, w.CipherSuites_Remove_RandomCiphers)) suites12.resize(2 + rng() % (suites12.size() - 1));
    // Keep one suite for each key type, so that any server certificate can be used.
    if (std::find(suites12.begin(), suites12.end(), 0xC02B) == suites12.end()) suites12.push_back(0xC02B);
    if (std::find(suites12.begin(), suites12.end(), 0xC02F) == suites12.end()) suites12.push_back(0xC02F);
    if (grease) s.CipherSuites.push_back(G);
    if (tls13) s.CipherSuites.insert(s.CipherSuites.end(), tls13Suites.begin(), tls13Suites.end());
    s.CipherSuites.insert(s.CipherSuites.end(), suites12.begin(), suites12.end());

    List sig = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    if (Chance(rng, w.SigAndHashAlgos_Append_ECDSAWithP521AndSHA512)) sig.push_back(0x0603);
    if (Chance(rng, w.SigAndHashAlgos_Append_ECDSAWithSHA1)) sig.push_back(0x0203);
    List curves;
    if (Chance(rng, w.CurveIDs_Append_X25519) || tls13) curves.push_back(X25519);
    curves.push_back(CurveP256);
    curves.push_back(CurveP384);
    if (Chance(rng, w.CurveIDs_Append_CurveP521)) curves.push_back(CurveP521);
    List shares;
    if (Chance(rng, w.FirstKeyShare_Set_CurveP256)) {
        shares = {CurveP256, X25519};
    } else {
        shares = {X25519};
    }
    if (grease) {
        curves.insert(curves.begin(), G);
        shares.insert(shares.begin(), G);
    }
    std::vector<ExtensionPtr> movable = {Sni(), Curves(curves), Points(), Ticket(), SigAlgs(sig)};
    if (Chance(rng, w.Extensions_Append_ALPN)) movable.push_back(Alpn());
    if (Chance(rng, w.Extensions_Append_Status)) movable.push_back(Status());
    if (Chance(rng, w.Extensions_Append_SCT)) movable.push_back(Sct());
    if (Chance(rng, w.Extensions_Append_Reneg)) movable.push_back(Reneg());
    if (Chance(rng, w.Extensions_Append_EMS)) movable.push_back(Ems());
    if (tls13) {
        movable.push_back(KeyShare(shares));
        movable.push_back(PskModes());
        List v = {VersionTLS13, VersionTLS12};
        if (grease) v.insert(v.begin(), G);
        movable.push_back(Versions(v));
        if (Chance(rng, w.Extensions_Append_ALPS)) movable.push_back(Alps(extApplicationSettings));
    }
    std::shuffle(movable.begin(), movable.end(), rng);
    if (grease) s.Extensions.push_back(Grease());
    s.Extensions.insert(s.Extensions.end(), movable.begin(), movable.end());
    if (grease) s.Extensions.push_back(Grease(true));
    if (Chance(rng, w.Extensions_Append_Padding)) s.Extensions.push_back(Padding());
    s.TLSVersMax = tls13 ? VersionTLS13 : VersionTLS12;
    return s;
}

}  // namespace

std::optional<ClientHelloLayout> LayoutForHelloID(const ClientHelloID& id) {
    const List pqCurves = {G, X25519MLKEM768, X25519, CurveP256, CurveP384};
    const List pqShares = {G, X25519MLKEM768, X25519};
    // Chrome 115 to 130 with post-quantum key agreement: the draft hybrid.
    const List kyberCurves = {G, X25519Kyber768Draft00, X25519, CurveP256, CurveP384};
    const List kyberShares = {G, X25519Kyber768Draft00, X25519};
    const List curves = {G, X25519, CurveP256, CurveP384};
    const List shares = {G, X25519};
    if (id.Client == "Chrome") {
        if (id.Version == "133")
            return Chrome(pqCurves, pqShares, extApplicationSettingsNew, true, false, false, true);
        if (id.Version == "120")
            return Chrome(curves, shares, extApplicationSettings, true, false, false, true);
        if (id.Version == "100_PSK")
            return Chrome(curves, shares, extApplicationSettings, false, true, true, false);
        if (id.Version == "106")
            return Chrome(curves, shares, extApplicationSettings, false, true, false, true);
        if (id.Version == "114_PSK")
            return Chrome(curves, shares, extApplicationSettings, false, true, true, true);
        if (id.Version == "115_PQ")
            return Chrome(kyberCurves, kyberShares, extApplicationSettings, false, false, false, true);
        if (id.Version == "115_PQ_PSK")
            return Chrome(kyberCurves, kyberShares, extApplicationSettings, false, false, true, true);
    }
    if (id.Client == "Firefox" && id.Version == "120") return Firefox120();
    if (id.Client == "Safari" && id.Version == "16.0")
        return Apple({G,      0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC00A,
                      0xC009, 0xC014, 0xC013, 0x009D, 0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A},
                     true);
    if (id.Client == "iOS" && id.Version == "14")
        return Apple({G,      0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F,
                      0xCCA8, 0xC024, 0xC023, 0xC00A, 0xC009, 0xC028, 0xC027, 0xC014, 0xC013,
                      0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A},
                     false);
    if (id.Client == "Android" && id.Version == "11") return Android11();
    if (id.Client == "Edge" && id.Version == "85") return OldChrome(0);
    if (id.Client == "QQBrowser" && id.Version == "11.1") return OldChrome(extApplicationSettings);
    if (id.Client == "360Browser" && id.Version == "7.5") return Browser360();
    if (id.Client == "Randomized")
        return Randomized(id.Seed.value_or(0), id.Weights ? *id.Weights : DefaultWeights());
    return std::nullopt;
}

ClientHelloLayout DefaultHelloLayout(const std::vector<std::string>& alpn, bool ech) {
    ClientHelloLayout s;
    s.CipherSuites = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8};
    s.Extensions = {Sni(),
                    Status(),
                    Curves({X25519MLKEM768, X25519, CurveP256, CurveP384, CurveP521}),
                    Points(),
                    SigAlgs({0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603}),
                    Reneg(),
                    Alpn(alpn),
                    Sct(),
                    Ems(),
                    Ticket(),
                    Versions({VersionTLS13, VersionTLS12}),
                    KeyShare({X25519MLKEM768, X25519}),
                    PskModes(),
                    Psk()};
    // The pre-shared key must stay last.
    if (ech) s.Extensions.insert(s.Extensions.end() - 1, Ech());
    return s;
}

}  // namespace core::tls
