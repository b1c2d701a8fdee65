// A provider's override settings decoded from its options and applied to the proxy mappings it
// loads.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/provider/override.h"
#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/adapter/provider/override_testing.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::adapter::provider {
namespace {

using testing_support::parseYAML;
using testing_support::same;

// Decodes an override block the way a provider's options are decoded.
Result<overrideSchema> decode(const std::string& text) {
    structure::Decoder d({"provider", true, &structure::DefaultKeyNormalizer});
    overrideSchema schema;
    if (Error err = d.Decode(parseYAML(text), &schema)) return err;
    return schema;
}

std::vector<yaml::Mapping> mappings(const std::string& text) {
    std::vector<yaml::Mapping> out;
    const yaml::Value list = parseYAML(text);
    for (const yaml::Value& v : list.AsSequence()) out.push_back(v.AsMapping());
    return out;
}

void expectMappings(const std::vector<yaml::Mapping>& got, const std::string& want) {
    const yaml::Value w = parseYAML(want);
    ASSERT_EQ(got.size(), w.Size());
    for (std::size_t i = 0; i < got.size(); i++) {
        EXPECT_TRUE(same(yaml::Value(got[i]), w.AsSequence()[i]))
            << i << ": got " << yaml::Emit(yaml::Value(got[i])) << "want " << yaml::Emit(w.AsSequence()[i]);
    }
}

TEST(OverrideSchema, FixedKeysAreWrittenEvenWhenFalseOrEmpty) {
    auto schema = decode(R"y(
tfo: true
mptcp: false
udp: false
udp-over-tcp: true
up: "50 Mbps"
down: 100
dialer-proxy: relay
skip-cert-verify: 1
name-cert-verify: ""
interface-name: eth0
routing-mark: "255"
ip-version: ipv4-prefer
)y");
    ASSERT_TRUE(schema.Ok()) << schema.Err().Message();
    auto list = mappings(R"y(
- {name: a, type: ss, udp: true, dialer-proxy: from-provider}
- {name: b, type: vmess, tfo: false, routing-mark: 1}
)y");
    ASSERT_FALSE(ApplyOverride(*schema, list));
    const char* fixed =
        "tfo: true, mptcp: false, udp: false, udp-over-tcp: true, up: 50 Mbps, down: '100', dialer-proxy: "
        "relay, "
        "skip-cert-verify: true, name-cert-verify: '', interface-name: eth0, routing-mark: 255, "
        "ip-version: ipv4-prefer";
    expectMappings(
        list, std::string("[{name: a, type: ss, ") + fixed + "}, {name: b, type: vmess, " + fixed + "}]");
}

TEST(OverrideSchema, AbsentFieldsLeaveTheMappingAlone) {
    auto schema = decode("{}");
    ASSERT_TRUE(schema.Ok());
    auto list = mappings("[{name: a, udp: true, tfo: false}]");
    ASSERT_FALSE(ApplyOverride(*schema, list));
    expectMappings(list, "[{name: a, udp: true, tfo: false}]");
}

TEST(OverrideSchema, RenameRulesThenPrefixAndSuffixThenExpressions) {
    auto schema = decode(R"y(
proxy-name:
  - {pattern: "^HK", target: "Hong Kong"}
  - {pattern: "Hong Kong (\\d+)", target: "HongKong-$1"}
  - {pattern: "(?<=-)0", target: ""}
additional-prefix: "[P] "
additional-suffix: " (S)"
override-expr:
  - '.name |= sub("\\(S\\)$"; "(suffix seen)")'
  - '.tag = .name'
)y");
    ASSERT_TRUE(schema.Ok()) << schema.Err().Message();
    auto list = mappings("[{name: HK 01}, {name: JP 02}, {name: \xE9\xA6\x99\xE6\xB8\xAF HK 3}]");
    ASSERT_FALSE(ApplyOverride(*schema, list));
    expectMappings(list, R"y([
{name: "[P] HongKong-1 (suffix seen)", tag: "[P] HongKong-1 (suffix seen)"},
{name: "[P] JP 02 (suffix seen)", tag: "[P] JP 02 (suffix seen)"},
{name: "[P] \u9999\u6e2f HK 3 (suffix seen)", tag: "[P] \u9999\u6e2f HK 3 (suffix seen)"}])y");
}

