// The real document: golden cases byte for byte with their digests, then the single steps.

#include "app/profile/real_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/common/strings.h"
#include "app/common/test_files.h"
#include "app/enum/errors.h"
#include "app/profile/script.h"
#include "app/profile/test_support.h"
#include "app/profile/yaml.h"

namespace app::profile {
namespace {

namespace fs = std::filesystem;
using models::MakeRealProfileState;
using models::PatchVarnelConfig;
using models::Rule;
using testing::BaseState;
using testing::ReadFile;
using testing::Testdata;

Json ReadJson(const std::string& name) { return common::ParseJson(ReadFile(Testdata(name))); }

// The golden states; the core test validates each of their documents.
MakeRealProfileState ScriptOverrideState() {
    // _handleEvaluate falls back to the process-wide evaluator here, which calls into the native
    // library, so the library has to be loaded before the next statement.
    testing::InitNativeLib();
    // The raw configuration is what the script returned, not the fixture as read, so a build from
    // this state covers both stages.
    Json raw =
        _handleEvaluate(ReadFile(Testdata("script_override.js")), ReadJson("script_override.raw.json"));
    MakeRealProfileState s = BaseState(std::move(raw));
    const PatchVarnelConfig& p = s.realPatchConfig;
    // The values are picked for their edge cases: hosts mix both separators and a trailing one,
    // one added rule names MATCH as its target while the other names DIRECT, and the direct
    // network is a single /32 address.
    return s.copyWith({
        .realPatchConfig = p.copyWith({.logLevel = enums::LogLevel::warning,
                                       .interfaceNameMode = enums::InterfaceNameMode::custom,
                                       .interfaceName = "wlan0",
                                       .tun = models::Tun::Changes{.enable = true},
                                       .hosts = models::StrMap{{"multi.lan", "10.0.0.1, 10.0.0.2;10.0.0.3"},
                                                               {"one.lan", "10.0.0.9;"}}}),
        .appendSystemDns = true,
        .addedRules = models::List<Rule>{Rule::parse("DOMAIN,added.example,MATCH", 1),
                                         Rule::parse("IP-CIDR,10.9.0.0/16,DIRECT,no-resolve", 2)},
        .authentication = models::StrList{"user:secret"},
        .directCidrs = models::StrList{"172.20.0.10/32"},
    });
}

// Sets custom rules and an added rule together, so that the build has to choose:
// DOMAIN,ignored.example must not show up in the result.
MakeRealProfileState CustomOverrideState() {
    MakeRealProfileState s = BaseState(ReadJson("custom_override.raw.json"));
    const PatchVarnelConfig& p = s.realPatchConfig;
    return s.copyWith({
        .realPatchConfig = p.copyWith({.mode = enums::Mode::global,
                                       .interfaceNameMode = enums::InterfaceNameMode::follow,
                                       .globalUa = "custom-agent/2",
                                       .externalController = enums::ExternalControllerStatus::open}),
        .overrideDns = true,
        .proxyGroups = models::List<models::ProxyGroup>{models::ProxyGroup{
            .id = 11,
            .name = "Main",
            .type = enums::GroupType::Selector,
            .proxies = models::StrList{"vmess-1", "DIRECT"}}},
        .rules =
            models::List<Rule>{Rule::parse("DOMAIN-KEYWORD,video,Main", 3), Rule::parse("MATCH,Main", 4)},
        .addedRules = models::List<Rule>{Rule::parse("DOMAIN,ignored.example,DIRECT", 5)},
        .matchTarget = "Main",
    });
}

MakeRealProfileState TextValuesState() { return BaseState(ReadJson("text_values.raw.json")); }

struct GoldenCase {
    const char* name;
    // A function rather than a finished state: the table is initialized before main runs, too
    // early for a state that loads the native library and evaluates a script.
    MakeRealProfileState (*state)();
};
const GoldenCase kGolden[] = {
    {"script_override", ScriptOverrideState},
    {"custom_override", CustomOverrideState},
    {"text_values", TextValuesState},
};

TEST(RealProfile, GoldenDocumentsAndDigests) {
    for (const auto& c : kGolden) {
        SCOPED_TRACE(c.name);
        const RealProfile built = _makeRealProfileTask(c.state());
        // Holds even in a run that rewrites the golden files, where ExpectGoldenText returns
        // without comparing anything.
        EXPECT_EQ(built.md5, common::toMd5(built.yaml));
        testing::ExpectGoldenText(std::string(c.name) + ".yaml", built.yaml);
        testing::ExpectGoldenText(std::string(c.name) + ".md5", built.md5 + "\n");
        // The same input gives the same text, so an unchanged profile is not applied again.
        EXPECT_EQ(_makeRealProfileTask(c.state()), built);
        // What the app writes reads back as the document it built.
        EXPECT_TRUE(parseYaml(built.yaml).is_object());
    }
}

// Goes through the YAML text instead of looking at the document in memory, so a value that changes
// its type in writing or reading shows up in the checks.
Json Build(const MakeRealProfileState& s) { return parseYaml(_makeRealProfileTask(s).yaml); }

TEST(RealProfile, SettingsForcedOverTheProfile) {
    // The document is const, and operator[] on a const Json requires the key to exist. Test for
    // absence with contains(), as done below, not by comparing with null.
    const Json doc = Build(ScriptOverrideState());
    // The profile's own TUN routing is replaced; its other keys pass.
    EXPECT_EQ(doc["tun"]["route-address"], Json::array());
    EXPECT_EQ(doc["tun"]["auto-route"], true);
    EXPECT_EQ(doc["tun"]["mtu"], 1400);
    EXPECT_EQ(doc["tun"]["stack"], "mixed");
    // The direct network: first rule, and excluded from TUN once, after the profile's entries.
    EXPECT_EQ(doc["tun"]["route-exclude-address"], (Json{"192.168.0.0/16", "172.20.0.10/32"}));
    EXPECT_EQ(doc["rules"][0], "IP-CIDR,172.20.0.10/32,DIRECT,no-resolve");
    // Added rules before the profile's; MATCH takes the profile's last MATCH target.
    EXPECT_EQ(doc["rules"][1], "DOMAIN,added.example,Proxy");
    EXPECT_EQ(doc["rules"][2], "IP-CIDR,10.9.0.0/16,DIRECT,no-resolve");
    // Index 3 follows from the order: one direct network at 0, two added rules at 1 and 2, then
    // the first rule of the script's result.
    EXPECT_EQ(doc["rules"][3], "DOMAIN,script.example,added-by-script");
    EXPECT_EQ(doc["interface-name"], "wlan0");
    EXPECT_EQ(doc["log-level"], "warning");
    // Braces around one text make an array of one element, not a string. The outer parentheses
    // keep the macro from splitting its arguments at commas within braces.
    EXPECT_EQ(doc["authentication"], (Json{"user:secret"}));
    EXPECT_EQ(doc["skip-auth-prefixes"], Json::array());
    EXPECT_EQ(doc["profile"]["store-selected"], false);
    // The ports must stay texts through the YAML: "80" does not equal the number 80 when Json
    // values are compared.
    EXPECT_EQ(doc["sniffer"]["sniff"]["HTTP"]["ports"], (Json{"80", "8080-8880"}));
    // Hosts: two or more parts make a list; one part stays the unsplit text.
    EXPECT_EQ(doc["hosts"]["router.lan"], "192.168.1.1");
    EXPECT_EQ(doc["hosts"]["multi.lan"], (Json{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    // Nothing follows the semicolon, and an empty part does not count. One part is left, so the
    // text is written as it was, semicolon included.
    EXPECT_EQ(doc["hosts"]["one.lan"], "10.0.0.9;");
    // The profile enables its own DNS: kept, with the system resolver appended once.
    EXPECT_EQ(doc["dns"]["nameserver"], (Json{"https://dns.example/dns-query", "system://"}));
    EXPECT_EQ(doc["dns"]["cache-algorithm"], "arc");
    EXPECT_FALSE(doc["dns"].contains("fake-ip-range"));
    // This state sets no globalUa, so the value is the defaultUA from BaseState.
    EXPECT_EQ(doc["global-ua"], "ZelkVarnel/v1.0.0");
}

TEST(RealProfile, MissingSectionsComeFromTheSettings) {
    const Json doc = Build(CustomOverrideState());
    for (const char* key : {"tun", "profile", "hosts", "dns"}) EXPECT_TRUE(doc[key].is_object()) << key;
    // Follow leaves a profile without an interface name without one.
    EXPECT_FALSE(doc.contains("interface-name"));
    EXPECT_EQ(doc["external-controller"], "127.0.0.1:9090");
    EXPECT_EQ(doc["mode"], "global");
    EXPECT_EQ(doc["global-ua"], "custom-agent/2");
    // Custom rules win over the profile's and the added ones.
    EXPECT_EQ(doc["rules"], (Json{"DOMAIN-KEYWORD,video,Main", "MATCH,Main"}));
    // ASSERT ends the test here on a wrong size; the lines below index element 0, which an empty
    // list does not have.
    ASSERT_EQ(doc["proxy-groups"].size(), 1u);
    EXPECT_EQ(doc["proxy-groups"][0]["name"], "Main");
    // The group in the state has no url. The key is still expected in the document, holding null,
    // rather than left out.
    EXPECT_TRUE(doc["proxy-groups"][0]["url"].is_null());
    EXPECT_EQ(doc["dns"]["fake-ip-range"], "198.18.0.1/16");
}

TEST(RealProfile, DnsAndRuleChoices) {
    const Json ownDns = {{"enable", true}, {"nameserver", {"system://", "1.1.1.1"}}, {"extra", 1}};
    struct Case {
        const char* name;
        Json dns;
        bool overrideDns, appendSystemDns;
        Json nameserver;
    };
    // Read from the defaults instead of spelled out, so a change of the default servers does not
    // break the cases below.
    const Json appDefault = models::Dns::defaults().toJson()["nameserver"];
    Json appWithSystem = appDefault;
    appWithSystem.push_back("system://");
    const Case cases[] = {
        {"own DNS kept", ownDns, false, true, {"system://", "1.1.1.1"}},
        {"own DNS overridden", ownDns, true, false, appDefault},
        {"disabled DNS replaced", {{"enable", false}, {"extra", 1}}, false, true, appWithSystem},
        {"no nameserver, system added", {{"enable", true}}, false, true, {"system://"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = BaseState({{"dns", c.dns}})
                     .copyWith({.overrideDns = c.overrideDns, .appendSystemDns = c.appendSystemDns});
        const Json doc = Build(s);
        EXPECT_EQ(doc["dns"]["nameserver"], c.nameserver);
        // The settings have no such key, yet it survives in the overridden and the disabled case
        // too: the settings' DNS is laid over the profile's section key by key and does not
        // discard the rest.
        if (c.dns.contains("extra")) {
            EXPECT_EQ(doc["dns"]["extra"], 1);
        }
    }

    // An added MATCH rule on a profile without any MATCH rule keeps its MATCH target.
    auto s = BaseState({{"rules", {"DOMAIN,a.example,DIRECT"}}})
                 .copyWith({.addedRules = models::List<Rule>{Rule::parse("DOMAIN,b.example,MATCH", 1)}});
    EXPECT_EQ(Build(s)["rules"], (Json{"DOMAIN,b.example,MATCH", "DOMAIN,a.example,DIRECT"}));
}

// The settings' DNS listener on every interface stays on loopback unless the LAN is allowed; a
// profile's own DNS section keeps its listener.
TEST(RealProfile, TheDnsListenerStaysOnLoopbackWithoutTheLan) {
    struct Case {
        std::string listen;
        bool allowLan;
        std::string written;
    };
    const Case cases[] = {
        {"0.0.0.0:1053", false, "127.0.0.1:1053"},
        {"0.0.0.0:1053", true, "0.0.0.0:1053"},
        {":53", false, "127.0.0.1:53"},
        {"[::]:1053", false, "[::1]:1053"},
        {"192.168.1.2:53", false, "192.168.1.2:53"},
        {"127.0.0.1:5353", false, "127.0.0.1:5353"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        // An empty profile has no DNS section, so the listener written is the one from the
        // settings.
        auto s = BaseState(Json::object());
        const auto& patch = s.realPatchConfig;
        // patch refers into s. That works because the right side is complete before the assignment
        // replaces the object patch points to.
        s = s.copyWith({.realPatchConfig = patch.copyWith(
                            {.allowLan = c.allowLan, .dns = patch.dns.copyWith({.listen = c.listen})})});
        const Json doc = Build(s);
        EXPECT_EQ(doc["dns"]["listen"], c.written);
        EXPECT_EQ(doc["allow-lan"], c.allowLan);
    }
    // enable has to be true here; otherwise the section would be replaced by the settings' DNS and
    // its listener with it.
    auto own = BaseState({{"dns", {{"enable", true}, {"listen", "0.0.0.0:53"}}}});
    EXPECT_EQ(Build(own)["dns"]["listen"], "0.0.0.0:53");
}

TEST(RealProfile, ProviderFilesLandInTheProfilesFolder) {
    common::TestDir dir;
    const fs::path profiles = dir.path() / "profiles";
    // The folder "7" is the profileId that BaseState sets.
    const fs::path proxies = profiles / "providers" / "7" / "proxies";
    const fs::path rules = profiles / "providers" / "7" / "rules";
    const std::string subUrl = "https://sub.example/list.yaml";
    // A file of older versions under the digest of the URL alone is moved once.
    fs::create_directories(proxies);
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the build moves it.
    std::ofstream(proxies / common::toMd5(subUrl)) << "proxies: []\n";

    auto s = ScriptOverrideState().copyWith({.profilesPath = profiles.string()});
    const Json doc = Build(s);
    // The digest covers name and URL together, so two providers sharing a URL get separate files.
    const fs::path sub = proxies / common::toMd5("sub@" + subUrl);
    EXPECT_EQ(doc["proxy-providers"]["sub"]["path"], sub.string());
    // Here the digest is taken of section and name, with no URL in it.
    EXPECT_EQ(doc["proxy-providers"]["local"]["path"],
              (proxies / common::toMd5("proxy-providers/local")).string());
    EXPECT_FALSE(doc["proxy-providers"]["inline-one"].contains("path"));
    EXPECT_EQ(doc["rule-providers"]["ads"]["path"],
              (rules / common::toMd5("ads@https://rules.example/ads.txt")).string());
    EXPECT_EQ(ReadFile(sub.string()), "proxies: []\n");
    // The old path must be gone: the file is moved, not copied.
    EXPECT_FALSE(fs::exists(proxies / common::toMd5(subUrl)));

    // When the new file exists, an older one is left alone.
    std::ofstream(proxies / common::toMd5(subUrl)) << "old\n";
    // Only the effect on the files matters in this second build, so its document is dropped.
    Build(s);
    // Moving again would replace this content with "old", losing whatever the provider's current
    // file holds.
    EXPECT_EQ(ReadFile(sub.string()), "proxies: []\n");
    EXPECT_EQ(ReadFile((proxies / common::toMd5(subUrl)).string()), "old\n");
}

TEST(RealProfile, UnreadableShapesFailTheBuild) {
    // Each entry breaks one step of the build. In the rules case a single number among texts is
    // enough to fail the whole build, and the last entry is a document that is itself a list.
    const Json bad[] = {
        {{"tun", "on"}},
        {{"profile", Json::array()}},
        {{"hosts", "a"}},
        {{"sniffer", {{"sniff", "all"}}}},
        {{"rules", {"MATCH,DIRECT", 5}}},
        Json::array(),
    };
    for (const auto& raw : bad) {
        EXPECT_THROW(_makeRealProfileTask(BaseState(raw)), enums::FormatError) << raw.dump();
    }
}

TEST(RealProfile, BuildsOnABackgroundWorker) {
    auto future = makeRealProfileTask(CustomOverrideState());
    EXPECT_EQ(future.result(), _makeRealProfileTask(CustomOverrideState()));
    auto failing = makeRealProfileTask(BaseState({{"tun", 1}}));
    // Waiting rethrows the worker's exception on this thread with its own type, so callers can
    // catch FormatError as they would for the direct call.
    EXPECT_THROW(failing.waitForFinished(), enums::FormatError);
}

}  // namespace
}  // namespace app::profile
