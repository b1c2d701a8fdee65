/*
 * Ends the app in a guarded order, keeps TUN and the system proxy exclusive, saves the preferences
 * and authorises the core through its helper. The exit coordinator runs cleanup, window and core
 * steps one by one and then the application's exit, while a watchdog thread forces the end if the
 * steps before it take too long. The first handleExit creates that coordinator and later calls
 * join its run. StoreAction listens to the configuration and debounces its writes through
 * SystemAction, and an exit without saving shuts this off before anything else can write.
 */
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QProcess>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/common/coro.h"
#include "app/common/net/request.h"
#include "app/common/paths.h"
#include "app/common/preferences.h"
#include "app/core/desktop/helper_client.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app_localizations.h"

namespace app::providers::actions {

using common::commonPrint;
using enums::LogLevel;
using models::AuthorizeCode;

// ---- The exit guard ----

struct SystemExitCoordinator::Watchdog {
    // Guards cancelled, which the coordinator sets and the watchdog thread reads.
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
    std::thread thread;
};

SystemExitCoordinator::SystemExitCoordinator(common::Duration timeout, Step closeWindow, Step closeCore,
                                             Step exitApplication, std::function<void()> forceExit)
    : timeout_(timeout),
      closeWindow_(std::move(closeWindow)),
      closeCore_(std::move(closeCore)),
      exitApplication_(std::move(exitApplication)),
      forceExit_(std::move(forceExit)) {}

// The flag is lowered first, so a run that resumes later returns without touching the dead object.
// The thread is then woken and joined, since destroying a joinable std::thread terminates the
// process.
SystemExitCoordinator::~SystemExitCoordinator() {
    *alive_ = false;
    if (!watchdog_) return;
    {
        // Set under the lock, so the change can't fall between the thread's test of the flag and
        // its going to sleep, where the notification would be lost.
        std::lock_guard lock(watchdog_->m);
        watchdog_->cancelled = true;
    }
    watchdog_->cv.notify_all();
    if (watchdog_->thread.joinable()) watchdog_->thread.join();
}

// Keeps the step's outcome, a throw included, so that asking again gives the same result and does
// not run the step twice.
Deferred<void> SystemExitCoordinator::_exitApplicationOnce() {
    if (!exitApplicationRun_) {
        try {
            exitApplicationRun_ = exitApplication_();
        } catch (...) {
            exitApplicationRun_ = Deferred<void>::failed(std::current_exception());
        }
    }
    return *exitApplicationRun_;
}

// Only the first call has an effect: later ones get the same Deferred and their cleanup is
// dropped. An exit with saving that follows one without therefore saves nothing.
Deferred<void> SystemExitCoordinator::exit(Step cleanup) {
    if (exitRun_) return *exitRun_;
    // A thread of its own: the process ends even when the event loop is blocked.
    watchdog_ = std::make_shared<Watchdog>();
    // The thread holds copies and its own share of the watchdog, and never reads the coordinator.
    watchdog_->thread = std::thread([w = watchdog_, timeout = timeout_, force = forceExit_] {
        std::unique_lock lock(w->m);
        // The result is the predicate's: true once cancelled, false when the timeout passes first,
        // and only then is the exit forced. The predicate also absorbs spurious wake-ups and a
        // cancel that came before the wait began.
        if (w->cv.wait_for(lock, timeout, [&] { return w->cancelled; })) return;
        force();
    });
    struct Run {
        static QCoro::Task<void> run(SystemExitCoordinator* self, Step cleanup) {
            // A share of the flag, which can still be read after self is destroyed during an
            // await.
            const auto alive = self->alive_;
            std::exception_ptr first;
            // Each step starts after the one before has settled, whether it succeeded or failed,
            // so a failed cleanup still lets the core be closed.
            for (const Step* step : {&cleanup, &self->closeWindow_, &self->closeCore_}) {
                if (!*alive) co_return;
                Deferred<void> d;
                try {
                    d = (*step)();
                } catch (...) {
                    // A step that throws before returning its Deferred is treated like one whose
                    // Deferred fails.
                    d = Deferred<void>::failed(std::current_exception());
                }
                const auto e = co_await Settled(d);
                if (e && !first) first = e;
            }
            if (!*alive) co_return;
            {
                // The steps that may hang are over; the watchdog is called off before the
                // application's own exit runs.
                std::lock_guard lock(self->watchdog_->m);
                self->watchdog_->cancelled = true;
            }
            self->watchdog_->cv.notify_all();
            const auto e = co_await Settled(self->_exitApplicationOnce());
            if (e && !first) first = e;
            // The caller learns of the first failure only after the exit step has run.
            if (first) std::rethrow_exception(first);
        }
    };
    exitRun_ = common::Start(Run::run(this, std::move(cleanup)));
    return *exitRun_;
}

// ---- The system action ----

namespace {

struct ExitHooks {
    std::function<void(int)> exitApplication = [](int code) { QCoreApplication::exit(code); };
    // _exit skips destructors and atexit handlers, so a blocked part of the program can't hold it
    // up.
    std::function<void()> forceExit = [] { ::_exit(0); };
};
// The coordinator's steps look the hooks up when they run, so hooks set after it was created still
// count.
ExitHooks& exitHooks() {
    static ExitHooks hooks;
    return hooks;
}
std::vector<std::function<void()>>& exitListeners() {
    static std::vector<std::function<void()>> listeners;
    return listeners;
}

}  // namespace

void SystemAction::setExitHooks(std::function<void(int)> exitApplication, std::function<void()> forceExit) {
    exitHooks() = ExitHooks{std::move(exitApplication), std::move(forceExit)};
}

void SystemAction::addExitListener(std::function<void()> listener) {
    exitListeners().push_back(std::move(listener));
}

std::monostate SystemAction::build(Ref& ref) {
    common::Clock* clock = &ref.clock();
    // The pending timer's callback holds this, so it must not outlive the notifier's state.
    ref.onDispose([this, clock] {
        if (localIpTimer_) clock->cancel(*localIpTimer_);
        localIpTimer_.reset();
    });
    return {};
}

void SystemAction::updateLocalIp() {
    Container& c = ref().container();
    // Cleared at once, so the address of the former network is not shown during the delay.
    c.notifier<LocalIp>(localIpProvider)->setState(std::nullopt);
    // A burst of network changes reads the address once, after the last.
    if (localIpTimer_) ref().clock().cancel(*localIpTimer_);
    localIpTimer_ = ref().clock().schedule(kLocalIpDelay, [this, &c] {
        localIpTimer_.reset();
        c.notifier<LocalIp>(localIpProvider)->setState(common::net::getLocalIpAddress());
    });
}

// Sets both switches from one choice, so that exactly one of TUN and system proxy is on. A value
// that already fits is returned as it is.
void SystemAction::useRoute(DesktopRoute route) {
    Container& c = ref().container();
    const bool tun = route == DesktopRoute::tun;
    c.notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)->update([tun](const models::PatchVarnelConfig& p) {
        return p.tun.enable == tun ? p : p.copyWith({.tun = p.tun.copyWith({.enable = tun})});
    });
    c.notifier<NetworkSetting>(networkSettingProvider)->update([tun](const models::NetworkProps& n) {
        return n.systemProxy == !tun ? n : n.copyWith({.systemProxy = !tun});
    });
}