TEST(OverrideSchema, RenameRulesUseTheEngineSubstitutions) {
    auto schema = decode(R"y(
proxy-name:
  - {pattern: "(?<cc>[A-Z]{2})-(\\d)", target: "${cc}_$2_$$"}
  - {pattern: "x", target: "$9"}
)y");
    ASSERT_TRUE(schema.Ok()) << schema.Err().Message();
    auto list = mappings("[{name: US-1 and DE-2 x}]");
    Error err = ApplyOverride(*schema, list);
    ASSERT_TRUE(err);
    // The first rule applied; the second names a group the pattern does not have.
    EXPECT_EQ(yaml::Value(list[0]).Find("name")->AsString(), "US_1_$ and DE_2_$ x");
    EXPECT_EQ(err.Message().rfind("proxy 0 override error: proxy name replace error: ", 0), 0u)
        << err.Message();
}

TEST(OverrideSchema, ExpressionsSeeTheFinalNameAndMayChangeIt) {
    auto schema = decode(R"y(
additional-prefix: "a-"
additional-suffix: "-z"
override-expr: ['.name |= upcase | .udp = true']
)y");
    ASSERT_TRUE(schema.Ok()) << schema.Err().Message();
    auto list = mappings("[{name: m}]");
    ASSERT_FALSE(ApplyOverride(*schema, list));
    expectMappings(list, "[{name: A-M-Z, udp: true}]");
}

TEST(OverrideSchema, ExpressionsChangeEveryProxy) {
    auto schema = decode(R"y(
udp: false
override-expr:
  - '.name = "\(.name) | \(.type)"'
  - '(select(.type == "vmess") | .ws-opts.headers.Host) = "cdn.example"'
  - 'del(.plugin) | .port += 1'
  - '(.alpn[] | select(. == "http/1.1")) = "h2"'
)y");
    ASSERT_TRUE(schema.Ok()) << schema.Err().Message();
    auto list = mappings(R"y(
- {name: a, type: ss, port: 8388, plugin: obfs, udp: true}
- {name: b, type: vmess, port: 443, alpn: [h3, http/1.1]}
- {name: c, type: trojan, port: 1}
)y");
    ASSERT_FALSE(ApplyOverride(*schema, list));
    expectMappings(list, R"y(
- {name: a | ss, type: ss, port: 8389, udp: false}
- {name: b | vmess, type: vmess, port: 444, alpn: [h3, h2], udp: false, ws-opts: {headers: {Host: cdn.example}}}
- {name: c | trojan, type: trojan, port: 2, udp: false}
)y");
}

TEST(OverrideSchema, AFailureNamesTheProxyExpressionAndStatement) {
    auto schema = decode(R"y(
override-expr:
  - '.seen = true | .port -= 1 | .never = true'
  - '.second = true'
)y");
    ASSERT_TRUE(schema.Ok()) << schema.Err().Message();
    auto list = mappings("[{name: a, port: 1}, {name: b, port: x}, {name: c, port: 3}]");
    Error err = ApplyOverride(*schema, list);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "proxy 1 override error: override-expr[0] \".seen = true | .port -= 1 | .never = true\": "
              "update .port: operator - cannot be used with !!str and !!int");
    // The proxy before it is overridden, the failing one keeps what ran before the failure, and
    // the ones after it are left as they were loaded.
    expectMappings(list, R"y(
- {name: a, port: 0, seen: true, never: true, second: true}
- {name: b, port: x, seen: true}
- {name: c, port: 3}
)y");
}

TEST(OverrideSchema, DecodingRefusesBadExpressionsAndPatterns) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"override-expr: ['.a = ']", "column 6: expected value"},
        {"override-expr: ['foo(1)']", "column 1: unknown function \"foo\""},
        {"override-expr: ['']", "expression is empty"},
        {"proxy-name: [{pattern: '(', target: x}]", "missing closing parenthesis"},
        {"proxy-name: [{pattern: a}]", "has unset fields: target"},
        {"proxy-name: [{target: a}]", "has unset fields: pattern"},
    };
    for (const auto& [text, want] : cases) {
        auto schema = decode(text);
        ASSERT_FALSE(schema.Ok()) << text;
        EXPECT_NE(schema.Err().Message().find(want), std::string::npos)
            << text << ": " << schema.Err().Message();
    }
}

TEST(OverrideSchema, APassSharesOneBudget) {
    auto schema = decode(R"y(override-expr: ['.x = ("ab" * 1000000 | length)'])y");
    ASSERT_TRUE(schema.Ok()) << schema.Err().Message();
    // Every mapping alone stays within its own budget, but a payload of them does not.
    yaml::Mapping one = parseYAML("{name: a}").AsMapping();
    ASSERT_FALSE(schema->Apply(one));
    std::vector<yaml::Mapping> list(1000, parseYAML("{name: a}").AsMapping());
    Error err = ApplyOverride(*schema, list);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("evaluation exceeded its budget of 536870912 bytes"), std::string::npos)
        << err.Message();
}

}  // namespace
}  // namespace core::adapter::provider
