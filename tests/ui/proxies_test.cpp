// The proxies page as a user meets it: the real runner, app and core under Xvfb, a profile whose
// Selector group "G" holds two Shadowsocks nodes (ss-server A and B) in front of an nginx page.
// Picking a node changes where the core sends traffic; a delay test of the group shows a delay
// for a live node and "Timeout" for a stopped one; a URLTest group pins and unpins; a
// LoadBalance group cannot be chosen.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/slow_answer.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

using tests::support::SsOptions;
using tests::support::SsPeer;

class ProxiesUnderX : public UnderX {};

std::string NodeYaml(const char* name, std::uint16_t port, const SsOptions& o) {
    return std::string("  - {name: ") + name + ", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: " + o.method + ", password: " + o.password + "}\n";
}

// Through G to the page: with A stopped the page comes only once the core uses B.
TEST_F(ProxiesUnderX, PickingANodeMovesTheTrafficAndADelayTestShowsBothNodes) {
    if (!tests::support::HaveShadowsocksLibev()) GTEST_SKIP() << "shadowsocks-libev is not installed";
    tests::support::TempDir web;
    std::ofstream(web.Path() / "page.txt") << "page\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    const SsOptions ss{.method = "chacha20-ietf-poly1305", .password = "proxies-test"};
    auto a = SsPeer::Server(ss);
    auto b = SsPeer::Server(ss);
    ASSERT_TRUE(a && b);
    // Delay tests ask a local server that answers after a few milliseconds (0 ms reads as failed).
    tests::support::SlowAnswer probe;
    std::ofstream(web.Path() / "g.yaml")
        << "proxies:\n"
        << NodeYaml("A", (*a)->Port(), ss) << NodeYaml("B", (*b)->Port(), ss)
        << "proxy-groups:\n"
        << "  - {name: G, type: select, proxies: [A, B]}\n"
        << "  - {name: Auto, type: url-test, proxies: [A, B], url: '" << probe.Url() << "', interval: 300}\n"
        << "  - {name: Balance, type: load-balance, proxies: [A, B], url: '" << probe.Url() << "', interval: 300}\n"
        << "rules:\n  - MATCH,G\n";

    auto config = TestConfig(tests::support::FreePort());
    config.appSettingProps = config.appSettingProps.copyWith({.testUrl = probe.Url()});
    ASSERT_TRUE(LaunchAt(1280, 800, config));
    AppUnderX& app = *app_;
    StartWithProfile(app, (*nginx)->Url("/g.yaml"));
    if (HasFatalFailure()) return;

    auto fetch = [&] { return ThroughProxy((*nginx)->Url("/page.txt")); };
    ASSERT_TRUE(app.waitFor([&] { return fetch().out == "page\n"; })) << app.output().toStdString();

    ASSERT_TRUE(app.waitForItem("nav_proxies")) << app.output().toStdString();
    app.click(*app.find("nav_proxies"));
    ASSERT_TRUE(app.waitForItem("proxiesView"));
    ASSERT_TRUE(app.waitForItem("groupTab:G"));
    ASSERT_TRUE(app.waitForItem("proxyCard:G/B"));
    EXPECT_TRUE(app.find("badge:check"));
    // As the user sees it, in either scene graph: the selected tab's pill in its colour (the
    // primary) and apart from the page, the checked node framed in that colour over its tinted
    // face, and the other node's surface apart from the page.
    EXPECT_TRUE(app.looks(Shot("proxies_1280x800"), [&](const QImage& shot) {
        const auto tab = app.find("groupTab:G");
        const auto checked = app.cardHolding("proxyCard:G/", "badge:check");
        const auto pill = tab ? app.surfaceOf(*tab) : std::nullopt;
        if (!pill || !checked) return ::testing::AssertionFailure() << "no tab or no checked node";
        const QString other = checked->objectName.endsWith("/A") ? "proxyCard:G/B" : "proxyCard:G/A";
        return AllOf({ShowsColor(shot, SpotOf(*tab, Spot::face), pill->color),
                      Contrast(shot, SpotOf(*tab, Spot::face), SpotOf(*tab, Spot::page), 80),
                      ShowsColor(shot, SpotOf(*checked, Spot::frame), pill->color),
                      app.showsCard(shot, *checked, AppUnderX::Card::framed),
                      app.showsCard(shot, other, AppUnderX::Card::plain)});
    }));

    // A stops: nothing passes while the core still uses it.
    (*a).reset();
    EXPECT_NE(fetch().out, "page\n");
    app.click(*app.find("proxyCard:G/B"));
    ASSERT_TRUE(app.waitFor([&] { return fetch().out == "page\n"; })) << app.output().toStdString();

    // The group's delay test: B answers, A is down.
    ASSERT_TRUE(app.waitForItem("delayTestButton"));
    app.click(*app.find("delayTestButton"));
    ASSERT_TRUE(app.waitForItem("delay:G/A", "Timeout")) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] {
        const auto d = app.find("delay:G/B");
        return d && d->text.endsWith(" ms");
    })) << (app.find("delay:G/B") ? app.find("delay:G/B")->text.toStdString() : "no delay:B");
    EXPECT_TRUE(app.screenshot(Shot("proxies_delays_1280x800")));

    // Sorted by delay, the node that timed out comes after the one that answered.
    ASSERT_TRUE(app.choose("moreButton", {"Settings"}, [&] { return app.find("option:sortType:delay").has_value(); }))
        << app.output().toStdString();
    app.click(*app.find("option:sortType:delay"));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("proxiesSetting"); }));
    EXPECT_TRUE(app.waitFor([&] {
        const auto a = app.find("proxyCard:G/A"), b = app.find("proxyCard:G/B");
        return a && b && (b->rect.top() < a->rect.top() || (b->rect.top() == a->rect.top() && b->rect.left() < a->rect.left()));
    }));
    EXPECT_TRUE(app.screenshot(Shot("proxies_by_delay_1280x800")));

    // URLTest: a tap pins the node, a second gives the choice back to the group.
    app.click(*app.find("groupTab:Auto"));
    auto shown = [&](const QString& name) {
        const auto i = app.find(name);
        return i && i->rect.left() >= 0 && i->rect.right() <= 1280;
    };
    ASSERT_TRUE(app.waitFor([&] { return shown("proxyCard:Auto/B"); }));
    auto badgeOn = [&](const QString& card, const QString& badge) {
        const auto c = app.find(card);
        for (const auto& b : app.findAll(badge)) {
            if (c && c->rect.contains(b.rect)) return true;
        }
        return false;
    };
    app.click(*app.find("proxyCard:Auto/B"));
    ASSERT_TRUE(app.waitFor([&] { return badgeOn("proxyCard:Auto/B", "badge:pin") || badgeOn("proxyCard:Auto/B", "badge:mutedPin"); }));
    EXPECT_TRUE(app.screenshot(Shot("proxies_pinned_1280x800")));
    app.click(*app.find("proxyCard:Auto/B"));
    ASSERT_TRUE(app.waitFor([&] {
        return !badgeOn("proxyCard:Auto/B", "badge:pin") && !badgeOn("proxyCard:Auto/B", "badge:mutedPin");
    }));
    // LoadBalance cannot be chosen.
    app.click(*app.find("groupTab:Balance"));
    ASSERT_TRUE(app.waitFor([&] { return shown("proxyCard:Balance/A"); }));
    app.click(*app.find("proxyCard:Balance/A"));
    EXPECT_TRUE(app.waitForOutput("The current proxy group cannot be selected")) << app.output().toStdString();
    ASSERT_TRUE(app.resize(480, 800));
    ASSERT_TRUE(app.waitForItem("proxyCard:Balance/B"));
    EXPECT_TRUE(app.screenshot(Shot("proxies_480x800")));
}

