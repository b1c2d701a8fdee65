// The profiles screens' rules as tables.

#include <gtest/gtest.h>

#include "app/views/profiles/rules.h"

#include <unistd.h>

#include <fstream>

#include "app/common/log.h"

namespace app::views::profiles {
namespace {

using models::Profile;

TEST(ProfilesRules, GridColumnsFollowTheWidthAndTextScale) {
    struct Case {
        double width, scale;
        int columns;
    };
    // The widths sit on both sides of a step: 3 columns need 3 * 270 + 2 * 14 + 32 = 870, so 869
    // still gives 2. Widths 0 and -50 make the quotient negative and are raised to 1; 1e12 meets
    // the cap of 64.
    for (const Case& k : {Case{300, 1, 1}, Case{585, 1, 1}, Case{586, 1, 2}, Case{869, 1, 2}, Case{870, 1, 3},
                          Case{0, 1, 1}, Case{-50, 1, 1}, Case{870, 1.4, 2}, Case{1e12, 1, 64}}) {
        EXPECT_EQ(ProfileGrid(k.width, k.scale).columns, k.columns) << k.width << " @" << k.scale;
    }
    // The spacing grows down with the text, never above 14.
    EXPECT_EQ(ProfileGrid(600, 1.4).spacing, 14);
    // Compared exactly, so mAp has to yield the same double as 14 * 0.9.
    EXPECT_EQ(ProfileGrid(600, 0.8).spacing, 14 * 0.9);
}

// The expected texts are English, so this and the other message checks need English as the current
// localization.
TEST(ProfilesRules, UrlAndShareLinksDialogs) {
    struct Case {
        std::string text, error;
    };
    // Three blanks are not empty but no URL either, and a leading blank spoils a valid URL: the
    // text is checked as typed.
    for (const Case& k : {Case{"", "cannot be empty"}, Case{"   ", "must be a URL"}, Case{"abc", "must be a URL"},
                          Case{"file:///x", "must be a URL"}, Case{"ftp://host/x", ""},
                          Case{"http://127.0.0.1:8080/sub.yaml", ""}, Case{" http://a.test/x", "must be a URL"},
                          Case{"http://", "must be a URL"}}) {
        EXPECT_EQ(UrlInputError(k.text), k.error) << "'" << k.text << "'";
    }
    EXPECT_EQ(ShareLinksInputError(" \n "), "Share links cannot be empty");
    EXPECT_EQ(ShareLinksInputError("ss://x"), "");
}

TEST(ProfilesRules, EditFieldsAreCheckedOnlyWhereShown) {
    struct Case {
        EditFields f;
        EditErrors e;
    };
    const std::string noName = "Please enter the profile name", noUrl = "Please enter the profile URL",
                      badUrl = "Please enter a valid profile URL",
                      noInterval = "Please enter the auto-update interval",
                      badInterval = "Please enter a valid interval";
    // Fields go in as name, url, interval, subscription, autoUpdate. Errors are independent, so
    // one Save can report several. "0" is a valid interval; the last case has 11 digits and fails
    // on length alone.
    for (const Case& k : {
             Case{{"", "", "", false, false}, {noName, "", ""}},
             // A file profile has no URL row: an empty URL is fine.
             Case{{"a", "", "x", false, true}, {"", "", ""}},
             Case{{"a", "", "", true, true}, {"", noUrl, noInterval}},
             Case{{"a", "abc", "1x", true, true}, {"", badUrl, badInterval}},
             // Auto update off hides the interval: not validated.
             Case{{"a", "http://a.test/s", "", true, false}, {"", "", ""}},
             Case{{"a", "http://a.test/s", "0", true, true}, {"", "", ""}},
             Case{{"a", "http://a.test/s", "12345678901", true, true}, {"", "", badInterval}},
         }) {
        const auto e = ValidateEditFields(k.f);
        EXPECT_EQ(e.name, k.e.name);
        EXPECT_EQ(e.url, k.e.url) << k.f.url;
        EXPECT_EQ(e.interval, k.e.interval) << k.f.interval;
    }
    using std::chrono::minutes;
    EXPECT_EQ(IntervalText(minutes(1440)), "1440");
    EXPECT_EQ(IntervalText(std::chrono::seconds(90)), "1");
    EXPECT_EQ(IntervalOnSave("0", minutes(5)), minutes(0));
    // The largest number accepted; the comparison is made in microseconds, about 6e17, and still
    // fits.
    EXPECT_EQ(IntervalOnSave("9999999999", minutes(5)), minutes(9999999999));
    // A hidden field left empty or broken keeps the stored duration.
    EXPECT_EQ(IntervalOnSave("", minutes(1440)), minutes(1440));
    EXPECT_EQ(IntervalOnSave("-3", minutes(1440)), minutes(1440));
}

// Flattens a menu to one list, a child as "more/override", so that order and nesting are compared
// in a single check. Goes one level down, as deep as CardMenu builds.
std::vector<std::string> Names(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) {
        out.push_back(e.name);
        for (const auto& c : e.children) out.push_back(e.name + "/" + c.name);
    }
    return out;
}

TEST(ProfilesRules, CardMenuByProfileKind) {
    Profile file = Profile::normal("f");
    Profile sub = Profile::normal("s", "http://a.test/s");
    Profile withUsage = sub.copyWith({.subscriptionInfo = models::SubscriptionInfo{.upload = 1, .total = 100}});
    // Usage data is present but its total is 0, which has to give the same menu as no usage data
    // at all.
    Profile zeroTotal = sub.copyWith({.subscriptionInfo = models::SubscriptionInfo{.upload = 1, .total = 0}});
    using V = std::vector<std::string>;
    EXPECT_EQ(Names(CardMenu(file, std::nullopt)),
              (V{"edit", "preview", "more", "more/override", "more/exportFile", "delete"}));
    EXPECT_EQ(Names(CardMenu(file, file.id)),
              (V{"nodes", "edit", "preview", "more", "more/override", "more/exportFile", "delete"}));
    // The node profile is another one, so "nodes" is missing; this relies on Profile::normal
    // giving the two different ids.
    EXPECT_EQ(Names(CardMenu(sub, file.id)),
              (V{"edit", "preview", "sync", "more", "more/override", "more/copyLink", "more/exportFile", "delete"}));
    EXPECT_EQ(Names(CardMenu(zeroTotal, std::nullopt)), Names(CardMenu(sub, std::nullopt)));
    EXPECT_EQ(Names(CardMenu(withUsage, std::nullopt)),
              (V{"edit", "preview", "sync", "more", "more/override", "more/subscriptionInfo", "more/copyLink",
                 "more/exportFile", "delete"}));
    EXPECT_FALSE(ShowsUsage(zeroTotal));
    EXPECT_TRUE(ShowsUsage(withUsage));
}

TEST(ProfilesRules, ExportNamesLoseSeparatorsAndParentSteps) {
    struct Case {
        std::string label, name;
    };
    // "../../etc/passwd" first loses its slashes, giving "....etcpasswd", then both pairs of dots.
    // "..." leaves one dot, which falls back to "profile"; ". ./" keeps the blank between its
    // dots, so they are no pair.
    for (const Case& k : {Case{"Work", "Work"}, Case{"../../etc/passwd", "etcpasswd"}, Case{"a/b\\c", "abc"},
                          Case{"..", "profile"}, Case{"", "profile"}, Case{"...", "profile"}, Case{"x\n\ty", "xy"},
                          Case{". ./", ". ."}}) {
        EXPECT_EQ(ExportFileName(k.label), k.name) << k.label;
    }
}

TEST(ProfilesRules, OrderMovesCountWithoutTheMovedRow) {
    using V = std::vector<std::int64_t>;
    // With 1 taken out the list is {2, 3}, and index 1 there lies between them.
    EXPECT_EQ(MovedOrder({1, 2, 3}, 0, 1), (V{2, 1, 3}));
    EXPECT_EQ(MovedOrder({1, 2, 3}, 2, 0), (V{3, 1, 2}));
    // A target past the end puts the row last; an origin outside the list, as in the next two
    // checks, changes nothing.
    EXPECT_EQ(MovedOrder({1, 2, 3}, 0, 9), (V{2, 3, 1}));
    EXPECT_EQ(MovedOrder({1, 2, 3}, 3, 0), (V{1, 2, 3}));
    EXPECT_EQ(MovedOrder({1, 2, 3}, -1, 0), (V{1, 2, 3}));
    std::vector<Profile> ps{Profile::normal("a"), Profile::normal("b"), Profile::normal("c")};
    // A profile added while the sheet was open stays after the saved order; a deleted one is gone.
    const auto ordered = OrderedProfiles({ps[0], ps[2]}, {ps[1].id, ps[2].id, ps[0].id});
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].id, ps[2].id);
    EXPECT_EQ(ordered[1].id, ps[0].id);
    // The repeated id yields one entry; the two profiles not named follow in their own order.
    const auto added = OrderedProfiles(ps, {ps[2].id, ps[2].id});
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].id, ps[2].id);
    EXPECT_EQ(added[1].id, ps[0].id);
}

