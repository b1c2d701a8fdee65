/*
 * Runs the update check and its dialog, samples traffic, cycles the proxy mode, toggles running,
 * and ages out updating marks that the core left behind. The public methods start coroutines from
 * Steps and hand back a Deferred. A coroutine takes the mounted flag before its first await and
 * tests it before it uses the providers again, because the notifier may be disposed while it
 * waits. UpdatingAction works apart from the rest: a listener on the updating keys arms one timer,
 * and each sweep adds to the age of the marks.
 */
#include <QCoro/QCoroTask>
#include <QProcess>

#include "app/common/coro.h"
#include "app/common/net/http.h"
#include "app/core/core_rpc.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app/providers/state/system.h"
#include "app_localizations.h"

namespace app::providers::actions {

using common::commonPrint;

namespace {

// The URL travels as an element of the argument list and no shell is involved, so characters such
// as & or ? need no quoting.
void OpenInBrowser(const std::string& url) { QProcess::startDetached("xdg-open", {QString::fromStdString(url)}); }

// One opener is shared by the whole process. It is returned by reference so that setOpenUrl can
// replace it in place.
std::function<void(const std::string&)>& OpenUrl() {
    static std::function<void(const std::string&)> open = OpenInBrowser;
    return open;
}

// The project's own release page, never an address the release record names.
std::string ReleasePage(const common::net::ReleaseSource& source) {
    return "https://github.com/" + source.owner + "/" + source.repository + "/releases/latest";
}

// An absent key and a value that is not a string both give an empty string, so a record without a
// usable tag still produces a dialog.
std::string TextAt(const common::Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last return takes whatever the four tests above it did not match, so a newly added type
// shows under the reverts title until it gets its own line.
std::string ChangelogTitle(models::ChangelogType type) {
    const auto& s = l10n::currentAppLocalizations();
    if (type == models::ChangelogType::breaking) return s.changelogBreaking();
    if (type == models::ChangelogType::feat) return s.changelogFeatures();
    if (type == models::ChangelogType::fix) return s.changelogFixes();
    if (type == models::ChangelogType::perf) return s.changelogPerformance();
    return s.changelogReverts();
}

// The dialog's text: the tag, then the structured changelog's groups or the notes' bullet lines.
std::string ReleaseText(const std::string& tag, const std::optional<std::string>& body) {
    std::string text = tag + " \n";
    // A structured changelog wins and returns early. The plain bullet list is built only when none
    // can be parsed: tag "v2" with the single note "Fix" gives "v2 \n\n- Fix \n".
    if (const auto changelog = common::net::parseReleaseChangelog(body)) {
        for (const auto& group : common::net::visibleGroups(*changelog)) {
            text += "\n" + ChangelogTitle(group.type) + "\n";
            for (const auto& entry : group.entries) text += "\u2022 " + entry.text + "\n";
        }
        return text;
    }
    text += "\n";
    for (const auto& item : common::net::parseReleaseBody(body)) text += "- " + item + " \n";
    return text;
}

}  // namespace

// Parameters are taken by value because a coroutine suspends and outlives the caller's arguments.
// Only self is a raw pointer, which is why the mounted flag guards its use after an await.
struct CommonAction::Steps {
    // The result tells whether a release was found, not what the user chose, and it arrives only
    // after the dialog has been dealt with. With the setting off it is false and no request is
    // made.
    static QCoro::Task<bool> autoCheckUpdate(CommonAction* self, common::net::ReleaseSource source) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        if (!c.read(appSettingProvider).autoCheckUpdate) co_return false;
        auto& info = G().packageInfo;
        // Package info that has not been set yet gives an empty version, which is passed on as it
        // is.
        const std::string version = info.isSet() ? info.get().version : std::string();
        const std::unique_ptr<common::net::HttpClient> client = common::net::DorvaneHttpOverrides::createHttpClient();
        std::optional<common::Json> release =
            co_await common::net::checkForUpdate(*client, source, version);
        // Must be taken before the release is moved into the dialog call below; the moved-from
        // optional says nothing reliable about the result.
        const bool found = release.has_value();
        if (!*mounted) co_return found;
        auto shown = self->checkUpdateResultHandle(std::move(release), false, source);
        co_await shown;
        co_return found;
    }

