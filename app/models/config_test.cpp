/*
 * Pins down how the settings records are read, migrated, written and compared, together with the
 * WebDAV password and the hot keys. Most tests parse literal JSON with ReadConfig or a record's
 * own reader and compare the result with the defaults. Tests on damaged groups also capture the
 * log, because a restored group is reported there and not by an exception. Expected defaults,
 * colours and messages are written out as literals, so a change to one of them in the records must
 * be made here too.
 */
#include "app/models/config.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/log_capture.h"
#include "app/common/strings.h"
#include "app/enum/errors.h"

namespace app::models {
namespace {

// Goes through the strict Config::fromJson, so damage outside the tolerant groups throws out of
// this helper.
Config ReadConfig(const char* text) { return Config::fromJson(Json::parse(text)); }

// A null pointer, an empty object and a default-constructed record must all give the same
// settings.
TEST(Config, NothingStoredGivesTheFreshInstallation) {
    common::LogCapture log;
    for (const Config& c : {Config::realFromJson(nullptr), ReadConfig("{}"), Config{}}) {
        EXPECT_EQ(c, Config::defaults());
        EXPECT_EQ(c.appSettingProps.locale, "zh_CN");
        EXPECT_FALSE(c.networkProps.systemProxy);
        EXPECT_EQ(c.themeProps.primaryColor, 4278221567);
        EXPECT_EQ(c.zelkFirewallProps.pollSeconds, 900);
        EXPECT_EQ(c.windowProps.size(), (Size{.width = 680, .height = 580}));
    }
    // An absent group is no damage, so restoring its default must not be logged.
    EXPECT_TRUE(log.texts().empty());
    // The record defaults of the groups differ from the group defaults in three fields.
    EXPECT_EQ(AppSettingProps{}.locale, std::nullopt);
    EXPECT_TRUE(NetworkProps{}.systemProxy);
    EXPECT_EQ(ThemeProps{}.primaryColor, std::nullopt);
}

// A group that is present but empty is filled from its own field defaults and not from
// groupDefault. That is why systemProxy is true here and false in a fresh installation.
TEST(Config, StoredGroupsReadTheirOwnKeyDefaults) {
    const Config c =
        ReadConfig(R"({"networkProps": {"bypassDomain": []}, "appSettingProps": {}, "themeProps": {},
                              "currentProfileId": 12.7})");
    EXPECT_TRUE(c.networkProps.bypassDomain.empty());
    EXPECT_TRUE(c.networkProps.systemProxy);
    EXPECT_EQ(c.appSettingProps.locale, std::nullopt);
    EXPECT_EQ(c.themeProps.primaryColor, std::nullopt);
    // A fraction is cut off, not rounded: 12.7 reads as 12.
    EXPECT_EQ(c.currentProfileId, 12);
}

// Two groups are damaged, one by a text in place of a bool and one by an unknown enum name. The
// sound groups beside them and the top-level overrideDns must keep their stored values.
TEST(Config, DamageInsideAGroupRestoresThatGroupOnly) {
    common::LogCapture log;
    const Config c = ReadConfig(R"({"vpnProps": {"enable": "yes"}, "overrideDns": true,
                              "networkProps": {"systemProxy": false, "bypassDomain": ["x"]},
                              "themeProps": {"schemeVariant": "sparkly"},
                              "windowProps": {"width": 800, "height": 600}})");
    EXPECT_EQ(c.vpnProps, VpnProps::groupDefault());
    EXPECT_EQ(c.themeProps, ThemeProps::groupDefault());
    EXPECT_TRUE(c.overrideDns);
    EXPECT_EQ(c.networkProps.bypassDomain, (StrList{"x"}));
    EXPECT_EQ(c.windowProps.size(), (Size{.width = 800, .height = 600}));
    // One line for each damaged group. The indexes below rely on the VPN group being read before
    // the theme, as in Config's field list.
    ASSERT_EQ(log.texts().size(), 2u);
    EXPECT_TRUE(log.texts()[0].starts_with("[APP] Discarded damaged vpn settings and restored defaults: "))
        << log.texts()[0];
    EXPECT_TRUE(log.texts()[1].starts_with("[APP] Discarded damaged theme settings and restored defaults: "))
        << log.texts()[1];