TEST(ProfilesRules, NodeRenames) {
    // Both entries "A" are left out, being the node's current name.
    const auto taken = TakenNodeNames({"A", "B", "A", ""}, "A");
    EXPECT_EQ(taken, (std::set<std::string>{"B", ""}));
    EXPECT_EQ(NodeNameError("  ", taken), "Node name cannot be empty");
    EXPECT_EQ(NodeNameError(" B ", taken), "A node or proxy group already uses this name");
    // Trims to the current name, which is not in the set, so keeping the name passes.
    EXPECT_EQ(NodeNameError(" A ", taken), "");
    EXPECT_EQ(NodeNameError("C", taken), "");
}

TEST(ProfilesRules, APickedDocumentIsReadOnlyUpToTheLimit) {
    // The process id keeps runs at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("zv-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::uintmax_t size;
        bool read;
    };
    for (const Case& k : {Case{0, true}, Case{kUploadLimit, true}, Case{kUploadLimit + 1, false}}) {
        const auto file = dir / "doc.yaml";
        { std::ofstream(file, std::ios::binary | std::ios::trunc); }
        // Sets the size without writing the content out; the file was truncated to 0 just before,
        // so the added bytes read as zeros.
        std::filesystem::resize_file(file, k.size);
        if (k.read) {
            EXPECT_EQ(ReadUpload(file).size(), k.size);
        } else {
            // Caught by hand rather than with EXPECT_THROW, because the text is checked too.
            try {
                ReadUpload(file);
                ADD_FAILURE() << "read " << k.size << " bytes";
            } catch (const common::MessageException& e) {
                EXPECT_STREQ(e.message(), "The file is larger than 32 MB");
            }
        }
    }
    // The size query fails quietly here, and the failed open then throws.
    EXPECT_THROW(ReadUpload(dir / "missing.yaml"), common::MessageException);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app::views::profiles
