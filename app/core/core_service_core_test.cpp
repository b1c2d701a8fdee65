// The core service against the real ZelkVarnelCore: started directly (no helper listening),
// called through every kind of wrapper, restarted, refused when another process connects, and
// lost.

#include "app/core/core_controller.h"
#include "app/core/core_service.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/core/desktop/helper_client.h"
#include "app/packages/native_api/native_lib.h"
#include "tests/support/core_client.h"
#include "tests/support/ports.h"

namespace app::core {
namespace service_core_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Spins until the operation is done and returns its value. An operation that failed rethrows its
// exception from `get()`, which callers use to check error codes.
template <class T>
T Wait(Deferred<T> d) {
    EXPECT_TRUE(common::SpinUntil([&] { return d.done(); }));
    return d.get();
}

// Turns the outcome into a string that can be compared: the failure's code, or an empty string
// when the operation succeeded. `cause` is written only on failure, and exceptions of other types
// pass through to the test.
std::string FailureCode(Deferred<desktop::CoreLifecycleResult> d, std::string* cause = nullptr) {
    EXPECT_TRUE(common::SpinUntil([&] { return d.done(); }));
    try {
        d.get();
        return "";
    } catch (const desktop::DesktopCoreFailure& f) {
        if (cause) *cause = f.causeText().value_or("");
        return f.code();
    }
}

// Declared before the `Service` in the tests, so it is destroyed after it and the folder is
// removed only once the core has been closed.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zv-service-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path); }
};

// The build's manifest, the helper at `helperPath` on `port`.
desktop::HelperClient::Options HelperOptions(std::uint16_t port, fs::path helperPath) {
    desktop::HelperClient::Options o;
    o.port = port;
    // A loaded machine may answer slower than the product's time-outs allow.
    o.timeouts = {60s, 60s, 60s, 60s};
    o.helperPath = std::move(helperPath);
    o.readCoreSha256 = [] { return desktop::CoreManifest::readCoreSha256(ZV_MANIFEST).value_or(""); };
    return o;
}

// A core service over the real transport and native library, starting `program` directly.
struct Service {
    std::string pipe = tests::support::CoreClient::NewPipeAddress();
    // This client and `events` are declared before `service` and so outlive it: the resolver's
    // lambda reads `helper`, and the service's handlers write to `events`.
    desktop::HelperClient helper;
    common::Clock* clock;
    CoreEventManager events;
    std::unique_ptr<CoreService> service;
    std::vector<std::string> states;

    // Patient time-outs by default: a loaded machine may take longer than the product's 10 s.
    explicit Service(fs::path program, common::Clock& lifecycleClock = common::systemClock(),
                     desktop::HelperClient::Options helperOptions = HelperOptions(tests::support::FreePort(),
                                                                                  "/nonexistent/helper"),
                     desktop::DesktopCoreTimeouts timeouts = {120s, 120s})
        : helper(std::move(helperOptions)), clock(&lifecycleClock) {
        common::TestApp();
        common::Await(
            native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash()));
        // Takes the system clock even when the lifecycle runs on a fake one, so advancing the fake
        // clock does not touch the launch of the real process.
        auto direct = std::make_shared<desktop::DirectCoreLauncher>([program] { return program; },
                                                                    common::systemClock(), 120s);
        auto viaHelper = std::make_shared<desktop::HelperLauncher>(helper);
        auto resolver = std::make_shared<desktop::HelperLauncherResolver>(
            direct, viaHelper, [this] { return helper.readiness(); });
        desktop::DesktopCoreLifecycle::Options options;
        options.pipeName = pipe;
        options.transports = [p = pipe] { return desktop::IPCCoreTransport::create(p); };
        options.resolver = resolver;
        options.clock = clock;
        options.timeouts = timeouts;
        auto lifecycle = desktop::DesktopCoreLifecycle::create(std::move(options));
        // Listening begins before the service exists, so no phase change caused by a start is
        // missed. Tests read the latest phase with `states.back()`.
        lifecycle->states().listen(
            [this](const desktop::DesktopCoreState& s) { states.emplace_back(NameOf(desktop::PhaseOf(s))); });
        service = std::make_unique<CoreService>(std::move(lifecycle), events);
    }
    // Waits for the close so that the core is ended before the next test begins. A test that has
    // already reset `service` skips this.
    ~Service() {
        if (service) Wait(service->close());
    }
    std::int64_t pid() { return service->lifecycle().session()->pid(); }
};