    // A damaged account resets the whole network group, bypass list included.
    const Config n =
        ReadConfig(R"({"networkProps": {"bypassDomain": ["x"], "authentication": {"enable": 1}}})");
    // The 1 is not a bool, and the nested account cannot recover alone, so even the valid list
    // ["x"] gives way to the default.
    EXPECT_EQ(n.networkProps, NetworkProps::groupDefault());
}

// Tries eight groups with five wrong values, 40 documents in all. The label of a row must match
// the text its group's reader passes to ReadTolerant.
TEST(Config, ASectionOfTheWrongKindRestoresThatSectionOnly) {
    const struct {
        const char* key;
        const char* label;
    } sections[] = {
        {"appSettingProps", "app settings"},
        {"networkProps", "network settings"},
        {"vpnProps", "vpn settings"},
        {"themeProps", "theme settings"},
        {"proxiesStyleProps", "proxies style settings"},
        {"windowProps", "window settings"},
        {"patchVarnelConfig", "varnel config"},
        {"zelkFirewallProps", "zelk firewall settings"},
    };
    // The two top-level values differ from their defaults, so a reading that fell back to the
    // complete default record would not pass.
    Config expected = Config::defaults();
    expected.overrideDns = true;
    expected.currentProfileId = 3;
    for (const auto& section : sections) {
        for (const char* wrong : {"[]", "5", "\"on\"", "true", "[{\"enable\": true}]"}) {
            const std::string text = std::string(R"({"overrideDns": true, "currentProfileId": 3, ")") +
                                     section.key + "\": " + wrong + "}";
            // A new capture for each document, so the count of one below belongs to that document
            // alone.
            common::LogCapture log;
            // Declared ahead of the macro, because a variable declared inside ASSERT_NO_THROW
            // would be gone before the comparison.
            Config c;
            ASSERT_NO_THROW(c = ReadConfig(text.c_str())) << text;
            EXPECT_EQ(c, expected) << text;
            ASSERT_EQ(log.texts().size(), 1u) << text;
            EXPECT_TRUE(log.texts()[0].starts_with(std::string("[APP] Discarded damaged ") + section.label +
                                                   " and restored defaults: "))
                << log.texts()[0];
        }
    }
}

// None of these fields has a Safe rule. An error deep inside, such as the hot key action "fly" or
// the account without a user, passes up through its list or record and ends the whole reading.
TEST(Config, TopLevelDamageFailsTheWholeReading) {
    for (const char* bad :
         {R"({"overrideDns": "true"})", R"({"hotKeyActions": [{"action": "fly"}]})",
          R"({"hotKeyActions": ["start"]})", R"({"excludeSSIDs": [1]})", R"({"davProps": {"uri": "u"}})",
          R"({"davProps": []})", R"({"currentProfileId": "1"})", R"([])"})
        EXPECT_THROW(ReadConfig(bad), enums::FormatError) << bad;
}

TEST(Config, WritingHasTheFourteenKeysAndDropsUnknownOnes) {
    const Json json = Config::defaults().toJson();
    // One key for each row of Config's field list, so a new row changes this number.
    EXPECT_EQ(json.size(), 14u);
    // Unset optionals are written as null and not left out, which keeps the number of keys fixed.
    EXPECT_TRUE(json["currentProfileId"].is_null());
    EXPECT_TRUE(json["davProps"].is_null());
    EXPECT_TRUE(json["nodeProfileId"].is_null());
    const Config c = ReadConfig(
        R"({"somethingOld": 1, "themeProps": {"themeMode": "dark"}, "vpnProps": {"allowBypass": true}})");
    const Json again = c.toJson();
    EXPECT_FALSE(again.contains("somethingOld"));
    // Groups stored before their policy versions are brought up to date.
    EXPECT_EQ(again["themeProps"]["themeMode"], "system");
    EXPECT_EQ(again["themeProps"]["themeModePolicyVersion"], 1);
    EXPECT_EQ(again["vpnProps"]["allowBypass"], false);
    // The written form carries both policy versions, so a second reading migrates nothing and must
    // give the same record.
    EXPECT_EQ(Config::fromJson(again), c);
}

