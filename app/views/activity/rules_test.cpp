// The activity page's tabs and the shown one, as the logs setting comes and goes.

#include <gtest/gtest.h>

#include "app/providers/config.h"
#include "app/views/activity/rules.h"
#include "app/views/activity/view_models.h"

namespace app::views::activity {
namespace {

using Tabs = std::vector<std::string>;

TEST(ActivityRules, TabsAndTheShownOne) {
    EXPECT_EQ(ActivityTabsOf(false), (Tabs{"connections", "requests"}));
    EXPECT_EQ(ActivityTabsOf(true), (Tabs{"connections", "requests", "logs"}));
    // Each row gives the kept tab, whether logs are on, and the tab shown. With logs off, a kept
    // "logs" is not in the list and falls back to the first entry, as do an unknown and an empty
    // name.
    const std::tuple<const char*, bool, const char*> cases[] = {
        {"connections", false, "connections"}, {"requests", false, "requests"},
        {"logs", false, "connections"},        {"logs", true, "logs"},
        {"other", true, "connections"},        {"", true, "connections"},
    };
    for (const auto& [kept, logs, shown] : cases)
        EXPECT_EQ(SelectedTabOf(kept, ActivityTabsOf(logs)), shown) << kept << " " << logs;
}

TEST(ActivityRules, AHiddenLogsTabComesBackWithTheSetting) {
    namespace p = providers;
    p::Container container(p::buildConfigOverrides(models::Config::defaults()));
    // Flushes after the update so that the model's tabs reflect the setting by the next
    // expectation.
    auto setLogs = [&](bool on) {
        container.notifier<p::AppSetting>(p::appSettingProvider)
            ->update([on](const models::AppSettingProps& s) { return s.copyWith({.openLogs = on}); });
        container.flush();
    };
    ActivityModel model(container);
    EXPECT_EQ(model.selected(), "connections");
    model.select("logs");  // not offered: ignored
    EXPECT_EQ(model.selected(), "connections");
    setLogs(true);
    EXPECT_EQ(model.tabs(), (QStringList{"connections", "requests", "logs"}));
    model.select("logs");
    EXPECT_EQ(model.selected(), "logs");
    // Turning the logs off changes only what is shown. The model still keeps "logs", which is why
    // the last step finds it selected again without another select call.
    setLogs(false);
    EXPECT_EQ(model.tabs().size(), 2);
    EXPECT_EQ(model.selected(), "connections");
    setLogs(true);
    EXPECT_EQ(model.selected(), "logs");
}

}  // namespace
}  // namespace app::views::activity
