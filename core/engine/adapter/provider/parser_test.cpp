// The payload parser (selection order, fallbacks, errors, hostile payloads), the subscription header
// and the `proxy-providers` entries.

#include "core/engine/adapter/provider/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine/adapter/provider/override_testing.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/path.h"
#include "tests/support/age_tool.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"

namespace core::adapter::provider {
namespace {

using tests::support::LogLines;

using testing_support::MappingOf;

// The defaults let a case name only what it needs: {} sets nothing, {"a"} only the filter, and
// {"", "1$"} only the exclude filter.
struct Filters {
    Filters(std::string f = "", std::string ef = "", std::string et = "")
        : filter(std::move(f)), excludeFilter(std::move(ef)), excludeType(std::move(et)) {}
    std::string filter, excludeFilter, excludeType;
};

// The names the parser keeps, or its error's text.
std::string Names(const std::string& payload, const Filters& f, overrideSchema override = {}) {
    // Both outcomes become one string, so a table can compare names and errors alike. The "parser:
    // " prefix marks options refused at construction; an error without it came from parsing the
    // payload.
    auto parser =
        NewProxiesParser("p", nullptr, f.filter, f.excludeFilter, f.excludeType, "", std::move(override), "");
    if (!parser) return "parser: " + parser.Err().Message();
    auto proxies = (*parser)(payload);
    if (!proxies) return proxies.Err().Message();
    std::string names;
    for (const auto& p : *proxies) names += (names.empty() ? "" : ",") + p->Name();
    return names;
}

// ab matches both "a" and "b" and is the only reject entry, so it shows which pattern takes a name
// first and what a type exclusion removes.
const std::string kFour =
    "proxies:\n"
    "- {name: a1, type: direct}\n"
    "- {name: b1, type: direct}\n"
    "- {name: ab, type: reject}\n"
    "- {name: c1, type: direct}\n";

TEST(ProxiesParser, FiltersKeepTheirOrderAndExclusionsComeFirst) {
    struct Case {
        std::string payload;
        Filters filters;
        std::string want;
    };
    // nt has no type, which matters only when an exclude-type is set.
    const std::string typed =
        "proxies:\n- {name: s, type: ss}\n- {name: v, type: VMess}\n- {name: d, type: direct}\n- {name: "
        "nt}\n";
    // x appears twice with different types, and z at position 3 has no type and so cannot be
    // built.
    const std::string dups =
        "proxies:\n- {name: x, type: direct}\n- {name: x, type: reject}\n- {name: y, type: reject}\n- {name: "
        "z}\n";
    // With "a`b" the first pass keeps a1 and ab, and the second adds only b1 because ab is taken.
    // With "a`b`c" and exclusion "b", both b1 and ab are gone before any pattern is tried, leaving
    // a1 and c1. A set filter that keeps nothing has its own message; when exclusions alone remove
    // everything, the general one is given. The name 7 is a number, so that entry is passed over
    // rather than refused. In "reject|x" the x is a type, so it does not touch the proxy named x.
    for (const Case& c : std::vector<Case>{
             {kFour, {}, "a1,b1,ab,c1"},
             {kFour, {"a`b"}, "a1,ab,b1"},
             {kFour, {"^b`a"}, "b1,a1,ab"},
             {kFour, {"(?<!a)1$`b"}, "b1,c1,ab"},  // look-around
             {kFour, {"", "1$"}, "ab"},
             {kFour, {"a`b`c", "b"}, "a1,c1"},
             {kFour, {"zzz"}, "doesn't match any proxy, please check your filter"},
             {kFour, {"", "."}, "file doesn't have any proxy"},
             {kFour, {"", "", "REJECT"}, "a1,b1,c1"},
             {typed, {"", "", "SS|vmess"}, "d"},  // an entry without a text type is dropped too
             {typed, {"", "", "ss|vmess|direct"}, "file doesn't have any proxy"},
             {"proxies:\n- {name: d, type: direct}\n- {name: nt}\n", {}, "proxy 1 error: missing type"},
             {"proxies:\n- {name: 7, type: direct}\n- {type: direct}\n- {name: d, type: direct}\n", {}, "d"},
             // The first of a name wins; positions still count every entry.
             {dups, {"", "", "reject|x"}, "x"},
             {dups, {}, "proxy 3 error: missing type"},
             {"proxies:\n- {name: x, type: direct}\n- {name: x, type: reject}\n", {"x`."}, "x"},
         }) {
        EXPECT_EQ(Names(c.payload, c.filters), c.want) << c.payload << " filter " << c.filters.filter;
    }
}

TEST(ProxiesParser, TheFirstOfANameIsBuiltAndTheDialerProxyAndOverrideApplied) {
    structure::Decoder d({"provider", true, &structure::DefaultKeyNormalizer});
    overrideSchema tag;
    // The expression puts the mapping's dialer-proxy into its name, which makes the value the
    // override saw visible in the result.
    Error err = d.Decode(MappingOf("override-expr: ['.name = .name + \"@\" + .[\"dialer-proxy\"]']\n"), &tag);
    ASSERT_FALSE(err) << err.Message();
    auto parser = NewProxiesParser("prov", nullptr, "", "", "", "relay", tag, "");
    ASSERT_TRUE(parser);
    auto proxies =
        (*parser)("proxies:\n- {name: x, type: direct, dialer-proxy: other}\n- {name: x, type: reject}\n");
    ASSERT_TRUE(proxies) << proxies.Err().Message();
    // The second x is dropped although the first is renamed by then, because names are taken as
    // they stood before the override.
    ASSERT_EQ(proxies->size(), 1u);
    EXPECT_EQ((*proxies)[0]->Type(), constant::AdapterType::Direct);
    // "relay" rather than "other" shows that the provider's dialer proxy replaced the entry's own
    // before the override ran.
    EXPECT_EQ((*proxies)[0]->Name(), "x@relay");
    EXPECT_EQ((*proxies)[0]->ProxyInfo().ProviderName, "prov");

    // A renamed mapping is not taken under its new name, so a later filter visits it again.
    overrideSchema prefix;
    prefix.AdditionalPrefix = "p-";
    // Both patterns match a1. Pass one builds p-a1 and takes only "a1"; pass two matches the 1 in
    // the changed copy p-a1 and prefixes it again.
    EXPECT_EQ(Names("proxies:\n- {name: a1, type: direct}\n", {"a`1"}, prefix), "p-a1,p-p-a1");
}

TEST(ProxiesParser, DocumentsWithoutProxiesAndBadOptionsFailWithTheirMessages) {
    struct Case {
        std::string payload;
        Filters filters;
        std::string want;
    };
    // An empty `proxies` list is present but yields nothing, while a missing key, a null value and
    // an empty text all count as no field at all. The last two cases fail at construction, so
    // their payload is never read.
    for (const Case& c : std::vector<Case>{
             {"proxies: []\n", {}, "file doesn't have any proxy"},
             {"other: 1\n", {}, "file must have a `proxies` field"},
             {"proxies: ~\n", {}, "file must have a `proxies` field"},
             {"", {}, "file must have a `proxies` field"},
             {kFour, {"("}, "parser: invalid filter regex: missing closing parenthesis at offset 1"},
             {kFour,
              {"", "a`["},
              "parser: invalid excludeFilter regex: missing terminating ] for character class "
              "at offset 1"},
         }) {
        EXPECT_EQ(Names(c.payload, c.filters), c.want) << c.payload;
    }
    // The key is checked when the parser is made, so a bad one is reported without any payload.
    // The prefix compared is 24 characters long; the cause behind it is left open.
    auto aged = NewProxiesParser("p", nullptr, "", "", "", "", {}, "AGE-SECRET-KEY-1XYZ");
    ASSERT_FALSE(aged);
    EXPECT_EQ(aged.Err().Message().substr(0, 24), "invalid age-secret-key: ") << aged.Err().Message();
}

TEST(ProxiesParser, AnArmouredPayloadIsDecryptedWithTheSecretKey) {
    // The key pair and the armoured text come from the age tools, so without them the test is
    // skipped rather than failed.
    if (!tests::support::HaveAgeTools()) GTEST_SKIP() << "age is not installed (scripts/deps)";
    tests::support::TempDir dir;
    auto [key, recipient] = tests::support::AgeKeygen(dir.Path(), "key");
    const std::string armoured = tests::support::AgeEncrypt(dir.Path(), kFour, {recipient}, true);
    // The identity file as age-keygen writes it, comment lines included.
    auto parser = NewProxiesParser("p", nullptr, "", "", "", "", {}, key);
    ASSERT_TRUE(parser) << parser.Err().Message();
    Result<ProxyList> list = (*parser)(armoured);
    ASSERT_TRUE(list) << list.Err().Message();
    // All four entries of kFour come back, so the decrypted text went through the normal
    // selection.
    EXPECT_EQ(list->size(), 4u);
    // Without the key, and with another one, the payload is refused and says why.
    auto other = tests::support::AgeKeygen(dir.Path(), "other").first;
    // Neither value is refused at construction: an empty key skips the check there, and the other
    // key is well formed. The refusal therefore has to come from the call on the armoured payload.
    for (const std::string& identities : {std::string(), other}) {
        auto p = NewProxiesParser("p", nullptr, "", "", "", "", {}, identities);
        ASSERT_TRUE(p) << p.Err().Message();
        Result<ProxyList> refused = (*p)(armoured);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.Err().Message().substr(0, 22), "decrypt config error: ") << refused.Err().Message();
    }
}

TEST(ProxiesParser, APayloadThatIsNoYAMLDocumentFallsBackToShareLinks) {
    const std::string links =
        "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#A\nss://YWVzLTI1Ni1nY206cGFzcw@h:1#B\n";
    const std::string base64 =
        "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2Y0dGemN3QDEuMi4zLjQ6ODM4OCNBCnNzOi8vWVdWekxUSTFOaTFuWTIwNmNHRnpjd0BoOjEj"
        "Qgo=";
    // Plain and encoded lists have to give the same two mappings, in the order of the links.
    for (const std::string& payload : {links, base64}) {
        auto doc = parsePayloadDocument(payload);
        ASSERT_TRUE(doc) << doc.Err().Message();
        // A converted list always counts as having proxies, so nullopt here would mean that the
        // text was read as a YAML document instead.
        ASSERT_TRUE(doc->has_value());
        ASSERT_EQ((*doc)->size(), 2u);
        EXPECT_EQ(*(**doc)[0].Find("name"), yaml::Value("A"));
        EXPECT_EQ(*(**doc)[1].Find("type"), yaml::Value("ss"));
    }
    // Neither: both errors, the YAML one first.
    for (const std::string& payload : {std::string("just some words\n"), std::string("proxies: [1, 2]\n"),
                                       std::string("proxies: {a: 1}\n"), std::string("proxies: [\n")}) {
        // The payloads fail at different points: a document that is no mapping, items that are no
        // mappings, `proxies` that is no sequence, and a sequence never closed. Each must still
        // try the converter and report both failures.
        auto doc = parsePayloadDocument(payload);
        ASSERT_FALSE(doc) << payload;
        const std::string msg = doc.Err().Message();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(msg.rfind("yaml: ", 0), 0u) << msg;
        const std::string conv = ", convert v2ray subscribe error: format invalid";
        ASSERT_GE(msg.size(), conv.size());
        EXPECT_EQ(msg.substr(msg.size() - conv.size()), conv) << msg;
    }
    // The quoted text has 15 characters, above the limit of 10, so its first 7 and three dots are
    // shown.
    EXPECT_EQ(
        parsePayloadDocument("just some words\n").Err().Message(),
        "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just so...` into provider.ProxySchema, "
        "convert v2ray subscribe error: format invalid");
}

TEST(ProxiesParser, HostilePayloadsGiveAClearErrorOrTheirProxies) {
    // Deeply nested.
    std::string nested(100000, '[');
    // 100,000 open brackets must end in an error text; a reader that recursed without a limit
    // could exhaust the stack here.
    EXPECT_EQ(Names(nested, {}).rfind("yaml: ", 0), 0u);
    // The same nesting inside an otherwise usable entry: the valid name and type before it must
    // not let the entry through.
    std::string nestedMap = "proxies:\n- name: x\n  type: direct\n  deep: " + std::string(5000, '[') + "\n";
    EXPECT_EQ(Names(nestedMap, {}).rfind("yaml: ", 0), 0u);
    // Larger than the documents and link lists are read: refused before parsing.
    std::string huge = "proxies:\n- {name: x, type: direct, pad: '" + std::string(100 << 20, 'x') + "'}\n";
    // The filler alone is 104,857,600 bytes. Both error texts have to appear, as the YAML refusal
    // leads on to the converter, which must refuse the size too. The messages on failure are cut
    // to 200 characters.
    std::string msg = Names(huge, {});
    EXPECT_NE(msg.find("yaml"), std::string::npos) << msg.substr(0, 200);
    EXPECT_NE(msg.find("convert v2ray subscribe error"), std::string::npos) << msg.substr(0, 200);
    huge = {};
}

TEST(ProxiesParser, HundredThousandProxiesAndThousandsOfOneName) {
    // 100,000 proxies, and thousands of one name.
    std::string many = "proxies:\n";
    // i % 50000 gives the names n0 to n49999 twice, each repeat 50,000 entries after its first, so
    // exactly half of the entries are kept.
    for (int i = 0; i < 100000; ++i) many += "- {name: n" + std::to_string(i % 50000) + ", type: direct}\n";
    auto parser = NewProxiesParser("p", nullptr, "", "", "", "", {}, "");
    ASSERT_TRUE(parser);
    auto proxies = (*parser)(many);
    ASSERT_TRUE(proxies) << proxies.Err().Message();
    EXPECT_EQ(proxies->size(), 50000u);
    // Control characters stay in the name; the listing escapes them.
    auto odd = (*parser)("proxies:\n- {name: \"a\\x01\\tb\\u202e\", type: direct}\n");
    // This is a second call on the same parser; the names taken in the first one play no part in
    // it.
    ASSERT_TRUE(odd) << odd.Err().Message();
    EXPECT_EQ((*odd)[0]->Name(), "a\x01\tb\u202e");
}

TEST(SubscriptionInfo, FieldsAreReadWithoutCaseOrBlanksAndBadOnesOnlyWarned) {
    LogLines logs;
    // Covers a key in other case, blanks around key and value, a fraction cut from 3.9 to 3, and
    // an empty value, which leaves its field at 0 and is the one warned about.
    SubscriptionInfo got = NewSubscriptionInfo("Upload=1; download = 2; total=3.9; expire=");
    EXPECT_EQ(got, (SubscriptionInfo{1, 2, 3, 0}));
    EXPECT_EQ(logs.Count("[Provider] get subscription-userinfo: failed to parse value ''"), 1);
    // The later upload replaces the earlier one, the unknown key and the piece without "=" change
    // nothing, and -1.5e3 is read as -1500.
    EXPECT_EQ(NewSubscriptionInfo("upload=5;upload=6;other=x;nothing;EXPIRE=-1.5e3"),
              (SubscriptionInfo{6, 0, 0, -1500}));
    struct Case {
        std::string text;
        bool ok;
        int64_t want;
    };
    // Fractions are cut toward zero, so -2.9 gives -2 and .5 gives 0. INT64_MAX must come back
    // exactly, which a detour through double would not allow. " 1" is refused here although the
    // header accepts blanks, so trimming is the caller's part. "1-" and "0x10" show that a number
    // at the start is not enough.
    for (const Case& c : std::vector<Case>{{"42", true, 42},
                                           {"-7", true, -7},
                                           {"+7", true, 7},
                                           {"1e3", true, 1000},
                                           {"-2.9", true, -2},
                                           {".5", true, 0},
                                           {"9223372036854775807", true, INT64_MAX},
                                           {"", false, 0},
                                           {"0x10", false, 0},
                                           {" 1", false, 0},
                                           {"1-", false, 0},
                                           {"abc", false, 0}}) {
        auto v = parseValue(c.text);
        EXPECT_EQ(v.Ok(), c.ok) << c.text;
        // The value is read only when there is one, so a wrong outcome is reported by the check
        // above without touching a failed result.
        if (v && c.ok) {
            EXPECT_EQ(*v, c.want) << c.text;
        } else if (!v) {
            EXPECT_EQ(v.Err().Message(), "failed to parse value '" + c.text + "'");
        }
    }
}

TEST(ParseProxyProvider, BuildsEachVehicleTypeWithItsHealthCheck) {
    // Sets the home directory up first, as the path cases below are judged against it.
    tests::support::TestHome();
    struct Case {
        std::string text;
        std::string want;  // an error's text, or "" for success
    };
    // type and enable are the fields declared without omitempty, so leaving them out is an error
    // of the decoder. The inline entry without a payload gets past the decoder and fails because
    // its parser finds no proxy.
    for (const Case& c : std::vector<Case>{
             {"type: ftp\n", "unsupport vehicle type: ftp"},
             {"path: x\n", "'' has unset fields: type"},
             {"type: file\npath: /etc/passwd\n", "path is not subpath of home directory or SAFE_PATHS"},
             {"type: http\nurl: http://x/\npath: ../x\n",
              "path is not subpath of home directory or SAFE_PATHS"},
             {"type: inline\n", "file doesn't have any proxy"},
             {"type: inline\nhealth-check: {url: http://t/}\npayload: [{name: a, type: direct}]\n",
              "'health-check' has unset fields: enable"},
             {"type: inline\nhealth-check: {enable: true, expected-status: 'x'}\npayload: [{name: a, type: "
              "direct}]\n",
              "x"},
         }) {
        auto p = ParseProxyProvider("n", MappingOf(c.text), nullptr);
        ASSERT_FALSE(p) << c.text;
        // Looks for the wanted text anywhere in the message, since the decoder and the wrapping
        // errors add their own words around it.
        EXPECT_NE(p.Err().Message().find(c.want), std::string::npos) << c.text << ": " << p.Err().Message();
    }

    auto inl = ParseProxyProvider("n",
                                  MappingOf("type: inline\nfilter: b\npayload: [{name: a, type: direct}, "
                                            "{name: b, type: direct}]\nhealth-check: {enable: true, url: "
                                            "http://t/, timeout: 300, expected-status: '200/204'}\n"),
                                  nullptr);
    ASSERT_TRUE(inl) << inl.Err().Message();
    EXPECT_EQ((*inl)->VehicleType(), VehicleType::Inline);
    // The filter "b" applies to an inline payload too, so one of the two entries is left, and the
    // health check sees the same one.
    EXPECT_EQ((*inl)->Count(), 1u);
    EXPECT_EQ((*inl)->Version(), 0u);
    // No interval is configured, so this is the default for an enabled check. The timeout below is
    // also 300, but it is the configured value and in milliseconds.
    EXPECT_EQ((*inl)->GetHealthCheck()->interval(), std::chrono::seconds(300));
    EXPECT_EQ((*inl)->GetHealthCheck()->timeout(), std::chrono::milliseconds(300));
    EXPECT_TRUE((*inl)->GetHealthCheck()->lazy());
    EXPECT_EQ((*inl)->GetHealthCheck()->proxies().size(), 1u);
    auto json = (*inl)->MarshalJSON();
    ASSERT_TRUE(json);
    auto j = nlohmann::ordered_json::parse(*json);
    EXPECT_EQ(j["vehicleType"], "Inline");
    EXPECT_EQ(j["expectedStatus"], "200/204");
    EXPECT_EQ(j["proxies"][0]["name"], "b");
    EXPECT_FALSE(j.contains("subscriptionInfo"));
    const std::string before = j["updatedAt"];
    // RunSync hands back the update's error, so false means success. The proxies stay the same and
    // only the update time moves on.
    EXPECT_FALSE(runtime::RunSync((*inl)->Update()));
    EXPECT_EQ((*inl)->Count(), 1u);
    EXPECT_NE(nlohmann::ordered_json::parse(*(*inl)->MarshalJSON())["updatedAt"], before);

    auto off = ParseProxyProvider(
        "n",
        MappingOf(
            "type: file\npath: off.yaml\nhealth-check: {enable: false, interval: 60, url: http://t/}\n"),
        nullptr);
    ASSERT_TRUE(off) << off.Err().Message();
    EXPECT_EQ((*off)->VehicleType(), VehicleType::File);
    // The configured 60 is ignored because the check is disabled.
    EXPECT_EQ((*off)->GetHealthCheck()->interval(), HealthCheck::Duration::zero());
    // Making the provider does not load its file, so it starts without proxies and with the zero
    // time as its last update.
    EXPECT_EQ((*off)->Count(), 0u);
    auto empty = nlohmann::ordered_json::parse(*(*off)->MarshalJSON());
    EXPECT_TRUE(empty["proxies"].empty());
    EXPECT_EQ(empty["updatedAt"], "0001-01-01T00:00:00Z");

    // A fallback payload serves before the first load and leaves the version at 0.
    auto fallback = ParseProxyProvider(
        "n", MappingOf("type: http\nurl: http://127.0.0.1:1/\npayload: [{name: a, type: direct}]\n"),
        nullptr);
    ASSERT_TRUE(fallback) << fallback.Err().Message();
    EXPECT_EQ((*fallback)->VehicleType(), VehicleType::HTTP);
    EXPECT_EQ((*fallback)->Count(), 1u);
    EXPECT_EQ((*fallback)->Version(), 0u);
}

}  // namespace
}  // namespace core::adapter::provider
