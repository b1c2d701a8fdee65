// The "chrome" and "firefox" presets against the hellos of Debian's chromium and firefox-esr,
// captured once by scripts/capture-hello into testdata: the same suites, extensions and groups in
// JA4 terms (GREASE ignored), apart from what the browsers' newer versions changed, listed here.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/tls.h"
#include "tests/support/replay_conn.h"

namespace core::tls {
namespace {

using Set = std::set<uint16_t>;

nlohmann::json Captured() {
    static const char* const kText =
#include "core/engine/component/tls/testdata/browser_hellos.json.inc"
        ;
    return nlohmann::json::parse(kText);
}

ClientHelloMsg ParseHex(const std::string& hex) {
    Bytes raw(hex.size() / 2);
    EXPECT_FALSE(utils::DecodeHex(raw, hex));
    auto m = ParseClientHello(raw);
    EXPECT_TRUE(m) << m.Err().Message();
    return *m;
}

ClientHelloMsg Preset(const std::string& name) {
    Config cfg;
    cfg.ServerName = "capture.test";
    auto conn = UClient(std::make_shared<tests::support::ReplayConn>(std::span<const uint8_t>()), cfg,
                        GetFingerprint(name).first);
    EXPECT_FALSE(conn->BuildHandshakeState());
    return ParseHex(utils::EncodeHex(conn->HState().Hello.Raw));
}

Set NoGrease(const std::vector<uint16_t>& v) {
    Set s;
    for (uint16_t x : v)
        if (!IsGREASE(x)) s.insert(x);
    return s;
}

Set Minus(const Set& a, const Set& b) {
    Set out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// JA4's first two parts, for the failure messages and the closing notes.
std::string Ja4(const ClientHelloMsg& m) {
    Set suites = NoGrease(m.CipherSuites), exts = NoGrease(m.ExtensionTypes);
    auto hex4 = [](uint16_t v) { return fmt::format("{:04x}", v); };
    std::string s, e;
    for (uint16_t x : suites) s += (s.empty() ? "" : ",") + hex4(x);
    for (uint16_t x : exts)
        if (x != extServerName && x != extALPN) e += (e.empty() ? "" : ",") + hex4(x);
    std::string sig;
    for (uint16_t x : m.SignatureSchemes)
        if (!IsGREASE(x)) sig += (sig.empty() ? "" : ",") + hex4(x);
    auto h12 = [](const std::string& t) {
        return utils::EncodeHex(crypto::Digest(crypto::Hash::SHA256,
                                               {reinterpret_cast<const uint8_t*>(t.data()), t.size()}))
            .substr(0, 12);
    };
    const bool v13 = std::find(m.SupportedVersions.begin(), m.SupportedVersions.end(), VersionTLS13) !=
                     m.SupportedVersions.end();
    std::string alpn =
        m.AlpnProtocols.empty() ? "00" : std::string{m.AlpnProtocols[0].front(), m.AlpnProtocols[0].back()};
    return fmt::format("t{}d{:02}{:02}{}_{}_{}", v13 ? "13" : "12", suites.size(), exts.size(), alpn, h12(s),
                       h12(e + "_" + sig));
}

struct Differences {
    Set extraExtensions, missingExtensions, extraGroups, missingGroups, extraSchemes, extraShares;
};

void Compare(const std::string& browser, const std::string& preset, const Differences& want) {
    auto cap = Captured()[browser];
    ClientHelloMsg b = ParseHex(cap["hello"]);
    ClientHelloMsg p = Preset(preset);
    SCOPED_TRACE(browser + " " + cap["version"].get<std::string>() + " " + Ja4(b) + " vs " + preset + " " +
                 Ja4(p));
    EXPECT_EQ(NoGrease(b.CipherSuites), NoGrease(p.CipherSuites));
    Set bExt = NoGrease(b.ExtensionTypes), pExt = NoGrease(p.ExtensionTypes);
    EXPECT_EQ(Minus(bExt, pExt), want.extraExtensions);
    EXPECT_EQ(Minus(pExt, bExt), want.missingExtensions);
    EXPECT_EQ(Minus(NoGrease(b.SupportedCurves), NoGrease(p.SupportedCurves)), want.extraGroups);
    EXPECT_EQ(Minus(NoGrease(p.SupportedCurves), NoGrease(b.SupportedCurves)), want.missingGroups);
    EXPECT_EQ(Minus(NoGrease(b.SignatureSchemes), NoGrease(p.SignatureSchemes)), want.extraSchemes);
    EXPECT_TRUE(Minus(NoGrease(p.SignatureSchemes), NoGrease(b.SignatureSchemes)).empty());
    std::vector<uint16_t> bShares, pShares;
    for (const auto& k : b.KeyShares) bShares.push_back(k.Group);
    for (const auto& k : p.KeyShares) pShares.push_back(k.Group);
    EXPECT_EQ(Minus(NoGrease(bShares), NoGrease(pShares)), want.extraShares);
    EXPECT_EQ(b.AlpnProtocols, p.AlpnProtocols);
    EXPECT_EQ(NoGrease(b.SupportedVersions), NoGrease(p.SupportedVersions));
}

TEST(BrowserHello, ChromeAgainstChromium) {
    // Chromium 156 over Chrome 133: trust anchor ids (0xca34) and ML-DSA signature schemes.
    Compare("chromium", "chrome", {{0xCA34}, {}, {}, {}, {0x0904, 0x0905, 0x0906}, {}});
}

TEST(BrowserHello, FirefoxAgainstFirefoxEsr) {
    // Firefox ESR 153 over Firefox 120: the X25519MLKEM768 group and its key share.
    Compare("firefox-esr", "firefox", {{}, {}, {X25519MLKEM768}, {}, {}, {X25519MLKEM768}});
}

}  // namespace
}  // namespace core::tls
