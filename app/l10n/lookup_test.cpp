// The lookup, the registry and the locale road.
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include <cmath>
#include <limits>
#include <set>

#include "app/l10n/lookup.h"
#include "app_localizations.h"
#include "l10n_test_support.h"

namespace app::l10n {
namespace {

using testing::ElementsAre;

TEST_F(L10nTest, KeyTableIsOrderedAndShared) {
    ASSERT_EQ(keyCount(), 1145u);
    for (std::size_t i = 1; i < keyCount(); ++i) EXPECT_LT(keyAt(i - 1), keyAt(i)) << keyAt(i);
    EXPECT_LT(*keyIndex("addWidget"), *keyIndex("addedRules"));
    EXPECT_EQ(keyIndex("noSuchKey"), std::nullopt);
    for (const char* table : {"en", "ja", "ru", "zh_CN"}) {
        std::size_t plain = 0;
        for (std::size_t i = 0; i < keyCount(); ++i) {
            try {
                messageIn(table, keyAt(i));
                ++plain;
            } catch (const enums::ArgumentError&) {
                // an argument message refuses to be composed without its arguments
            }
        }
        EXPECT_EQ(plain, 1043u) << table;
    }
    EXPECT_EQ(AppLocalizations::kPlainAccessors, 587u);
    EXPECT_EQ(AppLocalizations::kArgumentAccessors, 47u);
    EXPECT_EQ(AppLocalizations::kPluralAccessors, 10u);
}

TEST_F(L10nTest, GetLocaleForString) {
    EXPECT_EQ(getLocaleForString("en"), Locale("en"));
    EXPECT_EQ(getLocaleForString("zh_CN"), Locale("zh", std::nullopt, "CN"));
    EXPECT_EQ(getLocaleForString("zh_Hans_CN"), Locale("zh", "Hans", "CN"));
    EXPECT_EQ(getLocaleForString("zh_Hans"), Locale("zh", std::nullopt, "Hans"));
    EXPECT_EQ(getLocaleForString("a_b_c_d"), std::nullopt);
    EXPECT_EQ(getLocaleForString(std::nullopt), std::nullopt);
    EXPECT_EQ(getLocaleForString("")->languageCode(), "");
    // Deprecated codes read in their current form.
    EXPECT_EQ(getLocaleForString("iw")->languageCode(), "he");
    EXPECT_EQ(getLocaleForString("de_DD")->countryCode(), "DE");
}

TEST_F(L10nTest, DelegateSupportsTheFourLanguages) {
    AppLocalizationDelegate d;
    const struct {
        const char* locale;
        bool supported;
    } cases[] = {{"zh_TW", true}, {"zh_Hans", true}, {"ru_RU", true},
                 {"en_GB", true}, {"de", false},     {"ko_KR", false}};
    for (const auto& c : cases)
        EXPECT_EQ(d.isSupported(*getLocaleForString(c.locale)), c.supported) << c.locale;
    EXPECT_FALSE(d.shouldReload(AppLocalizationDelegate()));
    EXPECT_FALSE(d.shouldReload(d));
}

TEST_F(L10nTest, CanonicalNamesAndFallbacks) {
    const std::pair<const char*, const char*> names[] = {
        {"en", "en"},       {"en_us", "en_US"}, {"zh_Hans_CN", "zh_Hans_CN"},
        {"en-gb", "en_GB"}, {"zh_cn", "zh_CN"}, {"abcdefg", "abcdefg"}};
    for (const auto& [in, out] : names) EXPECT_EQ(canonicalizedLocale(in), out) << in;
    EXPECT_THAT(localeFallbacks("zh_Hans_CN"), ElementsAre("zh_Hans_CN", "zh_CN", "zh"));
    EXPECT_THAT(localeFallbacks("EN_US"), ElementsAre("EN_US", "en"));
    EXPECT_EQ(localeName(Locale("en", std::nullopt, "")), "en");
    EXPECT_EQ(localeName(*getLocaleForString("en_us")), "en_US");
}

TEST_F(L10nTest, LoadMakesTheCanonicalNameCurrentAndRegistersTheTable) {
    auto l = AppLocalizations::load(*getLocaleForString("en_us"));
    EXPECT_EQ(currentLocale(), "en_US");
    EXPECT_THAT(registeredLocales(), ElementsAre("en"));
    EXPECT_EQ(l->cancel(), "Cancel");
    EXPECT_EQ(AppLocalizations::current(), l);
}

TEST_F(L10nTest, LocalesAnswerFromTheirTableOrInEnglish) {
    const struct {
        const char* locale;
        const char* table;  // nullptr: English texts, nothing registered
    } cases[] = {{"zh_CN", "zh_CN"}, {"zh_Hans_CN", "zh_CN"}, {"ja_JP", "ja"},
                 {"ru", "ru"},       {"en_US", "en"},         {"de_DE", nullptr},
                 {"zh_TW", nullptr}, {"zh_Hans", nullptr},    {"zh", nullptr}};
    for (const auto& c : cases) {
        resetLookupForTesting();
        auto l = AppLocalizations::load(*getLocaleForString(c.locale));
        EXPECT_EQ(currentLocale(), canonicalizedLocale(c.locale));
        if (c.table) {
            EXPECT_THAT(registeredLocales(), ElementsAre(c.table)) << c.locale;
            EXPECT_EQ(l->cancel(), *messageIn(c.table, "cancel")) << c.locale;
        } else {
            EXPECT_TRUE(registeredLocales().empty()) << c.locale;
            EXPECT_EQ(l->cancel(), "Cancel") << c.locale;
        }
    }
}

TEST_F(L10nTest, StoredUnsupportedChineseAnswersInEnglishUntilTheScopeLoads) {
    AppLocalizations::load(*getLocaleForString("zh_TW"));
    auto& global = currentAppLocalizations();
    EXPECT_EQ(global.cancel(), "Cancel");
    AppLocalizations::load(supportedLocales()[3]);
    EXPECT_EQ(global.cancel(), *messageIn("zh_CN", "cancel"));
    EXPECT_NE(global.cancel(), "Cancel");
}

TEST_F(L10nTest, EveryLocaleResolvesToTheSupportedOneOfItsLanguageElseEnglish) {
    const struct {
        const char* requested;
        const char* resolved;
    } cases[] = {{"zh_TW", "zh_CN"}, {"zh_Hans_CN", "zh_CN"}, {"zh", "zh_CN"}, {"zh_HK", "zh_CN"},
                 {"ru_RU", "ru"},    {"ja_JP", "ja"},        {"en_GB", "en"}, {"de_DE", "en"}};
    for (const auto& c : cases) {
        EXPECT_EQ(resolveLocale(*getLocaleForString(c.requested)).toString(), c.resolved) << c.requested;
    }
    auto l = AppLocalizations::load(resolveLocale(*getLocaleForString("zh_TW")));
    EXPECT_EQ(l->cancel(), *messageIn("zh_CN", "cancel"));
}

TEST_F(L10nTest, LoadingTwiceRegistersOnceAndMakesTwoInstances) {
    auto first = AppLocalizations::load(Locale("ru"));
    auto second = AppLocalizations::load(Locale("ru"));
    EXPECT_EQ(registrationCount(), 1u);
    EXPECT_NE(first, second);
    EXPECT_EQ(AppLocalizations::current(), second);
    EXPECT_EQ(first->cancel(), second->cancel());
}

TEST_F(L10nTest, CurrentAppLocalizationsIsOneObjectThatFollowsTheLatestLoad) {
    // Read before any load: English, no failure.
    AppLocalizations& global = currentAppLocalizations();
    EXPECT_EQ(global.cancel(), "Cancel");
    AppLocalizations::load(Locale("ja"));
    EXPECT_EQ(&currentAppLocalizations(), &global);
    EXPECT_EQ(global.cancel(), *messageIn("ja", "cancel"));
    AppLocalizations::load(Locale("ru"));
    EXPECT_EQ(&currentAppLocalizations(), &global);
    EXPECT_EQ(global.cancel(), *messageIn("ru", "cancel"));
}

TEST_F(L10nTest, EveryLoadNotifiesEveryInstance) {
    AppLocalizations a, b;
    int changes = 0;
    QObject::connect(&a, &AppLocalizations::changed, [&] { ++changes; });
    QObject::connect(&b, &AppLocalizations::changed, [&] { ++changes; });
    AppLocalizations::load(Locale("ru"));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(a.cancel(), b.cancel());
}

TEST_F(L10nTest, BadStoredLocalesNeverFailTheLoad) {
    const std::string cases[] = {std::string(10000, '_'), std::string("zh\0CN", 5),
                                 "\xe4\xb8\xad\xe6\x96\x87", "zh__CN", "", "en_\xff",
                                 // Long codes that ICU's plural data lookup must never see.
                                 "en_" + std::string(300, '\xee'), std::string(300, 'q') + "_US",
                                 "en_" + std::string(300, 'Q')};
    for (const auto& text : cases) {
        resetLookupForTesting();
        auto locale = getLocaleForString(text);
        auto l = AppLocalizations::load(locale ? *locale : systemLocale());
        if (!locale) continue;
        EXPECT_EQ(l->cancel(), "Cancel");
        EXPECT_EQ(l->hoursCount(2), "2 hours");
    }
    // "zh__CN" splits into zh, an empty script and CN; its name keeps the empty part.
    EXPECT_EQ(getLocaleForString("zh__CN"), Locale("zh", "", "CN"));
}

TEST_F(L10nTest, PluralRulesComeFromIcuForTheCurrentName) {
    // The generator's categories are ICU's.
    const std::pair<const char*, std::set<std::string>> expected[] = {{"en", {"one", "other"}},
                                                                      {"ja", {"other"}},
                                                                      {"ru", {"one", "few", "many", "other"}},
                                                                      {"zh_CN", {"other"}}};
    for (const auto& [name, categories] : expected) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(name), status));
        ASSERT_TRUE(U_SUCCESS(status));
        std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
        std::set<std::string> got;
        while (const char* k = keywords->next(nullptr, status)) got.insert(k);
        EXPECT_EQ(got, categories) << name;
    }
    setCurrentLocale("iw");  // read as Hebrew: 2 is "two"
    EXPECT_EQ(pluralCategory(2), PluralCategory::two);
    setCurrentLocale("ru_RU");
    EXPECT_EQ(pluralCategory(21), PluralCategory::one);
    EXPECT_EQ(pluralCategory(1.5), PluralCategory::other);
    for (double n : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), -1.0, 1e300})
        EXPECT_EQ(pluralCategory(n), PluralCategory::other) << n;
}

TEST_F(L10nTest, PluralAccessorWithoutATableUsesTheEnglishForms) {
    const std::pair<double, const char*> cases[] = {
        {1, "1 hour"}, {0, "0 hours"}, {2, "2 hours"}, {21, "21 hours"}};
    AppLocalizations l;
    for (const auto& [n, text] : cases) EXPECT_EQ(l.hoursCount(n), text) << "uninitialised " << n;
    // A locale without a table whose rules put 21 in "one" still shows the count.
    AppLocalizations::load(Locale("uk"));
    for (const auto& [n, text] : cases) EXPECT_EQ(l.hoursCount(n), text) << "uk " << n;
}

}  // namespace
}  // namespace app::l10n
