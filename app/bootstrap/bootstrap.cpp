/*
 * Runs the start-up as coroutines over a table of named hooks, so the order of the steps lives
 * here while the work behind each step can be swapped. The first half gathers colours, package
 * information and configuration, builds the state container, then loads profiles, locale and
 * window. The second half refreshes the desktop, puts the questions that need the user and starts
 * the core. Both share the global state: the second half reads the container the first one stored,
 * so `init` comes before `attach`. A step whose Deferred never completes holds its half there,
 * which is how an exit keeps the later steps from running.
 */
#include "app/bootstrap/bootstrap.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/common/preferences.h"
#include "app/database/migration.h"
#include "app/l10n/locale.h"
#include "app/manager/core_manager_state.h"
#include "app/manager/desktop_bindings.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/app_container.h"
#include "app/providers/actions/support.h"
#include "app/providers/database.h"
#include "app/system/desktop_theme.h"
#include "app/system/helper_service.h"
#include "app/system/integration.h"
#include "app/system/window.h"
#include "app/widgets/icon_loader.h"
#include "app_localizations.h"

namespace app::bootstrap {

using common::commonPrint;
using enums::LogLevel;

namespace {

Deferred<bool> Done() { return Deferred<bool>::ready(true); }

// A missing property reads as an invalid QVariant and so as a null pointer, which makes a host
// that never set it count as one without a window.
bool HasMainWindow() {
    auto* app = QCoreApplication::instance();
    return app && app->property("zvMainWindow").value<QObject*>() != nullptr;
}

// True once `d` ended, whatever it ended with (its owner reports its own failures).
template <class T>
Deferred<bool> Ended(Deferred<T> d) {
    // Only the value of `d` is dropped. A failure is passed on, so whoever awaits the result still
    // gets the exception.
    Deferred<bool> out;
    d.onSettled([out](std::exception_ptr e) mutable {
        if (e) {
            out.fail(e);
        } else {
            out.complete(true);
        }
    });
    return out;
}

// Looks the notifier up in the container of the moment, so it can be called only once InitData has
// set one. Hooks that may run earlier test appContainer() first.
template <class N, class T>
std::shared_ptr<N> Action(const providers::Provider<T>& p) {
    return providers::actions::appContainer()->notifier<N>(p);
}

// SIGINT and SIGTERM end the app through its orderly exit: the handler only writes to a pipe that
// the event loop watches.
int signalPipe[2] = {-1, -1};
// Does nothing but write(), which is allowed in a signal handler. The pipe does not block, so a
// full one cannot hang the handler, and the byte lost then does not matter because those already
// waiting wake the reader.
void OnExitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}
void InstallExitSignals() {
    // The read end stays -1 until a pipe exists, so a second call returns here. If the pipe cannot
    // be made, the signals keep the handling they had. O_NONBLOCK serves both the handler and the
    // read loop below.
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[16];
        // Empties the pipe, since leftover bytes would activate the notifier again. With three
        // signals pending, one read takes 3 bytes, the next returns -1 and ends the loop, and one
        // exit follows.
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        if (providers::actions::appContainer()) {
            Action<providers::actions::SystemAction>(providers::actions::systemActionProvider)
                ->handleExit(true);
        } else {
            QCoreApplication::exit(0);
        }
    });
    // Zeroed flags mean no SA_RESTART: a blocking system call cut short by one of these signals
    // may return EINTR.
    struct sigaction sa {};
    sa.sa_handler = OnExitSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// A host without a shell hands in a subscription as the "install-config" link would: the
// environment's ZELKVARNEL_INSTALL_CONFIG, imported once the core runs.
QCoro::Task<bool> StartCoreAndInstall() {
    // In place before the core is asked to start, so that a signal during the start already takes
    // the orderly exit.
    InstallExitSignals();
    auto starting =
        Action<providers::actions::CoreAction>(providers::actions::coreActionProvider)->startCore();
    // A failed start throws here: the import below is skipped and the failure reaches whoever
    // awaits the startCore hook.
    co_await starting;
    if (const char* url = std::getenv("ZELKVARNEL_INSTALL_CONFIG"); url && *url) {
        auto adding = Action<providers::actions::ProfilesAction>(providers::actions::profilesActionProvider)
                          ->addProfileFormURL(url);
        // The hook's result waits for the import as well, so InitApp reaches initStatus only after
        // it has ended.
        co_await adding;
    }
    co_return true;
}

