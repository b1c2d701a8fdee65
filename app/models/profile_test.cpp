/*
 * Checks header parsing, profile defaults, label handling, JSON reading and link keys through the
 * public functions of the records. Expected values are built with designated initialisers, so any
 * field not named keeps its default and is compared as well. The tests share no state, and each
 * builds its own input.
 */
#include "app/models/profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"

namespace app::models {
namespace {

// The cases fix the edges of the parser: keys are case-sensitive, a later duplicate replaces an
// earlier one, and 2^63 - 1 is kept while 2^63 gives 0 rather than being held at the limit.
TEST(SubscriptionInfo, HeaderParsing) {
    const struct {
        std::optional<std::string> header;
        SubscriptionInfo want;
    } cases[] = {
        {std::nullopt, {}},
        {"upload=1; download=2; total=3; expire=4", {.upload = 1, .download = 2, .total = 3, .expire = 4}},
        {"  upload=5  ", {.upload = 5}},
        {"upload = 5", {}},
        {"UPLOAD=5", {}},
        {"upload=1=2", {}},
        {"total=1.5E10", {}},
        {"upload=7;upload=x", {}},
        {"upload=7;upload=8", {.upload = 8}},
        {"upload=", {}},
        {"download=0x10; total=-3; expire= 42 ", {.download = 16, .total = -3, .expire = 42}},
        {"total=9223372036854775807", {.total = 9223372036854775807}},
        {"total=9223372036854775808", {}},
        {"total=99999999999999999999999", {}},
        {";;;=;foo=1;expire=1735689600", {.expire = 1735689600}},
    };
    // Whole records are compared, so a value landing in the wrong figure fails too. The header is
    // printed to tell the cases apart.
    for (const auto& c : cases)
        EXPECT_EQ(SubscriptionInfo::formHString(c.header), c.want) << c.header.value_or("<none>");
}

TEST(Profile, FactoriesAndLabels) {
    const Profile p = Profile::normal();
    EXPECT_EQ(p.label, "");
    EXPECT_EQ(p.url, "");
    EXPECT_EQ(p.autoUpdateDuration, std::chrono::seconds(86400));
    EXPECT_TRUE(p.autoUpdate);
    EXPECT_EQ(p.overwriteType, OverwriteType::standard);
    EXPECT_EQ(p.type(), ProfileType::file);
    EXPECT_EQ(Profile::normal(std::nullopt, "https://x").type(), ProfileType::url);
    // Two separate calls must draw different ids, since lookups and label checks tell profiles
    // apart by id.
    EXPECT_NE(Profile::normal().id, p.id);

    const Profile blank{.id = 42, .label = "  "};
    EXPECT_EQ(blank.realLabel(), "42");
    EXPECT_EQ((Profile{.id = 42, .label = " Work "}.realLabel()), "Work");
    EXPECT_EQ(blank.updatingKey(), "profile_42");
}

// The third entry has id 5 but is labelled "7", which sets up a clash with the id fallback of a
// blank profile whose id is 7.
TEST(Profile, LabelsStayUniqueInTheList) {
    const List<Profile> list = {Profile{.id = 1, .label = "Work"}, Profile{.id = 2, .label = "Work(1)"},
                                Profile{.id = 5, .label = "7"}};
    // "Work" is taken by id 1 and "Work(1)" by id 2, so the search takes two steps to reach
    // "Work(2)".
    EXPECT_EQ(ProfilesExt::optimizeLabel(list, Profile{.id = 3, .label = "Work"}).label, "Work(2)");
    EXPECT_EQ(ProfilesExt::optimizeLabel(list, Profile{.id = 1, .label = "Work"}).label, "Work");
    EXPECT_EQ(ProfilesExt::optimizeLabel(List<Profile>(), Profile{.id = 7, .label = " "}).label, "7");
    // The blank label falls back to "7", which id 5 already carries, so the fallback gets a suffix
    // as well.
    EXPECT_EQ(ProfilesExt::optimizeLabel(list, Profile{.id = 7, .label = ""}).label, "7(1)");
    EXPECT_EQ(ProfilesExt::optimizeLabel(list, Profile{.id = 9, .label = "Home"}).label, "Home");
    // Only the label may change; the url has to survive the copy.
    const Profile moved = ProfilesExt::optimizeLabel(list, Profile{.id = 3, .label = "Work", .url = "u"});
    EXPECT_EQ(moved.url, "u");

    EXPECT_EQ(ProfilesExt::getProfile(list, std::nullopt), std::nullopt);
    EXPECT_EQ(ProfilesExt::getProfile(list, 99), std::nullopt);
    EXPECT_EQ(ProfilesExt::getProfile(list, 2)->label, "Work(1)");
}

TEST(Profile, JsonReading) {
    // Fractions are cut off: 3.9 gives id 3, and 5000000.5 gives 5000000 microseconds, which is 5
    // s. The repeated "a" collapses in the set, and a null date is accepted for a nullable field.
    const auto p = Profile::fromJson(Json::parse(R"({"id": 3.9, "autoUpdateDuration": 5000000.5,
                                                     "unfoldSet": ["a", "a", "b"], "lastUpdateDate": null})"));
    EXPECT_EQ(p.id, 3);
    EXPECT_EQ(p.autoUpdateDuration, std::chrono::seconds(5));
    EXPECT_EQ(p.unfoldSet.size(), 2u);
    EXPECT_TRUE(p.autoUpdate);
    EXPECT_EQ(p.overwriteType, OverwriteType::standard);
    // Each text breaks one rule: a required field left out (two cases), an id given as a string,
    // an unreadable date, an enum name in the wrong case, and a map value that is not a string.
    for (const char* bad :
         {R"({"id": 1})", R"({"autoUpdateDuration": 1})", R"({"id": "1", "autoUpdateDuration": 1})",
          R"({"id": 1, "autoUpdateDuration": 1, "lastUpdateDate": "soon"})",
          R"({"id": 1, "autoUpdateDuration": 1, "overwriteType": "Standard"})",
          R"({"id": 1, "autoUpdateDuration": 1, "selectedMap": {"a": 1}})"})
        EXPECT_THROW(Profile::fromJson(Json::parse(bad)), enums::FormatError) << bad;
}

TEST(ProfileRuleLink, Keys) {
    EXPECT_EQ(ProfileRuleLink{.ruleId = 5}.key(), "5");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((ProfileRuleLink{.profileId = 3, .ruleId = 5, .scene = RuleScene::added}.key()), "3_5_added");
    EXPECT_EQ((ProfileRuleLink{.profileId = 3, .ruleId = 5}.key()), "3_5");
}

}  // namespace
}  // namespace app::models
