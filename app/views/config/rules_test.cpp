// The settings screens' deciding rules: what each field refuses, with the message shown under it,
// and the record edits of the rows.

#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "app/views/config/rules.h"
#include "app/widgets/sheets/list_input.h"

namespace app::views::config {
namespace {

TEST(ConfigRules, ParseIntegerRefusesWhatIsNotASigned64BitInteger) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"30", 30},
        {" 42 ", 42},
        {"-5", -5},
        {"+7", 7},
        {"0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {"3.5", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseInteger(text), value) << text;
}

std::vector<PortField> Ports(std::string mixed, std::string http = "0", std::string socks = "0",
                             std::string redir = "0", std::string tproxy = "0") {
    auto fields = PortFieldsOf(models::PatchVarnelConfig::defaults());
    fields[0].text = std::move(mixed);
    fields[1].text = std::move(http);
    fields[2].text = std::move(socks);
    fields[3].text = std::move(redir);
    fields[4].text = std::move(tproxy);
    return fields;
}

TEST(ConfigRules, PortFieldsRefuseWithTheFieldsMessage) {
    struct Case {
        std::vector<PortField> fields;
        std::size_t index;
        std::string message;
    };
    const std::string range = "Mixed port must be between 1024 and 49151";
    const std::string conflict = "Please enter a different port";
    const Case cases[] = {
        {Ports("1023"), 0, range},
        {Ports("49152"), 0, range},
        {Ports("1024"), 0, ""},
        {Ports("49151"), 0, ""},
        {Ports("0"), 0, range},  // the mixed port cannot be off
        {Ports(""), 0, "Mixed port cannot be empty"},
        {Ports("78a"), 0, "Mixed port must be a number"},
        {Ports("99999999999999999999"), 0, "Mixed port must be a number"},
        {Ports("7890", "80"), 1, "Port must be between 1024 and 49151"},
        {Ports("7890", "0", "1023"), 2, "SOCKS port must be between 1024 and 49151"},
        {Ports("7890", "0", "0", "0", "0"), 4, ""},  // all four others off at once
        {Ports("7890", "0", "7890"), 0, conflict},
        {Ports("7890", "0", "7890"), 2, conflict},
        {Ports("7890", "0", " 7890"), 2, conflict},              // compared trimmed
        {Ports("7890", "7891", "0", "0", "7891"), 1, conflict},  // a hidden field counts
        {Ports("7890", "7891", "7892", "7893", "7894"), 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidatePort(c.fields, c.index), c.message) << c.fields[c.index].text << " at " << c.index;
    }
}

TEST(ConfigRules, PortsAreWrittenTogetherOrNotAtAll) {
    const auto patch =
        models::PatchVarnelConfig::defaults().copyWith({.allowLan = true, .keepAliveInterval = 9});
    EXPECT_EQ(ApplyPorts(patch, Ports("7890", "0", "7890")), std::nullopt);
    EXPECT_EQ(ApplyPorts(patch, Ports("7890", "0", "1023")), std::nullopt);
    const auto written = ApplyPorts(patch, Ports("7891", "8080", "7892", "0", "7894"));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written,
              patch.copyWith({.mixedPort = 7891, .socksPort = 7892, .port = 8080, .tproxyPort = 7894}));
    EXPECT_EQ(ResetPorts(*written), patch);
}

