// Time from a start to the first answered getIsInit on the app's roads to the core: the core
// service started directly (nothing on the helper port), through the real helper service in the
// foreground, and restarted on each road; beside the tests' plain app-role client starting the same
// core. Rounds interleave the roads. Every sample checks its answer (getIsInit false on a fresh core,
// true before a restart) and that the connected process runs the core binary, so a failing start
// never counts as fast. Prints one JSON object per sample on standard output:
//   {"road": ..., "ms": ..., "steps": {"prepare": ..., "resolve": ..., "launch": ..., "connect": ...,
//    "call": ...}}
// prepare: the old core stopped (restarts) and the pipe opened; resolve: the helper's ping and the
// launcher chosen; launch: until the launcher's lease; connect: until the core connected with its
// pid; call: the getIsInit round trip.
//
//   core_start_bench [rounds]

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/core_service.h"
#include "app/core/desktop/helper_client.h"
#include "app/packages/native_api/native_lib.h"
#include "tests/support/core_client.h"
#include "tests/support/ports.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace common = app::common;
namespace core = app::core;
namespace desktop = app::core::desktop;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs the loop as the app does, asleep until an event; a periodic timer bounds the wait so that a
// stuck road fails after a minute instead of hanging.
template <class F>
void SpinUntil(F done, const char* what) {
    const auto deadline = Clock::now() + 60s;
    while (!done()) {
        if (Clock::now() > deadline) throw std::runtime_error(std::string("timed out: ") + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

template <class T>
T Wait(common::Deferred<T> d, const char* what) {
    SpinUntil([&] { return d.done(); }, what);
    return d.get();
}

void CheckCore(std::int64_t pid) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe != fs::path(ZV_CORE_BINARY))
        throw std::runtime_error("process " + std::to_string(pid) + " is not the core (" + exe.string() + ")");
}

struct TempFolder {
    fs::path path;
    TempFolder() {
        char tmpl[] = "/tmp/zv-core-start-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The time each step of a start took, filled by the wrappers around the resolver and launcher.
struct Steps {
    Clock::time_point begin, resolving, resolved, launched, running;
    nlohmann::json json(Clock::time_point answered) const {
        auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        return {{"prepare", ms(begin, resolving)},
                {"resolve", ms(resolving, resolved)},
                {"launch", ms(resolved, launched)},
                {"connect", ms(launched, running)},
                {"call", ms(running, answered)}};
    }
};

// The app's launcher, timed: when it was asked and when its lease came.
class TimedLauncher : public desktop::CoreProcessLauncher {
  public:
    TimedLauncher(desktop::LauncherPtr inner, Steps& steps) : inner_(std::move(inner)), steps_(steps) {}
    common::Deferred<desktop::LeasePtr> start(const std::string& address, const std::string& sessionId) override {
        steps_.resolved = Clock::now();
        auto lease = inner_->start(address, sessionId);
        lease.onSettled([this](std::exception_ptr) { steps_.launched = Clock::now(); });
        return lease;
    }

  private:
    desktop::LauncherPtr inner_;
    Steps& steps_;
};

// The app's resolver (helper readiness first), with its launchers timed.
class TimedResolver : public desktop::DesktopCoreLauncherResolver {
  public:
    TimedResolver(desktop::LauncherPtr direct, desktop::LauncherPtr helper,
                  desktop::HelperLauncherResolver::Readiness readiness, Steps& steps)
        : steps_(steps),
          inner_(std::make_shared<TimedLauncher>(std::move(direct), steps),
                 std::make_shared<TimedLauncher>(std::move(helper), steps), std::move(readiness)) {}
    common::Deferred<desktop::LauncherPtr> resolve() override {
        steps_.resolving = Clock::now();
        return inner_.resolve();
    }

  private:
    Steps& steps_;
    desktop::HelperLauncherResolver inner_;
};

// The helper service as built, in the foreground on a free port, beside the build's core.
struct ForegroundHelper {
    TempFolder state;
    std::uint16_t port = tests::support::FreePort();
    QProcess process;
    ForegroundHelper() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("ZELKVARNEL_SERVICE_FOREGROUND", "1");
        env.insert("ZELKVARNEL_HELPER_PORT", QString::number(port));
        env.insert("ZELKVARNEL_SERVICE_STATE_DIR", QString::fromStdString(state.path.string()));
        process.setProcessEnvironment(env);
        process.setProgram(ZV_HELPER_BINARY);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QString::fromStdString((state.path / "helper.log").string()));
        process.start();
        if (!process.waitForStarted(10000)) throw std::runtime_error("the helper did not start");
    }
    ~ForegroundHelper() {
        process.kill();
        process.waitForFinished(10000);
    }
};

desktop::HelperClient::Options HelperOptions(std::uint16_t port) {
    desktop::HelperClient::Options o;  // the product's time-outs
    o.port = port;
    o.helperPath = ZV_HELPER_BINARY;
    o.readCoreSha256 = [] { return desktop::CoreManifest::readCoreSha256(ZV_MANIFEST).value_or(""); };
    return o;
}

// The app's core service: the direct and helper launchers behind the resolver, a transport per
// session, the RPC client over its binding.
struct Service {
    Steps steps;
    std::string pipe = tests::support::CoreClient::NewPipeAddress();
    desktop::HelperClient helper;
    core::CoreEventManager events;
    std::unique_ptr<core::CoreService> service;

    explicit Service(std::uint16_t helperPort) : helper(HelperOptions(helperPort)) {
        auto direct = std::make_shared<desktop::DirectCoreLauncher>([] { return fs::path(ZV_CORE_BINARY); });
        auto viaHelper = std::make_shared<desktop::HelperLauncher>(helper);
        auto resolver = std::make_shared<TimedResolver>(direct, viaHelper, [this] { return helper.readiness(); },
                                                        steps);
        desktop::DesktopCoreLifecycle::Options options;
        options.pipeName = pipe;
        options.transports = [p = pipe] { return desktop::IPCCoreTransport::create(p); };
        options.resolver = resolver;
        auto lifecycle = desktop::DesktopCoreLifecycle::create(std::move(options));
        lifecycle->states().listen([this](const desktop::DesktopCoreState& s) {
            if (desktop::PhaseOf(s) == desktop::DesktopCorePhase::running) steps.running = Clock::now();
        });
        service = std::make_unique<core::CoreService>(std::move(lifecycle), events);
    }
    ~Service() {
        try {
            Wait(service->close(), "close");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "close: %s\n", e.what());
        }
    }

    // The running session, checked: its owner, and the connected process is the core.
    std::int64_t Checked(desktop::CoreProcessOwner owner) {
        const auto& session = service->lifecycle().session();
        if (!session) throw std::runtime_error("no session after the start");
        if (session->owner() != owner)
            throw std::runtime_error("started by " + std::string(desktop::NameOf(session->owner())));
        CheckCore(session->pid());
        return session->pid();
    }

    // Times `command` (start or restart) to the first getIsInit answer, which must be `expected`.
    nlohmann::json Sample(const char* road, desktop::CoreProcessOwner owner, bool restart) {
        steps = {};
        steps.begin = Clock::now();
        const auto outcome = Wait(restart ? service->restart() : service->start(), road);
        if (outcome.outcome != desktop::CoreLifecycleOutcome::applied)
            throw std::runtime_error(std::string(road) + ": " + std::string(desktop::NameOf(outcome.outcome)));
        const bool init = Wait(service->isInit(), road);
        const auto answered = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(answered - steps.begin).count();
        if (init) throw std::runtime_error(std::string(road) + ": getIsInit answered true on a fresh core");
        Checked(owner);
        return {{"road", road}, {"ms", ms}, {"steps", steps.json(answered)}};
    }

    // A core initialised on a fresh home, so that the restarted one's false is its own.
    void Initialise(const fs::path& home) {
        if (!Wait(service->init(app::models::InitParams{.homeDir = home.string(), .version = 10}), "init") ||
            !Wait(service->isInit(), "isInit"))
            throw std::runtime_error("the core was not initialised");
    }
};

