#include "core/engine/constant/provider/kinds.h"

#include <gtest/gtest.h>

namespace core::constant::provider {
namespace {

TEST(ProviderKinds, Names) {
    EXPECT_EQ(String(VehicleType::Inline), "Inline");
    EXPECT_EQ(String(static_cast<VehicleType>(4)), "Unknown");
    EXPECT_EQ(String(ProviderType::Rule), "Rule");
    EXPECT_EQ(String(static_cast<ProviderType>(2)), "Unknown");
    EXPECT_EQ(String(RuleBehavior::IPCIDR), "IPCIDR");
    EXPECT_EQ(String(static_cast<RuleBehavior>(3)), "Unknown");
    EXPECT_EQ(String(RuleFormat::MrsRule), "MrsRule");
    EXPECT_EQ(String(static_cast<RuleFormat>(-1)), "Unknown");
}

TEST(ProviderKinds, BehaviorBytes) {
    EXPECT_EQ(Byte(RuleBehavior::Domain), 0);
    EXPECT_EQ(Byte(RuleBehavior::IPCIDR), 1);
    EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
    EXPECT_EQ(Byte(static_cast<RuleBehavior>(3)), 255);
    EXPECT_EQ(Byte(static_cast<RuleBehavior>(-1)), 255);
}

TEST(ProviderKinds, ParseBehavior) {
    EXPECT_EQ(*ParseBehavior("domain"), RuleBehavior::Domain);
    EXPECT_EQ(*ParseBehavior("ipcidr"), RuleBehavior::IPCIDR);
    EXPECT_EQ(*ParseBehavior("classical"), RuleBehavior::Classical);
    for (const char* bad : {"Domain", "IPCIDR", "", "ip-cidr"}) {
        EXPECT_EQ(ParseBehavior(bad).Err().Message(), std::string("unsupported behavior type: ") + bad);
    }
}

TEST(ProviderKinds, ParseRuleFormat) {
    EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::YamlRule);
    EXPECT_EQ(*ParseRuleFormat("yaml"), RuleFormat::YamlRule);
    EXPECT_EQ(*ParseRuleFormat("text"), RuleFormat::TextRule);
    EXPECT_EQ(*ParseRuleFormat("mrs"), RuleFormat::MrsRule);
    for (const char* bad : {"YAML", "Text", "yml", " "}) {
        EXPECT_EQ(ParseRuleFormat(bad).Err().Message(), std::string("unsupported format type: ") + bad);
    }
}

}  // namespace
}  // namespace core::constant::provider
