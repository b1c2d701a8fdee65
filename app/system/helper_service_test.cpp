// The helper service's authorisation on the fake clock, starting a program elevated, and the app's
// authorisation against the real helper program in a folder and service registry of its own.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/system/helper_service.h"
#include "app/system/test_backend.h"
#include "tests/support/ports.h"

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

template <class T>
T Wait(const common::Deferred<T>& d) {
    while (!d.done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return d.get();
}

TEST(Windows, RunasReportsWhetherTheProgramRan) {
    testing::GuiApp();
    common::LogCapture log;
    Windows w;
    if (::geteuid() == 0) {
        EXPECT_TRUE(Wait(w.runas("/bin/true", "")));
        EXPECT_FALSE(Wait(w.runas("/bin/false", "install")));
    }
    EXPECT_FALSE(Wait(w.runas("/nonexistent/ZelkVarnelHelperService", "install")));
    EXPECT_NE(
        log.texts().back().find("windows runas: /nonexistent/ZelkVarnelHelperService install resultCode:"),
        std::string::npos);
}

namespace fs = std::filesystem;


// The delivered helper beside a copy of the delivered core, registered (once installed) in the
// folder's own registry: the machine's services are never touched. The installed service takes its
// port from the registry's environment file, as a system service would.
class RealHelper : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the elevator runs the installer directly only as root";
        testing::GuiApp();
        char tmpl[] = "/tmp/zv-app-helper-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        fs::copy_file(ZV_HELPER_BINARY, dir_ / "ZelkVarnelHelperService");
        fs::copy_file(ZV_CORE_BINARY, dir_ / "ZelkVarnelCore");
        fs::create_directories(dir_ / "services");
        port_ = tests::support::FreePort();
        std::ofstream(dir_ / "services" / "environment") << "ZELKVARNEL_HELPER_PORT=" << port_ << "\n";
        // The elevated installer inherits the app's environment, and with it this registry.
        ::setenv("ZELKVARNEL_SERVICE_STATE_DIR", (dir_ / "services").c_str(), 1);
    }

    void TearDown() override {
        if (dir_.empty()) return;
        if (fs::exists(dir_ / "services" / "ZelkVarnelHelperService")) {
            QProcess uninstall;
            uninstall.start(QString::fromStdString((dir_ / "ZelkVarnelHelperService").string()), {"uninstall"});
            uninstall.waitForFinished(60000);
        }
        ::unsetenv("ZELKVARNEL_SERVICE_STATE_DIR");
        fs::remove_all(dir_);
    }

    core::desktop::HelperClient::Options Options(bool withManifest = true) const {
        core::desktop::HelperClient::Options o;
        o.port = port_;
        o.helperPath = dir_ / "ZelkVarnelHelperService";
        o.readCoreSha256 = [withManifest] {
            if (!withManifest) return std::string();
            return core::desktop::CoreManifest::readCoreSha256(ZV_MANIFEST).value_or("");
        };
        return o;
    }

    // The process's elevator, counting the programs it is asked to start.
    Windows Elevator() {
        Windows w;
        w.runas = [this, real = w.runas](const std::string& file, const std::string& parameters) {
            ++elevations_;
            return real(file, parameters);
        };
        return w;
    }

    fs::path dir_;
    std::uint16_t port_ = 0;
    int elevations_ = 0;
};

TEST_F(RealHelper, InstallsThroughTheElevatorOnlyWhenNotReady) {
    common::LogCapture log;
    core::desktop::HelperClient client(Options());
    Windows elevator = Elevator();
    int notices = 0;
    auto authorize = [&] {
        return Wait(registerHelperService(helperAuthorization(client, elevator, [&] { ++notices; })));
    };

    // Nothing answers: the installer runs elevated, and the service it registers answers ready.
    EXPECT_EQ(authorize(), AuthorizeCode::success);
    EXPECT_EQ(elevations_, 1);
    EXPECT_TRUE(fs::exists(dir_ / "services" / "ZelkVarnelHelperService"));
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "[APP] windows runas: " + (dir_ / "ZelkVarnelHelperService").string() +
                            " install resultCode:0"),
              texts.end());
    EXPECT_EQ(texts.back(), "[APP] helper service installation completed");

    // Installed and current: nothing is elevated again.
    EXPECT_EQ(authorize(), AuthorizeCode::none);
    EXPECT_EQ(elevations_, 1);
    EXPECT_EQ(log.texts().back(), "[APP] helper service is ready");
    EXPECT_EQ(notices, 0);
}

TEST_F(RealHelper, AFailedInstallationIsAnErrorWithItsLogLine) {
    common::LogCapture log;
    // Another program holds the service's port, so the installed service stops during its start and
    // the installer fails.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port_));
    core::desktop::HelperClient client(Options());
    Windows elevator = Elevator();
    EXPECT_EQ(Wait(registerHelperService(helperAuthorization(client, elevator, {}))), AuthorizeCode::error);
    EXPECT_EQ(elevations_, 1);
    EXPECT_EQ(log.texts().back(), "[APP] failed to launch elevated helper installation");
}

TEST_F(RealHelper, AMissingManifestTellsTheUserAndElevatesNothing) {
    common::LogCapture log;
    core::desktop::HelperClient client(Options(false));
    Windows elevator = Elevator();
    int notices = 0;
    EXPECT_EQ(Wait(registerHelperService(helperAuthorization(client, elevator, [&] { ++notices; }))),
              AuthorizeCode::error);
    EXPECT_EQ(elevations_, 0);
    EXPECT_EQ(notices, 1);
    EXPECT_NE(log.texts().back().find("Core manifest is missing or invalid"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "services" / "ZelkVarnelHelperService"));
}

}  // namespace
}  // namespace app::system