nlohmann::json PlainSample() {
    tests::support::CoreClient::Options o;
    o.binary = ZV_CORE_BINARY;
    o.keepHistory = false;
    const auto begin = Clock::now();
    auto client = tests::support::CoreClient::Start(o);
    if (!client) throw std::runtime_error("plain: the core did not start");
    auto answer = (*client)->Call("getIsInit", nullptr, 60s);
    const double ms = MsSince(begin);
    if (!answer || !answer->contains("result") || (*answer)["result"] != false)
        throw std::runtime_error("plain: getIsInit answered " + (answer ? answer->dump() : std::string("nothing")));
    CheckCore((*client)->Pid());
    (*client)->ClosePipe();
    (*client)->WaitExit(30s);
    return {{"road", "plain"}, {"ms", ms}};
}

void Print(const nlohmann::json& sample) {
    std::printf("%s\n", sample.dump().c_str());
    std::fflush(stdout);
}

void Run(int rounds) {
    ForegroundHelper helper;
    {
        desktop::HelperClient probe(HelperOptions(helper.port));
        SpinUntil(
            [&] {
                auto r = probe.readiness(std::nullopt, false);
                return Wait(r, "helper ping") == desktop::HelperReadiness::ready;
            },
            "the helper's readiness");
    }
    const std::uint16_t nobody = tests::support::FreePort();  // nothing listens there
    // One warm-up of each road: the page cache holds the binaries for every counted sample.
    for (int r = -1; r < rounds; ++r) {
        std::vector<nlohmann::json> samples;
        samples.push_back(PlainSample());
        for (const bool viaHelper : {false, true}) {
            const auto owner = viaHelper ? desktop::CoreProcessOwner::helper : desktop::CoreProcessOwner::direct;
            TempFolder home;
            Service s(viaHelper ? helper.port : nobody);
            samples.push_back(s.Sample(viaHelper ? "helper" : "direct", owner, false));
            const auto first = s.Checked(owner);
            s.Initialise(home.path);
            samples.push_back(s.Sample(viaHelper ? "helper_restart" : "direct_restart", owner, true));
            if (s.Checked(owner) == first) throw std::runtime_error("the restart kept the same process");
            if (desktop::isProcessAlive({first, std::nullopt}))
                throw std::runtime_error("the restart left the old core running");
        }
        if (r < 0) continue;
        for (auto& sample : samples) {
            sample["round"] = r;
            Print(sample);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTimer tick;  // wakes the loop now and then, for the deadlines of SpinUntil
    tick.start(100);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    try {
        auto init = app::native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY,
                                                                 app::native_api::NativeContentHash());
        SpinUntil([&] { return init.isFinished(); }, "the native library");
        init.waitForFinished();
        Run(rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