// The one listener of core events, for the life of the process, once the core is first started.
void StartCoreManager() {
    static manager::CoreManagerBinding* binding = nullptr;
    // Later calls keep the first binding; a second one would handle each core event twice.
    if (binding) return;
    namespace a = providers::actions;
    providers::Container* c = a::appContainer();
    manager::CoreManagerDeps deps = manager::actionDeps(*c);
    binding = new manager::CoreManagerBinding(*c, std::move(deps), core::coreEventManager());
    // The stale-mark sweep works from its first read.
    c->notifier<a::UpdatingAction>(a::updatingActionProvider);
}

// A locale from a text of one, two or three parts joined by "_"; none for any other form.
std::optional<std::string> getLocaleForString(const std::optional<std::string>& text) {
    // Only the underscores are checked, not the letters. "en" and "zh_Hans_CN" come back as they
    // stand; "_US", "en_" and "a__b" fail on an empty part, and "a_b_c_d" counts 4 parts and fails
    // below.
    if (!text || text->empty()) return std::nullopt;
    int parts = 1;
    for (std::size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] != '_') continue;
        if (i == 0 || i + 1 == text->size() || (*text)[i - 1] == '_') return std::nullopt;
        ++parts;
    }
    if (parts > 3) return std::nullopt;
    return text;
}

// Asks for the palette and the accent colour in turn, each in its own try, so that one failing
// does not cost the other. Whatever is missing leaves the defaults of DynamicColor in place and
// start-up goes on.
QCoro::Task<DynamicColor> InitDynamicColor(StartupHooks* hooks) {
    std::optional<std::vector<std::int64_t>> palette;
    try {
        palette = ReadTonalPalette(co_await hooks->getCorePalette());
    } catch (const std::exception& e) {
        commonPrint.log(std::string("Failed to get core palette: ") + e.what(), LogLevel::warning);
    }
    std::optional<std::int64_t> accent;
    try {
        accent = co_await hooks->getAccentColor();
    } catch (const std::exception& e) {
        commonPrint.log(std::string("Failed to get accent color: ") + e.what(), LogLevel::warning);
    }
    DynamicColor c;
    // The cast keeps the low 32 bits, so a colour that arrives as a negative number comes out
    // right: -1 becomes 0xFFFFFFFF.
    if (accent) c.accentColor = static_cast<std::uint32_t>(*accent);
    if (palette) {
        // Indexes 8 and 4 are in range because ReadTonalPalette gives exactly 13 tones or none.
        c.darkSeed = static_cast<std::uint32_t>((*palette)[8]);
        c.lightSeed = static_cast<std::uint32_t>((*palette)[4]);
    }
    co_return c;
}

// Builds the state in the order its users need it. A throwing step ends the coroutine and fails
// the Deferred of `init`, and what earlier steps stored in the global state stays there.
QCoro::Task<std::shared_ptr<StateContainer>> InitData(StartupHooks* hooks, std::int64_t version,
                                                      DynamicColor colors) {
    state::GlobalState& g = state::globalState();
    g.packageInfo.set(co_await hooks->packageInfo());
    // A failed migration throws here, before this run has stored a container.
    models::Config config = co_await hooks->migration();
    const enums::Brightness brightness = hooks->platformBrightness();
    auto container = std::make_shared<StateContainer>(
        StateContainer{models::AppState{.brightness = brightness, .version = version}, std::move(config)});
    g.container.set(container);
    // Must come before the hooks below: the default loadProfiles reads its providers from this
    // container.
    providers::actions::setAppContainer(
        providers::actions::makeAppContainer(container->appState, container->config));
    hooks->setDynamicColor(colors);
    co_await hooks->loadProfiles();
    // The stored locale wins when it has a valid form. platformLocale is called in either case,
    // since value_or evaluates its argument first.
    const std::string locale =
        getLocaleForString(container->config.appSettingProps.locale).value_or(hooks->platformLocale());
    co_await hooks->loadLocale(locale);
    // With the default hook a second instance gets no further than this: it receives a Deferred
    // that stays open.
    co_await hooks->windowInit(container->config.windowProps);
    co_return container;
}