// Lists compare in order: the same two names swapped make a different record.
TEST(Config, ReorderingExcludedNetworksIsAChange) {
    const Config a = Config::defaults().copyWith({.excludeSSIDs = StrList{"a", "b"}});
    const Config b = Config::defaults().copyWith({.excludeSSIDs = StrList{"b", "a"}});
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.copyWith({}), a);
    // An explicit std::nullopt clears the field, while a field that is not named is kept. Setting
    // the id to 3 and clearing it again must lead back to the starting record.
    EXPECT_EQ(a.copyWith({.currentProfileId = 3}).copyWith({.currentProfileId = std::nullopt}), a);
}

TEST(ThemeProps, LegacyThemeMigration) {
    auto read = [](const char* text) {
        const Json j = Json::parse(text);
        return ThemeProps::safeFromJson(&j);
    };
    // Only a missing version key resets the mode. The next two cases have the key, one with null
    // and one with 1, and keep "dark".
    EXPECT_EQ(read(R"({"themeMode": "dark"})").themeMode, ThemeMode::system);
    EXPECT_EQ(read(R"({"themeMode": "dark", "themeModePolicyVersion": null})").themeMode, ThemeMode::dark);
    EXPECT_EQ(read(R"({"themeMode": "dark", "themeModePolicyVersion": 1})").themeMode, ThemeMode::dark);

    const ThemeProps legacy = read(
        R"({"primaryColor": 4284378111, "schemeVariant": "content", "primaryColors": [4284378111, 4283979478]})");
    EXPECT_EQ(legacy.primaryColor, 4278221567);
    EXPECT_EQ(legacy.schemeVariant, SchemeVariant::fidelity);
    // Just the legacy entry is replaced; 4283979478 is not a legacy colour and keeps its value and
    // its place.
    EXPECT_EQ(legacy.primaryColors, (IntList{4278221567, 4283979478}));
    EXPECT_EQ(read(R"({"primaryColor": 4284378111, "schemeVariant": "vibrant"})").schemeVariant,
              SchemeVariant::vibrant);
    const ThemeProps other =
        read(R"({"primaryColor": 4283979478, "schemeVariant": "content", "primaryColors": [4284378111]})");
    // The primary colour is not a legacy one, so the colour step ends early: "content" stays, and
    // so does the legacy colour in the list.
    EXPECT_EQ(other.schemeVariant, SchemeVariant::content);
    EXPECT_EQ(other.primaryColors, (IntList{4284378111}));

    const Json stored = Json::parse(R"({"primaryColor": 4292395203})");
    const Json migrated = migrateLegacyDefaultTheme(stored);
    // The migration works on a copy, so the stored value it was given must still hold the old
    // colour.
    EXPECT_EQ(stored["primaryColor"], 4292395203);
    EXPECT_EQ(migrated["primaryColor"], 4278221567);

    const Json def = ThemeProps::groupDefault().toJson();
    // Compares the text, so the order of the keys counts as well; it follows the rows of the field
    // list.
    EXPECT_EQ(def.dump(), R"({"primaryColor":4278221567,"primaryColors":[4278221567,4283979478,4289680094,)"
                          R"(4294913365,4294939904,4281648985,4281381063,4287532691],"themeMode":"system",)"
                          R"("themeModePolicyVersion":1,"schemeVariant":"fidelity","pureBlack":false,)"
                          R"("textScale":{"enable":false,"scale":1.0}})");
}

