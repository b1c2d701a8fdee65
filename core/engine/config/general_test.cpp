/*
 * Checks how the general settings parse, how they are put in force and how GetGeneral reads them
 * back. Documents go through GeneralOf into a General record, which temporaryUpdateGeneral or
 * updateGeneral then writes into process-wide switches. Those switches are shared by the tests in
 * this process, so a test that changes them resets them before it ends, and some expectations
 * count on finding startup values. LogLines captures what is logged, which lets silence be checked
 * as well as text.
 */
#include "core/engine/config/general.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/adapter.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/config/testing.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/tunnel/tunnel.h"
#include "tests/support/log_lines.h"

namespace core::config {
namespace {

// The document must decode: a failure is recorded, but the record is still read on the next line.
General GeneralOf(const std::string& doc) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw) << raw.Err().Message();
    return parseGeneral(*raw);
}

TEST(General, EmptyDocumentGivesTheDefaults) {
    // With the TUN record as the pipeline completes it from the DNS section.
    auto raw = UnmarshalRawConfig("");
    ASSERT_TRUE(raw);
    General g = parseGeneral(*raw);
    auto dns = parseDNS(*raw, {});
    ASSERT_TRUE(dns) << dns.Err().Message();
    // parseGeneral leaves the TUN record empty, so without this step the golden text would be
    // compared with a blank one.
    g.Tun = parseTun(raw->Tun, *dns);
    testing::ExpectGoldenJSON("default_general.json", MarshalGeneralJSON(g));
}

TEST(General, UpdatePutsSettingsInForceAndTheTemporaryOneRestoresThem) {
    tests::support::LogLines log;
    // The values are picked to differ from what an untouched process holds, so a setting that was
    // not applied shows up. The short names memc and hybrid also test that aliases are accepted.
    const General doc = GeneralOf(
        "ipv6: false\ntcp-concurrent: true\nkeep-alive-idle: 15\nkeep-alive-interval: 7\nunified-delay: "
        "true\n"
        "interface-name: eth9\nrouting-mark: 255\ngeodata-loader: memc\ngeosite-matcher: hybrid\n"
        "global-ua: test-agent\netag-support: false\ngeox-url: {geoip: 'http://127.0.0.1:1/g'}\n"
        "log-level: warning\n");

    // Taken before anything is applied; the checks after restore() compare against these.
    const bool ipv6Off = resolver::DisableIPv6();
    const std::string ua = http::UA();
    const std::string loader = geodata::LoaderName();
    const auto idle = keepalive::KeepAliveIdle();
    const log::LogLevel level = log::CurrentLevel();

    auto restore = temporaryUpdateGeneral(doc);
    EXPECT_EQ(log::CurrentLevel(), log::LogLevel::kWarning);  // what the parse logs follows the document
    // The switch is the inverse of the key: `ipv6: false` reads back as disabled being true.
    EXPECT_TRUE(resolver::DisableIPv6());
    EXPECT_TRUE(dialer::GetTcpConcurrent());
    EXPECT_EQ(keepalive::KeepAliveIdle(), std::chrono::seconds(15));
    EXPECT_EQ(keepalive::KeepAliveInterval(), std::chrono::seconds(7));
    EXPECT_TRUE(adapter::UnifiedDelaySwitch.load());
    EXPECT_EQ(dialer::GlobalInterfaceName.Load(), "eth9");
    EXPECT_EQ(dialer::GlobalRoutingMark.load(), 255);
    // Names read back in their full form: memc becomes memconservative, and hybrid becomes mph.
    EXPECT_EQ(geodata::LoaderName(), "memconservative");
    EXPECT_EQ(geodata::SiteMatcherName(), "mph");
    EXPECT_EQ(geodata::GeoXUrls().GeoIp, "http://127.0.0.1:1/g");
    EXPECT_EQ(http::UA(), "test-agent");
    restore();
    EXPECT_EQ(log::CurrentLevel(), level);
    EXPECT_EQ(resolver::DisableIPv6(), ipv6Off);
    EXPECT_EQ(http::UA(), ua);
    EXPECT_EQ(geodata::LoaderName(), loader);
    EXPECT_EQ(keepalive::KeepAliveIdle(), idle);
    // No earlier value was saved for this switch or the interface name, so both are compared with
    // their startup state. A test that left either one set would break these lines.
    EXPECT_FALSE(dialer::GetTcpConcurrent());
    EXPECT_EQ(dialer::GlobalInterfaceName.Load(), "");
    // The document turns on TCP concurrency and a routing mark, both of which log a line when
    // logging is on, so an empty capture proves the temporary path is silent.
    EXPECT_TRUE(log.Lines().empty());

    // In force for good, with its log lines.
    updateGeneral(doc, true);
    const std::string all = log.All();
    EXPECT_NE(all.find("Use tcp concurrent"), std::string::npos) << all;
    // The mark is logged in hexadecimal: 255 appears as 0xff.
    EXPECT_NE(all.find("Use routing mark: 0xff"), std::string::npos) << all;
    // updateGeneral hands back no undo action, so the settings of an empty document are applied to
    // clear the test's values.
    updateGeneral(GeneralOf(""), false);
}

TEST(General, TheViewReadsBackWhatIsInForce) {
    tests::support::LogLines log;
    // The whole view is kept as text, so a field that restore() fails to put back makes the last
    // comparison differ.
    const std::string before = MarshalGeneralJSON(GetGeneral());
    auto restore = temporaryUpdateGeneral(
        GeneralOf("mode: global\nfind-process-mode: always\ngeodata-loader: memc\ngeosite-matcher: hybrid\n"
                  "keep-alive-idle: 15\nmixed-port: 7890\ninbound-tfo: true\ninbound-mptcp: true\n"));
    // Must be read before restore(), since the view follows the live switches and not the
    // document.
    const General g = GetGeneral();
    EXPECT_EQ(g.Mode, TunnelMode::Global);
    EXPECT_EQ(tunnel::Mode(), TunnelMode::Global);
    EXPECT_EQ(g.FindProcessMode, FindProcessMode::always);
    EXPECT_EQ(g.GeodataLoader, "memconservative");
    EXPECT_EQ(g.GeositeMatcher, "mph");
    EXPECT_EQ(g.KeepAliveIdle, 15);
    EXPECT_EQ(g.MixedPort, 0);  // configured, but no listener was started
    EXPECT_TRUE(g.InboundTfo);
    EXPECT_TRUE(g.InboundMPTCP);
    EXPECT_FALSE(g.TuicServer.Enable);
    restore();
    EXPECT_EQ(MarshalGeneralJSON(GetGeneral()), before);
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST(General, TheViewListsUserNamesOnly) {
    listenerauth::Default()->SetAuthenticator(auth::NewAuthenticator({{"alice", "hunter2"}, {"bob", "pw"}}));
    const General g = GetGeneral();
    // Cleared as soon as the view is taken, which also sets up the last check: with no
    // authenticator the list is unset.
    listenerauth::Default()->SetAuthenticator(nullptr);
    EXPECT_EQ(g.Authentication, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(MarshalGeneralJSON(g).find("hunter2"), std::string::npos);
    EXPECT_FALSE(GetGeneral().Authentication);
}

TEST(General, RemovedFingerprintSettingIsOnlyLogged) {
    tests::support::LogLines log;
    // GeneralOf also expects the decode to succeed, so the removed key costs a log line and not
    // the document.
    GeneralOf("global-client-fingerprint: chrome\n");
    EXPECT_NE(log.All().find("The `global-client-fingerprint` configuration is removed"), std::string::npos);
}

}  // namespace
}  // namespace core::config
