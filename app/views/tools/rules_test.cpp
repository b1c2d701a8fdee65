// The tools screens' deciding rules: what each field refuses, with the message shown under it, the
// rows' texts, and when the WebDAV server is asked again.

#include <gtest/gtest.h>

#include "app/views/tools/rules.h"

namespace app::views::tools {
namespace {

// Each row runs one text through both functions, so a message and a stored value exclude each
// other. The row of twenty nines does not fit 64 bits and is reported as not a number; " 1 " shows
// that surrounding blanks are accepted.
TEST(ToolsRules, GeoIntervalIsAWholeNumberAboveZero) {
    const struct {
        const char* text;
        const char* message;
        std::optional<std::int64_t> stored;
    } cases[] = {
        {"0", "The auto-update interval must be greater than 0", std::nullopt},
        {"-3", "The auto-update interval must be greater than 0", std::nullopt},
        {"", "Auto-update interval cannot be empty", std::nullopt},
        {"  ", "Auto-update interval cannot be empty", std::nullopt},
        {"1.5", "Auto-update interval must be a number", std::nullopt},
        {"12h", "Auto-update interval must be a number", std::nullopt},
        {"99999999999999999999", "Auto-update interval must be a number", std::nullopt},
        {"12", "", 12},
        {" 1 ", "", 1},
    };
    for (const auto& c : cases) {
        // Adds the row's text to a failure, since the rows share the same two expectations.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValidateGeoInterval(c.text), c.message);
        EXPECT_EQ(GeoIntervalOf(c.text), c.stored);
    }
}

TEST(ToolsRules, AddressesNeedASchemeOfThreeAndAHost) {
    // One text goes to both validators. The geodata field tells an empty text from a malformed
    // one, while the WebDAV field has one message for both. The rows cover a single slash, no
    // scheme, a scheme outside the three, and no host.
    const struct {
        const char* text;
        const char* geo;
        const char* dav;
    } cases[] = {
        {"ftp:/x", "must be a URL", "Please enter a valid WebDAV address"},
        {"", "cannot be empty", "Please enter a valid WebDAV address"},
        {"example.test/dav", "must be a URL", "Please enter a valid WebDAV address"},
        {"file:///etc/passwd", "must be a URL", "Please enter a valid WebDAV address"},
        {"http://", "must be a URL", "Please enter a valid WebDAV address"},
        {"http://127.0.0.1:8080/dav/", "", ""},
        {"https://dav.example.test", "", ""},
        {"ftp://files.example.test/geo.dat", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValidateGeoUrl(c.text), c.geo);
        EXPECT_EQ(ValidateDavAddress(c.text), c.dav);
    }
    EXPECT_EQ(ValidateDavField("", "Account"), "Account cannot be empty");
    // A space is a typed text like any other, because the field's content is stored untrimmed.
    EXPECT_EQ(ValidateDavField(" ", "Account"), "");
}

TEST(ToolsRules, RowTexts) {
    EXPECT_EQ(GeoFileName(models::GeoResource::MMDB), "GEOIP.halvectdb");
    EXPECT_EQ(GeoFileName(models::GeoResource::ASN), "ASN.mmdb");
    EXPECT_EQ(GeoFileName(models::GeoResource::GEOIP), "GEOIP.dat");
    EXPECT_EQ(GeoFileName(models::GeoResource::GEOSITE), "GEOSITE.dat");
    EXPECT_EQ(FileSizeText(512), "512B");
    // 1536 * 1024 is 1,572,864 bytes, one and a half times 1024 * 1024, so the unit steps by 1024.
    EXPECT_EQ(FileSizeText(1536 * 1024), "1.5MB");

    constexpr std::int64_t kSecond = 1'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
    // A fixed moment instead of the clock, so the edges below are exact on every run.
    const common::DateTime now = common::DateTime::fromMicros(1'700'000'000 * kSecond, true);
    // The rows sit on both sides of each change of unit: 59 seconds and 1 minute, 59 minutes and 1
    // hour, 29 and 30 days, 364 and 365 days. Results round down, so 800 days are 2 years; counts
    // of one take the singular.
    const struct {
        std::int64_t before;
        const char* text;
    } cases[] = {
        {0, "Just now"},
        {59 * kSecond, "Just now"},
        {kMinute, "1 minute ago"},
        {59 * kMinute, "59 minutes ago"},
        {kHour, "1 hour ago"},
        {23 * kHour, "23 hours ago"},
        {kDay, "1 day ago"},
        {29 * kDay, "29 days ago"},
        {30 * kDay, "1 month ago"},
        {364 * kDay, "12 months ago"},
        {365 * kDay, "1 year ago"},
        {800 * kDay, "2 years ago"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LastUpdateTimeDesc(common::DateTime::fromMicros(now.micros - c.before, true), now), c.text);
    }
    EXPECT_EQ(LastUpdateTimeDesc(std::nullopt, now), "Unknown");
    // 1000 seconds after the epoch is still 1970, which is treated like a missing time.
    EXPECT_EQ(LastUpdateTimeDesc(common::DateTime::fromMicros(1000 * kSecond, true), now), "Unknown");
}

TEST(ToolsRules, DavAccountsAndWhenTheServerIsAskedAgain) {
    const auto fresh = SubmitDav(std::nullopt, " http://h/dav ", "me", "pw ");
    // Blanks around the address and after the password survive, as nothing is trimmed on the way
    // into the account.
    EXPECT_EQ(fresh.uri, " http://h/dav ");
    EXPECT_EQ(fresh.password, "pw ");
    EXPECT_EQ(fresh.fileName, "backup.zip");
    auto named = fresh;
    named.fileName = "mine.zip";
    // The typed fields are replaced, but the file name comes from the account being edited.
    EXPECT_EQ(SubmitDav(named, "http://h/dav", "you", "pw").fileName, "mine.zip");

    // Each variant differs from `named` in one field, so every result below can be put down to
    // that field.
    auto renamed = named;
    renamed.fileName = "other.zip";
    auto otherUser = named;
    otherUser.user = "you";
    auto otherPassword = named;
    otherPassword.password = "x";
    // Without an earlier check the answer is yes, whether or not there is an account and whether
    // or not it changed.
    EXPECT_TRUE(NeedsDavCheck(false, std::nullopt, std::nullopt));
    EXPECT_TRUE(NeedsDavCheck(false, named, named));
    // Another file name on the same server says nothing new about reaching it.
    EXPECT_FALSE(NeedsDavCheck(true, named, renamed));
    EXPECT_FALSE(NeedsDavCheck(true, std::nullopt, std::nullopt));
    EXPECT_TRUE(NeedsDavCheck(true, named, otherUser));
    EXPECT_TRUE(NeedsDavCheck(true, named, otherPassword));
    // Gaining an account counts as a change, and so does losing one.
    EXPECT_TRUE(NeedsDavCheck(true, std::nullopt, named));
    EXPECT_TRUE(NeedsDavCheck(true, named, std::nullopt));
}

}  // namespace
}  // namespace app::views::tools