// Keeps crash messages and ignores the other events, so logs or requests from a running core
// cannot disturb the comparisons.
struct Recorder : CoreEventListener {
    std::vector<std::string> crashes;
    void onLog(const models::Log&) override {}
    void onDelay(const models::Delay&) override {}
    void onRequest(const models::TrackerInfo&) override {}
    void onLoaded(const std::string&) override {}
    void onCrash(const std::string& message) override { crashes.push_back(message); }
    void onGeoUpdate(const Json&) override {}
};

// Takes one service through start, configuration, calls, traffic, restart, loss, a second start
// and close. The order matters: later steps use the home folder, the `sel` group and the mixed
// port that earlier ones set up.
TEST(CoreServiceWithTheCore, RunsEveryKindOfCallAndLosesTheCore) {
    common::LogCapture logs;
    TempFolder home;
    Service s(ZV_CORE_BINARY);
    Recorder crashes;
    s.events.addListener(&crashes);

    auto started = s.service->start();
    EXPECT_EQ(Wait(started).outcome, desktop::CoreLifecycleOutcome::applied);
    EXPECT_EQ(desktop::PhaseOf(s.service->lifecycle().state()), desktop::DesktopCorePhase::running);
    // A copy, because the lifecycle moves on to another session at the restart and the old pid and
    // session id are compared with the new ones then.
    const auto session = *s.service->lifecycle().session();
    EXPECT_EQ(session.owner(), desktop::CoreProcessOwner::direct);
    EXPECT_EQ(session.sessionId.size(), 32u);
    // The core was started with the pipe address as its only argument.
    std::ifstream cmdline("/proc/" + std::to_string(session.pid()) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    // Linux ends each argument in `cmdline` with a NUL byte, so the program and the pipe address
    // appear as two NUL-terminated strings. An extra argument would make the comparison fail.
    EXPECT_EQ(args, std::string(ZV_CORE_BINARY) + '\0' + s.pipe + '\0');
    // Nothing listens on the helper's port, so the readiness check must fail before the direct
    // launcher is used. The logged ping failure shows that the helper was tried at all.
    bool pingFailed = false;
    for (const auto& t : logs.texts()) pingFailed |= t.rfind("[APP] helper ping failed: ", 0) == 0;
    EXPECT_TRUE(pingFailed);

    CoreService& core = *s.service;
    // Asked before `init` as well, so the later true is known to come from this call and not from
    // the core's initial state.
    EXPECT_FALSE(Wait(core.isInit()));
    EXPECT_TRUE(Wait(core.init(models::InitParams{.homeDir = home.path.string(), .version = 10})));
    EXPECT_TRUE(Wait(core.isInit()));

    const std::uint16_t mixed = tests::support::FreePort();
    const std::string document = "mixed-port: " + std::to_string(mixed) +
                                 "\nmode: rule\nlog-level: warning\nproxy-groups:\n"
                                 "  - {name: sel, type: select, proxies: [DIRECT, REJECT]}\n"
                                 "rules:\n  - MATCH,sel\n";
    std::ofstream(home.path / "config.yaml") << document;
    // The flow sequence is opened and never closed, which makes the document invalid YAML.
    // Validation reports this as a non-empty message, while an empty one means the file is valid.
    std::ofstream(home.path / "bad.yaml") << "mixed-port: [\n";
    EXPECT_EQ(Wait(core.validateConfig((home.path / "config.yaml").string())), "");
    EXPECT_NE(Wait(core.validateConfig((home.path / "bad.yaml").string())), "");
    EXPECT_EQ(Wait(core.setupConfig(models::SetupParams{})), "");
    EXPECT_TRUE(Wait(core.startListener()));

    const Json config = Wait(core.getConfig((home.path / "config.yaml").string()));
    // The core answers with the key `rule` where the document has `rules`. The controller renames
    // it, which the controller test below checks.
    EXPECT_TRUE(config.contains("rule"));
    EXPECT_FALSE(config.contains("rules"));
    const auto proxies = Wait(core.getProxies());
    EXPECT_TRUE(proxies.proxies.contains("sel"));
    EXPECT_EQ(Wait(core.changeProxy(models::ChangeProxyParams{.groupName = "sel", .proxyName = "DIRECT"})),
              "");
    // A refusal of this kind arrives as text in a normal result, unlike the provider calls further
    // down, which throw a CoreMethodException.
    EXPECT_EQ(Wait(core.changeProxy(models::ChangeProxyParams{.groupName = "none", .proxyName = "DIRECT"})),
              "Not found group");
    EXPECT_GE(Wait(core.getMemory()), 1);
    EXPECT_EQ(Wait(core.getTotalTraffic(false)).up, 0);
    (void)Wait(core.getTraffic(false));
    const auto delay = Wait(core.asyncTestDelay("http://127.0.0.1:1/", "missing"));
    ASSERT_TRUE(delay);
    // A proxy the core does not know still yields a result, with -1 in place of a measured delay.
    EXPECT_EQ(delay->value, -1);
    EXPECT_TRUE(Wait(core.getExternalProviders()).empty());
    EXPECT_FALSE(Wait(core.getExternalProvider("none")));
    EXPECT_EQ(Wait(core.updateGeoData("NOPE")), "unknown geo resource: NOPE");
    EXPECT_EQ(Wait(core.clearEffect(0)), "invalid profile id");
    EXPECT_TRUE(Wait(core.convertShareLinks("not a link")).empty());
    EXPECT_TRUE(Wait(core.resetConnections()));
    EXPECT_FALSE(Wait(core.closeConnection("none")));
    EXPECT_TRUE(Wait(core.forceGc()));
    const auto links = Wait(core.convertShareLinks("ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#node"));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["type"], "ss");
    // The two lambdas have different types, so both are wrapped in std::function to share one
    // list. Each call is made inside the `try`, and both must carry the same code and details back
    // from the core.
    for (auto call :
         {std::function<Deferred<std::string>()>([&] { return core.updateExternalProvider("none"); }),
          std::function<Deferred<std::string>()>(
              [&] { return core.sideLoadExternalProvider("x", "none"); })}) {
        try {
            Wait(call());
            ADD_FAILURE();
        } catch (const CoreMethodException& e) {
            EXPECT_EQ(e.code(), "provider_not_found");
            EXPECT_EQ(e.details()["providerName"], "none");
        }
    }
    // The results of these three calls are not waited for. The awaited `updateConfig` after them
    // shows that the core still answers.
    core.startLog();
    core.stopLog();
    core.resetTraffic();
    EXPECT_EQ(Wait(core.updateConfig(models::UpdateParams{}.copyWith({.mixedPort = mixed}))), "");

    // A download through the mixed port shows among the connections while it runs.
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // `sa` is zero-initialised, so the port is 0 and the kernel picks a free one. getsockname then
    // writes the chosen port back into `sa` for the URL.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/file";
    // accept and read block, so the server side needs its own thread while the test thread spins.
    // It announces 1000000 bytes but sends only the headers, so the download cannot complete by
    // itself and stays listed until the test closes it.
    std::thread peer([server] {
        const int c = ::accept(server, nullptr, nullptr);
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        (void)::write(c, head.data(), head.size());
        // The body is held back until the test has seen the connection.
        (void)::read(c, buf, 1);
        ::close(c);
    });
    QProcess curl;
    // `-x` sends the request through the core's mixed port instead of straight to the server; that
    // is what makes it one of the core's connections.
    curl.start("curl", {"-s", "-o", "/dev/null", "-x",
                        QString::fromStdString("http://127.0.0.1:" + std::to_string(mixed)),
                        QString::fromStdString(url)});
    std::vector<models::TrackerInfo> connections;
    // The list is fetched again on each round, because curl's request reaches the core some time
    // after the process was started.
    EXPECT_TRUE(common::SpinUntil([&] {
        connections = Wait(core.getConnections());
        return !connections.empty();
    }));
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections[0].metadata.network, "tcp");
    // Besides testing the call, this ends the stalled download: the peer's one-byte read returns,
    // its thread finishes, and the `join` below does not hang.
    EXPECT_TRUE(Wait(core.closeConnections()));
    ::shutdown(server, SHUT_RDWR);
    curl.waitForFinished(30000);
    peer.join();
    ::close(server);

    // Restart: a fresh process and session.
    EXPECT_EQ(Wait(core.restart()).outcome, desktop::CoreLifecycleOutcome::applied);
    const auto next = *core.lifecycle().session();
    EXPECT_NE(next.pid(), session.pid());
    EXPECT_NE(next.sessionId, session.sessionId);
    EXPECT_FALSE(desktop::isProcessAlive({session.pid(), std::nullopt}));
    // The service's crash subscription has to survive the restart, since the crash event after the
    // kill depends on it.
    EXPECT_TRUE(s.service->lifecycle().failures().hasListeners());

    // Killed from outside: one loss, one crash event.
    std::vector<std::string> failures;
    // Listens beside the service's own subscription, so the raw failure and the crash event made
    // from it can both be checked.
    core.lifecycle().failures().listen(
        [&](const desktop::DesktopCoreFailure& f) { failures.push_back(f.code()); });
    ASSERT_EQ(::kill(static_cast<pid_t>(next.pid()), SIGKILL), 0);
    EXPECT_TRUE(common::SpinUntil([&] { return !crashes.crashes.empty(); }));
    // Comparing whole vectors, not just the last entry, also catches a loss that is reported
    // twice.
    EXPECT_EQ(failures, std::vector<std::string>{"unexpected_disconnect"});
    // This is the text the service puts in when a failure has no cause of its own.
    EXPECT_EQ(crashes.crashes, std::vector<std::string>{"core done"});
    EXPECT_EQ(s.states.back(), "failed");

    // A later start brings a core back; close ends it.
    EXPECT_EQ(Wait(core.start()).outcome, desktop::CoreLifecycleOutcome::applied);
    // Read while the session exists, so the process can still be looked up after the close.
    const auto last = core.lifecycle().session()->pid();
    EXPECT_EQ(Wait(core.close()).outcome, desktop::CoreLifecycleOutcome::applied);
    // The second call returns the stored operation instead of starting another close, so the two
    // handles compare equal.
    EXPECT_TRUE(core.close() == core.close());
    EXPECT_EQ(s.states.back(), "closed");
    EXPECT_FALSE(desktop::isProcessAlive({last, std::nullopt}));
    // A call after the close must end with an exception instead of waiting for a core that is
    // gone.
    try {
        Wait(core.isInit());
        ADD_FAILURE();
    } catch (const CoreMethodException& e) {
        EXPECT_EQ(e.code(), "transport_disconnected");
    }
    // `crashes` is declared after `s` and so is destroyed before it; the event manager must not
    // keep its address.
    s.events.removeListener(&crashes);
    s.service.reset();
}

