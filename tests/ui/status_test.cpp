// A notice from a user's action shows as status cards at the top right of the real window, below
// an open side sheet's title: the developer screen's message test raises one message of each
// level, and they leave by themselves.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

TEST_F(UnderX, TheMessageTestShowsACardOfEachLevelAtTheTopRight) {
    AppHome home;
    auto config = TestConfig(tests::support::FreePort());
    config.appSettingProps = config.appSettingProps.copyWith({.developerMode = true});
    home.writeConfig(config);
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForItem("homePage")) << app.output().toStdString();
    ASSERT_TRUE(app.resize(1280, 800));
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto tools = app.find("nav_tools")) app.click(*tools);
        return app.find("toolsView").has_value();
    }));
    const auto tile = app.reveal("tile_developerMode");
    ASSERT_TRUE(tile) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto t = app.find("tile_developerMode")) app.click(*t);
        return app.find("messageTestItem").has_value();
    }));
    const auto title = app.find("scaffoldTitle", "Developer mode");
    ASSERT_TRUE(title) << app.output().toStdString();
    EXPECT_GT(title->rect.left(), 1280 - 500);

    app.click(*app.find("messageTestItem"));

    std::vector<Item> cards;
    ASSERT_TRUE(app.waitFor([&] {
        cards = app.findAll("statusCardText");
        return cards.size() == 4;
    })) << app.output().toStdString();
    // Their entrance has ended once each card is at its full height (at least 54 and the margins).
    ASSERT_TRUE(app.waitFor([&] {
        const auto placed = app.findAll("statusCard");
        return placed.size() == 4 && std::all_of(placed.begin(), placed.end(), [](const Item& s) { return s.rect.height() >= 63.5; });
    }));
    // Over the open side sheet as well.
    EXPECT_TRUE(app.screenshot(Shot("status_cards_1280x800")));
    std::sort(cards.begin(), cards.end(), [](const Item& a, const Item& b) { return a.rect.top() < b.rect.top(); });
    // Newest on top, all in the window's top right corner, below the caption.
    ASSERT_TRUE(cards[0].text.startsWith("error: ")) << cards[0].text.toStdString();
    ASSERT_TRUE(cards[3].text.startsWith("info: ")) << cards[3].text.toStdString();
    for (const auto& c : cards) {
        EXPECT_GT(c.rect.left(), 1280 - 500);
        EXPECT_LT(c.rect.right(), 1280 - 12);
        EXPECT_LT(c.rect.bottom(), 400);
    }
    // Below the side sheet's title, so that both stay readable.
    for (const auto& body : app.findAll("statusCardBody")) EXPECT_GE(body.rect.top(), title->rect.bottom());
    // The error's 6 s are the longest: then none is left.
    ASSERT_TRUE(app.waitFor([&] { return app.findAll("statusCardText").empty(); }));
}

}  // namespace
}  // namespace tests::ui
