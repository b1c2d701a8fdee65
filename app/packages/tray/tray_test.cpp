// The tray's app half against a recording native half, and the menu built from the tray state.

#include <gtest/gtest.h>

#include "app/packages/tray/tray.h"
#include "app/system/test_backend.h"

namespace app::tray {
namespace {

using system::testing::RecordingBackend;

TrayContent content(bool checked, std::function<void()> callback = {}) {
    return {{"assets/images/tray/windows/status_1.ico"},
            "zelk-varnel",
            {TrayMenuAction{"Show", true, callback}, TrayMenuSeparator{},
             TrayMenuCheckbox{"Rule", checked, true, {}}}};
}

TEST(TrayCodec, NumbersEveryItemFrom1024) {
    const auto a = TrayCodec::encode(content(true));
    ASSERT_EQ(a.menu.size(), 3);
    EXPECT_EQ(a.menu[0].toMap().value("id").toLongLong(), 1024);
    EXPECT_EQ(a.menu[1].toMap(), (QVariantMap{{"id", qint64(1025)}, {"type", "separator"}}));
    EXPECT_EQ(a.menu[2].toMap().value("checked").toBool(), true);
    EXPECT_EQ(a.signature, TrayCodec::encode(content(true)).signature);
    EXPECT_NE(a.signature, TrayCodec::encode(content(false)).signature);
}

TEST(Tray, SendsOnlyWhatChangedAndRunsTheSelectedItem) {
    RecordingBackend backend;
    bool answer = true;
    backend.answers["tray.show"] = [&](const QVariant&) { return answer; };
    Tray tray;
    std::vector<TrayEvent> events;
    tray.events().listen({[&](const TrayEvent& e) { events.push_back(e); }});

    tray.openMenu();
    tray.hide();
    EXPECT_TRUE(backend.calls.empty());
    int shows = 0;
    tray.show(content(true, [&] { ++shows; }));
    tray.show(content(true, [&] { shows += 10; }));
    EXPECT_EQ(backend.methods("tray"), std::vector<QString>{"show"});
    const auto sent = backend.last("tray", "show")->arguments.toMap();
    EXPECT_TRUE(sent.value("icon").toMap().value("path").toString().endsWith(
        "data/assets/images/tray/windows/status_1.ico"));
    EXPECT_EQ(sent.value("title").toString(), "");
    // The second show's callbacks took over.
    backend.callApp("tray", "onMenuItemSelected", QVariantMap{{"id", 1024}});
    EXPECT_EQ(shows, 10);
    for (const QVariant& bad : {QVariant(QVariantMap{{"id", 1025}}), QVariant(QVariantMap{{"id", 99}}),
                                QVariant(QVariantMap{{"id", "1024"}}), QVariant(1024)}) {
        backend.callApp("tray", "onMenuItemSelected", bad);
    }
    backend.callApp("tray", "onMenuItemSelected", QVariantMap{{"id", 1026}});  // no callback
    backend.callApp("tray", "onIconActivated");
    backend.callApp("tray", "onMenuRequested");
    backend.callApp("tray", "somethingElse");
    EXPECT_EQ(events,
              (std::vector<TrayEvent>{TrayEvent::TrayMenuItemSelected, TrayEvent::TrayMenuItemSelected,
                                      TrayEvent::TrayIconActivated, TrayEvent::TrayMenuRequested}));

    tray.show(content(false));
    EXPECT_EQ(backend.methods("tray").size(), 2u);
    EXPECT_EQ(backend.last("tray", "show")->arguments.toMap().value("menu").toList()[2].toMap().value("id"),
              1026);
    tray.openMenu();
    tray.hide();
    tray.hide();
    EXPECT_EQ(backend.methods("tray"), (std::vector<QString>{"show", "show", "openMenu", "hide"}));
    // After a hide, or a refused show, the same content goes out again.
    tray.show(content(false));
    answer = false;
    tray.show(content(true));
    tray.show(content(true));
    EXPECT_EQ(backend.methods("tray").size(), 7u);
    EXPECT_FALSE(backend.handlers.empty());
}

TEST(AppTray, BuildsTheMenuFromTheTrayState) {
    struct Case {
        bool isStart, tun;
        enums::Mode mode;
        const char* icon;
        std::vector<std::string> labels;  // "-" is a separator, "*" marks a checked entry
    };
    const std::vector<Case> cases{
        {false,
         false,
         enums::Mode::rule,
         "status_1",
         {"Show", "Start", "-", "Rule*", "Global", "Direct", "-", "Auto launch", "Copy environment variables",
          "-", "Exit"}},
        {true,
         true,
         enums::Mode::global,
         "status_3",
         {"Show", "Stop", "-", "Rule", "Global*", "Direct", "-", "TUN*", "System proxy", "-", "Auto launch",
          "Copy environment variables", "-", "Exit"}},
        {true,
         false,
         enums::Mode::direct,
         "status_2",
         {"Show", "Stop", "-", "Rule", "Global", "Direct*", "-", "TUN", "System proxy", "-", "Auto launch",
          "Copy environment variables", "-", "Exit"}},
    };
    for (const auto& c : cases) {
        models::TrayState state;
        state.isStart = c.isStart;
        state.tunEnable = c.tun;
        state.mode = c.mode;
        state.port = 7890;
        std::string copied;
        AppTrayActions actions;
        actions.copyToClipboard = [&](const std::string& t) { copied = t; };
        const TrayContent s = AppTray::buildContent(state, actions);
        EXPECT_NE(s.icon.asset.find(c.icon), std::string::npos);
        std::vector<std::string> labels;
        for (const auto& item : s.menu) {
            if (std::holds_alternative<TrayMenuSeparator>(item)) labels.push_back("-");
            if (const auto* a = std::get_if<TrayMenuAction>(&item)) {
                labels.push_back(a->label);
                if (a->label == "Copy environment variables") a->callback();
            }
            if (const auto* b = std::get_if<TrayMenuCheckbox>(&item))
                labels.push_back(b->label + (b->checked ? "*" : ""));
        }
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(copied, "set $env:all_proxy=http://127.0.0.1:7890");
    }
}

TEST(AppTray, ShutdownHidesForGood) {
    RecordingBackend backend;
    backend.answers["tray.show"] = [](const QVariant&) { return true; };
    AppTray appTray;
    models::TrayState state;
    appTray.update(state, {});
    appTray.shutdown();
    state.isStart = true;
    appTray.update(state, {});
    EXPECT_EQ(backend.methods("tray"), (std::vector<QString>{"show", "hide"}));
}

}  // namespace
}  // namespace app::tray