// The stored true survives only when the version key is present, and a null counts as present.
// Without the key the answer is false whatever was stored.
TEST(VpnProps, BypassPolicyMigration) {
    EXPECT_FALSE(VpnProps::fromJson(Json::parse(R"({"allowBypass": true})")).allowBypass);
    EXPECT_TRUE(
        VpnProps::fromJson(Json::parse(R"({"allowBypass": true, "bypassPolicyVersion": 1})")).allowBypass);
    EXPECT_TRUE(
        VpnProps::fromJson(Json::parse(R"({"allowBypass": true, "bypassPolicyVersion": null})")).allowBypass);
}

TEST(SettingsGroups, NumbersAndComputedMembers) {
    const Json scale = Json::parse(R"({"scale": 2})");
    EXPECT_EQ(TextScale::fromJson(scale).scale, 2.0);
    const WindowProps w = WindowProps::fromJson(Json::parse(R"({"width": 1024, "height": 0})"));
    EXPECT_EQ(w.width, 1024.0);
    // Written as a double, so the whole number 1024 from the input comes out as 1024.0.
    EXPECT_EQ(w.toJson()["width"].dump(), "1024.0");
    EXPECT_EQ(w.size(), (Size{.width = 680, .height = 580}));
    EXPECT_EQ((WindowProps{.width = 800, .height = 600}.size()), (Size{.width = 800, .height = 600}));

    EXPECT_EQ((AuthenticationProps{.enable = true, .username = "u", .password = "p"}.credentials()),
              (StrList{"u:p"}));
    // The colon stays even without a password, while a missing user name or a disabled account
    // gives no entry at all.
    EXPECT_EQ((AuthenticationProps{.enable = true, .username = "u"}.credentials()), (StrList{"u:"}));
    EXPECT_TRUE((AuthenticationProps{.enable = true, .password = "p"}.credentials().empty()));
    EXPECT_TRUE((AuthenticationProps{.enable = false, .username = "u"}.credentials().empty()));
    EXPECT_EQ(AuthenticationProps::fromJson(nullptr), AuthenticationProps{});
    EXPECT_EQ((AuthenticationProps{.username = "u", .password = "secret"}.toString()),
              "AuthenticationProps(enable: false, username: u, password: ***)");

    // The nested Changes sets one member of the account; the bypass list is not named and must
    // carry over.
    const NetworkProps changed = NetworkProps::groupDefault().copyWith(
        {.authentication = AuthenticationProps::Changes{.enable = true}});
    EXPECT_TRUE(changed.authentication.enable);
    EXPECT_TRUE(changed.bypassDomain.sameAs(NetworkProps::groupDefault().bypassDomain));
    // Every entry matches private or loopback addresses only: none begins a public 172 address.
    const StrList& bypass = DefaultBypassDomain();
    for (const std::string& p : bypass) EXPECT_NE(p, "172.2*");
    // A /12 range at 172.16 covers the second octets 16 to 31, so sixteen separate patterns are
    // expected.
    for (int octet = 16; octet <= 31; ++octet) {
        const std::string want = "172." + std::to_string(octet) + ".*";
        EXPECT_NE(std::find(bypass.begin(), bypass.end(), want), bypass.end()) << want;
    }
    EXPECT_NE(std::find(bypass.begin(), bypass.end(), "::1"), bypass.end());
}

