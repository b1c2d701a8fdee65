// Derived state over real database rows: the setup state of each override kind, the override
// editors' checks, the navigation items and the colour seed.

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"
#include "app/common/ids.h"
#include "app/common/qt_test_support.h"
#include "app/providers/state/navigation.h"
#include "app/providers/state/overwrite.h"
#include "app/providers/state/system.h"
#include "app/providers/test_support.h"

namespace app::providers {
namespace {

using common::FakeClock;
using models::List;

class DerivedStateTest : public ::testing::Test {
  protected:
    Profile Store(Profile p) {
        db_.db()
            .run([p, &db = db_.db()](database::Executor& ex) {
                return database::TableInfoExt::put(ex, db.profiles,
                                                   database::ProfilesCompanionExt::toCompanion(p));
            })
            .get();
        return p;
    }
    template <class T>
    T Loaded(const Provider<AsyncValue<T>>& p) {
        EXPECT_TRUE(db_.until(c_, [&] {
            const auto v = c_.read(p);
            return v.hasValue() && !v.isLoading();
        }));
        return *c_.read(p).value;
    }

    testing::TestDatabase db_;
    FakeClock clock_;
    Container c_{{}, &clock_};
    Subscription profiles_ = c_.listen<List<Profile>>(profilesProvider, [](auto&, auto&) {});
};

TEST_F(DerivedStateTest, SetupStateComesFromTheRowsOfTheOverrideKind) {
    auto& rules = db_.db().rulesDao();
    const Profile standard = Store(
        Profile::normal("standard")
            .copyWith({.lastUpdateDate = models::DateTime::fromMicros(-1500, true), .matchTarget = "Proxy"}));
    const Profile custom =
        Store(Profile::normal("custom").copyWith({.overwriteType = models::OverwriteType::custom}));
    const Script script = Script::create("s");
    db_.db()
        .run([script, &db = db_.db()](database::Executor& ex) {
            return database::TableInfoExt::put(ex, db.scripts,
                                               database::ScriptsCompanionExt::toCompanion(script));
        })
        .get();
    const Profile scripted = Store(Profile::normal("script").copyWith(
        {.overwriteType = models::OverwriteType::script, .scriptId = script.id}));
    rules.putGlobalRule(Rule::parse("DOMAIN,global.example,DIRECT").autoOrder(std::nullopt)).get();
    rules.putProfileCustomRule(custom.id, Rule::parse("MATCH,DIRECT").autoOrder(std::nullopt)).get();
    ASSERT_TRUE(db_.until(c_, [&] { return c_.read(profilesProvider).size() == 3; }));

    struct Case {
        std::optional<std::int64_t> id;
        models::OverwriteType type;
        std::size_t addedRules, rules;
        bool script;
    };
    for (const Case& tc : {Case{standard.id, models::OverwriteType::standard, 1, 0, false},
                           Case{custom.id, models::OverwriteType::custom, 0, 1, false},
                           Case{scripted.id, models::OverwriteType::script, 0, 0, true},
                           Case{std::nullopt, models::OverwriteType::standard, 0, 0, false}}) {
        const auto p = setupStateProvider(tc.id);
        auto sub = c_.listen<AsyncValue<models::SetupState>>(p, [](auto&, auto&) {});
        const auto s = Loaded(p);
        EXPECT_EQ(s.profileId, tc.id);
        EXPECT_EQ(s.overwriteType, tc.type);
        EXPECT_EQ(s.addedRules.size(), tc.addedRules);
        EXPECT_EQ(s.rules.size(), tc.rules);
        EXPECT_EQ(s.script.has_value(), tc.script);
        EXPECT_EQ(s.dns, models::PatchVarnelConfig::defaults().dns);
        if (tc.id == standard.id) {
            const auto stored = *models::ProfilesExt::getProfile(c_.read(profilesProvider), standard.id);
            EXPECT_EQ(s.profileLastUpdateDate, EpochMillisFloor(*stored.lastUpdateDate));
            EXPECT_EQ(s.matchTarget, "Proxy");
        }
    }
}

TEST(EpochMillisTest, RoundsTowardMinusInfinity) {
    EXPECT_EQ(EpochMillisFloor(models::DateTime::fromMicros(-1500, true)), -2);
    EXPECT_EQ(EpochMillisFloor(models::DateTime::fromMicros(1500, true)), 1);
    EXPECT_EQ(EpochMillisFloor(models::DateTime::fromMicros(-2000, true)), -2);
}

TEST_F(DerivedStateTest, OverrideChecksAnswerTrueUntilBothSourcesAreLoaded) {
    common::TestApp();
    const Profile p = Store(Profile::normal("p").copyWith({.overwriteType = models::OverwriteType::custom}));
    std::vector<common::Deferred<common::Json>> answers;
    setGetConfig([&](std::int64_t) {
        answers.emplace_back();
        return answers.back();
    });
    auto groups = c_.notifier<ProxyGroups>(proxyGroupsProvider(p.id));
    const auto direct = customOverwriteTargetIsValidProvider(p.id, "DIRECT");
    const auto missingGroup = customOverwriteTargetIsValidProvider(p.id, "nowhere");
    auto s1 = c_.listen<bool>(direct, [](auto&, auto&) {});
    auto s2 = c_.listen<bool>(missingGroup, [](auto&, auto&) {});
    auto s3 = c_.listen<models::Set<std::int64_t>>(invalidProxyGroupIdsProvider(p.id), [](auto&, auto&) {});
    EXPECT_TRUE(c_.read(missingGroup)) << "valid while loading";
    ASSERT_EQ(answers.size(), 1u);
    answers[0].complete(common::Json::parse(R"({"proxies": [], "proxy-groups": [], "rules": []})"));
    ASSERT_TRUE(db_.until(c_, [&] { return !c_.read(missingGroup); }));
    EXPECT_TRUE(c_.read(direct));
    const ProxyGroup usesMissing{.id = common::snowflake().id(),
                                 .name = "G",
                                 .type = models::GroupType::Selector,
                                 .proxies = models::StrList{"DIRECT"},
                                 .use = models::StrList{"absent-provider"}};
    const ProxyGroup plain{.id = common::snowflake().id(), .name = "H", .type = models::GroupType::Selector};
    groups->put(usesMissing);
    groups->put(plain);
    ASSERT_TRUE(db_.until(c_, [&] { return c_.read(invalidProxyGroupIdsProvider(p.id)).size() == 1; }));
    EXPECT_TRUE(c_.read(invalidProxyGroupIdsProvider(p.id)).contains(usesMissing.id));
    EXPECT_EQ(c_.read(overwriteTypeProvider(12345)), models::OverwriteType::standard);
    setGetConfig({});
}

class Pages : public Navigation {
  public:
    List<models::NavigationItem> getItems(bool hasProxies) const override {
        using M = models::NavigationItemMode;
        auto item = [](models::PageLabel l, List<M> modes) {
            return models::NavigationItem{.label = l, .modes = std::move(modes)};
        };
        const List<M> all{M::mobile, M::laptop, M::desktop};
        return {item(models::PageLabel::dashboard, all),
                item(models::PageLabel::proxies, hasProxies ? all : List<M>{}),
                item(models::PageLabel::profiles, all), item(models::PageLabel::tools, all)};
    }
};

TEST_F(DerivedStateTest, NavigationFollowsStartUpProfilesAndGroups) {
    setNavigation(std::make_shared<Pages>());
    auto nav = c_.listen<NavigationView>(navigationStateProvider, [](auto&, auto&) {});
    c_.notifier<ViewSize>(viewSizeProvider)->setState({.width = 1000, .height = 700});
    auto hasProxies = [&] {
        c_.flush();
        for (const auto& i : c_.read(navigationStateProvider).state.navigationItems)
            if (i.label == models::PageLabel::proxies) return true;
        return false;
    };
    Store(Profile::normal("stored"));
    ASSERT_TRUE(db_.until(c_, [&] { return c_.read(profilesProvider).size() == 1; }));
    EXPECT_TRUE(hasProxies()) << "before start-up a stored profile lists the proxies";
    c_.notifier<Init>(initProvider)->setState(true);
    EXPECT_FALSE(hasProxies()) << "after it, no groups hide them";
    c_.notifier<CurrentPageLabel>(currentPageLabelProvider)->setState(models::PageLabel::proxies);
    c_.flush();
    EXPECT_EQ(c_.read(navigationStateProvider).currentIndex, 0u);
    EXPECT_EQ(c_.read(overlayTopOffsetProvider), 104);
    setNavigation(nullptr);
}

TEST(ColorSeedTest, TheSeedComesFromTheColourTheSettingsOrTheSystem) {
    FakeClock clock;
    struct Case {
        std::optional<std::int64_t> primary;
        DynamicColorState system;
        models::Brightness brightness;
        std::optional<std::int64_t> color;
        bool ignoreConfig;
        std::int64_t seed;
    };
    const DynamicColorState seeds{.accentColor = 0xFF112233, .darkSeed = 0xFF000001, .lightSeed = 0xFF000002};
    for (const Case& tc : {
             Case{0xFFAA0000, seeds, models::Brightness::dark, 0xFF00BB00, false, 0xFF00BB00},
             Case{0xFFAA0000, seeds, models::Brightness::dark, std::nullopt, false, 0xFFAA0000},
             Case{0xFFAA0000, seeds, models::Brightness::dark, std::nullopt, true, 0xFF000001},
             Case{std::nullopt, seeds, models::Brightness::light, std::nullopt, false, 0xFF000002},
             Case{std::nullopt, {}, models::Brightness::light, std::nullopt, false, 0xFF007AFF},
         }) {
        Container c({}, &clock);
        auto keep = c.listen<models::ThemeProps>(themeSettingProvider, [](auto&, auto&) {});
        c.notifier<ThemeSetting>(themeSettingProvider)->update([&](const models::ThemeProps& t) {
            return t.copyWith({.primaryColor = tc.primary});
        });
        c.notifier<DynamicColor>(dynamicColorProvider)->setState(tc.system);
        EXPECT_EQ(c.read(genColorSchemeProvider(tc.brightness, tc.color, tc.ignoreConfig)).scheme,
                  theme::seededColorScheme(static_cast<theme::Argb>(tc.seed), tc.brightness,
                                           models::SchemeVariant::fidelity));
    }
    EXPECT_EQ(genColorSchemeProvider(models::Brightness::dark),
              genColorSchemeProvider(models::Brightness::dark, std::nullopt, false));
}

TEST(ColorSeedTest, TheSchemeIsTheThemesForTheSeedBrightnessAndVariant) {
    FakeClock clock;
    struct Case {
        std::int64_t seed;
        models::SchemeVariant variant;
        models::Brightness brightness;
    };
    for (const Case& tc : {
             Case{0xFF6750A4, models::SchemeVariant::tonalSpot, models::Brightness::light},
             Case{0xFF6750A4, models::SchemeVariant::tonalSpot, models::Brightness::dark},
             Case{0xFFE53935, models::SchemeVariant::expressive, models::Brightness::dark},
             Case{0xFF43A047, models::SchemeVariant::fidelity, models::Brightness::light},
         }) {
        Container c({}, &clock);
        auto keep = c.listen<models::ThemeProps>(themeSettingProvider, [](auto&, auto&) {});
        c.notifier<ThemeSetting>(themeSettingProvider)->update([&](const models::ThemeProps& t) {
            return t.copyWith({.primaryColor = tc.seed, .schemeVariant = tc.variant});
        });
        const auto want = theme::seededColorScheme(static_cast<theme::Argb>(tc.seed), tc.brightness, tc.variant);
        const auto key = genColorSchemeProvider(tc.brightness);
        const auto got = c.read(key).scheme;
        EXPECT_EQ(got.primary, want.primary) << tc.seed;
        EXPECT_EQ(got.onPrimary, want.onPrimary) << tc.seed;
        // Views read the roles as ARGB text.
        char primary[10];
        std::snprintf(primary, sizeof primary, "#%08X", want.primary);
        EXPECT_EQ(c.readJson(key.key).at("primary"), std::string(primary));
        EXPECT_EQ(c.readJson(key.key).at("brightness"), std::string(enums::NameOf(tc.brightness)));
    }
}

}  // namespace
}  // namespace app::providers