// The processes whose command line names the pipe.
std::vector<std::int64_t> CoresOn(const std::string& pipe) {
    std::vector<std::int64_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Processes are the entries whose names are all digits: "1234" passes, while "self" and
        // "cpuinfo" are skipped. This also keeps `stoll` below from being given a name it cannot
        // parse.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read: then it is none of them.
        std::string args;
        try {
            std::ifstream in(e.path() / "cmdline");
            args.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;
        }
        // The second condition drops a process that ended after its command line was read.
        if (args.find(pipe) != std::string::npos && desktop::isProcessAlive({std::stoll(name), std::nullopt}))
            out.push_back(std::stoll(name));
    }
    return out;
}

// Lets a close overtake a start that is still under way. Whichever gets further first, the close
// must succeed, the last phase must be "closed" and no process may be left on the pipe.
TEST(CoreServiceWithTheCore, ACloseDuringTheStartLeavesNoCore) {
    common::LogCapture logs;
    Service s(ZV_CORE_BINARY);
    auto start = s.service->start();
    // Closed once the core runs, mostly before it connected (the fake-clock tests pin that case).
    ASSERT_TRUE(common::SpinUntil([&] { return !CoresOn(s.pipe).empty() || start.done(); }));
    auto close = s.service->close();
    EXPECT_EQ(Wait(close).outcome, desktop::CoreLifecycleOutcome::applied);
    // Timing decides between the two: a start that finished before the close reports `applied`,
    // one that was overtaken reports `superseded`.
    const auto outcome = Wait(start).outcome;
    EXPECT_TRUE(outcome == desktop::CoreLifecycleOutcome::superseded ||
                outcome == desktop::CoreLifecycleOutcome::applied);
    EXPECT_EQ(s.states.back(), "closed");
    EXPECT_EQ(CoresOn(s.pipe), std::vector<std::int64_t>{});
    // Closed is final: a restart afterwards fails with its own code and does not launch anything.
    EXPECT_EQ(FailureCode(s.service->restart()), "lifecycle_closed");
    s.service.reset();
}

