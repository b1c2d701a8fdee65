/*
 * Feeds small YAML documents to UnmarshalRawConfig and checks either the record that comes back or
 * the error text. ErrText reduces a result to a string that is empty on success, so one table can
 * hold accepted and refused inputs alike. MarshalRawConfigJSON serves where whole records are
 * compared or where null, empty and key order matter. Two tests change settings that outlive a
 * single call, the geodata mode and the age identities, and put them back or clear them before
 * ending.
 */
#include "core/engine/config/raw_config.h"

#include <gtest/gtest.h>

#include "core/engine/component/geodata/init.h"
#include "core/engine/config/identities.h"
#include "core/engine/config/testing.h"
#include "tests/support/age_tool.h"
#include "tests/support/home.h"

namespace core::config {
namespace {

using testing::ErrText;

TEST(RawConfig, EmptyDocumentDecodesToTheDefaults) {
    // Neither text holds a YAML node, so decoding has nothing to lay over the defaults and must
    // still succeed.
    for (const char* text : {"", "# only a comment\n"}) {
        auto raw = UnmarshalRawConfig(text);
        ASSERT_TRUE(raw) << raw.Err().Message();
        EXPECT_EQ(MarshalRawConfigJSON(*raw), MarshalRawConfigJSON(DefaultRawConfig()));
    }
    // The loop above would still pass if the decoder and DefaultRawConfig changed together; the
    // golden file pins the default values themselves.
    testing::ExpectGoldenJSON("default_raw_config.json", MarshalRawConfigJSON(*UnmarshalRawConfig("")));
}

TEST(RawConfig, EnumerationsIgnoreCaseAndRefuseOtherWords) {
    struct Case {
        const char* doc;
        const char* error;  // "" when accepted
    } cases[] = {
        {"mode: Direct\n", ""},
        {"log-level: WARNING\n", ""},
        {"find-process-mode: ALWAYS\n", ""},
        {"tun: {stack: system}\n", ""},
        {"tun: {stack: MIXED}\n", ""},
        {"dns: {enhanced-mode: FAKE-IP}\n", ""},
        {"mode: fast\n", "yaml: line 1: key mode: invalid mode"},
        {"log-level: loud\n", "yaml: line 1: key log-level: invalid log-level"},
        {"find-process-mode: never\n", "yaml: line 1: key find-process-mode: invalid find process mode"},
        {"tun:\n  stack: tcp\n", "yaml: line 2: key tun.stack: invalid tun stack"},
        {"dns: {enhanced-mode: hosts}\n", "yaml: line 1: key dns.enhanced-mode: invalid mode"},
        {"dns: {fake-ip-filter-mode: greylist}\n", "yaml: line 1: key dns.fake-ip-filter-mode: invalid mode"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed document tells which
    // row failed.
    for (const Case& c : cases) EXPECT_EQ(ErrText(UnmarshalRawConfig(c.doc)), c.error) << c.doc;

    // The table shows only that a spelling is accepted; these check that it lands on the right
    // enumerator.
    auto raw = UnmarshalRawConfig("mode: Direct\nlog-level: WARNING\ntun: {stack: MIXED}\n");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->Mode, TunnelMode::Direct);
    EXPECT_EQ(raw->LogLevel, log::LogLevel::kWarning);
    EXPECT_EQ(raw->Tun.Stack, constant::TUNStack::Mixed);
}

TEST(RawConfig, SectionsKeepTheDefaultsOfKeysTheyLeaveOut) {
    // A section is laid over the default record, not built afresh. With only dns.enable given, the
    // fake IP range and the two default name servers survive.
    auto raw = UnmarshalRawConfig("dns:\n  enable: true\ntun:\n  enable: true\nntp:\n");
    ASSERT_TRUE(raw) << raw.Err().Message();
    EXPECT_TRUE(raw->DNS.Enable);
    EXPECT_EQ(raw->DNS.FakeIPRange, "198.18.0.1/16");
    EXPECT_TRUE(raw->DNS.UseHosts);
    EXPECT_EQ(raw->DNS.NameServer->size(), 2u);
    EXPECT_TRUE(raw->Tun.AutoRoute);
    EXPECT_EQ(raw->Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_EQ(raw->NTP.Port, 123);  // a section given as null keeps its defaults
}

// A key with no value is YAML null. It resets an optional list or mapping, default included, while
// a scalar such as ipv6-timeout stays at its default of 100.
TEST(RawConfig, NullClearsListsAndMappingsButNotScalars) {
    auto raw = UnmarshalRawConfig(
        "rules:\nhosts:\nlan-allowed-ips:\nport:\nbind-address:\n"
        "dns:\n  nameserver-policy:\n  default-nameserver:\n  ipv6-timeout:\n");
    ASSERT_TRUE(raw) << raw.Err().Message();
    EXPECT_FALSE(raw->Rule);
    EXPECT_FALSE(raw->Hosts);
    EXPECT_FALSE(raw->LanAllowedIPs);
    EXPECT_FALSE(raw->DNS.NameServerPolicy);
    EXPECT_FALSE(raw->DNS.DefaultNameserver);
    EXPECT_EQ(raw->BindAddress, "*");
    EXPECT_EQ(raw->DNS.IPv6Timeout, 100u);
    const std::string json = MarshalRawConfigJSON(*raw);
    // A cleared list is written as null, while authentication, which the document does not
    // mention, stays an empty list and is written as [].
    EXPECT_NE(json.find(R"("rule":null)"), std::string::npos);
    EXPECT_NE(json.find(R"("authentication":[])"), std::string::npos);
}

// A given list takes the place of the default one and is not appended to it: one prefix in
// lan-allowed-ips leaves exactly one.
TEST(RawConfig, ListsAndMappingsReplaceTheDefaults) {
    auto raw = UnmarshalRawConfig(
        "lan-allowed-ips: [10.0.0.0/8]\nrules: [\"MATCH,DIRECT\"]\n"
        "proxies:\n  - {name: a, type: direct}\nsub-rules:\n  s: [\"MATCH,DIRECT\"]\n"
        "hosts: {example.com: 1.2.3.4}\n");
    ASSERT_TRUE(raw) << raw.Err().Message();
    ASSERT_EQ(raw->LanAllowedIPs->size(), 1u);
    EXPECT_EQ((*raw->LanAllowedIPs)[0].String(), "10.0.0.0/8");
    EXPECT_EQ(*raw->Rule, std::vector<std::string>{"MATCH,DIRECT"});
    ASSERT_EQ(raw->Proxy->size(), 1u);
    EXPECT_EQ((*raw->Proxy)[0].Find("name")->AsString(), "a");
    EXPECT_EQ(raw->SubRules->at("s").size(), 1u);
    EXPECT_EQ(raw->Hosts->at("example.com").AsString(), "1.2.3.4");
}

// A repeated policy key keeps its first position but takes its last value: b.com stays ahead of
// a.com yet ends as 3.3.3.3.
TEST(RawConfig, PolicyMapsKeepDocumentOrderAndRepeatedKeys) {
    auto raw = UnmarshalRawConfig(
        "dns:\n  nameserver-policy:\n    b.com: 1.1.1.1\n    a.com: [2.2.2.2]\n    b.com: 3.3.3.3\n"
        "    c.com: 4.4.4.4\n");
    ASSERT_TRUE(raw) << raw.Err().Message();
    const auto& policy = *raw->DNS.NameServerPolicy;
    std::vector<std::string> keys;
    for (auto* p = policy.Oldest(); p; p = p->Next()) keys.push_back(p->Key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b.com", "a.com", "c.com"}));
    EXPECT_EQ(policy.Value("b.com").AsString(), "3.3.3.3");
    const std::string json = MarshalRawConfigJSON(*raw);
    // Document order has to survive the JSON output too, so the positions of the quoted keys in
    // the text are compared.
    EXPECT_LT(json.find("\"b.com\""), json.find("\"a.com\""));
    EXPECT_LT(json.find("\"a.com\""), json.find("\"c.com\""));

    // Elsewhere a repeated key is refused.
    EXPECT_EQ(ErrText(UnmarshalRawConfig("port: 1\nport: 2\n")),
              "yaml: line 2: mapping key \"port\" already defined at line 1");
    EXPECT_EQ(ErrText(UnmarshalRawConfig("hosts:\n  a: 1.1.1.1\n  a: 2.2.2.2\n")),
              "yaml: line 3: mapping key \"a\" already defined at line 2");
    // Deeper, and in a mapping large enough to be checked through a table.
    std::string wide = "proxies:\n  - name: p\n";
    for (int i = 0; i < 20; ++i) wide += "    k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    wide += "    k3: again\n";
    EXPECT_EQ(ErrText(UnmarshalRawConfig(wide)),
              "yaml: line 23: mapping key \"k3\" already defined at line 6");
}

// An error gives the line, a dotted key path with list indexes such as sub-rules.x[1], the YAML
// tag and the target type. Scalars are also quoted, while sequences and mappings show only their
// tag. A root that is not a mapping has no key to name.
TEST(RawConfig, WrongTypesAreRefusedNamingTheKey) {
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {"port: abc\n", "yaml: line 1: key port: cannot unmarshal !!str `abc` into int64"},
        {"allow-lan: [1]\n", "yaml: line 1: key allow-lan: cannot unmarshal !!seq into bool"},
        {"ipv6: maybe\n", "yaml: line 1: key ipv6: cannot unmarshal !!str `maybe` into bool"},
        {"authentication: user\n",
         "yaml: line 1: key authentication: cannot unmarshal !!str `user` into []string"},
        {"proxies: [1]\n",
         "yaml: line 1: key proxies[0]: cannot unmarshal !!int `1` into map[string]interface {}"},
        {"rules: [a, b]\nsub-rules:\n  x: [c, [d]]\n",
         "yaml: line 3: key sub-rules.x[1]: cannot unmarshal !!seq into string"},
        {"dns: [a]\n", "yaml: line 1: key dns: cannot unmarshal !!seq into a mapping"},
        {"dns:\n  ipv6-timeout: -1\n",
         "yaml: line 2: key dns.ipv6-timeout: cannot unmarshal !!int `-1` into uint32"},
        {"dns:\n  fallback-filter:\n    geoip: {}\n",
         "yaml: line 3: key dns.fallback-filter.geoip: cannot unmarshal !!map into bool"},
        {"tun:\n  mtu: 1.5\n", "yaml: line 2: key tun.mtu: cannot unmarshal !!float `1.5` into uint32"},
        {"tun:\n  exclude-src-port: [70000]\n",
         "yaml: line 2: key tun.exclude-src-port[0]: cannot unmarshal !!int `70000` into uint16"},
        {"sniffer:\n  sniff:\n    tls: {ports: 443}\n",
         "yaml: line 3: key sniffer.sniff.tls.ports: cannot unmarshal !!int `443` into []string"},
        {"sub-rules: {a: 1}\n", "yaml: line 1: key sub-rules.a: cannot unmarshal !!int `1` into []string"},
        {"ntp: {port: 99999999999999999999}\n",
         "yaml: line 1: key ntp.port: cannot unmarshal !!float `9999999...` into int64"},
        {"experimental: {dialer-ip4p-convert: 2}\n",
         "yaml: line 1: key experimental.dialer-ip4p-convert: cannot unmarshal !!int `2` into bool"},
        {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq into config.RawConfig"},
    };
    // The twenty-digit port does not fit an integer, so it is typed as a float, and the message
    // cuts its text to seven characters and dots.
    for (const Case& c : cases) EXPECT_EQ(ErrText(UnmarshalRawConfig(c.doc)), c.error) << c.doc;

    // Only the start is compared, up to the key path with its index; the wording of the address
    // failure itself is left open.
    const std::string prefix = ErrText(UnmarshalRawConfig("tun:\n  inet6-address: [nope]\n"));
    EXPECT_EQ(prefix.rfind("yaml: line 2: key tun.inet6-address[0]: ", 0), 0u) << prefix;
    EXPECT_EQ(ErrText(UnmarshalRawConfig("dns:\n  nameserver-policy: [a]\n")),
              "yaml: line 2: key dns.nameserver-policy: pipeline must contain YAML mapping, has sequence");
}

TEST(RawConfig, HostileDocumentsAreBounded) {
    // Each letter lists the previous one ten times, so the text stays tiny while its expansion
    // grows tenfold per line: a stands for 10 scalars, b for 100 and j for ten billion. Decoding
    // must give up before expanding that.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        // The cast is needed because c - 1 is an int, which cannot be joined to a string with +.
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
        bomb += "]\n";
    }
    bomb += "rules: *j\n";
    EXPECT_EQ(ErrText(UnmarshalRawConfig(bomb)), "yaml: document contains excessive aliasing");

    // The brackets balance, so the document is well formed and its depth of 200 is the reason to
    // refuse it.
    std::string deep = "proxies: " + std::string(200, '[') + std::string(200, ']') + "\n";
    EXPECT_NE(ErrText(UnmarshalRawConfig(deep)).find("exceeded max depth"), std::string::npos);

    // The value alone is one byte over 64 MiB, before the key is counted.
    const std::string huge = "secret: " + std::string((64u << 20) + 1, 'x') + "\n";
    EXPECT_EQ(ErrText(UnmarshalRawConfig(huge)).rfind("yaml: document of ", 0), 0u);
}

// The default is read when a document is decoded: with the mode switched on, an empty document
// yields true, and an explicit false still wins.
TEST(RawConfig, GeodataModeDefaultsToTheModeInForce) {
    const bool before = geodata::GeodataMode();
    geodata::SetGeodataMode(true);
    EXPECT_TRUE(UnmarshalRawConfig("")->GeodataMode);
    EXPECT_FALSE(UnmarshalRawConfig("geodata-mode: false\n")->GeodataMode);
    // A failed EXPECT does not leave the test, so the earlier mode is restored for later tests
    // even then.
    geodata::SetGeodataMode(before);
}

TEST(RawConfig, ArmouredDocumentsNeedAnIdentity) {
    // The armour header alone sends the text to decryption, so a broken body gives a decryption
    // error and not a YAML one. This needs no outside tool and therefore runs before the skip.
    EXPECT_EQ(ErrText(UnmarshalRawConfig("-----BEGIN AGE ENCRYPTED FILE-----\nxx\n"))
                  .rfind("decrypt config error: ", 0),
              0u);
    if (!tests::support::HaveAgeTools()) GTEST_SKIP() << "age and age-keygen are not installed";
    tests::support::TempDir dir;
    auto [identity, recipient] = tests::support::AgeKeygen(dir.Path(), "key.txt");
    const std::string armoured =
        tests::support::AgeEncrypt(dir.Path(), "mixed-port: 7890\nmode: global\n", {recipient}, true);

    // The same armoured text is tried with no identities and then with the matching one, so the
    // identity is all that differs.
    SetAgeIdentities({});
    EXPECT_EQ(ErrText(UnmarshalRawConfig(armoured)).rfind("decrypt config error: ", 0), 0u);
    SetAgeIdentities({identity});
    auto raw = UnmarshalRawConfig(armoured);
    // Cleared before the ASSERT, which returns on failure and would otherwise leave the identity
    // set for later tests.
    SetAgeIdentities({});
    ASSERT_TRUE(raw) << raw.Err().Message();
    EXPECT_EQ(raw->MixedPort, 7890);
    EXPECT_EQ(raw->Mode, TunnelMode::Global);
}

}  // namespace
}  // namespace core::config