    static QCoro::Task<void> showResult(CommonAction* self, std::optional<common::Json> release, bool isUser,
                                        common::net::ReleaseSource source) {
        const auto mounted = self->ref().mountedFlag();
        const auto& s = l10n::currentAppLocalizations();
        // No release means a message for a user who asked, and silence for an automatic check.
        if (!release) {
            if (isUser) {
                auto shown = state::dialogs().showMessage(s.checkUpdateError(), s.checkUpdate());
                co_await shown;
            }
            co_return;
        }
        const auto body = release->find("body");
        const std::optional<std::string> notes =
            body != release->end() && body->is_string() ? std::optional(body->get<std::string>()) : std::nullopt;
        // Named before the await: temporaries inside an awaited call are not safe here.
        const std::string text = ReleaseText(TextAt(*release, "tag_name"), notes);
        std::optional<std::string> cancel;
        // Only the automatic check offers the button that turns reminders off. For a manual check
        // the label stays empty.
        if (!isUser) cancel = s.noLongerRemind();
        auto choosing = state::dialogs().showChoice(text, s.discoverNewVersion(), s.goDownload(), cancel);
        const state::DialogChoice choice = co_await choosing;
        if (choice == state::DialogChoice::confirmed) {
            OpenUrl()(ReleasePage(source));
        } else if (choice == state::DialogChoice::cancelled && !isUser && *mounted) {
            // Reached only when an automatic check is declined, so cancelling a dialog the user
            // opened leaves the setting alone. Closing the dialog with any other choice changes
            // nothing either.
            self->ref().container().notifier<AppSetting>(appSettingProvider)->update(
                [](const models::AppSettingProps& p) { return p.copyWith({.autoCheckUpdate = false}); });
        }
    }

    static QCoro::Task<void> updateTraffic(CommonAction* self) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        const bool onlyProxy = c.read(appSettingProvider).onlyStatisticsProxy;
        core::CoreController& core = *c.read(coreHandlerProvider).controller;
        // Both calls are made before the first await, so the total does not wait for the rate to
        // finish.
        auto rate = core.getTraffic(onlyProxy);
        auto total = core.getTotalTraffic(onlyProxy);
        // Each failure is collected as a value instead of being thrown. If the rate fails and the
        // total succeeds, the error is logged and the total is still stored.
        const std::exception_ptr rateError = co_await Settled(rate);
        const std::exception_ptr totalError = co_await Settled(total);
        for (const auto& e : {rateError, totalError}) {
            if (e) commonPrint.log("updateTraffic error: " + common::compactError(e), core::coreFailureLogLevel(e));
        }
        if (!*mounted) co_return;
        if (!rateError) c.notifier<Traffics>(trafficsProvider)->addTraffic(rate.get());
        if (!totalError) c.notifier<TotalTraffic>(totalTrafficProvider)->setState(total.get());
    }
};

// Calls do not pile up: while one sample is in flight, a further call returns a ready Deferred at
// once and takes no sample. A finished Deferred therefore does not prove that new figures were
// stored.
Deferred<void> CommonAction::updateTraffic() {
    if (trafficBusy_) return Deferred<void>::ready();
    trafficBusy_ = true;
    Deferred<void> out;
    auto running = common::Start(Steps::updateTraffic(this));
    // The busy flag is cleared on success and on failure alike, otherwise one error would stop all
    // later samples. It is cleared before the result is passed on, so a continuation may call
    // updateTraffic again. The member is left untouched once the notifier is gone.
    running.onSettled([this, out, mounted = ref().mountedFlag()](std::exception_ptr e) mutable {
        if (*mounted) trafficBusy_ = false;
        if (e) {
            out.fail(e);
        } else {
            out.complete();
        }
    });
    return out;
}

Deferred<bool> CommonAction::autoCheckUpdate(common::net::ReleaseSource source) {
    return common::Start(Steps::autoCheckUpdate(this, std::move(source)));
}