// The list style chosen in the settings and a group unfolded. (The providers view's actions are
// shown against the core in app/views/proxies.)
TEST_F(ProxiesUnderX, TheListStyleFromTheSettings) {
    tests::support::TempDir web;
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    auto nodes = [](int n) {
        std::string out = "proxies:\n";
        for (int i = 0; i < n; ++i) {
            out += "  - {name: n" + std::to_string(i) +
                   ", type: ss, server: 127.0.0.1, port: 1, cipher: chacha20-ietf-poly1305, password: x}\n";
        }
        return out;
    };
    std::ofstream(web.Path() / "p.yaml") << nodes(1);
    std::ofstream(web.Path() / "g.yaml") << "proxy-providers:\n  P: {type: http, url: '" << (*nginx)->Url("/p.yaml")
                                         << "', interval: 3600}\n"
                                         << "proxy-groups:\n  - {name: G, type: select, use: [P]}\n"
                                         << "rules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    StartWithProfile(app, (*nginx)->Url("/g.yaml"));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.waitForItem("nav_proxies"));
    app.click(*app.find("nav_proxies"));
    ASSERT_TRUE(app.waitForItem("proxyCard:G/n0"));

    ASSERT_TRUE(app.choose("moreButton", {"Settings"}, [&] { return app.find("option:type:list").has_value(); }))
        << app.output().toStdString();
    app.click(*app.find("option:type:list"));
    ASSERT_TRUE(app.waitForItem("section:iconStyle"));
    // The chosen option framed and tinted, the others plain surfaces on the sheet (the pointer off
    // them, so that none shows its hover).
    app.pointAt({4, 790});
    EXPECT_TRUE(app.looks(Shot("proxies_settings_1280x800"), [&](const QImage& shot) {
        return AllOf({app.showsCard(shot, "option:type:list", AppUnderX::Card::framed),
                      app.showsCard(shot, "option:type:tab", AppUnderX::Card::plain)});
    }));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("proxiesSetting"); }));
    ASSERT_TRUE(app.waitForItem("listHeader:G"));
    EXPECT_FALSE(app.find("proxyCard:G/n0"));
    app.click(*app.find("listHeader:G"));
    ASSERT_TRUE(app.waitForItem("proxyCard:G/n0"));
    // The header's surface and the checked node's frame.
    app.pointAt({4, 790});
    EXPECT_TRUE(app.looks(Shot("proxies_list_1280x800"), [&](const QImage& shot) {
        return AllOf({app.showsCard(shot, "listHeader:G", AppUnderX::Card::plain),
                      app.showsCard(shot, "proxyCard:G/n0", AppUnderX::Card::framed)});
    }));

    // "More" still offers the providers after the settings came and went.
    ASSERT_TRUE(app.choose("moreButton", {"External resources"}, [&] { return app.find("providersView").has_value(); }))
        << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("", "P"));
    EXPECT_TRUE(app.screenshot(Shot("proxies_providers_1280x800")));
}

}  // namespace
}  // namespace tests::ui