TEST(CoreServiceWithTheCore, RefusesACoreThatIsNotTheStartedProcess) {
    common::LogCapture logs;
    TempFolder dir;
    const fs::path script = dir.path / "core.sh";
    const fs::path childPid = dir.path / "child.pid";
    // `$1` is the pipe address. `&` runs the real core as a child, `$!` records its pid, and
    // `wait` keeps the launched shell alive. The process that connects therefore has a different
    // pid from the one the launcher started.
    std::ofstream(script) << "#!/bin/sh\n\"" << ZV_CORE_BINARY << "\" \"$1\" &\necho $! > \""
                          << childPid.string() << "\"\nwait\n";
    // A file written through ofstream has no execute permission, and the launcher has to run this
    // one as a program.
    fs::permissions(script, fs::perms::owner_all);
    Service s(script);
    std::string cause;
    EXPECT_EQ(FailureCode(s.service->start(), &cause), "peer_pid_mismatch");
    // The shell writes the file at its own pace, perhaps after the start has already failed, so
    // the test polls until a number can be read from it.
    ASSERT_TRUE(common::SpinUntil([&] {
        std::ifstream in(childPid);
        std::int64_t p = 0;
        return static_cast<bool>(in >> p);
    }));
    std::int64_t child = 0;
    std::ifstream(childPid) >> child;
    EXPECT_EQ(cause.substr(0, 17), "Expected Core PID");
    // The cause ends with the pid that connected. For a child with pid 200, the last three
    // characters must be "200".
    EXPECT_EQ(cause.substr(cause.size() - std::to_string(child).size()), std::to_string(child));
    // The started process is gone; the stranger is ended by the test.
    const std::int64_t started = std::stoll(cause.substr(18, cause.find(',') - 18));
    EXPECT_FALSE(desktop::isProcessAlive({started, std::nullopt}));
    ::kill(static_cast<pid_t>(child), SIGKILL);
    // The signal is sent without waiting for its effect, and the test is not the child's parent
    // and cannot wait on it, so it polls until the process is gone.
    EXPECT_TRUE(common::SpinUntil([&] { return !desktop::isProcessAlive({child, std::nullopt}); }));
}

