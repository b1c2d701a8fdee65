// The rule controls as tables: how a row reads and colours its target, and the rule dialog's
// start, checks and result.

#include <gtest/gtest.h>

#include "app/features/overwrite/rule.h"

namespace app::features::overwrite {
namespace {

using enums::RuleAction;

// The fixed id 7 lets the edit test tell a kept id from a fresh one, and the content "x" makes an
// unexpected payload easy to spot.
Rule Make(RuleAction action, std::optional<std::string> target, std::optional<std::string> content = "x") {
    Rule r;
    r.id = 7;
    r.ruleAction = action;
    r.ruleTarget = std::move(target);
    r.content = std::move(content);
    return r;
}

// Runs CheckInvalid over both kinds of list: those that accept MATCH and have no test, and those
// that leave MATCH to their own test.
TEST(RuleItem, TargetToneAndValidityByList) {
    // Tests with a fixed answer, so a row's outcome shows whether the test was asked at all.
    // "direct" with `always` still expects a valid direct tone, which proves that the word wins
    // first.
    const RuleInvalidTest never = [](const Rule&) { return false; };
    const RuleInvalidTest always = [](const Rule&) { return true; };
    struct Case {
        Rule rule;
        bool acceptsMatch;
        // Null stands for a list without a test. The pointers refer to the two locals above, which
        // outlive the table.
        const RuleInvalidTest* test;
        TargetTone tone;
        bool invalid;
    };
    const Case cases[] = {
        {Make(RuleAction::DOMAIN, "direct"), true, nullptr, TargetTone::direct, false},
        {Make(RuleAction::DOMAIN, "REJECT"), true, nullptr, TargetTone::reject, false},
        {Make(RuleAction::DOMAIN, "match"), true, nullptr, TargetTone::match, false},
        // An added-rules list has no test: any other target is invalid.
        {Make(RuleAction::DOMAIN, "Proxy"), true, nullptr, TargetTone::invalid, true},
        {Make(RuleAction::DOMAIN, std::nullopt), true, nullptr, TargetTone::invalid, true},
        // SUB-RULE is never taken by its target; without a test it is invalid.
        {Make(RuleAction::SUB_RULE, "DIRECT"), true, nullptr, TargetTone::invalid, true},
        {Make(RuleAction::SUB_RULE, "DIRECT"), false, &never, TargetTone::valid, false},
        // The custom-rules list: MATCH is a name like others, the test decides.
        {Make(RuleAction::DOMAIN, "MATCH"), false, &always, TargetTone::invalid, true},
        {Make(RuleAction::DOMAIN, "Proxy"), false, &never, TargetTone::valid, false},
        {Make(RuleAction::DOMAIN, "direct"), false, &always, TargetTone::direct, false},
    };
    for (const Case& c : cases) {
        // Null becomes an empty function, the form in which CheckInvalid recognises a missing
        // test.
        const auto got = CheckInvalid(c.rule, c.acceptsMatch, c.test ? *c.test : RuleInvalidTest());
        // The rule's text is printed on failure to tell which table row broke.
        EXPECT_EQ(got.tone, c.tone) << c.rule.rawValue();
        EXPECT_EQ(got.invalid, c.invalid) << c.rule.rawValue();
    }
}

TEST(RuleItem, RowTexts) {
    // Content and provider differ on purpose: the payload "ads" can only have come from the
    // provider.
    Rule set = Make(RuleAction::RULE_SET, "DIRECT", "ignored");
    set.ruleProvider = "ads";
    // Its target is DIRECT, yet the row must show "inner" and be invalid, so both the text and the
    // verdict have to ignore the target.
    Rule sub = Make(RuleAction::SUB_RULE, "DIRECT");
    sub.subRule = "inner";
    struct Case {
        Rule rule;
        bool acceptsMatch;
        const char* name;
        const char* payload;
        const char* target;
        const char* tip;
    };
    // The tips and the MATCH label are the English messages, which apply as no locale is loaded
    // here.
    const Case cases[] = {
        {Make(RuleAction::DOMAIN_SUFFIX, "DIRECT", "a.test"), true, "DOMAIN_SUFFIX", "a.test", "DIRECT", ""},
        {set, true, "RULE_SET", "ads", "DIRECT", ""},
        {Make(RuleAction::MATCH, "Proxy"), false, "MATCH", "", "Proxy", "Proxy is an invalid policy"},
        {Make(RuleAction::DOMAIN, "Match"), true, "DOMAIN", "x", "MATCH-TARGET", ""},
        {Make(RuleAction::DOMAIN, "Proxy"), true, "DOMAIN", "x", "Proxy", "Proxy is an invalid policy"},
        {sub, true, "SUB_RULE", "x", "inner", "inner is an invalid SUB_RULE"},
    };
    for (const Case& c : cases) {
        // No test is passed, so the default empty one applies: "Proxy" is invalid and gets a tip,
        // while DIRECT and an accepted "Match" get none.
        const QVariantMap row = RuleRowOf(c.rule, c.acceptsMatch);
        EXPECT_EQ(row["name"].toString(), c.name);
        EXPECT_EQ(row["payload"].toString(), c.payload);
        EXPECT_EQ(row["target"].toString(), c.target);
        // A valid row carries a null QString as its tip, which compares equal to "".
        EXPECT_EQ(row["tip"].toString(), c.tip);
    }
}

// Covers the path without a source rule: defaults from the constructor, one refused submit, then
// an accepted one on the same form.
TEST(RuleForm, ANewRuleStartsAsDomainDirectAndComesBackWithAFreshIdAndNoKey) {
    RuleForm form;
    EXPECT_FALSE(form.editing());
    EXPECT_EQ(form.action(), "DOMAIN");
    EXPECT_EQ(form.targetText(), "DIRECT");
    EXPECT_EQ(form.actions().size(), static_cast<qsizetype>(RuleAction::addedRuleActions().size()));
    // MATCH is offered as a target but not as a rule type.
    EXPECT_FALSE(form.actions().contains("MATCH"));
    // Empty content is refused under its field; blanks are content, returned as typed.
    EXPECT_FALSE(form.submit());
    EXPECT_EQ(form.contentError(), "Content cannot be empty");
    // The refusal came before anything was stored, so there is still no result.
    EXPECT_FALSE(form.result());
    form.setContent("   ");
    ASSERT_TRUE(form.submit());
    EXPECT_EQ(form.contentError(), "");
    const Rule r = *form.result();
    EXPECT_GT(r.id, 0);
    EXPECT_EQ(r.content, "   ");
    EXPECT_EQ(r.ruleTarget, "DIRECT");
    // Order and provider are copied only from an edited rule, so a new one leaves them empty.
    EXPECT_FALSE(r.order);
    EXPECT_FALSE(r.ruleProvider);
}

TEST(RuleForm, MatchShowsItsLabelAndTheFlagsReachTheTextOnlyForTypesWithParameters) {
    RuleForm form;
    // Selection goes by the stored value "MATCH"; only the text read back is the label.
    form.selectTarget("MATCH");
    EXPECT_EQ(form.targetText(), "MATCH-TARGET");
    // Takes the hyphenated keyword, not the underscore name a row shows.
    form.setAction("IP-CIDR");
    EXPECT_TRUE(form.hasParams());
    form.setSrc(true);
    form.setNoResolve(true);
    form.setContent("10.0.0.0/8");
    form.selectTarget("DIRECT");
    ASSERT_TRUE(form.submit());
    EXPECT_EQ(form.result()->rawValue(), "IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve");
    // A type without parameters keeps the flags in the record but not in the text.
    form.setAction("DOMAIN");
    EXPECT_FALSE(form.hasParams());
    // A form can be submitted again; the new result replaces the earlier one.
    ASSERT_TRUE(form.submit());
    EXPECT_TRUE(form.result()->src);
    EXPECT_EQ(form.result()->rawValue(), "DOMAIN,10.0.0.0/8,DIRECT");
    // A type that is not offered is ignored.
    form.setAction("SUB-RULE");
    EXPECT_EQ(form.action(), "DOMAIN");
}

TEST(RuleForm, AnEditedRuleKeepsItsIdKeyAndAGroupTarget) {
    Rule old = Make(RuleAction::DOMAIN_SUFFIX, "Proxy", "a.test");
    // The dialog shows neither order nor sub-rule, so they survive only because `submit` copies
    // them from the source rule.
    old.order = "a5";
    old.subRule = "kept";
    RuleForm form(old);
    EXPECT_TRUE(form.editing());
    EXPECT_EQ(form.action(), "DOMAIN-SUFFIX");
    // "Proxy" is not among the fixed targets, so the text falls back to the target itself.
    EXPECT_EQ(form.targetText(), "Proxy");
    ASSERT_TRUE(form.submit());
    const Rule r = *form.result();
    EXPECT_EQ(r.id, 7);
    EXPECT_EQ(r.order, "a5");
    EXPECT_EQ(r.subRule, "kept");
    EXPECT_EQ(r.ruleTarget, "Proxy");
    // An empty target field is refused by its label.
    RuleForm blank(Make(RuleAction::DOMAIN, std::nullopt));
    EXPECT_FALSE(blank.submit());
    EXPECT_EQ(blank.targetError(), "Rule target cannot be empty");
}

}  // namespace
}  // namespace app::features::overwrite
