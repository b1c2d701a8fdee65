/*
 * Feeds YAML text through the configuration parser and checks either the built configuration or
 * the exact words of the error. Most tests call Parse in one go, while the size test splits it
 * into UnmarshalRawConfig and ParseRawConfig so that it can look at the raw document afterwards.
 * The general settings, the log and the proxy name list are reached through global functions, so a
 * test that applies settings must put them back before it ends. The IPv6 test also depends on the
 * machine's interfaces and runs in a network namespace. The last test compares two YAML readers
 * node by node.
 */
#include "core/engine/config/config.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/engine/common/yaml/node.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/http/http.h"
#include "core/engine/config/testing.h"
#include "core/engine/dns/nameserver_list.h"
#include "tests/support/config_document.h"
#include "tests/support/log_lines.h"
#include "tests/support/netns/netns.h"

namespace core::config {
namespace {

using testing::ErrText;

// The document has one entry in each of four sections that refer to one another: the group lists
// the proxy, a rule names the group and the tunnel names the proxy. The parse therefore has to
// resolve names across sections before it can succeed.
TEST(Parse, LogsStartGeodataAndCompletionInOrder) {
    tests::support::LogLines log;
    auto cfg = Parse(
        "proxies:\n  - {name: p, type: http, server: 127.0.0.1, port: 1}\n"
        "proxy-groups:\n  - {name: G, type: select, proxies: [p, DIRECT]}\n"
        "rules:\n  - DOMAIN-SUFFIX,example.com,G\n  - MATCH,DIRECT\n"
        "tunnels:\n  - tcp,127.0.0.1:0,127.0.0.1:1,p\n");
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    EXPECT_EQ(cfg->Rules.size(), 2u);
    EXPECT_EQ(cfg->Proxies.count("G"), 1u);
    ASSERT_EQ(cfg->Tunnels.size(), 1u);
    EXPECT_EQ(cfg->Tunnels[0].Proxy, "p");

    std::vector<std::string> wanted = {"Start initial configuration in progress",
                                       "Geodata Loader mode: ", "Geosite Matcher implementation: ",
                                       "Initial configuration complete, total time: "};
    // Index of the message still waited for. It moves on when a line contains that message, so
    // other lines may come in between, but a message logged too early is not counted and next ends
    // below 4.
    std::size_t next = 0;
    for (const std::string& line : log.Lines()) {
        if (next < wanted.size() && line.find(wanted[next]) != std::string::npos) ++next;
    }
    EXPECT_EQ(next, wanted.size()) << log.All();
}

TEST(Parse, TunnelsNeedTheirProxy) {
    // The fourth field of a tunnel line is the proxy name, and an unknown one ends the parse.
    EXPECT_EQ(ErrText(Parse("tunnels:\n  - tcp,127.0.0.1:0,127.0.0.1:1,nowhere\n")),
              "tunnel proxy nowhere not found");
    // The proxy field may be left out, and the built-in DIRECT counts as a known proxy though the
    // document defines none.
    EXPECT_TRUE(Parse("tunnels:\n  - tcp,127.0.0.1:0,127.0.0.1:1\n  - tcp,127.0.0.1:0,127.0.0.1:2,DIRECT\n"));
}

TEST(Parse, AFailedParseLeavesThePreviousGeneralSettings) {
    // As an apply of mode direct, this user agent and the standard loader left them.
    updateGeneral(
        parseGeneral(*UnmarshalRawConfig("mode: direct\nglobal-ua: before\ngeodata-loader: standard\n")),
        false);
    // The settings are compared as JSON text, so a change in any field that is written there shows
    // up, not just in the three read one by one below.
    const std::string before = MarshalGeneralJSON(GetGeneral());
    // Each general setting here differs from the baseline, and the failure comes from the rules
    // section. A parse that left its general settings in place on the way to that error would be
    // caught.
    const std::string doc =
        "mode: global\nglobal-ua: during\ngeodata-loader: memc\ngeosite-matcher: mph\n"
        "rules:\n  - MATCH,nowhere\n";
    EXPECT_EQ(ErrText(Parse(doc)), "rules[0] [MATCH,nowhere] error: proxy [nowhere] not found");
    EXPECT_EQ(tunnel::Mode(), TunnelMode::Direct);
    EXPECT_EQ(http::UA(), "before");
    EXPECT_EQ(geodata::LoaderName(), "standard");
    EXPECT_EQ(MarshalGeneralJSON(GetGeneral()), before);
    // A parse that succeeds puts them back too: only an apply keeps them.
    ASSERT_TRUE(Parse("mode: global\nglobal-ua: during\n"));
    EXPECT_EQ(MarshalGeneralJSON(GetGeneral()), before);
    // Applies an empty document, so the tests that run later in this process start from the
    // default settings and not from this test's baseline.
    updateGeneral(parseGeneral(*UnmarshalRawConfig("")), false);
}

TEST(Parse, ListenersAreBuiltByName) {
    auto cfg = Parse(
        "listeners:\n  - {name: in-http, type: http, port: 0, listen: 127.0.0.1}\n"
        "  - {name: in-mixed, type: mixed, port: 0, listen: 127.0.0.1, proxy: DIRECT}\n");
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    ASSERT_EQ(cfg->Listeners.size(), 2u);
    // The map key and the listener's own name must agree, since the listener is looked up by the
    // first and reports the second.
    EXPECT_EQ(cfg->Listeners.at("in-mixed")->Name(), "in-mixed");

    EXPECT_EQ(ErrText(Parse(
                  "listeners:\n  - {name: a, type: http, port: 0}\n  - {name: a, type: socks, port: 0}\n")),
              "listener a is the duplicate name");
    // The number in the message is the entry's position counted from zero. The first listener is
    // valid, so the one without a type is reported as 1.
    EXPECT_EQ(ErrText(Parse("listeners:\n  - {name: a, type: http, port: 0}\n  - {name: b}\n")),
              "listener 1: missing type");
    EXPECT_EQ(ErrText(Parse("listeners:\n  - {name: a, type: gopher, port: 0}\n")),
              "listener 0: unsupport proxy type: gopher");
    const std::string wrongType = ErrText(Parse("listeners:\n  - {name: a, type: http, port: [1]}\n"));
    // rfind with start 0 can match at the beginning alone, which makes this a prefix test. The
    // rest of the message is left open apart from the word "port".
    EXPECT_EQ(wrongType.rfind("listener 0: ", 0), 0u) << wrongType;
    EXPECT_NE(wrongType.find("port"), std::string::npos) << wrongType;
}

TEST(Parse, WithoutIPv6TheFakeIPAndTunRangesAreCleared) {
    const std::string doc =
        "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range6: 'fdfe:dcba:9876::/64'\n"
        "tun:\n  inet6-address: ['fdfe:dcba:9877::1/126']\n";
    // The ipv6 line is put in front of a document that sets both IPv6 ranges, so an empty result
    // shows that they were cleared and not merely missing.
    auto off = Parse("ipv6: false\n" + doc);
    ASSERT_TRUE(off) << off.Err().Message();
    EXPECT_FALSE(off->DNS.FakeIPRange6);
    EXPECT_FALSE(off->DNS.FakeIPPool6);
    EXPECT_FALSE(off->General.Tun.Inet6Address);
    // The document names no IPv4 fake-ip range, so this one comes from the defaults and must
    // survive the IPv6 clearing.
    EXPECT_TRUE(off->DNS.FakeIPRange);
}

// The system check, in namespaces of its own: one with loopback only, then with a global address.
TEST(Parse, TheIPv6GateAsksTheSystem) {
    if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    // With the variable set, verifyIP6 can answer yes without reading the interfaces, and the
    // first expectation below, which wants false, could not hold.
    if (const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK"); skip && *skip) {
        GTEST_SKIP() << "SKIP_SYSTEM_IPV6_CHECK is set";
    }
    const std::string doc =
        "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range6: 'fdfe:dcba:9876::/64'\n";
    tests::netns::Namespace ns("zvcfg-ip6");
    // Three outcomes are possible: true or false for a parse that worked, and an empty optional
    // for one that failed. ASSERT_TRUE returns from the inner lambda alone, so a failed parse
    // leaves kept empty, which equals neither expected value and fails the comparison too.
    auto parseIn = [&] {
        std::optional<bool> kept;
        ns.Run([&] {
            auto cfg = Parse(doc);
            ASSERT_TRUE(cfg) << cfg.Err().Message();
            // Both ranges must be present for true. The document has no tun section, so the tun
            // address is the default one.
            kept = cfg->DNS.FakeIPRange6.has_value() && cfg->General.Tun.Inet6Address.has_value();
        });
        return kept;
    };
    // The loopback address ::1 is IPv6 but not global unicast, so the gate stays closed.
    EXPECT_EQ(parseIn(), std::optional<bool>(false));
    // The nodad option skips duplicate address detection, so the address is usable at once and the
    // next parse need not wait for it.
    ns.Ip({"-6", "addr", "add", "2001:db8:5::1/64", "dev", "lo", "nodad"});
    EXPECT_EQ(parseIn(), std::optional<bool>(true));
}

TEST(Parse, TheTuicSectionGoesIntoTheGeneralSettings) {
    auto cfg = Parse(
        "tuic-server:\n  enable: true\n  listen: 127.0.0.1:0\n  token: [t]\n  users: {u: p}\n"
        "  max-idle-time: 2000\n  alpn: [h3]\n  cwnd: 9\n");
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    const auto& t = cfg->General.TuicServer;
    EXPECT_TRUE(t.Enable);
    EXPECT_EQ(t.Listen, "127.0.0.1:0");
    EXPECT_EQ(t.Token, std::vector<std::string>{"t"});
    EXPECT_EQ(t.Users->at("u"), "p");
    EXPECT_EQ(t.MaxIdleTime, 2000);
    // Neither this timeout nor the packet size below is in the document, so 1000 and 1500 are the
    // defaults that an enabled section keeps.
    EXPECT_EQ(t.AuthenticationTimeout, 1000);
    EXPECT_EQ(t.MaxUdpRelayPacketSize, 1500);
    EXPECT_EQ(t.CWND, 9);
    EXPECT_TRUE(t.ClientAuthType.empty() && t.EchKey.empty() && t.BBRProfile.empty());
}

TEST(Parse, NameServerListsOfOutboundsUseTheSectionsGrammar) {
    auto list = dns::ParseNameServerList({"1.1.1.1", "tls://127.0.0.1:853"});
    ASSERT_TRUE(list) << list.Err().Message();
    // Two different servers give two entries; equal ones would be merged by parseNameServer.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].Net, "tls");
    EXPECT_FALSE(dns::ParseNameServerList({"gopher://x"}));
}

TEST(Parse, ControllerAndSectionErrorsEndTheParse) {
    // Each pair is a document and a text its error must contain. Some are whole messages and
    // others just the key path, so the wording around a key may change without breaking the test.
    const std::pair<std::string, std::string> cases[] = {
        {"external-ui-name: ../dash\n", "external UI name is not local: ../dash"},
        {"mode: sideways\n", "invalid mode"},
        {"find-process-mode: sometimes\n", "invalid find process mode"},
        {"proxies:\n  - {name: p, type: http, server: 127.0.0.1, port: x}\n", "port"},
        {"proxy-groups:\n  - {name: g, type: select, proxies: 5}\n", "proxies"},
        {"proxy-providers:\n  pp: {type: file, path: [1]}\n", "path"},
        {"rule-providers:\n  rp: {type: file, behavior: domain, path: [1]}\n", "path"},
        {"listeners:\n  - {name: a, type: http, port: 0, listen: [1]}\n", "listen"},
        {"hosts: {a.example: {b: 1}}\n", "value format error, must be string or array"},
        {"tunnels:\n  - {network: tcp, address: [1]}\n", "tunnels[0]"},
        {"tuic-server: {listen: [1]}\n", "tuic-server.listen"},
        {"profile: {store-selected: [1]}\n", "profile.store-selected"},
        {"tls: {custom-certifactes: 1}\n", "tls.custom-certifactes"},
        {"iptables: {bypass: x}\n", "iptables.bypass"},
        {"geox-url: {geoip: [1]}\n", "geox-url.geoip"},
        {"external-controller-cors: {allow-origins: x}\n", "external-controller-cors.allow-origins"},
        {"sniffer: {enable: [1]}\n", "sniffer.enable"},
    };
    for (const auto& [doc, want] : cases) {
        const std::string got = ErrText(Parse(doc));
        EXPECT_NE(got.find(want), std::string::npos) << doc << " gave: " << got;
    }
}

TEST(Parse, ARealWorldSizedDocument) {
    const tests::support::ConfigDocumentSize size;
    // The rule set files are written before the parse, with the same size value that shapes the
    // document, so that both describe the same sets.
    tests::support::WriteConfigRuleSets(tests::support::TestHome(), size);
    auto raw = UnmarshalRawConfig(tests::support::ConfigDocument(size));
    ASSERT_TRUE(raw) << raw.Err().Message();
    auto cfg = ParseRawConfig(*raw);
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    // The proxies, the groups, GLOBAL and the six built-ins.
    EXPECT_EQ(cfg->Proxies.size(), std::size_t(size.proxies + size.groups + 7));
    EXPECT_EQ(cfg->Rules.size(), std::size_t(size.rules));
    EXPECT_EQ(cfg->RuleProviders.size(), std::size_t(size.ruleSets));
    EXPECT_EQ(GetProxyNameList()->size(), std::size_t(2 + size.proxies + size.groups));
    EXPECT_EQ(cfg->Proxies.at("node 1")->Type(), constant::AdapterType::Socks5);
    // A group that lists another comes after it.
    std::vector<std::string> order;
    // Read from the raw document after ParseRawConfig has run on it, so this is the group order as
    // the parse left it.
    for (const yaml::Mapping& m : *raw->ProxyGroup) order.push_back(m.Find("name")->AsString());
    const auto pos = [&](const std::string& n) {
        // A name that is not in the list gives order.size(), one past the last position.
        return std::find(order.begin(), order.end(), n) - order.begin();
    };
    EXPECT_LT(pos("group 1"), pos("group 0"));
}

// The document of that size is read by the YAML layer's own scanner, into libyaml's tree.
TEST(Parse, ARealWorldSizedDocumentSkipsLibyaml) {
    const std::string doc = tests::support::ConfigDocument(tests::support::ConfigDocumentSize{});
    auto scanned = yaml::detail::ParseCommonShape(doc, {});
    // An empty result means that the fast scanner declined the document, which would send it to
    // libyaml instead.
    ASSERT_TRUE(scanned.has_value());
    auto read = yaml::detail::ParseWithLibyaml(doc, {});
    ASSERT_TRUE(read) << read.Err().Message();
    EXPECT_TRUE(*scanned == *read);
    // A std::function, because the lambda has to call itself by name. It walks both trees in step
    // and compares line, column and quoting, which are checked here apart from the equality test
    // above.
    std::function<void(const yaml::Value&, const yaml::Value&)> marks = [&](const yaml::Value& a,
                                                                            const yaml::Value& b) {
        ASSERT_EQ(a.GetMark().line, b.GetMark().line);
        ASSERT_EQ(a.GetMark().column, b.GetMark().column);
        ASSERT_EQ(a.Quoted(), b.Quoted());
        for (std::size_t i = 0; i < a.AsSequence().size(); ++i) marks(a.AsSequence()[i], b.AsSequence()[i]);
        for (std::size_t i = 0; i < a.AsMapping().size(); ++i) {
            marks(a.AsMapping()[i].key, b.AsMapping()[i].key);
            marks(a.AsMapping()[i].value, b.AsMapping()[i].value);
        }
    };
    marks(*scanned, *read);
}

}  // namespace
}  // namespace core::config