// True means start-up may go on. With damaged preferences both answers lead to the exit; the
// answer only decides whether the file is deleted first.
QCoro::Task<bool> HandleFailedPreference(StartupHooks* hooks) {
    if (co_await hooks->preferencesIsInit()) co_return true;
    const bool confirmed = co_await state::dialogs().showMessage("The cache is corrupted. Clear it?", "Tip");
    if (confirmed) hooks->deletePreferences();
    // The damaged file must not be written back.
    co_await hooks->handleExit(false);
    co_return false;
}

// An accepted disclaimer passes without a dialog. A refusal leaves through handleExit(true), so
// unlike the damaged-preferences case the settings are saved.
QCoro::Task<bool> HandleDisclaimer(StartupHooks* hooks) {
    const auto container = state::globalState().container.get();
    if (container->config.appSettingProps.disclaimerAccepted) co_return true;
    const bool agreed = co_await state::dialogs().showDisclaimer();
    if (!agreed) {
        co_await hooks->handleExit(true);
        co_return false;
    }
    hooks->acceptDisclaimer();
    co_return true;
}

// Desktop steps come first because they need no answer, then the two questions, then the core. A
// question answered with false ends the run quietly, while a throwing hook ends it as a failure.
QCoro::Task<bool> InitApp(StartupHooks* hooks) {
    // The local shared pointer keeps the settings alive while `app` refers into them.
    const auto container = state::globalState().container.get();
    const auto& app = container->config.appSettingProps;
    hooks->updateTray();
    hooks->autoUpdateProfiles();
    hooks->autoCheckUpdate();
    hooks->updateAutoLaunch(app.autoLaunch);
    hooks->showWindow(!app.silentLaunch);
    if (!co_await common::Start(HandleFailedPreference(hooks))) co_return false;
    if (!co_await common::Start(HandleDisclaimer(hooks))) co_return false;
    // Each of these steps relies on the one before: when startCore or initStatus throws,
    // setInitialised is never reached.
    co_await hooks->startCore();
    co_await hooks->initStatus();
    hooks->setInitialised();
    hooks->checkPermissions();
    // This hook may be left empty, and calling an empty std::function would throw. The other hooks
    // called here are not tested, so a table must set them.
    if (hooks->listenAppLinks) hooks->listenAppLinks();
    co_return true;
}

}  // namespace

// Splits at the first "+" only: "1.0+2+3" gives release "1.0" and build "2+3". Each half falls
// back on its own, so "+7" becomes "0.0.0" with build "7".
state::PackageInfo PackageInfoOf(const QString& programVersion) {
    const QString release = programVersion.section('+', 0, 0).trimmed();
    const QString build = programVersion.section('+', 1).trimmed();
    return {"zelk-varnel", "zelk-varnel", release.isEmpty() ? "0.0.0" : release.toStdString(),
            build.isEmpty() ? "0" : build.toStdString()};
}

// Twelve tones give none; twenty give the first 13, and the extra ones are dropped.
std::optional<std::vector<std::int64_t>> ReadTonalPalette(
    const std::optional<std::vector<std::int64_t>>& answer) {
    if (!answer || answer->size() < 13) return std::nullopt;
    return std::vector<std::int64_t>(answer->begin(), answer->begin() + 13);
}

// The coroutine holds a pointer into this object, as those of `_initData` and `_initApp` do, so
// the Bootstrap must outlive the run.
Deferred<DynamicColor> Bootstrap::_initDynamicColor() { return common::Start(InitDynamicColor(&hooks_)); }

Deferred<std::shared_ptr<StateContainer>> Bootstrap::_initData(std::int64_t version, DynamicColor colors) {
    return common::Start(InitData(&hooks_, version, colors));
}

Deferred<std::shared_ptr<StateContainer>> Bootstrap::init(std::int64_t version, int windowsVersion) {
    (void)windowsVersion;
    // The colours are asked after the memory set-up and the facades, as the steps are listed.
    struct Later {
        // A static function taking its data as parameters, because a coroutine copies parameters
        // into its frame; the captures of a temporary lambda would be gone after the first
        // suspension.
        static QCoro::Task<std::shared_ptr<StateContainer>> run(Bootstrap* b, std::int64_t version) {
            co_await b->hooks_.configureUiMemory();
            state::globalState().appEnv.set("stable");
            b->hooks_.createFacades();
            const DynamicColor colors = co_await b->_initDynamicColor();
            co_return co_await b->_initData(version, colors);
        }
    };
    return common::Start(Later::run(this, version));
}