TEST(DAVProps, PasswordIsStoredScrambled) {
    EXPECT_EQ(DAVProps::scramblePassword(""), "");
    EXPECT_EQ(DAVProps::unscramblePassword(""), "");
    const std::string stored = DAVProps::scramblePassword("abc");
    // Three characters of prefix, 24 for the 16 salt bytes, one dot and 4 for the three password
    // bytes make 32.
    ASSERT_EQ(stored.size(), 3 + 24 + 1 + 4u);
    EXPECT_TRUE(stored.starts_with("v1."));
    // The salt text fills positions 3 to 26. Sixteen bytes are five groups of three and one byte
    // over, so base64 ends in two padding signs, and the dot follows at 27.
    EXPECT_EQ(stored.substr(25, 3), "==.");
    EXPECT_EQ(DAVProps::unscramblePassword(stored), "abc");
    // Has characters of two and three bytes, since the combining works on single bytes and must
    // restore them exactly.
    const std::string wide = "p\xC3\xA4ss \xE5\xAF\x86\xE7\xA0\x81";
    EXPECT_EQ(DAVProps::unscramblePassword(DAVProps::scramblePassword(wide)), wide);
    // The salt is drawn anew for each call, so equal passwords must not give equal stored texts.
    EXPECT_NE(DAVProps::scramblePassword("abc"), DAVProps::scramblePassword("abc"));

    EXPECT_EQ(DAVProps::unscramblePassword("plain"), "plain");
    EXPECT_EQ(DAVProps::unscramblePassword("v2.a.b"), "v2.a.b");
    // The form is right but the salt decodes to 8 bytes instead of 16, so the result is empty and
    // not the raw text.
    EXPECT_EQ(DAVProps::unscramblePassword("v1." + common::base64UrlEncode("12345678") + ".YWJj"), "");
    // Keeps 29 characters, which are the prefix, the salt, the dot and one character of data, then
    // adds signs outside the base64 alphabet so that decoding fails.
    EXPECT_EQ(DAVProps::unscramblePassword(stored.substr(0, 29) + "!!!"), "");

    const DAVProps dav{.uri = "https://d", .user = "me", .password = "hunter2"};
    const Json json = dav.toJson();
    EXPECT_NE(json["password"], "hunter2");
    EXPECT_EQ(DAVProps::fromJson(json), dav);
    EXPECT_EQ(dav.toString(), "DAVProps(uri: https://d, user: me, password: ***, fileName: backup.zip)");
    // A password stored in clear is taken as it is; the next write of the record stores it
    // scrambled.
    EXPECT_EQ(DAVProps::fromJson(Json::parse(R"({"uri": "u", "user": "n", "password": "legacy"})")).password,
              "legacy");
    EXPECT_THROW(DAVProps::fromJson(Json::parse(R"({"uri": "u", "user": "n", "password": 5})")),
                 enums::FormatError);
    // The user is Required, so leaving it out throws, unlike fileName, which falls back to
    // "backup.zip".
    EXPECT_THROW(DAVProps::fromJson(Json::parse(R"({"uri": "u"})")), enums::FormatError);
}

TEST(HotKeyAction, ReadsModifiersIntoASet) {
    const auto h = HotKeyAction::fromJson(Json::parse(R"({"action": "proxy", "key": 30.0,
                                                          "modifiers": ["alt", "shift", "alt"]})"));
    EXPECT_EQ(h.key, 30);
    // The repeated "alt" collapses into one, and the comparison does not depend on order: the
    // expected set names shift first.
    EXPECT_EQ(h.modifiers, (Set<KeyboardModifier>{KeyboardModifier::shift, KeyboardModifier::alt}));
    EXPECT_EQ(h.toJson()["modifiers"].dump(), R"(["alt","shift"])");
    EXPECT_TRUE(HotKeyAction::fromJson(Json::parse(R"({"action": "start"})")).modifiers.empty());
    EXPECT_THROW(HotKeyAction::fromJson(Json::parse(R"({"action": "start", "modifiers": ["hyper"]})")),
                 enums::FormatError);
    try {
        // Caught by hand because the message is compared as well; FAIL covers the case that
        // nothing is thrown.
        HotKeyAction::fromJson(Json::parse(R"({"key": 1})"));
        FAIL();
    } catch (const enums::FormatError& e) {
        EXPECT_STREQ(e.what(), "A value must be provided. Supported values: start, view, mode, proxy, tun");
    }
}

}  // namespace
}  // namespace app::models
