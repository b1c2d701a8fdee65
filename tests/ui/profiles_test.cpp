// The profiles page as a new user meets it: the real runner, app and core under Xvfb; a profile
// added from a URL that a local web server serves, its card labelled from the response's headers,
// applied to the core, its link copied, then deleted with its file.

#include <QDir>
#include <QFile>

#include <fstream>

#include "tests/support/curl.h"
#include "tests/support/nginx_headers.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

using namespace std::chrono_literals;

class ProfilesUnderX : public UnderX {
  protected:
    static QString ReadAll(const QString& path) {
        QFile f(path);
        return f.open(QFile::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Types `text` into the dialog's field until it shows it (the X server may drop a key).
    static bool Fill(AppUnderX& app, const QString& text) {
        return app.waitFor([&] {
            if (const auto field = app.find("field")) app.click(*field);
            app.key("ctrl+a");
            app.type(text);
            for (const auto& i : app.items()) {
                if (i.text == text) return true;
            }
            return false;
        });
    }
    // Opens the card's menu and taps the entry with `text` (under "More" when `more`) until `done`.
    static bool Menu(AppUnderX& app, const QString& text, bool more, const std::function<bool()>& done) {
        return app.choose("moreButton", more ? QStringList{"More", text} : QStringList{text}, done);
    }
};

TEST_F(ProfilesUnderX, AddFromAUrlApplyCopyTheLinkAndDelete) {
    tests::support::TempDir web;
    const std::string served = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    std::ofstream(web.Path() / "sub.yaml") << served;
    std::ofstream(web.Path() / "page.txt") << "the page\n";
    auto nginx = tests::support::NginxWithDirectives::Start(
        web.Path(),
        "location = /sub.yaml {\n"
        "  add_header subscription-userinfo \"upload=1048576; download=1048576; total=10485760; expire=0\";\n"
        "  add_header content-disposition \"attachment; filename*=UTF-8''Header%20Label\";\n"
        "}\n");
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    auto config = TestConfig(tests::support::FreePort());
    config.hotKeyActions = {StartStopOnCtrlAltS()};
    ASSERT_TRUE(LaunchAt(1280, 800, config));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitForItem("controlSidebar"));
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto nav = app.find("nav_profiles")) app.click(*nav);
        return app.find("profilesView").has_value();
    }));

    // The empty home offers only adding.
    ASSERT_TRUE(app.waitForItem("nullProfileDesc", "No profiles yet, please add one first"));
    EXPECT_FALSE(app.find("updateAllButton"));
    EXPECT_FALSE(app.find("sortButton"));
    EXPECT_TRUE(app.screenshot(Shot("profiles_empty_1280x800")));

    // Add profile -> URL -> the served subscription.
    app.click(*app.find("addProfileButton"));
    ASSERT_TRUE(app.waitForItem("addEntry_url"));
    EXPECT_TRUE(app.screenshot(Shot("profiles_add_1280x800")));
    app.click(*app.find("addEntry_url"));
    ASSERT_TRUE(app.waitForItem("field")) << app.output().toStdString();
    const std::string url = (*nginx)->Url("/sub.yaml");
    ASSERT_TRUE(Fill(app, QString::fromStdString(url)));
    EXPECT_TRUE(app.screenshot(Shot("profiles_url_dialog_1280x800")));
    app.click(*app.find("submit"));

    // The card: labelled from the header, with the usage line; current, and applied.
    ASSERT_TRUE(app.waitForItem("profileLabel", "Header Label")) << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("usageLine"));
    EXPECT_FALSE(app.find("addSheet"));
    EXPECT_TRUE(app.find("updateAllButton"));
    const QDir profiles(home_->appHome() + "/profiles");
    ASSERT_TRUE(app.waitFor([&] { return profiles.entryList({"*.yaml"}, QDir::Files).size() == 1; }));
    const QString file = profiles.filePath(profiles.entryList({"*.yaml"}, QDir::Files)[0]);
    EXPECT_EQ(ReadAll(file).toStdString(), served);
    const QString document = home_->appHome() + "/config.yaml";
    ASSERT_TRUE(app.waitFor([&] { return ReadAll(document).contains("MATCH,DIRECT"); }))
        << app.output().toStdString();
    // The current profile's card framed over its tinted face, apart from the page.
    app.pointAt({4, 790});
    EXPECT_TRUE(app.looks(Shot("profiles_card_1280x800"), [&](const QImage& shot) {
        const auto card = app.cardHolding("profileCard_", "profileLabel");
        if (!card) return ::testing::AssertionFailure() << "no profile card";
        return AllOf({app.showsCard(shot, *card, AppUnderX::Card::framed),
                      Contrast(shot, SpotOf(*card, Spot::face), SpotOf(*card, Spot::page), 8)});
    }));
    // The proxy on: the core follows the profile and reaches the page.
    app.key("ctrl+alt+s");
    ASSERT_TRUE(app.waitFor([&] { return tests::support::WaitForPort(mixed_, 100ms); })) << app.output().toStdString();
    const auto page = ThroughProxy((*nginx)->Url("/page.txt"));
    EXPECT_EQ(page.out, "the page\n") << page.status;

    // Copy link fills the clipboard.
    ASSERT_TRUE(Menu(app, "Copy link", true, [&] { return app.clipboard() == QString::fromStdString(url); }))
        << app.output().toStdString();

    // Edit: a new name is stored and shown on the card; the URL row shows the link.
    ASSERT_TRUE(Menu(app, "Edit", false, [&] { return app.find("editProfileView").has_value(); }))
        << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("urlField"));
    ASSERT_TRUE(Fill(app, "Renamed"));
    EXPECT_TRUE(app.screenshot(Shot("profiles_edit_1280x800")));
    app.click(*app.find("saveButton"));
    ASSERT_TRUE(app.waitForItem("profileLabel", "Renamed")) << app.output().toStdString();
    EXPECT_FALSE(app.find("editProfileView"));

    // A narrow window keeps the card readable.
    ASSERT_TRUE(app.resize(480, 800));
    ASSERT_TRUE(app.waitForItem("glassDock"));
    ASSERT_TRUE(app.waitForItem("profileLabel", "Renamed"));
    EXPECT_TRUE(app.screenshot(Shot("profiles_card_480x800")));

    // The override page: its standard added rules, or a script.
    ASSERT_TRUE(Menu(app, "Override", true, [&] { return app.find("overwriteView").has_value(); }))
        << app.output().toStdString();
    // The chosen override mode framed, the others plain surfaces.
    app.pointAt({4, 790});
    EXPECT_TRUE(app.looks(Shot("profiles_override_480x800"), [&](const QImage& shot) {
        return AllOf({app.showsCard(shot, "kind_standard", AppUnderX::Card::framed),
                      app.showsCard(shot, "kind_script", AppUnderX::Card::plain)});
    }));
    app.click(*app.find("kind_script"));
    ASSERT_TRUE(app.waitForItem("scriptChoice"));
    app.click(*app.find("kind_standard"));
    app.click(*app.find("overwriteClose"));
    ASSERT_TRUE(app.waitFor([&] { return !app.find("overwriteView"); }));

    // Delete asks, then removes the card and the file.
    ASSERT_TRUE(Menu(app, "Delete", false, [&] {
        return app.find("", "Are you sure you want to delete this Profile?").has_value();
    })) << app.output().toStdString();
    app.click(*app.find("confirm"));
    ASSERT_TRUE(app.waitForItem("nullProfileDesc")) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return !QFile::exists(file); }));

    // Two share links: the node profile "Manual nodes" and its node list.
    app.click(*app.find("addProfileButton"));
    ASSERT_TRUE(app.waitForItem("addEntry_shareLinks"));
    app.click(*app.find("addEntry_shareLinks"));
    ASSERT_TRUE(app.waitForItem("field"));
    // "aes-256-gcm:pw" in base64.
    const QString a = "ss://YWVzLTI1Ni1nY206cHc@127.0.0.1:8388#A", b = "ss://YWVzLTI1Ni1nY206cHc@[::1]:8388#B";
    ASSERT_TRUE(Fill(app, a));
    // One link per line (Shift+Return: Return submits the field).
    ASSERT_TRUE(app.waitFor([&] {
        app.key("ctrl+End");
        app.key("shift+Return");
        app.type(b);
        for (const auto& i : app.items()) {
            if (i.text == a + "\n" + b) return true;
        }
        if (!app.find("", a + "\n" + b)) {
            // Start again from the first link.
            Fill(app, a);
        }
        return false;
    }));
    app.click(*app.find("submit"));
    ASSERT_TRUE(app.waitForItem("profileLabel", "Manual nodes")) << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("statusCardText", "Imported 2 nodes")) << app.output().toStdString();
    ASSERT_TRUE(Menu(app, "Nodes", false, [&] { return app.find("node_A").has_value(); }))
        << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("", "SS · [::1]:8388"));
    EXPECT_TRUE(app.screenshot(Shot("profiles_nodes_480x800")));
}

}  // namespace
}  // namespace tests::ui
