/*
 * Builds the current profile into a configuration document, hands it to the core and switches the
 * core's listeners on and off. Applies take turns in setupQueue_ and listener commands in
 * listenerQueue_, so the first start can open its listeners from inside a running apply.
 * setRunning records the newest request and changes the local state at once; once the core has
 * answered, the steps compare against that request to decide whether to go on, give way or roll
 * back. The steps hold a plain pointer to the action, so they look at the mounted flag after a
 * co_await before using it again. A TUN authorization that has just succeeded ends the setup early
 * and leads to a core restart.
 */
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QUrl>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/common/coro.h"
#include "app/common/net/firewall_client.h"
#include "app/common/paths.h"
#include "app/core/core_rpc.h"
#include "app/profile/script.h"
#include "app/models/script_files.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app/providers/state/system.h"
#include "app_localizations.h"

namespace app::providers::actions {

using common::commonPrint;
using enums::LogLevel;
using models::AuthorizeCode;
using models::TunAuthorizationState;

namespace {

std::int64_t EpochMillis(common::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A new call with the same tag replaces the waiting one and starts the delay afresh. With a delay
// of 500 ms, calls at 0 ms and 300 ms run once, at 800 ms, with the second call's function.
void ClockDebouncer::call(const std::string& tag, std::function<void()> run, common::Duration delay) {
    cancel(tag);
    common::Clock* clock = clock_ ? clock_ : &common::systemClock();
    // The callback keeps a plain pointer to the debouncer, so cancelAll has to run before the
    // debouncer goes away; build registers that on disposal.
    pending_[tag] = clock->schedule(delay, [this, tag, run = std::move(run)] {
        // The entry goes before run is called, so run may schedule the same tag again without its
        // new entry being erased afterwards.
        pending_.erase(tag);
        // This covers what run throws before it returns; the failure of a Deferred that run
        // started arrives later and does not pass through here.
        try {
            run();
        } catch (const std::exception& e) {
            commonPrint.log("Scheduled task " + tag + " failed: " + common::compactError(e),
                            LogLevel::warning);
        }
    });
}

void ClockDebouncer::cancel(const std::string& tag) {
    auto it = pending_.find(tag);
    if (it == pending_.end()) return;
    (clock_ ? clock_ : &common::systemClock())->cancel(it->second);
    // The erase comes last because tag can be a reference to this entry's own key, as it is when
    // cancelAll calls.
    pending_.erase(it);
}

// The loop takes the first entry anew on each turn, because cancel erases it and would leave a
// held iterator invalid.
void ClockDebouncer::cancelAll() {
    while (!pending_.empty()) cancel(pending_.begin()->first);
}

// The steps are static functions with by-value parameters, so a coroutine's arguments are copied
// into its frame and outlive the caller's stack. A coroutine lambda would leave its captures in
// the closure object, which can be gone by the time the coroutine resumes.
struct SetupAction::Steps {
    static QCoro::Task<SetupTaskResult> setupConfig(SetupAction* self, ApplyOptions options) {
        // The flag is fetched before the first suspension, while self is still certain to exist;
        // afterwards it is the only thing that may be looked at first.
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        // 1. The profile, or the first stored one when the current id has no record.
        std::optional<Profile> profile = self->profileToApply();
        // 2. A profile whose document went missing is downloaded again.
        if (profile) {
            const Profile old = *profile;
            core::CoreController* core = &self->_core();
            std::function<Deferred<std::optional<Profile>>()> task = [old, core] {
                return ProfilesAction::checkAndUpdateAndCopy(old, *core, G().ua());
            };
            auto refreshing = G().safeRun<std::optional<Profile>>(task);
            // The outer optional comes from safeRun and the inner one from the task. The profile
            // is replaced only when both hold a value; otherwise the setup goes on with the stored
            // record.
            const std::optional<std::optional<Profile>> refreshed = co_await refreshing;
            if (!*mounted) co_return SetupTaskResult::failed;
            if (refreshed && *refreshed) {
                profile = **refreshed;
                c.notifier<Profiles>(profilesProvider)->put(**refreshed);
            }
        }
        commonPrint.log("setup ===> " + (profile ? profile->realLabel() : std::string("null")));
        // Without a profile there is no document to load: an empty one only earns the core's
        // "configuration file ... is empty". A start says why it cannot go on; any other setup
        // leaves the core as it is.
        if (!profile) {
            // Completed turns into true in runSetup, so an apply with nothing to load counts as a
            // success unless it belongs to a first start.
            if (!options.preloadInvoke) co_return SetupTaskResult::completed;
            Notice(l10n::currentAppLocalizations().nullProfileDesc(), enums::MessageLevel::warning);
            co_return SetupTaskResult::failed;
        }
        // 4. The TUN gate.
        const models::PatchVarnelConfig patch = c.read(patchVarnelConfigProvider);
        // The patch was read before this gate, so a fallback made inside requestAdmin is not
        // reflected in it. The effective patch below makes up for that: with TUN requested but
        // authorization refused, the state is none and the enable flag becomes false.
        const bool admitted = co_await self->requestAdmin(patch.tun.enable);
        if (!*mounted) co_return SetupTaskResult::failed;
        // With the action still mounted, false means the rights were just granted and the core has
        // to restart before it can use them, so nothing is built for it now.
        if (!admitted) co_return SetupTaskResult::handoffToCoreRestart;
        // 5. The patch the core may take.
        const models::PatchVarnelConfig effective = patch.copyWith(
            {.tun = patch.tun.copyWith({.enable = self->_getEffectiveTunEnable(patch.tun.enable)})});
        // 6. The build.
        const std::optional<std::int64_t> profileId = profile ? std::optional(profile->id) : std::nullopt;
        // The build is wrapped in a function so that safeRun can start it and turn its failure
        // into an empty result, which is told apart from an unchanged document further down.
        std::function<Deferred<profile::RealProfile>()> build =
            [self, &c, profileId, effective]() -> Deferred<profile::RealProfile> {
            struct Build {
                static QCoro::Task<profile::RealProfile> run(SetupAction* self, Container* c,
                                                             std::optional<std::int64_t> profileId,
                                                             models::PatchVarnelConfig effective) {
                    const auto mounted = self->ref().mountedFlag();
                    const auto provider = setupStateProvider(profileId);
                    auto reading = AwaitValue(*c, provider);
                    const models::SetupState setup = co_await reading;
                    // This empty document goes no further, because the outer step checks the
                    // mounted flag right after the build and gives up.
                    if (!*mounted) co_return profile::RealProfile{};
                    auto building = self->getProfile(effective, setup);
                    co_return co_await building;
                }
            };
            return common::Start(Build::run(self, &c, profileId, effective));
        };
        auto building = G().safeRun<profile::RealProfile>(
            build, state::SafeRunOptions{.silence = true, .title = "build profile"});
        auto built = co_await building;
        if (!*mounted) co_return SetupTaskResult::failed;
        // 7. An unchanged document is neither written nor sent.
        if (built && G().appliedConfigMd5 && built->md5 == *G().appliedConfigMd5 && !options.force) {
            // Returning here also skips preloadInvoke, which is why start() sets force along with
            // it: an unchanged document would otherwise leave the listeners closed. While no hash
            // is recorded, the comparison cannot succeed and the document is sent.
            co_return SetupTaskResult::completed;
        }
        if (!built) {
            // A failed build leaves the running document alone: writing an empty one would leave
            // the core without proxies and send every connection direct.
            co_return SetupTaskResult::failed;
        }
        // 8. Write and apply.
        auto heldError = std::make_shared<std::exception_ptr>();
        const profile::RealProfile document = *built;
        std::function<Deferred<bool>()> apply = [self, document, profileId, options,
                                                 heldError]() -> Deferred<bool> {
            struct Apply {
                static QCoro::Task<bool> run(SetupAction* self, profile::RealProfile document,
                                             std::optional<std::int64_t> profileId, ApplyOptions options,
                                             std::shared_ptr<std::exception_ptr> held) {
                    const auto mounted = self->ref().mountedFlag();
                    try {
                        // The parameters sent to the core carry the selected map and the test URL
                        // but not the document, so the file has to be in place before setupConfig
                        // is called.
                        common::writeFileAtomically(common::appPath().configFilePath(), document.yaml);
                        if (profileId) common::appPath().ensureProviderDirs(*profileId);
                        // From here until the core accepts, the file and the running document may
                        // differ. Clearing the hash first means that a failed attempt is not
                        // mistaken for an applied one, and the next apply sends the document even
                        // if it is the same.
                        G().appliedConfigMd5.reset();
                        std::optional<Deferred<void>> alongside;
                        // The listener start begins before the core call and its Deferred is
                        // handed over with the parameters. It waits in listenerQueue_, not in
                        // setupQueue_, which this apply still occupies, so the two cannot block
                        // each other.
                        if (options.preloadInvoke) alongside = options.preloadInvoke();
                        const models::SetupParams params = self->_setupParams();
                        auto setting = self->_core().setupConfig(params, alongside);
                        const std::string message = co_await setting;
                        if (!*mounted) co_return false;
                        // The core reports a refusal as text, and an empty answer means success.
                        // Throwing here leaves the hash cleared.
                        if (!message.empty()) throw common::MessageException(message);
                        // The hash is recorded only after the core's acceptance, since it is what
                        // lets a later unforced apply be skipped.
                        G().appliedConfigMd5 = document.md5;
                        self->ref().container().notifier<CheckIpNum>(checkIpNumProvider)->add();
                        // The groups and providers are read again once the core has taken the
                        // document, but the setup does not wait: for a big profile the refresh
                        // costs about as much as the apply itself, and its failures are only
                        // logged anyway.
                        self->lastRefresh_ = self->_onUpdated();
                        co_return true;
                    } catch (...) {
                        // Nobody is left to be told.
                        if (!*mounted) co_return false;
                        // The exception is kept as well as rethrown: loadingRun handles the
                        // rethrown one, and the kept copy is thrown again after it so that start()
                        // learns of the failure.
                        if (options.preloadInvoke) *held = std::current_exception();
                        throw;
                    }
                }
            };
            return common::Start(Apply::run(self, document, profileId, options, heldError));
        };
        const std::optional<std::string> tag =
            options.silence ? std::nullopt : std::optional<std::string>("proxies");
        auto applying = G().loadingRun<bool>(apply, tag, true);
        auto applied = co_await applying;
        if (!*mounted) co_return SetupTaskResult::failed;
        // 9. The caller that started the listeners learns of the failure too.
        if (*heldError) std::rethrow_exception(*heldError);
        co_return applied ? SetupTaskResult::completed : SetupTaskResult::failed;
    }

    static QCoro::Task<bool> runSetup(SetupAction* self, ApplyOptions options) {
        const auto mounted = self->ref().mountedFlag();
        // Options are captured by value because the task may wait behind an earlier setup, long
        // after the caller has returned.
        std::function<Deferred<SetupTaskResult>()> task = [self, options] {
            return self->_setupConfig(options);
        };
        auto queued = self->setupQueue_.run<SetupTaskResult>(mounted, task);
        const SetupTaskResult result = co_await queued;
        if (!*mounted) co_return false;
        // Completed gives true and failed gives false; a handoff alone goes on, and then the
        // restart's own result becomes the answer.
        if (result != SetupTaskResult::handoffToCoreRestart) co_return result != SetupTaskResult::failed;
        // Queued after this setup left the queue, so the restart's own apply can run.
        auto restarting = self->_restartCoreAfterAuthorization();
        co_return co_await restarting;
    }

    static QCoro::Task<profile::RealProfile> getProfile(SetupAction* self, models::PatchVarnelConfig patch,
                                                        models::SetupState setup) {
        // Without a profile id the result is an empty document, and the core is not asked for
        // anything.
        if (!setup.profileId) co_return profile::RealProfile{};
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        // The network and DNS settings are read before the first suspension, so a change made
        // while the core is answering does not reach this build; the firewall switch further down
        // is read after it.
        const models::NetworkProps network = c.read(networkSettingProvider);
        const bool overrideDns = c.read(overrideDnsProvider);
        const std::int64_t id = *setup.profileId;
        common::Json raw = co_await self->_core().getConfig(id);
        if (!*mounted) co_return profile::RealProfile{};
        std::string script;
        if (setup.overwriteType == models::OverwriteType::script) {
            // The script's text is its file under the scripts folder.
            if (setup.script) {
                auto reading = FromFuture(models::ScriptExt::content(*setup.script));
                // A script whose file gives no content becomes an empty string, which skips the
                // evaluation below and leaves the core's configuration as it was read.
                script = (co_await reading).value_or(std::string());
                if (!*mounted) co_return profile::RealProfile{};
            }
        }
        if (!script.empty()) {
            auto evaluating = FromFuture(profile::handleEvaluate(script, std::move(raw)));
            // The configuration was moved into the evaluation, so raw holds nothing usable until
            // the script's result is assigned back to it.
            raw = co_await evaluating;
            if (!*mounted) co_return profile::RealProfile{};
            // A script that returns null, an array or a plain value ends the build here. Inside an
            // apply that counts as a failed build, so the document the core is running stays in
            // place.
            if (!raw.is_object())
                throw common::MessageException("script did not return a configuration object");
        }
        // The firewall services' requests leave through the core's DIRECT-only inbound, and the
        // Zelk service's address is routed DIRECT.
        models::StrList directCidrs;
        if (c.read(zelkFirewallSettingProvider).enable) {
            try {
                const common::net::ZelkDirectEndpoint endpoint =
                    co_await common::net::zelkDirectListener().endpoint();
                // raw is passed without being moved, so if the endpoint or this call throws, the
                // configuration is still whole and the build goes on without the listener.
                raw = common::net::withZelkDirectListener(raw, endpoint);
            } catch (...) {
                commonPrint.log(
                    "zelk firewall: no direct listener: " + common::compactError(std::current_exception()),
                    LogLevel::warning);
            }
            if (!*mounted) co_return profile::RealProfile{};
            const QUrl zelk(QString::fromStdString(common::net::zelkServiceOrigins().zelk));
            // Only a literal IPv4 host passes. A host name gives a null QHostAddress with an
            // unknown protocol and adds no route; the /32 suffix limits the rule to that single
            // address.
            if (QHostAddress(zelk.host()).protocol() == QAbstractSocket::IPv4Protocol)
                directCidrs = models::StrList{zelk.host().toStdString() + "/32"};
        }
        // The overwrite types exclude one another: custom supplies the proxy groups and rules,
        // standard supplies the added rules, and script supplies none of these because its changes
        // are already in rawConfig.
        models::MakeRealProfileState input{
            .profilesPath = common::appPath().profilesPath().string(),
            .profileId = id,
            .rawConfig = models::Untyped(std::move(raw)),
            .realPatchConfig = patch.copyWith({.tun = patch.tun.getRealTun(network.routeMode)}),
            .overrideDns = overrideDns,
            .appendSystemDns = network.appendSystemDns,
            .proxyGroups = setup.overwriteType == models::OverwriteType::custom
                               ? setup.proxyGroups
                               : models::List<models::ProxyGroup>{},
            .rules = setup.overwriteType == models::OverwriteType::custom ? setup.rules
                                                                          : models::List<models::Rule>{},
            .addedRules = setup.overwriteType == models::OverwriteType::standard
                              ? setup.addedRules
                              : models::List<models::Rule>{},
            .defaultUA = G().packageInfo.isSet() ? state::PackageUa(G().packageInfo.get()) : std::string(),
            .authentication = network.authentication.credentials(),
            .matchTarget = setup.matchTarget,
            .directCidrs = directCidrs,
        };
        auto making = FromFuture(profile::makeRealProfileTask(std::move(input)));
        co_return co_await making;
    }

    static QCoro::Task<void> updateConfig(SetupAction* self) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        const models::UpdateParams params = c.read(updateParamsProvider);
        const bool admitted = co_await self->requestAdmin(params.tun.enable);
        if (!*mounted) co_return;
        // The new parameters are not sent on this path; the restart takes the place of the update.
        if (!admitted) {
            co_await self->_restartCoreAfterAuthorization();
            co_return;
        }
        // The enable flag is worked out after the gate, so a refused or still pending
        // authorization sends TUN as off.
        const models::UpdateParams effective = params.copyWith(
            {.tun = params.tun.copyWith({.enable = self->_getEffectiveTunEnable(params.tun.enable)})});
        auto updating = self->_core().updateConfig(effective);
        const std::string answer = co_await updating;
        if (!*mounted) co_return;
        // The IP check is asked for before the answer is examined, so it happens for a refused
        // update too.
        c.notifier<CheckIpNum>(checkIpNumProvider)->add();
        if (!answer.empty()) throw common::MessageException(answer);
    }

    // There are two ways to start. The initializing one applies the document and opens the
    // listeners as part of that apply; a later one opens the listeners first and leaves the apply
    // to the debouncer.
    static QCoro::Task<bool> start(SetupAction* self, RunRequestPtr request) {
        const auto mounted = self->ref().mountedFlag();
        if (request->initialize) {
            bool ok = false;
            try {
                // Passing the listener start as preloadInvoke places it after the document has
                // been written, so the listeners do not open ahead of it.
                auto applying =
                    self->applyProfile(ApplyOptions{.force = true, .preloadInvoke = [self, request] {
                                                        return self->_setCoreRunning(request);
                                                    }});
                ok = co_await applying;
            } catch (...) {
                // The reason is dropped here because a thrown error and a false answer are treated
                // alike below.
                ok = false;
            }
            if (!*mounted) co_return false;
            // If a newer request has come in, it owns the state and must not be stopped from here.
            // Otherwise the stop is issued through setRunning, which makes it the latest request
            // and clears the start time.
            if (!ok && self->_isLatest(request)) {
                std::function<Deferred<bool>()> stop = [self] { return self->setRunning(false); };
                auto stopping = G().safeRun<bool>(stop);
                co_await stopping;
            }
            co_return ok;
        }
        // Without any profile the listeners would open with no document behind them: like the
        // first start, say so and leave the proxy off.
        if (!self->profileToApply()) {
            Notice(l10n::currentAppLocalizations().nullProfileDesc(), enums::MessageLevel::warning);
            // setRunning has already shown the proxy as running, so that has to be undone before
            // answering false.
            self->_rollbackRunning(request);
            co_return false;
        }
        const bool latest = co_await listenersStillLatest(self, request);
        if (!*mounted) co_return false;
        // Being replaced by a newer request is not a failure of this one, so the answer is true
        // and the newer request reports its own outcome.
        if (!latest) co_return true;
        // Not forced: the core already holds the applied document, and each apply suspends its
        // tunnel, refusing the connections that come in just after the start.
        self->applyProfileDebounce(false, true);
        // The answer speaks for the listeners alone; the debounced apply runs later and is not
        // waited for.
        co_return true;
    }

    // The listener start or stop; a failure rolls the local state back. False when a newer
    // request replaced this one meanwhile.
    static QCoro::Task<bool> listenersStillLatest(SetupAction* self, RunRequestPtr request) {
        const auto mounted = self->ref().mountedFlag();
        try {
            auto running = self->_setCoreRunning(request);
            co_await running;
        } catch (...) {
            if (!*mounted) co_return false;
            // The state is restored before the error travels on, so whoever handles it already
            // sees the earlier state.
            self->_rollbackRunning(request);
            throw;
        }
        co_return *mounted && self->_isLatest(request);
    }

    static QCoro::Task<bool> stop(SetupAction* self, RunRequestPtr request) {
        const auto mounted = self->ref().mountedFlag();
        const bool latest = co_await listenersStillLatest(self, request);
        if (!*mounted) co_return false;
        if (!latest) co_return true;
        Container& c = self->ref().container();
        // The counters are cleared only after the listeners have stopped and while this stop is
        // still the latest request; otherwise the figures of a newer start would be wiped.
        self->resetCoreTraffic();
        c.notifier<Traffics>(trafficsProvider)->clear();
        c.notifier<TotalTraffic>(totalTrafficProvider)->setState(models::Traffic{});
        c.notifier<CheckIpNum>(checkIpNumProvider)->add();
        co_return true;
    }

    static QCoro::Task<void> setCoreRunning(SetupAction* self, RunRequestPtr request) {
        // The request may have been replaced while it waited its turn. With start, stop and start
        // in quick succession, the ones overtaken before their turn send no command to the core.
        if (!self->_isLatest(request)) co_return;
        // A start during suspension returns normally, so the local state stays running while the
        // listeners remain closed; syncListenerWithSuspend opens them when the suspension ends.
        if (request->running && self->ref().container().read(suspendProvider)) co_return;
        const auto mounted = self->ref().mountedFlag();
        const bool answer = co_await self->setCoreRunning(request->running);
        if (!*mounted) co_return;
        // Only a refused start is an error, and throwing leads to the rollback in
        // listenersStillLatest. A false answer to a stop is let pass.
        if (request->running && !answer && self->_isLatest(request)) {
            throw enums::StateError("Core listener start was rejected");
        }
    }

    // True means the caller may go on, possibly without TUN. False means the core must restart
    // first, or that the action is gone, which is why callers check the mounted flag before the
    // answer.
    static QCoro::Task<bool> requestAdmin(SetupAction* self, bool tunRequested) {
        if (!tunRequested) co_return true;
        const auto mounted = self->ref().mountedFlag();
        auto tun = self->ref().container().notifier<AuthorizedTunEnable>(authorizedTunEnableProvider);
        // An authorization still in progress passes as well. That caller does not wait for it and
        // goes on without TUN, since only the authorized state enables it.
        if (tun->state() != TunAuthorizationState::none) co_return true;
        // The state changes before the wait, so a second caller arriving meanwhile does not open
        // another prompt.
        tun->setState(TunAuthorizationState::unauthorized);
        // Starting from error means that an authorizer that throws ends in the same fallback as a
        // refusal.
        AuthorizeCode code = AuthorizeCode::error;
        try {
            code = co_await self->authorizeCore();
        } catch (const std::exception& e) {
            commonPrint.log(std::string("authorizeCore failed: ") + common::compactError(e),
                            LogLevel::warning);
        }
        if (!*mounted) co_return false;
        // No authorization was needed, so the running core can use TUN as it is and no restart
        // follows.
        if (code == AuthorizeCode::none) {
            tun->setState(TunAuthorizationState::authorized);
            co_return true;
        }
        if (code == AuthorizeCode::success) {
            tun->setState(TunAuthorizationState::authorized);
            co_return false;
        }
        // Going back to none lets the next request for TUN ask again instead of being let through
        // by the check at the top.
        tun->setState(TunAuthorizationState::none);
        self->_fallBackFromTun();
        co_return true;
    }

    static QCoro::Task<bool> fullSetup(SetupAction* self) {
        Container& c = self->ref().container();
        // Before initialization nothing is cleared or applied, and the answer is true so that
        // callers do not take it for a failure.
        if (!c.read(initProvider)) co_return true;
        try {
            c.notifier<ProxiesAction>(proxiesActionProvider)->cancelDelayTests();
            c.notifier<DelayDataSource>(delayDataSourceProvider)->setState({});
            // The apply is started here but awaited only after the logs and requests are emptied,
            // so the clearing does not wait for the core.
            auto applying = self->applyProfile(ApplyOptions{.force = true});
            c.notifier<Logs>(logsProvider)->setState(FixedList<models::Log>(models::AppState::kLogsCapacity));
            c.notifier<Requests>(requestsProvider)
                ->setState(FixedList<models::TrackerInfo>(models::AppState::kRequestsCapacity));
            // The wait stays inside the try block so that an error from the apply is logged here
            // and becomes false.
            co_return co_await applying;
        } catch (const std::exception& e) {
            commonPrint.log(
                std::string("fullSetup ===> ") + common::compactError(e) + ", " + typeid(e).name(),
                LogLevel::warning);
        }
        co_return false;
    }
};

std::monostate SetupAction::build(Ref& ref) {
    debouncer_.setClock(&ref.clock());
    // The lambda holds its own share of the flag, so callbacks that captured it can still read
    // false after the action is destroyed.
    auto alive = alive_;
    ref.onDispose([this, alive] {
        if (runtimeTimer_) this->ref().clock().cancel(*runtimeTimer_);
        runtimeTimer_.reset();
        debouncer_.cancelAll();
        *alive = false;
    });
    // Visibility, page and core status together decide whether polling runs, so a change in one of
    // them evaluates all of them again.
    auto sync = [this](const auto&, const auto&) { _syncRuntimePolling(); };
    ref.listen<bool>(uiVisibleProvider, sync);
    ref.listen<models::PageLabel>(currentPageLabelProvider, sync);
    ref.listen<models::CoreStatus>(coreStatusProvider, sync);
    return {};
}

// The controller is looked up at each call rather than stored, so a step uses the one the provider
// holds at that moment.
core::CoreController& SetupAction::_core() { return *ref().container().read(coreHandlerProvider).controller; }

models::SetupParams SetupAction::_setupParams() {
    Container& c = ref().container();
    const auto profile = CurrentProfile(c);
    return models::SetupParams{.selectedMap = profile ? profile->selectedMap : models::StrMap{},
                               .testUrl = c.read(appSettingProvider).testUrl};
}

Deferred<SetupTaskResult> SetupAction::_setupConfig(ApplyOptions options) {
    return common::Start(Steps::setupConfig(this, std::move(options)));
}

Deferred<bool> SetupAction::_runSetup(ApplyOptions options) {
    return common::Start(Steps::runSetup(this, std::move(options)));
}

Deferred<bool> SetupAction::applyProfile(ApplyOptions options) { return _runSetup(std::move(options)); }

// All calls share one tag, so the last one's arguments win: a forced call followed within the
// delay by (false, true) runs once, unforced and silent.
void SetupAction::applyProfileDebounce(bool force, bool silence) {
    debouncer_.call("applyProfile", [this, force, silence] {
        applyProfile(ApplyOptions{.force = force, .silence = silence});
    });
}

void SetupAction::autoApplyProfile() {
    // Without views the next frame is the next turn of the loop.
    ref().clock().schedule(common::Duration::zero(), [this, alive = alive_] {
        // This timer's handle is not kept, so disposal cannot cancel it; the shared flag is what
        // stops it from using a destroyed action.
        if (*alive) applyProfile();
    });
}

Deferred<void> SetupAction::_onUpdated() {
    Container& c = ref().container();
    auto groups = c.notifier<ProxiesAction>(proxiesActionProvider)->updateGroups();
    // This result completes on each path and does not carry an error, so a waiter learns only that
    // the refresh is over. A failed group update does not prevent the providers from being read.
    Deferred<void> out;
    // Nothing waits for the refresh, so the action may be gone when an answer comes.
    groups.onSettled([this, out, alive = alive_](std::exception_ptr) mutable {
        if (!*alive) {
            out.complete();
            return;
        }
        struct Sync {
            static QCoro::Task<void> run(SetupAction* self, std::shared_ptr<bool> alive) {
                const auto providers = co_await self->_core().getExternalProviders();
                if (!*alive) co_return;
                self->ref()
                    .container()
                    .notifier<Providers>(providersProvider)
                    ->setState(models::List<models::ExternalProvider>(providers));
            }
        };
        common::Start(Sync::run(this, alive)).onSettled([out](std::exception_ptr e) mutable {
            if (e) commonPrint.log("syncProviders failed: " + common::compactError(e), LogLevel::warning);
            out.complete();
        });
    });
    return out;
}

Deferred<profile::RealProfile> SetupAction::getProfile(const models::PatchVarnelConfig& patch,
                                                       const models::SetupState& setupState) {
    return common::Start(Steps::getProfile(this, patch, setupState));
}

// Builds the document for viewing only: nothing is written, sent to the core or recorded as
// applied. A failure is shown as a notice and gives an empty string.
Deferred<std::string> SetupAction::getProfileWithId(std::int64_t profileId) {
    struct Preview {
        static QCoro::Task<std::string> run(SetupAction* self, std::int64_t id) {
            const auto mounted = self->ref().mountedFlag();
            try {
                Container& c = self->ref().container();
                const auto provider = setupStateProvider(id);
                auto reading = AwaitValue(c, provider);
                const models::SetupState setup = co_await reading;
                if (!*mounted) co_return std::string();
                const models::PatchVarnelConfig patch = c.read(patchVarnelConfigProvider);
                // The patch goes in as stored, without the authorization gate, so this text can
                // have TUN enabled where an apply would turn it off.
                auto building = self->getProfile(patch, setup);
                co_return (co_await building).yaml;
            } catch (...) {
                if (!*mounted) co_return std::string();
                Notice(state::userFacingErrorMessage(std::current_exception()));
            }
            co_return std::string();
        }
    };
    return common::Start(Preview::run(this, profileId));
}

Deferred<void> SetupAction::updateConfig() {
    Deferred<void> out;
    // The step returns void, so its end is translated into a Deferred<bool> that safeRun can
    // watch. The outer Deferred completes either way, since safeRun has dealt with the error by
    // then.
    G().safeRun<bool>([this] {
           Deferred<bool> done;
           common::Start(Steps::updateConfig(this)).onSettled([done](std::exception_ptr e) mutable {
               if (e) {
                   done.fail(e);
               } else {
                   done.complete(true);
               }
           });
           return done;
       })
        .onSettled([out](std::exception_ptr) mutable { out.complete(); });
    return out;
}

void SetupAction::updateConfigDebounce() {
    // This tag is separate from the apply's, so stopping the proxy, which cancels only
    // "applyProfile", leaves a waiting update in place.
    debouncer_.call("updateConfig", [this] { updateConfig(); });
}

// This is more than a lookup: when the current id has no record, it also changes the selected
// profile id.
std::optional<Profile> SetupAction::profileToApply() {
    std::optional<Profile> profile = CurrentProfile(ref().container());
    return profile ? profile : recoverMissingProfile();
}

std::optional<Profile> SetupAction::recoverMissingProfile() {
    Container& c = ref().container();
    const std::optional<std::int64_t> id = c.read(currentProfileIdProvider);
    const auto profiles = c.read(profilesProvider);
    // No selected id means there is nothing to recover, so the first profile is not picked
    // unasked; an empty list has nothing to fall back to.
    if (!id || profiles.empty()) return std::nullopt;
    const Profile first = profiles[0];
    commonPrint.log(
        "profile " + std::to_string(*id) + " is missing, falling back to " + std::to_string(first.id),
        LogLevel::warning);
    // The id is stored as well as the profile returned, so that later lookups of the current
    // profile, such as the one in _setupParams, find the same record.
    c.notifier<CurrentProfileId>(currentProfileIdProvider)->setState(first.id);
    return first;
}

// ---- Run state ----

Deferred<bool> SetupAction::setRunning(bool running, bool initialize) {
    Container& c = ref().container();
    // A plain start before initialization is ignored and answered with true; only an initializing
    // start may run that early.
    if (running && !initialize && !c.read(initProvider)) return Deferred<bool>::ready(true);
    // The request keeps the start time as it was before _setLocalRunning alters it, so this must
    // come first or a rollback would have nothing to restore.
    auto request = std::make_shared<const RunRequest>(
        RunRequest{.running = running, .initialize = running && initialize, .previousStartTime = startTime_});
    latestRunRequest_ = request;
    // The local state changes before the core has answered; a failure is undone later by
    // _rollbackRunning or by a new stop.
    _setLocalRunning(running);
    if (request->initialize) G().needsInitialStatus = false;
    return running ? common::Start(Steps::start(this, request)) : common::Start(Steps::stop(this, request));
}

Deferred<bool> SetupAction::_start(RunRequestPtr request) {
    return common::Start(Steps::start(this, request));
}
Deferred<bool> SetupAction::_stop(RunRequestPtr request) { return common::Start(Steps::stop(this, request)); }

Deferred<void> SetupAction::_setCoreRunning(RunRequestPtr request) {
    // The step is created when its turn comes, not when it is queued, so its check for a newer
    // request uses the situation at that time.
    return listenerQueue_.run<void>(
        ref().mountedFlag(), [this, request] { return common::Start(Steps::setCoreRunning(this, request)); });
}

void SetupAction::_rollbackRunning(const RunRequestPtr& request) {
    // A newer request has already set the state it wants, and undoing this one would overwrite it.
    if (!_isLatest(request)) return;
    // The time is restored first because _setLocalRunning(true) keeps an existing one. If a stop
    // fails five minutes into a run, the display goes on from five minutes instead of zero; after
    // a failed start the time is cleared again.
    startTime_ = request->previousStartTime;
    _setLocalRunning(!request->running);
}

void SetupAction::_setLocalRunning(bool running) {
    if (runtimeTimer_) ref().clock().cancel(*runtimeTimer_);
    runtimeTimer_.reset();
    if (running) {
        // An existing start time is kept, so a start while already running does not set the run
        // time back to zero.
        if (!startTime_) startTime_ = ref().clock().now();
        _updateRunTime();
        _syncRuntimePolling();
    } else {
        trafficStale_ = false;
        startTime_.reset();
        // An apply still waiting from an earlier start is dropped, so it does not reach the core
        // after the stop.
        debouncer_.cancel("applyProfile");
        _updateRunTime();
    }
}

Deferred<void> SetupAction::initStatus() {
    if (!G().needsInitialStatus) {
        commonPrint.log("init status cancel");
        return Deferred<void>::ready();
    }
    commonPrint.log("init status");
    // A start time already in the past at this point means the proxy counts as running, and it is
    // resumed even when autoRun is off.
    const bool wasRunning = startTime_ && *startTime_ < ref().clock().now();
    Deferred<void> out;
    if (wasRunning || ref().container().read(appSettingProvider).autoRun) {
        setRunning(true, true).onSettled([out](std::exception_ptr) mutable { out.complete(); });
    } else {
        // Without a start the document is still applied, with force, so the core has it loaded
        // while the listeners stay closed.
        G().safeRun<bool>([this] { return applyProfile(ApplyOptions{.force = true}); })
            .onSettled([out](std::exception_ptr) mutable { out.complete(); });
    }
    return out;
}

Deferred<bool> SetupAction::fullSetup() { return common::Start(Steps::fullSetup(this)); }

void SetupAction::syncListenerWithSuspend() {
    listenerQueue_.run<void>(ref().mountedFlag(), [this]() -> Deferred<void> {
        // With the proxy off there are no listeners to adjust, so ending a suspension does not
        // open any.
        if (!startTime_) return Deferred<void>::ready();
        // The flag is read when the task's turn comes, so after several quick changes the last
        // task follows the newest value.
        const bool suspended = ref().container().read(suspendProvider);
        Deferred<void> out;
        // The core's boolean answer is not looked at; only an exception makes this task fail, and
        // the run state and start time stay untouched.
        setCoreRunning(!suspended).onSettled([out](std::exception_ptr e) mutable {
            if (e) {
                out.fail(e);
            } else {
                out.complete();
            }
        });
        return out;
    });
}

void SetupAction::changeMode(models::Mode mode) {
    Container& c = ref().container();
    c.notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)
        ->update([mode](const models::PatchVarnelConfig& p) { return p.copyWith({.mode = mode}); });
    if (mode == models::Mode::global) {
        c.notifier<ProxiesAction>(proxiesActionProvider)->updateCurrentGroupName("GLOBAL");
    }
}

void SetupAction::tryCheckIp() {
    Container& c = ref().container();
    const auto detection = c.read(networkDetectionProvider);
    // A check is requested only when no result exists and none is on its way, so repeated calls do
    // not pile up.
    if (!detection.ipInfo && !detection.isLoading) c.notifier<CheckIpNum>(checkIpNumProvider)->add();
}

void SetupAction::resetCoreTraffic() { _core().resetTraffic(); }

// Sends the bare command with no queue and no check for newer requests, so callers should already
// be inside listenerQueue_, as both users here are.
Deferred<bool> SetupAction::setCoreRunning(bool running) {
    core::CoreController& core = _core();
    return running ? core.startListener() : core.stopListener();
}

Deferred<bool> SetupAction::requestAdmin(bool tunRequested) {
    return common::Start(Steps::requestAdmin(this, tunRequested));
}

namespace {
AuthorizeCore& authorizeHook() {
    // A function-local static is created on first use, so the hook does not depend on the order in
    // which global objects are initialized.
    static AuthorizeCore hook;
    return hook;
}
}  // namespace

void setAuthorizeCore(AuthorizeCore authorize) { authorizeHook() = std::move(authorize); }

Deferred<AuthorizeCode> SetupAction::authorizeCore() {
    // The default is filled in only when a call finds the hook empty, so one set beforehand is
    // kept, and setting an empty function brings the default back.
    if (!authorizeHook()) authorizeHook() = defaultAuthorizeCore();
    return authorizeHook()();
}

// A request alone is not enough: true with the state unauthorized or none gives false, and only
// true with authorized gives true.
bool SetupAction::_getEffectiveTunEnable(bool requested) const {
    return requested &&
           ref().container().read(authorizedTunEnableProvider) == TunAuthorizationState::authorized;
}

void SetupAction::_fallBackFromTun() {
    ref().container().notifier<SystemAction>(systemActionProvider)->useRoute(DesktopRoute::systemProxy);
    Notice(l10n::currentAppLocalizations().tunAuthorizationFallbackTip(), enums::MessageLevel::warning);
}

Deferred<bool> SetupAction::_restartCoreAfterAuthorization() {
    Deferred<bool> out;
    auto restart = ref().container().notifier<CoreAction>(coreActionProvider)->restartCore();
    // The callback keeps a copy of restart so that its result can be read after this function
    // returns; the action itself is used only if it is still mounted.
    restart.onSettled([this, restart, out, mounted = ref().mountedFlag()](std::exception_ptr e) mutable {
        if (e) {
            if (*mounted) {
                // The rights were granted but the core did not come back with them, so the state
                // returns to none and the next TUN request asks again.
                ref()
                    .container()
                    .notifier<AuthorizedTunEnable>(authorizedTunEnableProvider)
                    ->setState(TunAuthorizationState::none);
            }
            out.fail(e);
        } else {
            out.complete(restart.get());
        }
    });
    return out;
}

// ---- Runtime polling ----

bool SetupAction::_dashboardVisible() {
    Container& c = ref().container();
    return c.read(uiVisibleProvider) && c.read(currentPageLabelProvider) == models::PageLabel::dashboard;
}

void SetupAction::_syncRuntimePolling() {
    // The old timer is cancelled before anything else, so repeated calls leave one polling chain
    // at most.
    if (runtimeTimer_) ref().clock().cancel(*runtimeTimer_);
    runtimeTimer_.reset();
    if (!startTime_) return;
    Container& c = ref().container();
    if (c.read(coreStatusProvider) != models::CoreStatus::connected) {
        // Without a connected core the samples describe nothing current, so they go at once, and
        // polling waits for a status change to call this again.
        c.notifier<Traffics>(trafficsProvider)->clear();
        trafficStale_ = true;
        return;
    }
    if (!_dashboardVisible()) {
        // Away from the dashboard the samples are kept but marked. On return they are cleared, so
        // figures from before and after the gap do not appear as one unbroken series.
        trafficStale_ = true;
        return;
    }
    if (trafficStale_) {
        c.notifier<Traffics>(trafficsProvider)->clear();
        trafficStale_ = false;
    }
    _refreshRunningState();
}

void SetupAction::_refreshRunningState() {
    if (_dashboardVisible()) _updateRunTime();
    ref().container().notifier<CommonAction>(commonActionProvider)->updateTraffic();
    // The next round is scheduled only after this one has run, and there is no repeating timer:
    // polling goes on until _syncRuntimePolling or _setLocalRunning cancels the handle.
    runtimeTimer_ = ref().clock().schedule(std::chrono::seconds(1), [this, alive = alive_] {
        if (!*alive) return;
        // The timer has fired, so its handle is dropped before the next round stores a new one.
        runtimeTimer_.reset();
        _refreshRunningState();
    });
}

void SetupAction::_updateRunTime() {
    auto runTime = ref().container().notifier<RunTime>(runTimeProvider);
    if (!startTime_) {
        runTime->setState(std::nullopt);
    } else {
        // Both times are cut to whole milliseconds before the subtraction, so the result can be
        // off by less than one: a start at 1000.9 ms read at 2000.1 ms gives 1000, although 999.2
        // ms have passed.
        runTime->setState(EpochMillis(ref().clock().now()) - EpochMillis(*startTime_));
    }
}

}  // namespace app::providers::actions