TEST(CoreServiceWithTheCore, AStartWithoutAConnectionTimesOut) {
    common::LogCapture logs;
    TempFolder dir;
    const fs::path script = dir.path / "core.sh";
    // The process stays alive but never opens the pipe, so the lifecycle's time-out has to end the
    // start. `exec` replaces the shell, so `sleep` runs under the launched pid and ending that pid
    // leaves no child behind.
    std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(script, fs::perms::owner_all);
    common::FakeClock clock;
    // The product's time-outs: the clock is the test's.
    Service s(script, clock, HelperOptions(tests::support::FreePort(), "/nonexistent/helper"), {});
    auto start = s.service->start();
    // Once the waiter's 10 s run (it is made before the launch).
    ASSERT_TRUE(common::SpinUntil([&] {
        // Both conditions are needed. If the clock were advanced before the timer was registered,
        // those 10 s would not count towards it and the start would go on waiting.
        return s.service->lifecycle().binding().state() == desktop::DesktopTransportState::ready &&
               clock.pending() > 0;
    }));
    // The full time-out passes at once on the fake clock. The `{}` given to the `Service` selects
    // the default time-outs in place of the fixture's 120 s.
    clock.advance(10s);
    std::string cause;
    EXPECT_EQ(FailureCode(start, &cause), "start_failed");
    EXPECT_EQ(cause, "Core transport connection timed out");
    EXPECT_EQ(s.states.back(), "failed");
}

}  // namespace
}  // namespace service_core_test
}  // namespace app::core