TEST(ConfigRules, GeneralFieldsRefuseWithTheirMessages) {
    struct Case {
        std::string (*check)(std::string_view);
        const char* text;
        std::string message;
    };
    const Case cases[] = {
        {ValidateKeepAlive, "", "Interval cannot be empty"},
        {ValidateKeepAlive, "ten", "Interval must be a number"},
        {ValidateKeepAlive, "99999999999999999999", "Interval must be a number"},
        {ValidateKeepAlive, "-5", ""},  // no range check
        {ValidateKeepAlive, "30", ""},
        {ValidateTestUrl, "", "Test URL cannot be empty"},
        {ValidateTestUrl, "word", "Test URL must be a URL"},
        {ValidateTestUrl, "http://", "Test URL must be a URL"},
        {ValidateTestUrl, "ftp://files.test/x", ""},
        {ValidateTestUrl, "http://127.0.0.1:8080/generate_204", ""},
        {ValidateCustomUa, "   ", "User-Agent cannot be empty"},
        {ValidateCustomUa, "mine/1.0", ""},
        {ValidateInterfaceName, "", "Interface name cannot be empty"},
        {ValidateInterfaceName, "  ", ""},  // passes, then stored trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.message) << c.text;

    EXPECT_EQ(NormaliseAccount("  us:er  "), "user");
    EXPECT_EQ(NormaliseAccount(" : : "), "");
    EXPECT_EQ(ValidateRequired(NormaliseAccount(" : : "), "Account"), "Account cannot be empty");
    EXPECT_EQ(NormalisePassword("  p:w  "), "p:w");
}

bool Alphanumeric(const std::string& s) {
    for (unsigned char ch : s) {
        if (!std::isalnum(ch)) return false;
    }
    return true;
}

TEST(ConfigRules, AuthenticationDrawsCredentialsOnlyWithoutAUserName) {
    const auto drawn = WithAuthentication({}, true);
    EXPECT_TRUE(drawn.enable);
    EXPECT_EQ(drawn.username.size(), 8u);
    EXPECT_EQ(drawn.password.size(), 16u);
    EXPECT_TRUE(Alphanumeric(drawn.username) && Alphanumeric(drawn.password));
    EXPECT_NE(WithAuthentication({}, true).password, drawn.password);

    const models::AuthenticationProps named{.enable = false, .username = "me", .password = ""};
    EXPECT_EQ(WithAuthentication(named, true), named.copyWith({.enable = true}));
    EXPECT_EQ(WithAuthentication(drawn, false), drawn.copyWith({.enable = false}));
}

TEST(ConfigRules, UserAgentDialogOpensOnTheStoredChoice) {
    const std::string preset = UaPresets()[1];
    struct Case {
        std::optional<std::string> globalUa;
        UaOpening opening;
    };
    const Case cases[] = {
        {std::nullopt, {"", "kept/1"}},
        {preset, {preset, "kept/1"}},
        {"mine/2", {std::string(kCustomUaMarker), "mine/2"}},
    };
    for (const auto& c : cases) {
        const auto o = OpenUaDialog(c.globalUa, "kept/1");
        EXPECT_EQ(o.groupValue, c.opening.groupValue) << c.globalUa.value_or("null");
        EXPECT_EQ(o.customText, c.opening.customText) << c.globalUa.value_or("null");
    }
    EXPECT_EQ(ChooseUa("", false).globalUa, std::nullopt);
    EXPECT_EQ(ChooseUa("", false).customUserAgent, std::nullopt);
    EXPECT_EQ(ChooseUa(preset, false).globalUa, preset);
    EXPECT_EQ(ChooseUa("  mine/3 ", true).globalUa, "mine/3");
    EXPECT_EQ(ChooseUa("  mine/3 ", true).customUserAgent, "mine/3");
}

TEST(ConfigRules, SsidsKeepTheirSpacesAndMoveToTheEndWhenEdited) {
    const models::StrList three{"a", "b", "c"};
    EXPECT_EQ(AddOrUpdateSsid(three, "a", "z"), (models::StrList{"b", "c", "z"}));
    EXPECT_TRUE(AddOrUpdateSsid(three, "a", "a").sameAs(three));
    EXPECT_EQ(AddOrUpdateSsid(three, std::nullopt, " d "), (models::StrList{"a", "b", "c", " d "}));
    EXPECT_EQ(AddOrUpdateSsid(models::StrList{"a", "a", "b"}, std::nullopt, "c"),
              (models::StrList{"a", "b", "c"}));
    EXPECT_EQ(ValidateSsid("", three, std::nullopt), "SSID cannot be empty");
    EXPECT_EQ(ValidateSsid("b", three, std::nullopt), "SSID already exists");
    EXPECT_EQ(ValidateSsid("b", three, "a"), "SSID already exists");
    EXPECT_EQ(ValidateSsid("a", three, "a"), "");
    EXPECT_EQ(ValidateSsid(" b", three, std::nullopt), "");
    EXPECT_EQ(MoveEntry(three, 0, 2), (models::StrList{"b", "c", "a"}));
    EXPECT_EQ(MoveEntry(three, 2, 0), (models::StrList{"c", "a", "b"}));
    EXPECT_TRUE(MoveEntry(three, 0, 3).sameAs(three));
}

// The bypass page adds through the kit's list editor: a full-width comma separates too.
TEST(ConfigRules, BypassEntriesSplitAtBothCommasAndDropRepeats) {
    using widgets::sheets::ValueVerdict;
    const QStringList current{"localhost"};
    const QString typed = QString::fromUtf8(
        "a.test, b.test\xEF\xBC\x8C"
        "a.test");
    EXPECT_EQ(widgets::sheets::checkAddedText(typed, current, 512), ValueVerdict::valid);
    EXPECT_EQ(widgets::sheets::splitValues(typed), (QStringList{"a.test", "b.test"}));
    EXPECT_EQ(widgets::sheets::checkAddedText("b.test, localhost", current, 512), ValueVerdict::exists);
    EXPECT_EQ(widgets::sheets::checkAddedText(QString(513, 'x'), current, 512), ValueVerdict::tooLong);
}

}  // namespace
}  // namespace app::views::config
