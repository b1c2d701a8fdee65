#include "core/engine/config/sniffer.h"

#include <gtest/gtest.h>

#include "core/engine/config/testing.h"
#include "tests/support/log_lines.h"

namespace core::config {
namespace {

using constant::sniffer::Type;
using testing::ErrText;

Result<sniffer::Config> SnifferOf(const std::string& doc) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw) << raw.Err().Message();
    if (!raw) return raw.Err();
    return parseSniffer(raw->Sniffer, {});
}

std::string Ports(const sniffer::SnifferConfig& c) {
    std::string s;
    for (const auto& r : c.Ports) s += (s.empty() ? "" : ",") + r.String();
    return s;
}

TEST(Sniffer, AbsentSectionGivesTheDefaults) {
    auto s = SnifferOf("");
    ASSERT_TRUE(s) << s.Err().Message();
    EXPECT_FALSE(s->Enable);
    EXPECT_TRUE(s->Sniffers.empty());
    EXPECT_TRUE(s->ForceDomain.empty() && s->SkipDomain.empty());
    EXPECT_TRUE(s->SkipSrcAddress.empty() && s->SkipDstAddress.empty());
    EXPECT_TRUE(s->ForceDnsMapping);
    EXPECT_TRUE(s->ParsePureIp);
}

TEST(Sniffer, SniffEntriesTakeTheirPortsAndOverride) {
    tests::support::LogLines log;
    auto s = SnifferOf(
        "sniffer:\n  enable: true\n  sniffing: [ssh]\n  port-whitelist: [1-2-3]\n"
        "  sniff:\n    tls: {}\n    HTTP: {ports: [80, ' [8080-8000] '], override-destination: false}\n"
        "  force-domain: ['+.example.com']\n  skip-dst-address: [10.0.0.0/8]\n");
    ASSERT_TRUE(s) << s.Err().Message();
    EXPECT_TRUE(s->Enable);
    ASSERT_EQ(s->Sniffers.size(), 2u);
    EXPECT_TRUE(s->Sniffers.at(Type::TLS).OverrideDest);
    EXPECT_EQ(Ports(s->Sniffers.at(Type::TLS)), "");  // the dispatcher uses 443
    EXPECT_FALSE(s->Sniffers.at(Type::HTTP).OverrideDest);
    EXPECT_EQ(Ports(s->Sniffers.at(Type::HTTP)), "80,8000-8080");
    EXPECT_EQ(s->ForceDomain.size(), 1u);
    EXPECT_EQ(s->SkipDstAddress.size(), 1u);
    EXPECT_EQ(log.Count("Deprecated"), 0) << log.All();
}

TEST(Sniffer, TheOlderListIsReadWithAWarning) {
    tests::support::LogLines log;
    auto s = SnifferOf(
        "sniffer:\n  enable: true\n  override-destination: false\n  sniffing: [tls, quic]\n"
        "  port-whitelist: [443, 8443]\n");
    ASSERT_TRUE(s) << s.Err().Message();
    ASSERT_EQ(s->Sniffers.size(), 2u);
    EXPECT_FALSE(s->Sniffers.at(Type::QUIC).OverrideDest);
    EXPECT_EQ(Ports(s->Sniffers.at(Type::TLS)), "443,8443");
    EXPECT_EQ(log.Count("Deprecated: Use Sniff instead"), 1) << log.All();
}

TEST(Sniffer, BadEntriesFailWithTheirMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {"sniffer:\n  sniff:\n    SSH: {}\n", "not find the sniffer[SSH]"},
        {"sniffer:\n  sniffing: [tls, Telnet]\n", "not find the sniffer[Telnet]"},
        {"sniffer:\n  sniff:\n    TLS: {ports: [1-2-3]}\n", "invalid range: 1-2-3"},
        {"sniffer:\n  sniffing: [tls]\n  port-whitelist: [99999]\n", "invalid range: 99999"},
        {"sniffer:\n  skip-dst-address: [not-a-prefix]\n", "error in skip-dst-address, error:"},
        {"sniffer:\n  skip-src-address: [1.2.3.4/99]\n", "error in skip-src-address, error:"},
        {"sniffer:\n  force-domain: ['rule-set:none']\n", "error in force-domain, error:"},
        {"sniffer:\n  skip-domain: ['rule-set:none']\n", "error in skip-domain, error:"},
    };
    for (const auto& [doc, want] : cases) {
        const std::string got = ErrText(SnifferOf(doc));
        EXPECT_EQ(got.rfind(want, 0), 0u) << doc << " gave " << got;
    }
    // The cause stays attached and its text follows the section's words.
    auto s = SnifferOf("sniffer:\n  skip-dst-address: [not-a-prefix]\n");
    ASSERT_FALSE(s);
    EXPECT_FALSE(errors::Unwrap(s.Err()).IsNil());
}

}  // namespace
}  // namespace core::config
