#pragma once

// For the profiles screens' model tests: a state container over the app's state and settings and
// a database of the test's own, dialogs that answer yes and keep what they showed, and a put that
// waits until the stored profile shows.

#include <gtest/gtest.h>

#include "app/common/qt_test_support.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/providers/test_support.h"
#include "app/state/global_state.h"
#include "app/state/test_dialogs.h"

namespace app::views::profiles::testing {

struct ContainerTest : ::testing::Test {
    std::vector<state::TestDialogs::Shown> shown;
    providers::testing::TestDatabase db;
    std::unique_ptr<providers::Container> c;

    void SetUp() override {
        common::TestApp();
        state::resetGlobalState();
        state::setDialogs(std::make_unique<state::TestDialogs>(shown, true));
        auto overrides = providers::buildAppStateOverrides(models::AppState{});
        for (auto& o : providers::buildConfigOverrides(models::Config::defaults())) overrides.push_back(std::move(o));
        c = std::make_unique<providers::Container>(std::move(overrides));
    }
    models::Profile put(models::Profile profile) {
        c->notifier<providers::Profiles>(providers::profilesProvider)->put(profile);
        EXPECT_TRUE(db.until(*c, [&] {
            return models::ProfilesExt::getProfile(c->read(providers::profilesProvider), profile.id);
        }));
        return *models::ProfilesExt::getProfile(c->read(providers::profilesProvider), profile.id);
    }
};

}  // namespace app::views::profiles::testing
