// The helper service's authorisation on the fake clock, and starting a program elevated.

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/system/helper_service.h"
#include "app/system/test_backend.h"

namespace app::system {
namespace {

using namespace std::chrono_literals;
using enums::AuthorizeCode;
using R = HelperReadiness;

struct Helper {
    common::FakeClock clock{};
    std::vector<R> answers;  // one per probe; the last repeats
    std::vector<std::optional<std::chrono::milliseconds>> limits{};
    int installs = 0, notices = 0;
    bool installStarts = true;
    // When the installed helper starts answering ready.
    common::Duration readyAfter = common::Duration::max();
    common::TimePoint installedAt{};

    HelperAuthorization auth() {
        HelperAuthorization a;
        a.clock = &clock;
        a.readiness = [this](std::optional<std::chrono::milliseconds> limit, bool) {
            limits.push_back(limit);
            R r = answers.at(std::min(limits.size(), answers.size()) - 1);
            if (installs && clock.now() - installedAt >= readyAfter) r = R::ready;
            return common::Deferred<R>::ready(r);
        };
        a.installer = [this] {
            ++installs;
            installedAt = clock.now();
            return common::Deferred<bool>::ready(installStarts);
        };
        a.notifyCorrupt = [this] { ++notices; };
        return a;
    }
};

TEST(HelperAuthorization, AsksForElevationOnlyWhenNotInstalled) {
    common::LogCapture log;
    {
        Helper h{.answers = {R::ready}};
        EXPECT_EQ(registerHelperService(h.auth()).get(), AuthorizeCode::none);
        EXPECT_EQ(h.installs, 0);
    }
    {
        Helper h{.answers = {R::manifestMissing}};
        EXPECT_EQ(registerHelperService(h.auth()).get(), AuthorizeCode::error);
        EXPECT_EQ(h.installs, 0);
        EXPECT_EQ(h.notices, 1);
    }
    {
        Helper h{.answers = {R::notReady}, .installStarts = false};
        EXPECT_EQ(registerHelperService(h.auth()).get(), AuthorizeCode::error);
        EXPECT_EQ(log.texts().back(), "[APP] failed to launch elevated helper installation");
    }
    {
        // Ready 2.5 s after the installation: the fourth probe finds it.
        Helper h{.answers = {R::notReady}, .readyAfter = 2500ms};
        auto result = registerHelperService(h.auth());
        h.clock.advance(10s);
        EXPECT_EQ(result.get(), AuthorizeCode::success);
        EXPECT_EQ(h.limits.size(), 5u);  // the first readiness, then four probes
        EXPECT_EQ(log.texts().back(), "[APP] helper service installation completed");
    }
    {
        Helper h{.answers = {R::notReady}};
        auto result = registerHelperService(h.auth());
        h.clock.advance(20s);
        EXPECT_EQ(result.get(), AuthorizeCode::error);
        EXPECT_EQ(h.limits.size(), 7u);  // at most six probes
        EXPECT_EQ(h.limits[1], std::optional(6000ms));
        EXPECT_EQ(log.texts().back(), "[APP] helper service did not become ready after installation");
    }
}

TEST(Windows, RunasReportsWhetherTheProgramRan) {
    testing::GuiApp();
    common::LogCapture log;
    Windows w;
    auto wait = [](common::Deferred<bool> d) {
        while (!d.done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return d.get();
    };
    if (::geteuid() == 0) {
        EXPECT_TRUE(wait(w.runas("/bin/true", "")));
        EXPECT_FALSE(wait(w.runas("/bin/false", "install")));
    }
    EXPECT_FALSE(wait(w.runas("/nonexistent/ZelkVarnelHelperService", "install")));
    EXPECT_NE(
        log.texts().back().find("windows runas: /nonexistent/ZelkVarnelHelperService install resultCode:"),
        std::string::npos);
}

}  // namespace
}  // namespace app::system
