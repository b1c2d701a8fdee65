#include "platform/service/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace platform::service {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVariable = "ZELKVARNEL_TEST_SERVICE_ROLE";
constexpr const char* kName = "ZvTestService";

// The service this binary becomes when the manager starts it with the role variable set: it runs
// until the stop control, answering 120 to controls it does not know.
std::mutex roleMu;
std::condition_variable roleCv;
bool roleStop = false;

uint32_t RoleHandler(uint32_t control, uint32_t, void*, void*) {
    if (control == kServiceControlInterrogate) return 0;
    if (control != kServiceControlStop) return kErrorCallNotImplemented;
    {
        std::lock_guard lock(roleMu);
        roleStop = true;
    }
    roleCv.notify_all();
    return 0;
}

void RoleMain(std::vector<std::string> args) {
    auto handle = RegisterServiceCtrlHandlerEx(kName, RoleHandler, nullptr);
    if (!handle) return;
    ServiceStatus status{kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 1, 10000};
    (void)SetServiceStatus(*handle, status);
    if (std::string_view(std::getenv(kRoleVariable)) == "fail") {
        // Like a service whose port is taken: it gives up before it runs.
        status = {kServiceWin32OwnProcess, kServiceStopped, 0, 1, 0, 0, 0};
        (void)SetServiceStatus(*handle, status);
        return;
    }
    status = {kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop, 0, 0, 0, 0};
    (void)SetServiceStatus(*handle, status);
    std::unique_lock lock(roleMu);
    roleCv.wait(lock, [] { return roleStop; });
    status = {kServiceWin32OwnProcess, kServiceStopped, 0, 0, 0, 0, 0};
    (void)SetServiceStatus(*handle, status);
}