// Repairs a state where both routes are on or both are off. With both on, the one named by changed
// wins; with both off, the one named was just switched off, so the other takes over. Turning TUN
// off while the proxy is off thus turns the proxy on. Without a named route TUN is chosen in both
// cases.
void SystemAction::reconcileRoute(std::optional<DesktopRoute> changed) {
    Container& c = ref().container();
    const bool tun = c.read(patchVarnelConfigProvider).tun.enable;
    const bool proxy = c.read(networkSettingProvider).systemProxy;
    if (tun != proxy) return;
    if (tun) {
        useRoute(changed == DesktopRoute::systemProxy ? DesktopRoute::systemProxy : DesktopRoute::tun);
    } else {
        useRoute(changed == DesktopRoute::tun ? DesktopRoute::systemProxy : DesktopRoute::tun);
    }
}

void SystemAction::savePreferences() {
    const models::Config config = ref().container().read(configProvider);
    // The process's one store: a second store over the file would keep these settings stale in its
    // memory and put them back with its next write (the dashboard's card order).
    common::preferences().saveConfig(config);
}

Deferred<void> SystemAction::handleExit(bool save) {
    // The coordinator exists from the first exit on, so a repeated call does not notify the
    // listeners again.
    if (!exitCoordinator_) {
        for (const auto& listener : exitListeners()) listener();
    }
    // Without saving, a pending debounced save must not write the preferences back either.
    if (!save) ref().container().notifier<StoreAction>(storeActionProvider)->stopSaving();
    if (!exitCoordinator_) {
        Container* c = &ref().container();
        exitCoordinator_ = std::make_unique<SystemExitCoordinator>(
            kExitTimeout, [] { return Deferred<void>::ready(); },
            [c]() -> Deferred<void> {
                Deferred<void> out;
                core::CoreController* controller = c->read(coreHandlerProvider).controller;
                if (!controller) return Deferred<void>::ready();
                auto closing = controller->close();
                closing.onSettled([out](std::exception_ptr e) mutable {
                    commonPrint.log("exit");
                    if (e) {
                        out.fail(e);
                    } else {
                        out.complete();
                    }
                });
                return out;
            },
            [] {
                exitHooks().exitApplication(0);
                return Deferred<void>::ready();
            },
            [] { exitHooks().forceExit(); });
    }
    // On a joined run this cleanup is not used. A failed save is logged here, so it does not count
    // as a failure of the exit.
    return exitCoordinator_->exit([this, save] {
        if (save) {
            try {
                savePreferences();
            } catch (const std::exception& e) {
                commonPrint.log("Preferences save failed: " + common::compactError(e), LogLevel::error);
            }
        }
        return Deferred<void>::ready();
    });
}

