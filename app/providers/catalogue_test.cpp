/*
 * Checks the expanded provider list against fixed totals, the naming rule and the printed form of
 * keys. The first test walks the whole table and calls each row's accessor, so every declaration
 * is built and compared with its row. The others take chosen names through GlobalName and find,
 * and build keys by hand from declarations and arguments.
 */
#include "app/providers/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace app::providers {
namespace {

using catalogue::Seed;

TEST(CatalogueTest, DeclaresEveryProviderWithItsKindLifetimeAndSeed) {
    std::map<Kind, int> kinds;
    int families = 0, kept = 0, autoDisposed = 0, settings = 0, appState = 0;
    for (const auto& e : catalogue::all()) {
        // The name in the declaration is derived from the source column while e.global is the
        // list's own spelling, so a row whose two columns disagree fails here.
        const Def& d = e.def();
        EXPECT_EQ(d.name, e.global) << "the naming rule gives another name for " << e.source;
        // Compares addresses: a second call has to return the same static object, not an equal
        // copy.
        EXPECT_EQ(&d, &e.def()) << "one declaration per provider";
        ++kinds[d.kind];
        families += d.isFamily;
        (d.isAutoDispose ? autoDisposed : kept)++;
        settings += e.seed == Seed::settings;
        appState += e.seed == Seed::appState;
    }
    // Adding or removing a row changes this total and several below; kept plus auto-disposed, and
    // the six kinds together, each add up to 127.
    EXPECT_EQ(catalogue::all().size(), 127u);
    EXPECT_EQ(families, 32);
    EXPECT_EQ(kept, 54);
    EXPECT_EQ(autoDisposed, 73);
    EXPECT_EQ(kinds, (std::map<Kind, int>{{Kind::function, 50},
                                          {Kind::asyncFunction, 5},
                                          {Kind::streamFunction, 3},
                                          {Kind::notifier, 51},
                                          {Kind::actionNotifier, 12},
                                          {Kind::streamNotifier, 6}}));
    EXPECT_EQ(settings, 14);
    EXPECT_EQ(appState, 21);
    // MakeDef sets retry for this one name, so delayProvider stands for the rows left at the
    // default.
    EXPECT_TRUE(catalogue::ipQualityProvider().retry);
    EXPECT_FALSE(catalogue::delayProvider().retry);
}

TEST(CatalogueTest, NamesFollowTheRule) {
    struct Case {
        const char* source;
        const char* global;
    };
    for (const Case& c : {Case{"_config", "configProvider"}, Case{"_CoreStatus", "coreStatusProvider"},
                          Case{"_PatchVarnelConfig", "patchVarnelConfigProvider"},
                          Case{"ProxyGroupProvider", "proxyGroupProvider"},
                          Case{"RuleProvider", "ruleProvider"}, Case{"viewWidth", "viewWidthProvider"}}) {
        EXPECT_EQ(catalogue::GlobalName(c.source), c.global);
        EXPECT_NE(catalogue::find(c.global), nullptr) << c.global;
    }
}

TEST(CatalogueTest, FamilyMembersPrintTheirArguments) {
    // The argument type is optional because the list gives this parameter as int?, yet a present
    // value prints as plain 3.
    const Key profile{&catalogue::profileProvider(), Argument::of<std::optional<std::int64_t>>(3)};
    EXPECT_EQ(profile.toString(), "profileProvider(3)");
    const Key delay{&catalogue::delayProvider(),
                    Argument::record({{"proxyName", Argument::of<std::string>("Tokyo 1")},
                                      {"testUrl", Argument::of<std::optional<std::string>>("http://t/")}})};
    EXPECT_EQ(delay.toString(), "delayProvider(proxyName: Tokyo 1, testUrl: http://t/)");
    // A key without an argument prints the bare name, with no parentheses.
    EXPECT_EQ(Key{&catalogue::logsProvider()}.toString(), "logsProvider");
}

}  // namespace
}  // namespace app::providers
