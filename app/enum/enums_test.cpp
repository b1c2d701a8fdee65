/*
 * Pins the text forms, flags and lookups of the app's enumerations to literal expected values. The
 * GroupType, GeoResource and RuleAction tests feed in strings and check both the value found and
 * the way each lookup refuses a bad one: an exception for some, an empty optional for others.
 * Where a flag is checked over a whole enumeration, the expected answer comes from a list inside
 * the test, so unlisted values are covered as well. The last tests cover colours and list
 * positions, and the tests share no state, so they can run in any order.
 */
#include "app/enum/enums.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/enum/errors.h"

namespace app::enums {
namespace {

TEST(GroupType, ParseAcceptsKeywordsAndCoreKindNamesInAnyCase) {
    // Lower-casing alone can't satisfy this table: "URLTest" becomes "urltest", not "url-test",
    // and "Selector" becomes "selector", not "select". The parser therefore has to know both
    // spellings of those kinds, while for "fallback" and "relay" ignoring case is enough.
    const std::pair<const char*, GroupType> cases[] = {
        {"url-test", GroupType::URLTest},
        {"URL-Test", GroupType::URLTest},
        {"URLTest", GroupType::URLTest},
        {"select", GroupType::Selector},
        {"Selector", GroupType::Selector},
        {"fallback", GroupType::Fallback},
        {"Fallback", GroupType::Fallback},
        {"load-balance", GroupType::LoadBalance},
        {"LoadBalance", GroupType::LoadBalance},
        {"relay", GroupType::Relay},
        {"RELAY", GroupType::Relay},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(GroupType::parse(text), want) << text;
    // Near misses must throw: an underscore doesn't stand for the hyphen, a trailing blank isn't
    // trimmed, and an empty text gets no default kind.
    for (const char* bad : {"url_test", "smart", "", "select "})
        EXPECT_THROW(GroupType::parse(bad), UnimplementedError) << bad;
}

TEST(GroupType, ValuesListsAndComputedSelection) {
    // Comparing whole vectors pins the order too, so reordering the kinds fails here. The list
    // holds the kind names, whereas value() below gives the hyphenated keywords.
    EXPECT_EQ(GroupType::valueList(),
              (std::vector<std::string>{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
    EXPECT_EQ(GroupType(GroupType::URLTest).value(), "url-test");
    EXPECT_EQ(GroupType(GroupType::LoadBalance).value(), "load-balance");
    // A kind added to ValuesOf and not named here is expected to answer false.
    for (auto t : ValuesOf<GroupType>())
        EXPECT_EQ(t.isComputedSelected(), t == GroupType::URLTest || t == GroupType::Fallback) << NameOf(t);
}

TEST(GeoResource, FromJsonIsExactAndNamesTheBadValue) {
    EXPECT_EQ(GeoResource::fromJson("mmdb"), GeoResource::MMDB);
    EXPECT_EQ(GeoResource::fromJson("asn"), GeoResource::ASN);
    EXPECT_EQ(GeoResource::fromJson("geoip"), GeoResource::GEOIP);
    EXPECT_EQ(GeoResource::fromJson("geo-ip"), GeoResource::GEOIP);
    EXPECT_EQ(GeoResource::fromJson("geosite"), GeoResource::GEOSITE);
    EXPECT_EQ(GeoResource::fromJson("geo-site"), GeoResource::GEOSITE);
    // A try block is used instead of EXPECT_THROW because the fields of the caught error are
    // checked too. FAIL() returns from the test, so if nothing is thrown the updatingKey check
    // below doesn't run.
    try {
        GeoResource::fromJson("GEOIP");
        FAIL() << "upper-case name accepted";
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Invalid geo resource");
        EXPECT_EQ(e.name(), "value");
        EXPECT_EQ(e.invalidValue(), "GEOIP");
    }
    // The key ends in the enumerator's name, "MMDB", not in the "mmdb" that fromJson reads.
    EXPECT_EQ(GeoResource(GeoResource::MMDB).updatingKey(), "geo_resource_MMDB");
}

TEST(RuleAction, TableOfKeywordsAndFlags) {
    // Adding or removing an action has to change this count, and the 34 further down if the action
    // can be added by the user.
    EXPECT_EQ(RuleAction::kCount, 37u);
    // value() is the hyphenated keyword, while NameOf and WireOf both keep the underscores.
    // fromValue reads only the first form, so "DOMAIN_SUFFIX" gives nullopt rather than an
    // exception.
    EXPECT_EQ(RuleAction(RuleAction::DOMAIN_SUFFIX).value(), "DOMAIN-SUFFIX");
    EXPECT_EQ(NameOf(RuleAction(RuleAction::DOMAIN_SUFFIX)), "DOMAIN_SUFFIX");
    EXPECT_EQ(WireOf(RuleAction(RuleAction::DOMAIN_SUFFIX)), "DOMAIN_SUFFIX");
    EXPECT_EQ(RuleAction(RuleAction::SUB_RULE).value(), "SUB-RULE");
    EXPECT_EQ(RuleAction::fromValue("PROCESS-NAME-WILDCARD"), RuleAction::PROCESS_NAME_WILDCARD);
    EXPECT_EQ(RuleAction::fromValue("DOMAIN_SUFFIX"), std::nullopt);

    const std::set<RuleAction::Value> params = {RuleAction::GEOIP,     RuleAction::IP_ASN,
                                                RuleAction::IP_CIDR,   RuleAction::IP_CIDR6,
                                                RuleAction::IP_SUFFIX, RuleAction::RULE_SET};
    // No action is in both sets, so hasParams and hasCommaPayload are never expected to be true
    // together.
    const std::set<RuleAction::Value> comma = {RuleAction::AND,
                                               RuleAction::OR,
                                               RuleAction::NOT,
                                               RuleAction::SUB_RULE,
                                               RuleAction::DOMAIN_REGEX,
                                               RuleAction::PROCESS_NAME_REGEX,
                                               RuleAction::PROCESS_PATH_REGEX};
    // Each flag is checked in both directions: count(a) is 1 for a listed action and 0 for any
    // other, so a flag set on one action too many fails just like a missing one.
    for (auto a : ValuesOf<RuleAction>()) {
        EXPECT_EQ(a.hasParams(), params.count(a) == 1) << NameOf(a);
        EXPECT_EQ(a.hasCommaPayload(), comma.count(a) == 1) << NameOf(a);
    }

    const auto added = RuleAction::addedRuleActions();
    // 34 is the 37 actions less MATCH, RULE_SET and SUB_RULE, which the loop below checks for.
    // ASSERT stops the test on a wrong size, so front() and back() aren't called on an empty list.
    ASSERT_EQ(added.size(), 34u);
    EXPECT_EQ(added.front(), RuleAction::DOMAIN);
    EXPECT_EQ(added.back(), RuleAction::NOT);
    for (auto a : added)
        EXPECT_TRUE(a != RuleAction::MATCH && a != RuleAction::RULE_SET && a != RuleAction::SUB_RULE);

    // The key is built from the enumerator's words: PROCESS_PATH_WILDCARD splits at its
    // underscores into ProcessPathWildcard, set between "ruleAction" and "Desc".
    EXPECT_EQ(RuleAction(RuleAction::MATCH).descKey(), "ruleActionMatchDesc");
    EXPECT_EQ(RuleAction(RuleAction::DOMAIN).descKey(), "ruleActionDomainDesc");
    EXPECT_EQ(RuleAction(RuleAction::PROCESS_PATH_WILDCARD).descKey(), "ruleActionProcessPathWildcardDesc");
}

TEST(RuleTarget, BaseTargetsAreTheTwoNames) {
    // The vector fixes the order, DIRECT before REJECT; the set holds the same names without one.
    EXPECT_EQ(RuleTarget::baseTargetNames(), (std::vector<std::string>{"DIRECT", "REJECT"}));
    EXPECT_EQ(RuleTarget::baseTargets(), (std::set<std::string>{"DIRECT", "REJECT"}));
    // Built once: every call hands out the same object.
    EXPECT_EQ(&RuleTarget::baseTargetNames(), &RuleTarget::baseTargetNames());
}

TEST(Enumerations, WireNamesAndTextForms) {
    EXPECT_EQ(WireOf(ExternalControllerStatus(ExternalControllerStatus::close)), "");
    EXPECT_EQ(WireOf(ExternalControllerStatus(ExternalControllerStatus::open)), "127.0.0.1:9090");
    EXPECT_EQ(WireOf(DnsMode(DnsMode::fakeIp)), "fake-ip");
    // Only the wire name is read back. The enumerator's own name, "fakeIp", yields nullopt, so
    // stored data must use "fake-ip".
    EXPECT_EQ(FromWire<DnsMode>("fake-ip"), DnsMode::fakeIp);
    EXPECT_EQ(FromWire<DnsMode>("fakeIp"), std::nullopt);
    EXPECT_EQ(TextOf(Mode(Mode::rule)), "Mode.rule");
    EXPECT_EQ(TextOf(GroupType(GroupType::Selector)), "GroupType.Selector");
    // "Rule" is refused because case counts, and the message lists the wire names in a fixed order
    // that the test pins.
    EXPECT_EQ(UnsupportedValueMessage<Mode>("Rule"),
              "`Rule` is not one of the supported values: rule, global, direct");
    EXPECT_EQ(MissingValueMessage<CoreEventType>(),
              "A value must be provided. Supported values: log, delay, request, loaded, crash, geoUpdate");
    EXPECT_EQ(SupportPlatform::currentPlatform(), SupportPlatform::Windows);
    // Only the first key is pinned; whatever follows it in the list is free to change.
    EXPECT_EQ(KeyboardModifier(KeyboardModifier::shift).physicalKeys().front(), "Shift Left");
}

TEST(Enumerations, LevelColours) {
    // nullopt means the level has no colour of its own, so callers must handle it before using the
    // role.
    EXPECT_EQ(LogLevel(LogLevel::info).color(), std::nullopt);
    EXPECT_EQ(LogLevel(LogLevel::error).color(), ColorRole::error);
    EXPECT_EQ(LogLevel(LogLevel::silent).color(), ColorRole::outline);
    EXPECT_EQ(MessageLevel(MessageLevel::error).containerColor(), ColorRole::errorContainer);
    EXPECT_EQ(MessageLevel(MessageLevel::success).iconColor(), ColorRole::primary);
    EXPECT_EQ(MessageLevel(MessageLevel::warning).contentColor(), ColorRole::onSurfaceVariant);
}

TEST(ItemPosition, VisualPositionAmongShownItems) {
    // The index counts in the full list, hidden items included, but the answer describes the place
    // among the items still shown.
    const std::vector<std::string> three = {"a", "b", "c"};
    const std::set<std::string> none;
    EXPECT_EQ(ItemPosition::calculateVisualPosition(0, three, none), ItemPosition::start);
    EXPECT_EQ(ItemPosition::calculateVisualPosition(1, three, none), ItemPosition::middle);
    EXPECT_EQ(ItemPosition::calculateVisualPosition(2, three, none), ItemPosition::end);
    EXPECT_EQ(ItemPosition::calculateVisualPosition(0, std::vector<std::string>{"a"}, none),
              ItemPosition::startAndEnd);

    const std::vector<std::string> four = {"a", "b", "c", "d"};
    // With b hidden, the shown items are a, c and d. Index 2 is c, the second of three, hence
    // middle; index 1 is the hidden b itself, which also answers middle.
    const std::set<std::string> hideB = {"b"};
    EXPECT_EQ(ItemPosition::calculateVisualPosition(0, four, hideB), ItemPosition::start);
    EXPECT_EQ(ItemPosition::calculateVisualPosition(1, four, hideB), ItemPosition::middle);
    EXPECT_EQ(ItemPosition::calculateVisualPosition(2, four, hideB), ItemPosition::middle);
    EXPECT_EQ(ItemPosition::calculateVisualPosition(3, four, hideB), ItemPosition::end);

    // Hiding a leaves b alone, so index 1 is both first and last.
    const std::vector<std::string> two = {"a", "b"};
    EXPECT_EQ(ItemPosition::calculateVisualPosition(1, two, std::set<std::string>{"a"}),
              ItemPosition::startAndEnd);
    // With nothing shown there is no first or last item, and each index falls back to middle.
    const std::set<std::string> all = {"a", "b"};
    for (std::size_t i = 0; i < two.size(); ++i)
        EXPECT_EQ(ItemPosition::calculateVisualPosition(i, two, all), ItemPosition::middle);
}

}  // namespace
}  // namespace app::enums
