// The four catalogs' texts, through the accessors and the tables.
#include <QJSEngine>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "app/enum/enums.h"
#include "app/l10n/lookup.h"
#include "app_localizations.h"
#include "l10n_test_support.h"

#ifndef ZV_L10N_TESTDATA
// Used only when the build does not define the macro. The path is relative, so it then resolves
// against the directory the test runs in.
#define ZV_L10N_TESTDATA "app/l10n/testdata"
#endif

namespace app::l10n {
namespace {

// Every accessor, in English, as the golden file lists them (made from the lists of texts, not from
// the catalog), called the way QML calls it.
TEST_F(L10nTest, EveryEnglishAccessorGivesItsText) {
    ensureApplication();
    // The expected texts are English, so the load comes before the first call. The accessors'
    // texts follow the current locale, and the setup has just cleared it.
    AppLocalizations::load(Locale("en"));
    AppLocalizations l;
    QJSEngine engine;
    engine.globalObject().setProperty("l", engine.newQObject(&l));
    std::ifstream in(ZV_L10N_TESTDATA "/english_accessors.tsv");
    ASSERT_TRUE(in) << ZV_L10N_TESTDATA;
    std::set<std::string> seen;
    std::string line;
    std::size_t checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // A line is a name, a JSON array of arguments and a JSON string, parted by tabs. For a
        // line that starts with portValue, a tab, [8080] and a tab, tab1 is 9 and tab2 is 16, so
        // the name is the first 9 characters and the arguments are the 16 - 9 - 1 = 6 characters
        // from position 10.
        const auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        const std::string name = line.substr(0, tab1);
        const std::string args = line.substr(tab1 + 1, tab2 - tab1 - 1);
        // The text is kept as a JSON string so that line breaks and quotes inside it stay escaped
        // and each case fits on one line. A malformed one makes the parse throw and ends the test.
        const std::string expected = nlohmann::json::parse(line.substr(tab2 + 1)).get<std::string>();
        seen.insert(name);
        // An empty argument list reads a property, as in l.cancel. Otherwise the array is spread
        // into a call, as in l.portValue(...[8080]), so the argument types are those that
        // JavaScript passes.
        const std::string call = args == "[]" ? "l." + name : "l." + name + "(..." + args + ")";
        const QJSValue got = engine.evaluate(QString::fromStdString(call));
        // A script error comes back from the engine as its value, and an unknown name as
        // undefined. Either one is turned into text here and shows up as a mismatch, next to the
        // call that caused it.
        EXPECT_EQ(got.toString().toStdString(), expected) << call;
        ++checked;
    }
    // Names are counted once however many lines they have, so the list must cover as many names as
    // there are accessors of both kinds. A new accessor without a line fails here.
    EXPECT_EQ(seen.size(), AppLocalizations::kPlainAccessors + AppLocalizations::kArgumentAccessors);
    // More lines than names means that at least one accessor is checked with more than one set of
    // arguments.
    EXPECT_GT(checked, seen.size());
}

// The array holds finished texts, so the load has to come before it, and an exception from one
// case ends the test before the first comparison. In proxyGroupsCount the first argument chooses
// the form and the second is the text shown: 3 and "three" give "three proxy groups". A count of
// 1.5 takes the other form, as 0 and 2 do.
TEST_F(L10nTest, EnglishCases) {
    AppLocalizations::load(Locale("en"));
    AppLocalizations l;
    const std::pair<std::string, std::string> cases[] = {
        {l.disableUDP(), "Disable UDP"},
        {l.socksPort(), "SOCKS port"},
        {l.url(), "URL"},
        {l.zelkRunning(), "Running\u2026"},
        {l.connecting(), "Connecting..."},
        {l.connectivity(), "Connectivity: "},
        {l.remove(), "Remove"},
        {l.delete_(), "Delete"},
        {l.zelkPollIntervalRange(1, 3600), "Enter 1\u20133600 seconds"},
        {message("hotkeyConflictWith", std::vector<Arg>{Arg("Show/Hide")}),
         "Already used by \u201cShow/Hide\u201d. Saving moves it here."},
        {l.portTip("Port"), "Port must be between 1024 and 49151"},
        {l.portTip(8080), "8080 must be between 1024 and 49151"},
        {l.daysAgo(0), "0 days ago"},
        {l.daysAgo(1), "1 day ago"},
        {l.daysAgo(2), "2 days ago"},
        {l.daysAgo(1.5), "1.5 days ago"},
        {l.hoursCount(1), "1 hour"},
        {l.hoursCount(5), "5 hours"},
        {l.maxLengthTip("Name", 64), "Name must be at most 64 characters"},
        {l.coreBlockedByPolicyTip(1260),
         "An application control policy prevented ZelkVarnelCore.exe from running (error 1260). Ask your "
         "device "
         "administrator to check the AppLocker or application control logs and the policy requirements."},
        {message("daysAgoShort", std::vector<Arg>{Arg(1)}), "1d ago"},
        {message("yearsAgoShort", std::vector<Arg>{Arg(1)}), "1y ago"},
        {message("proxyGroupsCount", std::vector<Arg>{Arg(1), Arg(9)}), "1 proxy group"},
        {message("proxyGroupsCount", std::vector<Arg>{Arg(3), Arg("three")}), "three proxy groups"},
        {message("profileExpiresIn", std::vector<Arg>{Arg("2026-01-01"), Arg(1)}),
         "Expires 2026-01-01, 1 day left"},
        {message("profileExpiresIn", std::vector<Arg>{Arg("2026-01-01"), Arg(0)}),
         "Expires 2026-01-01, 0 days left"},
        {message("customIssueDialerLoop", std::vector<Arg>{Arg("a"), Arg("b")}),
         "a dials through b, which leads back to a, so the dial loops"},
        {message("locationPermissionGuide", std::vector<Arg>{Arg("zelk-varnel")}),
         "1. Open System Settings > Privacy & Security\n2. Choose Location Services\n3. Find and check "
         "zelk-varnel "
         "in the list\n\nWhen you are done, return to the app to continue. Thank you for your cooperation."},
        {message("entries"), " entries"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
    // Each key keeps its own entry even where texts are shared.
    EXPECT_EQ(l.whitelistNav(), l.zelkWhitelist());
    // Both keys must be in the key table, because keyIndex gives nothing for an unknown one and
    // the results are dereferenced unchecked.
    EXPECT_NE(*keyIndex("whitelistNav"), *keyIndex("zelkWhitelist"));
}

// Russian uses four categories. Whole numbers ending in 1 but not 11 are "one" (1, 21), those
// ending in 2 to 4 but not 12 to 14 are "few" (2, 22, 104), and the other whole numbers are "many"
// (0, 5, 11, 111). Fractions such as 1.5 are "other". The locale has the country RU, so its name
// ru_RU reaches the ru table through the fallback to the language.
TEST_F(L10nTest, RussianPluralForms) {
    AppLocalizations::load(Locale("ru", std::nullopt, "RU"));
    AppLocalizations l;
    const struct {
        double count;
        const char* suffix;
    } days[] = {{1, " день назад"},  {21, " день назад"},  {2, " дня назад"},   {3, " дня назад"},
                {4, " дня назад"},   {22, " дня назад"},   {104, " дня назад"}, {0, " дней назад"},
                {5, " дней назад"},  {11, " дней назад"},  {12, " дней назад"}, {14, " дней назад"},
                {25, " дней назад"}, {111, " дней назад"}, {1.5, " дня назад"}};
    // The number in the expected text is printed by Arg itself, so the comparison is about the
    // suffix, which shows the form that was chosen.
    for (const auto& c : days) EXPECT_EQ(l.daysAgo(c.count), Arg(c.count).text() + c.suffix) << c.count;
    // The short form has two spellings: "many" counts such as 5 and 11 take "л.", while "one" and
    // "few" counts such as 1, 21 and 2 take "г.".
    const std::pair<int, const char*> years[] = {
        {5, "5 л. назад"}, {11, "11 л. назад"}, {1, "1 г. назад"}, {2, "2 г. назад"}, {21, "21 г. назад"}};
    for (const auto& [n, text] : years) EXPECT_EQ(message("yearsAgoShort", std::vector<Arg>{Arg(n)}), text);
    // The count 3 only selects the "few" form, and 5 on the next line the "many" form. The text
    // put into the message is the second argument, x.
    EXPECT_EQ(message("proxyGroupsCount", std::vector<Arg>{Arg(3), Arg("x")}), "x группы прокси");
    EXPECT_EQ(message("proxyGroupsCount", std::vector<Arg>{Arg(5), Arg("x")}), "x групп прокси");
    EXPECT_EQ(message("customImportDroppedSubRules", std::vector<Arg>{Arg(2), Arg("два")}),
              "Пользовательские профили не поддерживают подправила, поэтому отброшено два правила SUB-RULE");
    EXPECT_EQ(message("profileExpiresIn", std::vector<Arg>{Arg("2026-01-01"), Arg(5)}),
              "Истекает 2026-01-01, осталось дней: 5");
    // The number stands after a colon, so the noun does not change with it: 21 is in the "one"
    // category and still reads "дней", as 5 does above.
    EXPECT_EQ(l.profileDaysLeft(21), "Осталось дней: 21");
    EXPECT_EQ(l.proxiesCount(3), "3 прокси");
}

// Nothing is loaded here. messageIn takes its table by name, but without published plural rules a
// count of exactly 1 is "one" and every other count is "other", whichever table is asked. The
// interval is a count of seconds that the Chinese text shows as whole minutes, rounded down: 900
// gives 15, 90 gives 1 and 59 gives 0. The Russian and Japanese texts show the seconds themselves.
TEST_F(L10nTest, ChineseAndJapaneseForms) {
    const struct {
        const char* table;
        const char* key;
        std::vector<Arg> args;
        const char* text;
    } cases[] = {
        {"zh_CN", "whitelistMoskInterval", {Arg(900)}, "mosk 每 15 分钟加白"},
        {"zh_CN", "whitelistMoskInterval", {Arg(90)}, "mosk 每 1 分钟加白"},
        {"zh_CN", "whitelistMoskInterval", {Arg(59)}, "mosk 每 0 分钟加白"},
        {"ru", "whitelistMoskInterval", {Arg(900)}, "mosk добавляет IP каждые 900 с"},
        {"ja", "whitelistMoskInterval", {Arg(900)}, "mosk は 900 秒ごとに追加"},
        {"zh_CN", "tun", {}, "虚拟网卡"},
        {"zh_CN", "actionTun", {}, "虚拟网卡"},
        {"ru", "tun", {}, "TUN"},
        {"ja", "tun", {}, "TUN"},
        {"zh_CN", "customIssueDialerLoop", {Arg("a"), Arg("b")}, "a 经 b 拨号，而 b 又会回到 a，形成环路"},
        {"ru",
         "customIssueDialerLoop",
         {Arg("a"), Arg("b")},
         "a подключается через b, а b снова ведёт к a, поэтому подключение зацикливается"},
        {"ja",
         "customIssueDialerLoop",
         {Arg("a"), Arg("b")},
         "a は b 経由で接続しますが、b から再び a に戻るため、ループになります"},
        {"zh_CN", "proxyGroupsCount", {Arg(1), Arg(1)}, "1 个策略组"},
        {"zh_CN", "proxyGroupsCount", {Arg(5), Arg(1)}, "1 个策略组"},
        {"ja", "proxyGroupsCount", {Arg(1), Arg(1)}, "プロキシグループ 1 件"},
        {"ja", "proxyGroupsCount", {Arg(5), Arg(1)}, "プロキシグループ 1 件"},
        {"zh_CN",
         "customImportDroppedSubRules",
         {Arg(1), Arg(1)},
         "自定义配置不支持子规则，已丢弃 1 条 SUB-RULE 规则"},
        {"zh_CN",
         "customImportDroppedSubRules",
         {Arg(5), Arg(1)},
         "自定义配置不支持子规则，已丢弃 1 条 SUB-RULE 规则"},
        {"ja",
         "customImportDroppedSubRules",
         {Arg(5), Arg(1)},
         "カスタム設定はサブルールに対応していないため、SUB-RULE ルール 1 件を破棄しました"},
        {"ja", "entriesCount", {Arg(3)}, "3 件"},
        {"ja", "itemsCount", {Arg(3)}, "3 件"},
        {"zh_CN", "entries", {}, "个条目"},
        {"ru", "entries", {}, " записей"},
        {"ja", "entries", {}, " 件"},
        {"zh_CN", "connectivity", {}, "连通性："},
        {"ru", "connectivity", {}, "Подключение: "},
        {"ja", "connectivity", {}, "接続状態："},
        {"ru", "hours", {}, "часов"},
        {"ru", "groupCountUnit", {}, "групп"},
        {"zh_CN", "zelkTokens", {}, "Token"},
        {"zh_CN", "whitelistMoskLink", {}, "mosk token"},
        {"ru", "fakeipTtl", {}, "TTL Fake-IP"},
        {"ja", "confirm", {}, "OK"},
    };
    // messageIn returns an optional, and an empty one never equals a text, so an unknown table or
    // key is reported as a failed case.
    for (const auto& c : cases)
        EXPECT_EQ(messageIn(c.table, c.key, c.args), c.text) << c.table << " " << c.key;
    // The short relative times read as the long ones in Chinese and Japanese.
    for (const char* table : {"zh_CN", "ja"})
        for (const auto& [shortKey, longKey] : {std::pair{"daysAgoShort", "daysAgo"},
                                                {"hoursAgoShort", "hoursAgo"},
                                                {"minutesAgoShort", "minutesAgo"},
                                                {"monthsAgoShort", "monthsAgo"},
                                                {"yearsAgoShort", "yearsAgo"}})
            for (int n : {1, 7})
                EXPECT_EQ(sampleIn(table, shortKey, n), sampleIn(table, longKey, n)) << table << shortKey;
}

// The language keys are ordinary messages. The key zhCN names the language in the interface, while
// the table is called zh_CN, and neither spelling can stand in for the other.
TEST_F(L10nTest, LanguageNames) {
    const struct {
        const char* key;
        const char* zh;
        const char* ru;
        const char* ja;
    } names[] = {{"en", "英语", "Английский", "英語"},
                 {"ja", "日语", "Японский", "日本語"},
                 {"ru", "俄语", "Русский", "ロシア語"},
                 {"zhCN", "中文简体", "Упрощённый китайский", "簡体字中国語"}};
    for (const auto& n : names) {
        EXPECT_EQ(messageIn("zh_CN", n.key), n.zh);
        EXPECT_EQ(messageIn("ru", n.key), n.ru);
        EXPECT_EQ(messageIn("ja", n.key), n.ja);
    }
}

// The only simple texts a translation shares with English are these; every key has its own message.
TEST_F(L10nTest, TranslationsDifferFromEnglishExceptTheListedOnes) {
    // The sets are compared whole. A translation that newly equals its English text has to be
    // added here, and one that stops being equal has to be taken out.
    const std::pair<const char*, std::set<std::string>> same[] = {
        {"zh_CN",
         {"fakeipTtl", "fallback", "ipAsn", "ipFlagTor", "ipFlagVpn", "matchTarget", "url",
          "whitelistZelkToken"}},
        {"ru",
         {"actionTun", "fallback", "hex", "ipAsn", "ipFlagTor", "ipFlagVpn", "ipcidr", "matchTarget", "tun",
          "url", "userAgent"}},
        {"ja",
         {"actionTun", "fakeipTtl", "ipAsn", "ipFlagTor", "ipFlagVpn", "ipcidr", "matchTarget", "tun", "url",
          "userAgent", "whitelistZelkToken"}}};
    for (const auto& [table, expected] : same) {
        std::set<std::string> got;
        // keyAt does not check its index, so the loop has to stay below keyCount.
        for (std::size_t i = 0; i < keyCount(); ++i) {
            const std::string key(keyAt(i));
            std::optional<std::string>
                english;  // simple messages only: an argument entry refuses no arguments
            try {
                english = messageIn("en", key);
            } catch (const enums::ArgumentError&) {
            }
            // sampleIn tries growing numbers of arguments until the message accepts them, so
            // argument messages are composed as well. The two assertions below therefore require
            // that each key gives a text both in this table and in English.
            const auto text = sampleIn(table, key);
            ASSERT_TRUE(text) << table << " " << key;
            ASSERT_TRUE(sampleIn("en", key)) << key;
            // The English text is empty for argument entries, so they are composed above but take
            // no part in this comparison.
            if (english && *english == *text) got.insert(key);
        }
        EXPECT_EQ(got, expected) << table;
    }
}

TEST_F(L10nTest, ArgumentsAreInsertedOnceAndWhole) {
    AppLocalizations::load(Locale("en"));
    AppLocalizations l;
    // The values look like placeholders in the catalog's source form and like the encoded markers.
    // The marker bytes are written as two literals because a hex escape takes every hex digit that
    // follows, so \x011 in one literal would be a single escape.
    for (const char* tricky : {"{1}", "{2}", "{", "}", "{{1}}",
                               "\x01"
                               "1",
                               "\x02"
                               "1"}) {
        EXPECT_EQ(l.portValue(Arg(tricky)), std::string("Port ") + tricky);
        // The first argument appears at both ends of the message and the second is itself "{1}".
        // If inserted text were read again, that "{1}" would turn into the first argument.
        EXPECT_EQ(message("customIssueDialerLoop", std::vector<Arg>{Arg(tricky), Arg("{1}")}),
                  std::string(tricky) + " dials through {1}, which leads back to " + tricky +
                      ", so the dial loops");
    }
    // 1 << 20 is 1,048,576 characters, far more than the form's size plus 16 that compose
    // reserves, so the result has to grow while the argument is appended.
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(l.trafficTotal(big), "Total " + big);
    // The object l was made under English and is expected to answer in Chinese after this load:
    // the text depends on the current state, not on the object.
    AppLocalizations::load(Locale("zh", std::nullopt, "CN"));
    EXPECT_EQ(l.trafficTotal(big), "总计 " + big);
}

// pluralCategory answers "other" for counts that are not finite, are negative or lie above 2^53,
// without asking the plural rules. The five counts reach each of these cases.
TEST_F(L10nTest, OddCountsTakeTheOtherForm) {
    const double counts[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), -1, 1e300};
    for (const char* locale : {"en", "ru"}) {
        AppLocalizations::load(Locale(locale));
        AppLocalizations l;
        // 1.5 is "other" in both languages.
        const std::string other = messageIn(locale, "hoursCount", std::vector<Arg>{Arg(1.5)})->substr(3);
        // Each result is cut by the length of the number's own text, so the check does not depend
        // on how Arg prints NaN or 1e300.
        for (double n : counts)
            EXPECT_EQ(l.hoursCount(n).substr(Arg(n).text().size()), other) << locale << " " << n;
    }
    // Three ways to fail: a selecting argument that is not a number, a message that takes one
    // argument and gets none, and a key that is not in the table.
    EXPECT_THROW(message("hoursCount", std::vector<Arg>{Arg("three")}), enums::ArgumentError);
    EXPECT_THROW(message("portValue"), enums::ArgumentError);
    EXPECT_THROW(message("noSuchKey"), enums::ArgumentError);
}

}  // namespace
}  // namespace app::l10n

namespace app::l10n {
namespace {

// Descriptions are fetched through the enums::messageText hook, which lookup.cpp sets during
// static initialisation. While no locale is loaded, message answers from the English table, so the
// first check needs no setup. The later checks show that the same value follows each load.
TEST_F(L10nTest, RuleActionDescriptionsComeFromTheCatalog) {
    using enums::RuleAction;
    EXPECT_EQ(RuleAction(RuleAction::DOMAIN).getDesc(), "Match the full domain");  // before any load
    AppLocalizations::load(Locale("zh", std::nullopt, "CN"));
    EXPECT_EQ(RuleAction(RuleAction::DOMAIN).getDesc(), "匹配完整域名");
    AppLocalizations::load(Locale("en"));
    for (RuleAction a : enums::ValuesOf<RuleAction>()) {
        EXPECT_EQ(a.getDesc(), *messageIn("en", a.descKey())) << a.descKey();
        // This catches a description that is merely its own key.
        EXPECT_NE(a.getDesc(), a.descKey());
    }
    EXPECT_EQ(RuleAction(RuleAction::PROCESS_PATH_WILDCARD).getDesc(),
              "Match by process path wildcard; only * and ? are supported");
}

}  // namespace
}  // namespace app::l10n
