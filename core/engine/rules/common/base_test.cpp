/*
 * Checks ParseRulePayload against a table of rule lines, each run with or without a target and
 * compared piece by piece.
 */
#include "core/engine/rules/common/base.h"

#include <gtest/gtest.h>

namespace core::rules::common {
namespace {

TEST(ParseRulePayload, Splits) {
    struct Case {
        std::string line;
        bool withTarget;
        RuleLine want;
    };
    using V = std::vector<std::string>;
    // Each expected value lists type, payload, target and parameters in that order. The regex rows
    // show that the last field is taken as the target: "x,DIRECT" becomes the payload when
    // "no-resolve" ends the line. "a{1, 3}" comes back as "a{1,3}", since the pieces are trimmed
    // before they are joined.
    const Case cases[] = {
        {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
        {"MATCH", true, {"MATCH", "", "", {}}},
        {"MATCH,DIRECT,extra", false, {"MATCH", "", "DIRECT", {}}},
        {" domain , Shop.TEST , DIRECT ", true, {"DOMAIN", "Shop.TEST", "DIRECT", {}}},
        {"DOMAIN,,DIRECT", true, {"DOMAIN", "", "DIRECT", {}}},
        {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", V{"no-resolve"}}},
        {"GEOIP,CN,DIRECT,src", true, {"GEOIP", "CN", "DIRECT", V{"src"}}},
        {"IP-CIDR,1.2.3.0/24,no-resolve", false, {"IP-CIDR", "1.2.3.0/24", "", V{"no-resolve"}}},
        {"IP-CIDR,1.2.3.0/24", true, {"IP-CIDR", "1.2.3.0/24", "", {}}},
        {"DOMAIN-REGEX,^a{1,3}\\.test$,DIRECT", true, {"DOMAIN-REGEX", "^a{1,3}\\.test$", "DIRECT", {}}},
        {"DOMAIN-REGEX,x,DIRECT,no-resolve", true, {"DOMAIN-REGEX", "x,DIRECT", "no-resolve", {}}},
        {"DOMAIN-REGEX,a{1, 3}", false, {"DOMAIN-REGEX", "a{1,3}", "", {}}},
        {"AND,((DOMAIN,a.test),(NETWORK,tcp)),X", true, {"AND", "((DOMAIN,a.test),(NETWORK,tcp))", "X", {}}},
        {"AND,((DOMAIN,a.test),(NETWORK,tcp))", false, {"AND", "((DOMAIN,a.test),(NETWORK,tcp))", "", {}}},
        {"SUB-RULE,(NETWORK,udp),games", true, {"SUB-RULE", "(NETWORK,udp)", "games", {}}},
        {"\tdomain,a", true, {"\tDOMAIN", "a", "", {}}},  // only U+0020 is trimmed
        {"", true, {"", "", "", {}}},
        {"process-name-regex,a,b,c", true, {"PROCESS-NAME-REGEX", "a,b", "c", {}}},
        {"straße,x", true, {"STRAßE", "x", "", {}}},
    };
    for (const auto& c : cases) {
        // The result owns its strings, so it does not depend on the line once parsing is over.
        RuleLine got = ParseRulePayload(c.line, c.withTarget);
        // EXPECT rather than ASSERT lets the remaining pieces and rows run after a mismatch; the
        // printed line tells which row failed.
        EXPECT_EQ(got.RuleType, c.want.RuleType) << c.line;
        EXPECT_EQ(got.Payload, c.want.Payload) << c.line;
        EXPECT_EQ(got.Target, c.want.Target) << c.line;
        EXPECT_EQ(got.Params, c.want.Params) << c.line;
    }
}

}  // namespace
}  // namespace core::rules::common