Deferred<bool> Bootstrap::_initApp() { return common::Start(InitApp(&hooks_)); }
Deferred<bool> Bootstrap::_handleFailedPreference() { return common::Start(HandleFailedPreference(&hooks_)); }
Deferred<bool> Bootstrap::_handlerDisclaimer() { return common::Start(HandleDisclaimer(&hooks_)); }

// The first call starts the run and keeps its Deferred; later calls get that same one, so the
// steps run once even when asked again midway. A failed run is kept too: another call returns the
// failure and does not retry. When another Bootstrap has already attached the global state, the
// answer is ready at once.
Deferred<bool> Bootstrap::attach() {
    if (!attaching_ && state::globalState().isAttached()) return Done();
    if (!attaching_) {
        Deferred<bool> out;
        _initApp().onSettled([out](std::exception_ptr e) mutable {
            if (e) {
                out.fail(e);
                return;
            }
            // Set before `out` completes, so that code waiting on the result already finds the
            // state attached. A failure leaves it unset.
            state::globalState().setAttached({});
            out.complete(true);
        });
        attaching_ = out;
    }
    return *attaching_;
}

// The hooks look up the container, window and dialogs when they are called, not when the table is
// built, so the table can be made before any of these exist.
StartupHooks defaultHooks(std::function<void(int code)> exitProcess) {
    StartupHooks h;
    h.configureUiMemory = [] { return Done(); };
    h.createFacades = [] {
        // Remote group icons come through the download cache; a first download is recorded.
        static widgets::HttpFileStreamSource* icons = nullptr;
        // Made once and kept. If the path cannot be had, the pointer stays null and the hook
        // returns without setting source or writer, so a later call tries again.
        if (!icons) {
            try {
                icons = new widgets::HttpFileStreamSource(
                    QString::fromStdString((common::appPath().homeDirPath() / "cache" / "icons").string()));
            } catch (const std::exception& e) {
                commonPrint.log(std::string("no icon cache: ") + e.what(), LogLevel::warning);
                return;
            }
        }
        widgets::setIconFileSource(icons);
        widgets::setIconRecordWriter([](const std::string& url) {
            providers::appDatabase().iconRecordsDao().putIfAbsent(url).then({}, [url](std::exception_ptr) {
                commonPrint.log("icon record not written: " + url, LogLevel::warning);
            });
        });
    };
    // No palette and no accent are offered, so InitDynamicColor ends with the default accent and
    // no seeds.
    h.getCorePalette = [] { return Deferred<std::optional<std::vector<std::int64_t>>>::ready(std::nullopt); };
    h.getAccentColor = [] { return Deferred<std::optional<std::int64_t>>::ready(std::nullopt); };
    h.packageInfo = [] {
        return Deferred<state::PackageInfo>::ready(PackageInfoOf(QCoreApplication::applicationVersion()));
    };
    h.migration = [] {
        // The migration runs within this call. Its exception is turned into a failed Deferred, so
        // it surfaces where the result is awaited.
        try {
            return Deferred<models::Config>::ready(database::Migration().run());
        } catch (...) {
            return Deferred<models::Config>::failed(std::current_exception());
        }
    };
    h.platformBrightness = [] { return system::platformBrightness(); };
    h.setDynamicColor = [](const DynamicColor&) {};
    h.loadProfiles = [] {
        // The stored profiles are in the state before anything reads or writes them.
        providers::Container* c = providers::actions::appContainer();
        Deferred<bool> out;
        providers::actions::AwaitValue(*c, providers::profilesStreamProvider)
            .onSettled([c, out](std::exception_ptr e) mutable {
                if (e) {
                    out.fail(e);
                    return;
                }
                // Asked for only once the stream has delivered its value, and before InitData is
                // let go on.
                c->notifier<providers::Profiles>(providers::profilesProvider);
                out.complete(true);
            });
        return out;
    };
    h.platformLocale = [] { return l10n::systemLocale().toString(); };
    h.loadLocale = [](const std::string& locale) {
        const auto l = l10n::getLocaleForString(locale);
        // A text that cannot be parsed falls back to the system locale.
        l10n::AppLocalizations::load(l10n::resolveLocale(l ? *l : l10n::systemLocale()));
        return Done();
    };
    // Set before windowInit, which takes its own copy; replacing exitProcess in the finished table
    // does not change what windowInit calls.
    h.exitProcess = exitProcess ? std::move(exitProcess) : [](int code) { std::exit(code); };
    h.windowInit = [exit = h.exitProcess](const models::WindowProps& props) {
        if (!common::singleInstanceLock().acquire()) {
            commonPrint.log("another instance owns the data directory, exiting");
            exit(0);
            // Reached only when the exit function returns. The open Deferred then keeps InitData
            // from finishing, so no caller gets a container to work with.
            return Deferred<bool>();  // the process ends here
        }
        // Size, place and close handling of the main window, from the stored geometry; a host
        // without one (the headless host) has nothing to set up.
        if (!HasMainWindow()) return Done();
        Deferred<bool> out;
        system::window().init(props).onSettled([out](std::exception_ptr e) mutable {
            if (e) {
                out.fail(e);
            } else {
                out.complete(true);
            }
        });
        return out;
    };
    // The tray and the system proxy follow the state from here on.
    h.updateTray = [] { manager::bindDesktop(*providers::actions::appContainer()); };
    h.autoCheckUpdate = [] {
        Action<providers::actions::CommonAction>(providers::actions::commonActionProvider)->autoCheckUpdate();
    };
    h.updateAutoLaunch = [](bool) {};
    h.showWindow = [](bool visible) {
        if (!HasMainWindow()) return;
        if (visible) {
            system::window().show();
        } else {
            system::window().hide();
        }
    };
    h.preferencesIsInit = [] { return Deferred<bool>::ready(common::preferences().isInit()); };
    h.deletePreferences = [] { common::safeDelete(common::appPath().sharedPreferencesPath()); };
    h.handleExit = [](bool save) {
        // Before the container exists there is no action to ask, so the event loop is just told to
        // end and `save` has no effect.
        if (providers::actions::appContainer()) {
            Action<providers::actions::SystemAction>(providers::actions::systemActionProvider)
                ->handleExit(save);
        } else {
            QCoreApplication::exit(0);
        }
        // The process ends with the event loop.
        return Deferred<bool>();
    };
    h.acceptDisclaimer = [] {
        // Saved with the settings by their debounced save.
        state::globalState().container.get()->config.appSettingProps.disclaimerAccepted = true;
        if (providers::actions::appContainer()) {
            Action<providers::AppSetting>(providers::appSettingProvider)
                ->update([](const models::AppSettingProps& p) {
                    return p.copyWith({.disclaimerAccepted = true});
                });
        }
    };
    h.autoUpdateProfiles = [] {
        Action<providers::actions::ProfilesAction>(providers::actions::profilesActionProvider)
            ->autoUpdateProfiles();
    };
    h.startCore = [] {
        // TUN mode asks for the helper service: installed through the elevation prompt when missing.
        providers::actions::setAuthorizeCore([] {
            return system::registerHelperService(system::helperAuthorization(
                core::desktop::helperClient(), system::windows(),
                [] { providers::actions::Notice(l10n::currentAppLocalizations().helperCorruptTip()); }));
        });
        // The listener must exist before the core starts, or events of the start itself would go
        // unheard.
        StartCoreManager();
        return common::Start(StartCoreAndInstall());
    };
    h.initStatus = [] {
        return Ended(
            Action<providers::actions::SetupAction>(providers::actions::setupActionProvider)->initStatus());
    };
    h.setInitialised = [] { Action<providers::Init>(providers::initProvider)->setState(true); };
    h.checkPermissions = [] {};
    h.listenAppLinks = [] {
        system::linkManager().initAppLinksListen([](const std::string& url) {
            if (HasMainWindow()) system::window().show();
            const auto& l = l10n::currentAppLocalizations();
            auto asked = state::dialogs().showMessage(l.createProfileFromUrlTip(url), l.addProfile());
            // The callback holds its own handle on the question, so that it can read the answer
            // once it is settled.
            asked.onSettled([asked, url](std::exception_ptr e) {
                // The error is tested first because get() on a failed question would throw. An
                // error or a refusal imports nothing.
                if (e || !asked.get()) return;
                Action<providers::actions::ProfilesAction>(providers::actions::profilesActionProvider)
                    ->addProfileFormURL(url);
            });
        });
    };
    return h;
}

// Created on first use with the default hooks and never destroyed, so the hook pointers held by
// running coroutines stay valid until the process ends.
Bootstrap& bootstrap() {
    static auto* b = new Bootstrap;
    return *b;
}

}  // namespace app::bootstrap