// ---- Store action ----

std::monostate StoreAction::build(Ref& ref) {
    debouncer_.setClock(&ref.clock());
    ref.onDispose([this] { debouncer_.cancelAll(); });
    // Any change of the configuration asks for a save; the debouncer folds a burst of them into
    // one write.
    ref.listen<models::Config>(configProvider,
                               [this](const std::optional<models::Config>&, const models::Config&) {
                                   savePreferencesDebounce();
                               });
    return {};
}

void StoreAction::savePreferencesDebounce() {
    if (stopped_) return;
    debouncer_.call("savePreferences", [this] {
        try {
            ref().container().notifier<SystemAction>(systemActionProvider)->savePreferences();
        } catch (const std::exception& e) {
            commonPrint.log("Preferences save failed: " + common::compactError(e), LogLevel::error);
        }
    });
}

// Both halves are needed: the flag refuses saves asked for later, the cancel drops the one already
// waiting under the same key.
void StoreAction::stopSaving() {
    stopped_ = true;
    debouncer_.cancel("savePreferences");
}

// ---- TUN authorisation until the runner's elevation lands ----

AuthorizeCore defaultAuthorizeCore() {
    return [] {
        struct Authorize {
            static QCoro::Task<AuthorizeCode> run() {
                auto& helper = core::desktop::helperClient();
                const auto readiness = co_await helper.readiness();
                // none means that nothing had to be done; success is kept for a helper that became
                // ready after the install below.
                if (readiness == core::desktop::HelperReadiness::ready) co_return AuthorizeCode::none;
                if (readiness == core::desktop::HelperReadiness::manifestMissing) {
                    Notice(l10n::currentAppLocalizations().helperCorruptTip());
                    co_return AuthorizeCode::error;
                }
                // No elevation here: only a process that already is root installs the helper.
                if (::geteuid() != 0) co_return AuthorizeCode::error;
                const QString program = QString::fromStdString(common::appPath().helperPath().string());
                // startDetached only tells whether the program was launched, not whether the
                // install worked, so the helper is polled afterwards.
                if (!QProcess::startDetached(program, {"install"})) co_return AuthorizeCode::error;
                // Six tries with a second's pause before each: a helper ready after 2.5 seconds is
                // found on the third, if the checks themselves are quick. The pause is awaited,
                // which leaves the event loop running.
                for (int attempt = 0; attempt < 6; ++attempt) {
                    Deferred<void> pause;
                    common::systemClock().schedule(std::chrono::seconds(1), [pause]() mutable { pause.complete(); });
                    co_await pause;
                    if (co_await helper.readiness(std::nullopt, false) == core::desktop::HelperReadiness::ready) {
                        co_return AuthorizeCode::success;
                    }
                }
                co_return AuthorizeCode::error;
            }
        };
        return common::Start(Authorize::run());
    };
}

}  // namespace app::providers::actions