Deferred<void> CommonAction::checkUpdateResultHandle(std::optional<common::Json> release, bool isUser,
                                                     common::net::ReleaseSource source) {
    return common::Start(Steps::showResult(this, std::move(release), isUser, std::move(source)));
}

// Passing an empty function restores the default opener.
void CommonAction::setOpenUrl(std::function<void(const std::string&)> open) {
    OpenUrl() = open ? std::move(open) : OpenInBrowser;
}

// Steps through rule, global, direct and back to rule. The next mode is worked out from the value
// inside the update, not from one read earlier.
void CommonAction::updateMode() {
    ref().container().notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)->update(
        [](const models::PatchVarnelConfig& p) {
            const models::Mode next = p.mode == models::Mode::rule     ? models::Mode::global
                                      : p.mode == models::Mode::global ? models::Mode::direct
                                                                       : models::Mode::rule;
            return p.copyWith({.mode = next});
        });
}

Deferred<void> CommonAction::toggleRunning() {
    Container& c = ref().container();
    // The target is fixed at the time of the call, so it is the opposite of the state the caller
    // saw. Initialisation is asked for only when starting while initProvider is still false;
    // stopping passes false.
    const bool target = !c.read(isStartProvider);
    const bool initialize = target && !c.read(initProvider);
    auto setup = c.notifier<SetupAction>(setupActionProvider);
    Deferred<void> out;
    // The returned Deferred completes in both cases and drops the error and the boolean, so
    // callers learn only that the attempt has ended.
    G().safeRun<bool>([setup, target, initialize] { return setup->setRunning(target, initialize); })
        .onSettled([out](std::exception_ptr) mutable { out.complete(); });
    return out;
}

// ---- Stale updating marks ----

std::monostate UpdatingAction::build(Ref& ref) {
    // The timer callback captures this, so a pending timer must not outlive the notifier.
    ref.onDispose([this] { _cancelSweep(); });
    ref.listen<models::Set<std::string>>(
        updatingKeysProvider, [this](const std::optional<models::Set<std::string>>&, const models::Set<std::string>& keys) {
            // A key that leaves the set loses its age. If the same key comes back later, it counts
            // from zero instead of inheriting the old time.
            std::erase_if(markAges_, [&keys](const auto& entry) { return !keys.contains(entry.first); });
            if (keys.empty()) {
                _cancelSweep();
            } else if (!sweepTimer_) {
                _arm();
            }
        });
    return {};
}

// Each timer fires once and is armed again from its own callback, so sweeping ends by itself when
// no keys are left.
void UpdatingAction::_arm() {
    sweepTimer_ = ref().clock().schedule(kSweepPeriod, [this] {
        // The fired timer is forgotten before the sweep. The sweep may change the keys and so run
        // the listener, which arms a timer if none is held; the check after the sweep then keeps a
        // second one from being started.
        sweepTimer_.reset();
        _sweep();
        if (!ref().container().read(updatingKeysProvider).empty() && !sweepTimer_) _arm();
    });
}

void UpdatingAction::_cancelSweep() {
    if (sweepTimer_) ref().clock().cancel(*sweepTimer_);
    sweepTimer_.reset();
}

void UpdatingAction::_sweep() {
    Container& c = ref().container();
    auto keys = c.notifier<UpdatingKeys>(updatingKeysProvider);
    std::vector<std::string> stale;
    for (const auto& key : keys->state()) {
        // Marks of other scopes do not age here, yet their presence keeps the timer running.
        if (keys->scopeOf(key) != models::UpdatingScope::core) continue;
        // A key seen for the first time starts at zero and gains a full period per sweep, however
        // recently it was added. Age therefore counts sweeps: with a limit of three periods, a key
        // would be dropped on its third sweep.
        common::Duration& age = markAges_[key];
        age += kSweepPeriod;
        if (age >= kStaleAge) stale.push_back(key);
    }
    if (stale.empty()) return;
    std::string joined;
    for (const auto& k : stale) joined += (joined.empty() ? "" : ", ") + k;
    commonPrint.log("discard stale updating state: " + joined, enums::LogLevel::warning);
    // Stopped in one call after the loop, so the set is not changed while it is being iterated.
    keys->stopKeys(stale);
}

}  // namespace app::providers::actions