[[maybe_unused]] const bool kRolePlayed = [] {
    if (!std::getenv(kRoleVariable)) return false;
    auto err = StartServiceCtrlDispatcher({{kName, RoleMain}});
    _exit(err ? 1 : 0);
}();

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv-svc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        ::setenv("ZELKVARNEL_SERVICE_STATE_DIR", dir_.c_str(), 1);
        // The role reaches the started services as a variable of the machine, not of this process.
        std::ofstream(dir_ + "/environment") << kRoleVariable << "=1\n";
        auto exe = process::ExecutablePath();
        ASSERT_TRUE(exe.Ok());
        exe_ = *exe;
    }
    void TearDown() override {
        // Stop whatever a failed test left running.
        if (auto m = OpenSCManager(kScManagerConnect)) {
            if (auto s = OpenService(*m, kName, kServiceStop | kServiceQueryStatus | kDelete)) {
                if (auto st = QueryServiceStatusEx(*s); st && st->processId) ::kill(st->processId, SIGKILL);
            }
        }
        // A stopped service's process may still be on its way out, taking the registry's lock
        // (which creates the lock file) as it goes.
        std::error_code err;
        for (int i = 0; i < 1000; ++i) {
            std::filesystem::remove_all(dir_, err);
            if (!err) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(err) << err.message();
    }

    Expected<ScHandle> Create(const ScHandle& manager) {
        return CreateService(
            manager, kName, kName, kServiceChangeConfig | kServiceQueryStatus | kServiceStart,
            kServiceWin32OwnProcess, kServiceAutoStart, kServiceErrorNormal, QuoteArgument(exe_));
    }

    static uint32_t WaitForState(const ScHandle& service, uint32_t state) {
        uint32_t last = 0;
        for (int i = 0; i < 500; ++i) {
            auto st = QueryServiceStatusEx(service);
            if (!st) return 0;
            last = st->currentState;
            if (last == state) return last;
            std::this_thread::sleep_for(10ms);
        }
        return last;
    }

    // The running watchers of this registry's services (a watcher's environment names both).
    size_t Watchers() const {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (env.find("ZELKVARNEL_SERVICE_STATE_DIR=" + dir_ + '\0') != std::string::npos &&
                env.find("ZELKVARNEL_SERVICE_WATCH=") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    // Waits for the service to run in a process other than `previous`; its pid, or 0.
    static pid_t RunningAgain(const ScHandle& service, pid_t previous) {
        for (int i = 0; i < 3000; ++i) {
            auto st = QueryServiceStatusEx(service);
            if (st && st->currentState == kServiceRunning && st->processId &&
                static_cast<pid_t>(st->processId) != previous) {
                return static_cast<pid_t>(st->processId);
            }
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    std::string dir_;
    std::string exe_;
};

TEST_F(ServiceTest, RegistersStartsControlsStopsAndDeletes) {
    auto manager = OpenSCManager(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(manager.Ok()) << manager.Error().message();
    auto missing = OpenService(*manager, kName, kServiceQueryStatus);
    EXPECT_EQ(missing.Error(), Win32Error(kErrorServiceDoesNotExist));

    auto created = Create(*manager);
    ASSERT_TRUE(created.Ok()) << created.Error().message();
    EXPECT_EQ(Create(*manager).Error(), Win32Error(kErrorServiceExists));

    FailureActions actions{86400,
                           {{kScActionRestart, 5000}, {kScActionRestart, 5000}, {kScActionRestart, 5000}}};
    EXPECT_FALSE(ChangeServiceFailureActions(*created, actions));
    auto recorded = QueryServiceFailureActions(*created);
    ASSERT_TRUE(recorded.Ok());
    EXPECT_EQ(recorded->resetPeriodSeconds, 86400u);
    ASSERT_EQ(recorded->actions.size(), 3u);
    EXPECT_EQ(recorded->actions[2].delayMs, 5000u);
    auto config = QueryServiceConfig(*created);
    ASSERT_TRUE(config.Ok());
    EXPECT_EQ(config->startType, kServiceAutoStart);
    EXPECT_EQ(config->binaryPathName, exe_);

    auto service = OpenService(*manager, kName,
                               kServiceQueryStatus | kServiceStart | kServiceStop | kServiceInterrogate |
                                   kServiceUserDefinedControl | kServicePauseContinue | kDelete);
    ASSERT_TRUE(service.Ok());
    auto idle = QueryServiceStatusEx(*service);
    ASSERT_TRUE(idle.Ok());
    EXPECT_EQ(idle->currentState, kServiceStopped);
    EXPECT_EQ(ControlService(*service, kServiceControlStop).Error(), Win32Error(kErrorServiceNotActive));

    ASSERT_FALSE(StartService(*service));
    ASSERT_EQ(WaitForState(*service, kServiceRunning), kServiceRunning);
    auto running = QueryServiceStatusEx(*service);
    ASSERT_TRUE(running.Ok());
    EXPECT_EQ(running->controlsAccepted, kServiceAcceptStop);
    EXPECT_TRUE(process::Alive(static_cast<pid_t>(running->processId)));
    EXPECT_EQ(StartService(*service), Win32Error(kErrorServiceAlreadyRunning));

    EXPECT_TRUE(ControlService(*service, kServiceControlInterrogate).Ok());
    EXPECT_EQ(ControlService(*service, 200).Error(), Win32Error(kErrorCallNotImplemented));
    EXPECT_EQ(ControlService(*service, kServiceControlPause).Error(),
              Win32Error(kErrorInvalidServiceControl));
    // A handle without the stop right may not stop it.
    EXPECT_EQ(ControlService(*created, kServiceControlStop).Error(), Win32Error(kErrorAccessDenied));

    EXPECT_TRUE(ControlService(*service, kServiceControlStop).Ok());
    EXPECT_EQ(WaitForState(*service, kServiceStopped), kServiceStopped);
    auto stopped = QueryServiceStatusEx(*service);
    EXPECT_EQ(stopped->win32ExitCode, 0u);

    EXPECT_FALSE(DeleteService(*service));
    // Stopped and marked, it stays while a handle to it is open; closing the last one removes it.
    EXPECT_EQ(OpenService(*manager, kName, kServiceQueryStatus).Error(),
              Win32Error(kErrorServiceMarkedForDelete));
    service = Win32Error(kErrorInvalidHandle);
    EXPECT_EQ(OpenService(*manager, kName, kServiceQueryStatus).Error(),
              Win32Error(kErrorServiceMarkedForDelete));
    created = Win32Error(kErrorInvalidHandle);
    EXPECT_EQ(OpenService(*manager, kName, kServiceQueryStatus).Error(),
              Win32Error(kErrorServiceDoesNotExist));
}

TEST_F(ServiceTest, DeletingARunningServiceWaitsForItsStop) {
    auto manager = OpenSCManager(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(manager.Ok());
    ASSERT_TRUE(Create(*manager).Ok());
    auto service = OpenService(*manager, kName, kServiceQueryStatus | kServiceStart | kServiceStop | kDelete);
    ASSERT_TRUE(service.Ok());
    ASSERT_FALSE(StartService(*service));
    ASSERT_EQ(WaitForState(*service, kServiceRunning), kServiceRunning);

    EXPECT_FALSE(DeleteService(*service));
    EXPECT_EQ(DeleteService(*service), Win32Error(kErrorServiceMarkedForDelete));
    EXPECT_EQ(OpenService(*manager, kName, kServiceQueryStatus).Error(),
              Win32Error(kErrorServiceMarkedForDelete));
    EXPECT_EQ(Create(*manager).Error(), Win32Error(kErrorServiceMarkedForDelete));

    EXPECT_TRUE(ControlService(*service, kServiceControlStop).Ok());
    service = Win32Error(kErrorInvalidHandle);
    Expected<ScHandle> gone = Win32Error(0);
    for (int i = 0; i < 500; ++i) {
        gone = OpenService(*manager, kName, kServiceQueryStatus);
        if (gone.Error() == Win32Error(kErrorServiceDoesNotExist)) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(gone.Error(), Win32Error(kErrorServiceDoesNotExist));
}

TEST_F(ServiceTest, AServiceThatDiesCountsAsStopped) {
    auto manager = OpenSCManager(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(manager.Ok());
    auto service = Create(*manager);
    ASSERT_TRUE(service.Ok());
    ASSERT_FALSE(StartService(*service));
    ASSERT_EQ(WaitForState(*service, kServiceRunning), kServiceRunning);
    auto running = QueryServiceStatusEx(*service);
    ASSERT_EQ(::kill(static_cast<pid_t>(running->processId), SIGKILL), 0);
    ASSERT_EQ(WaitForState(*service, kServiceStopped), kServiceStopped);
    EXPECT_EQ(QueryServiceStatusEx(*service)->win32ExitCode, static_cast<uint32_t>(kErrorProcessAborted));
    // And it can be started again.
    ASSERT_FALSE(StartService(*service));
    EXPECT_EQ(WaitForState(*service, kServiceRunning), kServiceRunning);
}

// The failure actions are acted on: each death of the service process without a stop report is a
// failure, and the action for it (by count; past the last, the last again) restarts the service
// after its delay, or does nothing. A service that reports its stop is never restarted.
TEST_F(ServiceTest, AServiceThatDiesIsRecoveredByItsFailureActions) {
    auto manager = OpenSCManager(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(manager.Ok());
    auto service = Create(*manager);
    ASSERT_TRUE(service.Ok());
    constexpr uint32_t kDelayMs = 300;
    ASSERT_FALSE(ChangeServiceFailureActions(
        *service, {86400, {{kScActionRestart, kDelayMs}, {kScActionRestart, kDelayMs}, {0, 0}}}));
    ASSERT_FALSE(StartService(*service));
    pid_t pid = RunningAgain(*service, 0);
    ASSERT_NE(pid, 0);

    for (int failure = 1; failure <= 2; ++failure) {
        SCOPED_TRACE(failure);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        const pid_t again = RunningAgain(*service, pid);
        ASSERT_NE(again, 0) << "not restarted";
        EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(kDelayMs));
        pid = again;
    }
    // The third action does nothing: once its watcher has ended, the service stays stopped.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(WaitForState(*service, kServiceStopped), kServiceStopped);
    for (int i = 0; i < 3000 && Watchers() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Watchers(), 0u);
    EXPECT_EQ(QueryServiceStatusEx(*service)->currentState, kServiceStopped);
    EXPECT_EQ(QueryServiceStatusEx(*service)->win32ExitCode, static_cast<uint32_t>(kErrorProcessAborted));

    // Stopped by its control, it stays stopped even with a restart action left.
    ASSERT_FALSE(ChangeServiceFailureActions(*service, {86400, {{kScActionRestart, kDelayMs}}}));
    ASSERT_FALSE(StartService(*service));
    ASSERT_NE(RunningAgain(*service, 0), 0);
    auto control = OpenService(*manager, kName, kServiceStop | kServiceQueryStatus);
    ASSERT_TRUE(control.Ok());
    EXPECT_TRUE(ControlService(*control, kServiceControlStop).Ok());
    ASSERT_EQ(WaitForState(*service, kServiceStopped), kServiceStopped);
    for (int i = 0; i < 3000 && Watchers() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Watchers(), 0u);
    EXPECT_EQ(QueryServiceStatusEx(*service)->currentState, kServiceStopped);
    EXPECT_EQ(QueryServiceStatusEx(*service)->win32ExitCode, 0u);
}

TEST_F(ServiceTest, AServiceThatStopsDuringItsStartWasStillStarted) {
    std::ofstream(dir_ + "/environment") << kRoleVariable << "=fail\n";
    auto manager = OpenSCManager(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(manager.Ok());
    auto service = Create(*manager);
    ASSERT_TRUE(service.Ok());
    // The process connects, stops and exits at once, often before the manager looks again; and
    // each start follows the last one's stop while its process may still be on its way out.
    for (int i = 0; i < 20; ++i) {
        const std::error_code err = StartService(*service);
        ASSERT_FALSE(err) << "start " << i << ": " << err.message();
        ASSERT_EQ(WaitForState(*service, kServiceStopped), kServiceStopped);
        EXPECT_EQ(QueryServiceStatusEx(*service)->win32ExitCode, 1u);
    }
}

TEST_F(ServiceTest, ABinaryThatIsNoServiceFailsToStart) {
    auto manager = OpenSCManager(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(manager.Ok());
    auto missing = CreateService(*manager, "ZvMissing", "ZvMissing", kServiceStart, kServiceWin32OwnProcess,
                                 kServiceDemandStart, kServiceErrorNormal, "/nonexistent/program");
    ASSERT_TRUE(missing.Ok());
    EXPECT_EQ(StartService(*missing), Win32Error(kErrorFileNotFound));
    auto plain = CreateService(*manager, "ZvPlain", "ZvPlain", kServiceStart, kServiceWin32OwnProcess,
                               kServiceDemandStart, kServiceErrorNormal, "/bin/true");
    ASSERT_TRUE(plain.Ok());
    EXPECT_EQ(StartService(*plain), Win32Error(kErrorServiceRequestTimeout));
}

TEST_F(ServiceTest, TheDispatcherRefusesAProcessTheManagerDidNotStart) {
    EXPECT_EQ(StartServiceCtrlDispatcher({{kName, RoleMain}}),
              Win32Error(kErrorFailedServiceControllerConnect));
    EXPECT_EQ(RegisterServiceCtrlHandlerEx(kName, RoleHandler, nullptr).Error(),
              Win32Error(kErrorFailedServiceControllerConnect));
}

TEST_F(ServiceTest, UsersWhoCannotWriteTheRegistryAreDenied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    {
        auto manager = OpenSCManager(kScManagerConnect | kScManagerCreateService);
        ASSERT_TRUE(manager.Ok());
        ASSERT_TRUE(Create(*manager).Ok());
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
        if (OpenSCManager(kScManagerConnect | kScManagerCreateService).Error() !=
            Win32Error(kErrorAccessDenied)) {
            _exit(11);
        }
        auto manager = OpenSCManager(kScManagerConnect);
        if (!manager) _exit(12);
        auto open = OpenService(*manager, kName, kDelete | kServiceStop | kServiceQueryStatus);
        if (open.Error() != Win32Error(kErrorAccessDenied)) _exit(13);
        if (!OpenService(*manager, kName, kServiceQueryStatus)) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CommandLineTest, QuotesAndSplitsLikeWindows) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"/opt/zv/ZelkVarnelHelperService", "/opt/zv/ZelkVarnelHelperService"},
        {"/opt/my apps/helper", "\"/opt/my apps/helper\""},
        {"", "\"\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "back\\slash"},
        {"trailing \\", "\"trailing \\\\\""},
        {"a\\\"b c", "\"a\\\\\\\"b c\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
        auto split = SplitCommandLine("prog " + QuoteArgument(c.arg));
        ASSERT_EQ(split.size(), 2u) << c.arg;
        EXPECT_EQ(split[1], c.arg);
    }
    EXPECT_EQ(SplitCommandLine("\"/opt/my apps/helper\" install"),
              (std::vector<std::string>{"/opt/my apps/helper", "install"}));
    EXPECT_EQ(SplitCommandLine("C:\\dir\\x.exe a\\\\b"),
              (std::vector<std::string>{"C:\\dir\\x.exe", "a\\\\b"}));
    EXPECT_TRUE(SplitCommandLine("   ").empty());
}

}  // namespace
}  // namespace platform::service
