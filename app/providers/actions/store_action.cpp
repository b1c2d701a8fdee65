/*
 * Deletes orphaned profile files, and wipes the app's stored data before ending the app. Both jobs
 * are coroutines in Steps, started by the StoreAction methods, which hand their callers a
 * Deferred. The wipe depends on its order: saving stops first, the core is asked to clear the ids
 * found in the state and on disk, and then the preferences, the database and the profile files go,
 * followed by an exit that does not save. Failures of the core, the database close or a file
 * deletion are logged and the wipe goes on.
 */
#include <QCoro/QCoroTask>

#include <charconv>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/common/coro.h"
#include "app/common/paths.h"
#include "app/common/preferences.h"
#include "app/common/tasks.h"
#include "app/core/core_handler.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"

namespace app::providers::actions {

namespace fs = std::filesystem;
using common::commonPrint;
using enums::LogLevel;

namespace {

// Lets a coroutine await a database result: the value is dropped, a failure is passed on.
template <class T>
Deferred<void> Finished(database::Pending<T> p) {
    Deferred<void> d;
    p.then([d](auto&&...) mutable { d.complete(); }, [d](std::exception_ptr e) mutable { d.fail(e); });
    return d;
}

// A folder name that is a profile id: a whole decimal number of at least 1.
std::optional<std::int64_t> FolderId(const std::string& name) {
    std::int64_t id = 0;
    // The whole name must be consumed: "12a" stops at the "a" and is refused, a number too large
    // for 64 bits sets ec, and "0" and "-3" fail the lower bound.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || id < 1) return std::nullopt;
    return id;
}

// The ids of the providers folder's sub-folders. A providers folder that is a link is not read.
std::vector<std::int64_t> ProviderFolderIds() {
    std::vector<std::int64_t> ids;
    const fs::path root = common::appPath().getProvidersRootPath();
    std::error_code ec;
    // symlink_status does not follow the link itself, so a linked folder is no directory here; a
    // missing one gives an empty list too.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return ids;
    // An error while advancing ends the walk without throwing, and the ids found so far are kept.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
        if (const auto id = FolderId(it->path().filename().string())) ids.push_back(*id);
    }
    return ids;
}

}  // namespace

struct StoreAction::Steps {
    static QCoro::Task<void> shakingStore(StoreAction* self) {
        Container& c = self->ref().container();
        std::vector<std::int64_t> profileIds, scriptIds;
        for (const auto& p : c.read(profilesProvider)) profileIds.push_back(p.id);
        // Until the scripts are read every script file would count as an orphan.
        const models::List<Script> scripts = co_await AwaitValue(c, scriptsProvider);
        for (const auto& s : scripts) scriptIds.push_back(s.id);
        const std::vector<fs::path> orphans =
            co_await FromFuture(common::shakingProfileTask(std::move(profileIds), std::move(scriptIds)));
        // One path that can't be deleted must not keep the others: the loop goes on and the first
        // failure is rethrown at the end.
        std::exception_ptr first;
        for (const auto& path : orphans) {
            try {
                common::safeDeletePath(path);
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
    }

    static QCoro::Task<void> handleClear(StoreAction* self) {
        // Taken before the first co_await, because the action may be disposed while this coroutine
        // is suspended.
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        // Must come before the preferences are cleared, or a debounced save still waiting would
        // write them back.
        self->stopSaving();
        // The set merges both sources, so an id is asked for once: profiles 1 and 2 with folders 2
        // and 5 give 1, 2 and 5.
        std::set<std::int64_t> ids;
        for (const auto& p : c.read(profilesProvider)) ids.insert(p.id);
        for (const auto id : ProviderFolderIds()) ids.insert(id);

        core::CoreController* controller = c.read(coreHandlerProvider).controller;
        if (controller) {
            std::vector<std::pair<std::int64_t, Deferred<std::string>>> asked;
            // All requests go out before the first answer is awaited, so one slow id does not
            // delay the sending of the others.
            for (const auto id : ids) asked.emplace_back(id, controller->clearEffect(id));
            for (auto& [id, answer] : asked) {
                std::string text;
                try {
                    text = co_await answer;
                } catch (...) {
                    text = "clearEffect(" + std::to_string(id) + ") failed: " +
                           common::compactError(std::current_exception());
                }
                if (!text.empty()) commonPrint.log(text, LogLevel::warning);
            }
        }

        common::preferences().clearPreferences();
        commonPrint.log("clear preferences");
        // The database is closed before its files are removed below.
        try {
            co_await Finished(appDatabase().close());
        } catch (...) {
            commonPrint.log("clear data: the database did not close: " +
                                common::compactError(std::current_exception()),
                            LogLevel::warning);
        }
        // Each entry is removed as itself: a link goes, what it points to stays.
        const fs::path database = common::appPath().databasePath();
        // SQLite keeps its write-ahead log, shared memory and rollback journal beside the database
        // under these suffixes. Each entry has its own try, so one failure leaves the others to be
        // deleted.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            fs::path entry = database;
            entry += suffix;
            try {
                common::safeDelete(entry);
            } catch (const std::exception& e) {
                commonPrint.log("clear data: " + common::compactError(e), LogLevel::warning);
            }
        }
        try {
            common::safeDeletePath(common::appPath().profilesPath());
        } catch (const std::exception& e) {
            commonPrint.log("clear data: " + common::compactError(e), LogLevel::warning);
        }
        if (!*mounted) co_return;
        // False keeps the exit from saving the settings that were just cleared.
        co_await c.notifier<SystemAction>(systemActionProvider)->handleExit(false);
    }
};

Deferred<void> StoreAction::shakingStore() { return common::Start(Steps::shakingStore(this)); }

Deferred<void> StoreAction::handleClear() { return common::Start(Steps::handleClear(this)); }

}  // namespace app::providers::actions