namespace app::core {
namespace service_core_test {
namespace {

// The helper service as built, in the foreground on a free port, beside a copy of the core.
struct ForegroundHelper {
    fs::path dir;
    std::uint16_t port;
    QProcess process;
    ForegroundHelper(const fs::path& folder, std::uint16_t onPort) : dir(folder), port(onPort) {
        fs::copy_file(ZV_HELPER_BINARY, dir / "ZelkVarnelHelperService",
                      fs::copy_options::overwrite_existing);
        // An existing core is left alone, unlike the helper, which is overwritten. The test relies
        // on this when it puts a changed core in the folder and starts a second helper beside it.
        if (!fs::exists(dir / "ZelkVarnelCore")) fs::copy_file(ZV_CORE_BINARY, dir / "ZelkVarnelCore");
        fs::create_directories(dir / "services");
        // setProcessEnvironment replaces the whole environment, so the system's variables are
        // copied first and the helper's own are added.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("ZELKVARNEL_SERVICE_FOREGROUND", "1");
        env.insert("ZELKVARNEL_HELPER_PORT", QString::number(port));
        env.insert("ZELKVARNEL_SERVICE_STATE_DIR", QString::fromStdString((dir / "services").string()));
        process.setProcessEnvironment(env);
        process.setProgram(QString::fromStdString((dir / "ZelkVarnelHelperService").string()));
        process.setStandardOutputFile(QProcess::nullDevice());
        // Kept in a file so that the test can print it when a start did not take the expected
        // path.
        process.setStandardErrorFile(QString::fromStdString((dir / "helper.log").string()));
        process.start();
    }
    ~ForegroundHelper() {
        // The test also kills the helper itself, so the process may already be gone here.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    fs::path helperPath() const { return dir / "ZelkVarnelHelperService"; }
    // Waits until the helper answers its ping as ready.
    bool ready(desktop::HelperClient& client) {
        // A helper that has just been started may not be listening yet, so each round asks again
        // and waits for that answer before judging it.
        return common::SpinUntil([&] {
            auto r = client.readiness(std::nullopt, false);
            EXPECT_TRUE(common::SpinUntil([&] { return r.done(); }));
            return r.get() == desktop::HelperReadiness::ready;
        });
    }
};

bool Logged(const common::LogCapture& logs, const std::string& prefix) {
    for (const auto& t : logs.texts()) {
        // `rfind` with position 0 matches only at the start of the line. Callers can therefore
        // give just the fixed front part of a message and leave out details that vary.
        if (t.rfind("[APP] " + prefix, 0) == 0) return true;
    }
    return false;
}

// Runs three stages in one folder: start and restart through the helper, loss of the helper under
// a running core, and a new helper that meets a changed core and leaves the start to the app.
TEST(CoreServiceWithTheHelper, StartsThroughTheHelperAndFallsBackToADirectCore) {
    common::LogCapture logs;
    TempFolder dir;
    // mkdtemp creates the folder for its owner alone (0700). This widens it to 0755, so others can
    // enter and read it but not write.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    auto helper = std::make_unique<ForegroundHelper>(dir.path, tests::support::FreePort());
    // The direct launcher is given the same file that the helper uses, so the session's owner is
    // what tells the two routes apart.
    Service s(dir.path / "ZelkVarnelCore", common::systemClock(),
              HelperOptions(helper->port, helper->helperPath()));
    // Without this wait the resolver could find the helper not ready and start the core directly,
    // and the owner checks below would fail.
    ASSERT_TRUE(helper->ready(s.helper));

    EXPECT_EQ(Wait(s.service->start()).outcome, desktop::CoreLifecycleOutcome::applied);
    const auto first = *s.service->lifecycle().session();
    EXPECT_EQ(first.owner(), desktop::CoreProcessOwner::helper);
    // The `exe` link names the file a process runs from, so this shows that the helper started the
    // copy in this folder and not the build's own core.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first.pid()) + "/exe"), dir.path / "ZelkVarnelCore");
    EXPECT_TRUE(Wait(s.service->isInit()) == false);

    // The lease's stop ends it through the helper.
    EXPECT_EQ(Wait(s.service->restart()).outcome, desktop::CoreLifecycleOutcome::applied);
    const auto second = *s.service->lifecycle().session();
    EXPECT_EQ(second.owner(), desktop::CoreProcessOwner::helper);
    EXPECT_FALSE(desktop::isProcessAlive({first.pid(), std::nullopt}));
    EXPECT_FALSE(s.service->lifecycle().unconfirmedLease());

    // The helper killed while its core runs: one loss; the lease finds the helper gone.
    std::vector<std::string> failures;
    s.service->lifecycle().failures().listen(
        [&](const desktop::DesktopCoreFailure& f) { failures.push_back(f.code()); });
    helper->process.kill();
    helper->process.waitForFinished(10000);
    // The message contains the second session's pid and id, so a line about the first session
    // cannot satisfy the check.
    const std::string released = "Helper is unreachable and Core " + std::to_string(second.pid()) +
                                 " has already exited; session " + second.sessionId + " is released";
    EXPECT_TRUE(common::SpinUntil([&] { return Logged(logs, released); }));
    EXPECT_EQ(failures, std::vector<std::string>{"unexpected_disconnect"});
    // The helper can no longer confirm the stop, but the core is known to have exited, so the
    // lease must not stay open.
    EXPECT_FALSE(s.service->lifecycle().unconfirmedLease());

    // A core that is not the one the helper carries: the helper refuses, the app starts it itself.
    const std::uint16_t port = helper->port;
    helper.reset();
    // Renamed into place: the old file may still be mapped by a core on its way out.
    const auto size = fs::file_size(dir.path / "ZelkVarnelCore");
    fs::copy_file(dir.path / "ZelkVarnelCore", dir.path / "core.new");
    // One extra byte at the end changes the file's contents and so its hash, yet the program still
    // runs. The helper's verification must fail while a direct start of the same file works.
    std::ofstream(dir.path / "core.new", std::ios::binary | std::ios::app) << '\0';
    fs::permissions(dir.path / "core.new", fs::perms::owner_all);
    // Linux refuses to open a running program's file for writing. A rename only replaces the
    // directory entry, and a process still using the old file keeps it.
    fs::rename(dir.path / "core.new", dir.path / "ZelkVarnelCore");
    ASSERT_EQ(fs::file_size(dir.path / "ZelkVarnelCore"), size + 1);
    helper = std::make_unique<ForegroundHelper>(dir.path, port);
    ASSERT_TRUE(helper->ready(s.helper));
    EXPECT_EQ(Wait(s.service->start()).outcome, desktop::CoreLifecycleOutcome::applied);
    const auto direct = *s.service->lifecycle().session();
    // gtest evaluates the streamed message only when the check fails, so the helper's log is read
    // just in that case.
    EXPECT_EQ(direct.owner(), desktop::CoreProcessOwner::direct) << [&] {
        std::ifstream in(dir.path / "helper.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    EXPECT_TRUE(Logged(logs, "Helper could not start the Core (HelperException(coreVerificationFailed, "));
    EXPECT_TRUE(Logged(logs, "Helper could not start the Core ("));
    EXPECT_EQ(Wait(s.service->close()).outcome, desktop::CoreLifecycleOutcome::applied);
    EXPECT_FALSE(desktop::isProcessAlive({direct.pid(), std::nullopt}));
    s.service.reset();
}

}  // namespace
}  // namespace service_core_test
}  // namespace app::core

namespace app::core {
namespace service_core_test {
namespace {

// Redirects the application support and temporary folders into `root` and keeps the platform's
// other folders. The lambdas copy `root`, so they do not depend on the argument's lifetime.
common::PlatformFolders FoldersUnder(const fs::path& root) {
    common::PlatformFolders f = common::platformFolders();
    f.applicationSupportRoot = [root] { return root; };
    f.temporary = [root] { return root / "tmp"; };
    return f;
}

TEST(CoreControllerWithTheCore, PreparesTheHomeAndReadsProfiles) {
    common::LogCapture logs;
    TempFolder root;
    common::AppPath paths(FoldersUnder(root.path));
    Service s(ZV_CORE_BINARY);
    std::vector<std::string> asked;
    // Supplies seeds from memory and records each name requested, so `asked` shows which files the
    // controller found missing.
    CoreController controller(*s.service, paths, [&](const std::string& name) {
        asked.push_back(name);
        return "seed of " + name;
    });
    const fs::path home = paths.homeDirPath();
    fs::create_directories(home);
    // Written before `init`, so the seeding finds it in place. It must be neither requested nor
    // overwritten, which leaves three names in `asked`.
    std::ofstream(home / "GEOSITE.dat") << "kept";
    EXPECT_EQ(Wait(controller.start()).outcome, desktop::CoreLifecycleOutcome::applied);
    EXPECT_TRUE(Wait(controller.init(10)));
    EXPECT_EQ(asked, (std::vector<std::string>{"GEOIP.halvectdb", "GEOIP.dat", "ASN.mmdb"}));
    auto read = [&](const std::string& name) {
        std::ifstream in(home / name);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(read("GEOSITE.dat"), "kept");
    EXPECT_EQ(read("ASN.mmdb"), "seed of ASN.mmdb");
    EXPECT_TRUE(Wait(controller.isInit()));

    // The core's "rule" becomes "rules", also when the profile has none.
    fs::create_directories(paths.profilesPath());
    std::ofstream(paths.getProfilePath(7)) << "mode: rule\nrules:\n  - MATCH,DIRECT\n";
    std::ofstream(paths.getProfilePath(8)) << "mode: rule\n";
    const Json withRules = Wait(controller.getConfig(7));
    EXPECT_FALSE(withRules.contains("rule"));
    EXPECT_EQ(withRules["rules"], Json::array({"MATCH,DIRECT"}));
    const Json without = Wait(controller.getConfig(8));
    EXPECT_TRUE(without.contains("rules"));
    // With no rules in the profile, the key must exist but its value may be null or an empty list.
    // The dump shows what came instead when the check fails.
    EXPECT_TRUE(without["rules"].is_null() || without["rules"].empty()) << without["rules"].dump();
    EXPECT_FALSE(without.contains("rule"));

    // Validation through a temporary file that does not stay, valid or not.
    EXPECT_EQ(Wait(controller.validateConfigWithData("mode: rule\n")), "");
    EXPECT_NE(Wait(controller.validateConfigWithData("mixed-port: [\n")), "");
    EXPECT_TRUE(fs::is_empty(paths.tempPath()));

    // A failing operation beside the setup fails it, once both ended.
    std::ofstream(home / "config.yaml") << "mode: rule\n";
    Deferred<void> alongside;
    auto setup = controller.setupConfig(models::SetupParams{}, alongside);
    // Failed only after the setup has begun, so the setup must take in the result of an operation
    // that was still pending when it was passed.
    alongside.fail(std::make_exception_ptr(std::runtime_error("preload failed")));
    EXPECT_TRUE(common::SpinUntil([&] { return setup.done(); }));
    EXPECT_THROW(setup.get(), std::runtime_error);
    // The same setup without the failing operation succeeds, so the earlier error came from
    // `alongside` and does not block later setups.
    EXPECT_EQ(Wait(controller.setupConfig(models::SetupParams{})), "");
    const auto groups = Wait(controller.getProxiesGroups("", {}, {}, models::ProxiesSortType::none));
    EXPECT_EQ(groups.size(), 1u);  // GLOBAL

    // A seed that cannot be read fails the init, logged.
    CoreController broken(*s.service, paths, [](const std::string& name) -> std::string {
        throw std::runtime_error("no asset " + name);
    });
    // The first `init` has already put the seeds in place, so the throwing reader would not be
    // called. Removing one file makes the second controller ask for it.
    fs::remove(home / "GEOIP.dat");
    EXPECT_THROW(Wait(broken.init(10)), std::runtime_error);
    EXPECT_TRUE(Logged(logs, "Failed to initialize geo data: no asset GEOIP.dat"));
}

TEST(CoreControllerWithTheCore, SeedsBundledGeodataThatTheCoreReads) {
    common::LogCapture logs;
    TempFolder root;
    common::AppPath paths(FoldersUnder(root.path));
    Service s(ZV_CORE_BINARY);
    // No reader is passed, so the seeds come from the bundled assets and the core below works on
    // real data.
    CoreController controller(*s.service, paths);
    EXPECT_EQ(Wait(controller.start()).outcome, desktop::CoreLifecycleOutcome::applied);
    EXPECT_TRUE(Wait(controller.init(10)));
    const fs::path home = paths.homeDirPath();
    for (const auto& name : CoreController::geoSeedNames()) {
        std::ifstream in(home / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Checked separately because two empty strings would pass the comparison that follows.
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_EQ(bytes, CoreController::readBundledAsset(name)) << name;
    }
    std::ofstream(home / "config.yaml")
        << "mode: rule\nrules:\n  - GEOIP,LAN,DIRECT\n  - GEOSITE,private,DIRECT\n"
           "  - IP-ASN,0,DIRECT\n  - MATCH,DIRECT\n";
    // The GEOIP, GEOSITE and IP-ASN rules make the core use geodata while it applies the file. An
    // error would come back as text, so the empty result shows that the seeds were accepted.
    EXPECT_EQ(Wait(controller.setupConfig(models::SetupParams{})), "");
}

}  // namespace
}  // namespace service_core_test
}  // namespace app::core
