/*
 * Makes a backup archive for a caller to use, and brings a fetched one back into the database and
 * the settings. Both entry points start a coroutine of `Steps` and return its Deferred, through
 * which failures reach the caller. A backup joins the settings as JSON with the file names the
 * database lists, and its archive lasts only until the consumer has finished. A restore writes the
 * database first and then, for `all` only, the settings through their notifiers; the restore
 * folder is removed whichever way it ends.
 */
#include <QCoro/QCoroTask>

#include <filesystem>

#include "app/common/coro.h"
#include "app/database/backup.h"
#include "app/database/migration.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app_localizations.h"

namespace app::providers::actions {

namespace fs = std::filesystem;

namespace {

// Turns the database's callbacks into a Deferred that a coroutine can await. The callbacks hold
// copies of `d`, which share its state, so completing a copy completes the one returned.
template <class T>
Deferred<T> FromPending(database::Pending<T> p) {
    Deferred<T> d;
    // A void query passes no value, and a callback with a void parameter would not compile, so the
    // choice is made at compile time.
    if constexpr (std::is_void_v<T>) {
        p.then([d]() mutable { d.complete(); }, [d](std::exception_ptr e) mutable { d.fail(e); });
    } else {
        p.then([d](T value) mutable { d.complete(std::move(value)); }, [d](std::exception_ptr e) mutable { d.fail(e); });
    }
    return d;
}

// Every file the database lists: the profiles' documents, then the scripts.
QCoro::Task<std::vector<std::string>> ListedFiles() {
    auto& db = appDatabase();
    // Both queries are started before either is awaited, so the second does not wait for the
    // first.
    auto profiles = FromPending(db.get(db.profilesDao().fileNames()));
    auto scripts = FromPending(db.get(db.scriptsDao().fileNames()));
    std::vector<std::string> names;
    auto profileFiles = co_await profiles;
    auto scriptFiles = co_await scripts;
    for (const auto& n : profileFiles) names.push_back(n);
    for (const auto& n : scriptFiles) names.push_back(n);
    co_return names;
}

// Puts the backup's settings in place of the current ones, part by part; the excluded SSIDs stay
// this machine's own.
void ReplaceSettings(Container& c, const models::Config& from) {
    c.notifier<DavSetting>(davSettingProvider)->setState(from.davProps);
    c.notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)->setState(from.patchVarnelConfig);
    // This replaces the restore strategy as well, so the next restore follows the backup's choice.
    c.notifier<AppSetting>(appSettingProvider)->setState(from.appSettingProps);
    c.notifier<CurrentProfileId>(currentProfileIdProvider)->setState(from.currentProfileId);
    c.notifier<ThemeSetting>(themeSettingProvider)->setState(from.themeProps);
    c.notifier<WindowSetting>(windowSettingProvider)->setState(from.windowProps);
    c.notifier<VpnSetting>(vpnSettingProvider)->setState(from.vpnProps);
    c.notifier<ProxiesStyleSetting>(proxiesStyleSettingProvider)->setState(from.proxiesStyleProps);
    c.notifier<OverrideDns>(overrideDnsProvider)->setState(from.overrideDns);
    c.notifier<NetworkSetting>(networkSettingProvider)->setState(from.networkProps);
    c.notifier<HotKeyActions>(hotKeyActionsProvider)->setState(from.hotKeyActions);
    c.notifier<ZelkFirewallSetting>(zelkFirewallSettingProvider)->setState(from.zelkFirewallProps);
    c.notifier<NodeProfileId>(nodeProfileIdProvider)->setState(from.nodeProfileId);
}

}  // namespace

// The arguments are taken by value and so live in the coroutine's frame, past the return of the
// call that started it.
struct BackupAction::Steps {
    static QCoro::Task<bool> consume(BackupAction* self, std::function<Deferred<bool>(fs::path)> consumer) {
        Container& c = self->ref().container();
        common::Json settings = c.read(configProvider).toJson();
        settings["version"] = database::Migration::currentVersion;
        std::vector<std::string> names = co_await ListedFiles();
        const fs::path archive = co_await FromFuture(database::backupTask(std::move(settings), std::move(names)));
        // No archive means false, and the consumer is not called.
        if (archive.empty() || !fs::exists(archive)) co_return false;
        // The failure is kept and thrown again later, so the archive is removed whether the
        // consumer succeeds or throws.
        std::exception_ptr failure;
        bool result = false;
        try {
            result = co_await consumer(archive);
        } catch (...) {
            failure = std::current_exception();
        }
        // With an error code the removal does not throw, so it cannot hide the consumer's result
        // or failure.
        std::error_code ec;
        fs::remove(archive, ec);
        if (failure) std::rethrow_exception(failure);
        co_return result;
    }

    static QCoro::Task<void> restore(BackupAction* self, enums::RestoreOption option) {
        // Taken before the first wait, as the action may go during one. It is checked after each
        // wait, before the container or the database is used.
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        const fs::path restoreDir = common::appPath().restoreDirPath();
        auto removeRestoreDir = [&restoreDir] {
            std::error_code ec;
            fs::remove_all(restoreDir, ec);
        };
        std::exception_ptr failure;
        try {
            const std::string invalid = l10n::currentAppLocalizations().restoreException();
            const models::MigrationData data = co_await FromFuture(database::restoreTask(invalid));
            if (!*mounted) {
                removeRestoreDir();
                co_return;
            }
            // An archive that yields nothing is refused with the same message as a broken one;
            // settings alone are enough to go on.
            const bool isEmpty = data.profiles.empty() && data.scripts.empty() && data.rules.empty() &&
                                 data.links.empty() && data.proxyGroups.empty() && !data.configMap;
            if (isEmpty) throw common::MessageException(invalid);
            const bool isOverride = c.read(appSettingProvider).restoreStrategy == enums::RestoreStrategy::override;
            auto& db = appDatabase();
            co_await FromPending(
                db.restore(data.profiles, data.scripts, data.rules, data.links, data.proxyGroups, isOverride));
            // By now the rows are written; only the settings are left out, and the run ends
            // without a failure.
            if (!*mounted) {
                removeRestoreDir();
                co_return;
            }
            // The rows are in before the settings, so the current profile id set here can refer to
            // a stored profile. An archive without settings leaves the present ones.
            if (option == enums::RestoreOption::all && data.configMap)
                ReplaceSettings(c, models::Config::fromJson(data.configMap->json()));
        } catch (...) {
            failure = std::current_exception();
        }
        removeRestoreDir();
        if (failure) std::rethrow_exception(failure);
    }
};

Deferred<bool> BackupAction::consumeBackup(std::function<Deferred<bool>(std::filesystem::path)> consumer) {
    return common::Start(Steps::consume(this, std::move(consumer)));
}

Deferred<void> BackupAction::restore(enums::RestoreOption option) {
    return common::Start(Steps::restore(this, option));
}

}  // namespace app::providers::actions
