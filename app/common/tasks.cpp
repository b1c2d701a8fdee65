/*
 * Paces work with single-shot Qt timers, passes on the slots of limited tasks, and finds files
 * whose names match no known id. For Throttler and Debouncer the presence of a tag in the map is
 * the whole state: it appears when a call is taken and goes when its timer fires or the tag is
 * cancelled. The orphan scan shares nothing with them; it gets its input by value and runs on a
 * pool worker.
 */
#include "app/common/tasks.h"

#include <cxxabi.h>

#include <charconv>
#include <set>
#include <typeinfo>

#include "app/common/log.h"

namespace app::common {

namespace fs = std::filesystem;

namespace detail {

// Null until a QCoreApplication exists, so that object has to be made before work that continues
// here.
QObject* UiContext() { return QCoreApplication::instance(); }

void Limiter::release() {
    if (waiting_.empty()) {
        --running_;
        return;
    }
    // The woken caller inherits the slot, so the count stays.
    auto next = std::move(waiting_.front());
    // Removed before the call because next() can re-enter release(): a task that throws at once
    // gives its slot back immediately, and would otherwise find its own emptied entry at the
    // front.
    waiting_.pop_front();
    next();
}

void ReportScheduledFailure(const std::string& tag, std::exception_ptr error) {
    std::string text = "unknown error";
    std::string kind = "unknown";
    try {
        // Rethrowing is the way to reach the exception's type and text. Anything not derived from
        // std::exception keeps the "unknown" defaults.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = compactError(e);
        int status = 0;
        // The demangled name is allocated with malloc and must be freed here; when demangling
        // fails, the raw type name is logged.
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        kind = status == 0 && name ? name : typeid(e).name();
        std::free(name);
    } catch (...) {
    }
    // C++ exceptions carry no stack; the exception's type stands where a trace would.
    commonPrint.log("Scheduled task " + tag + " failed: " + text + ", " + kind, enums::LogLevel::warning);
}

}  // namespace detail

// Destroying the timer also drops a delayed function that has not run yet, and the tag can be
// taken again at once.
void Throttler::cancel(const Tag& tag) { timers_.erase(tag); }

bool Throttler::take(const Tag& tag, std::function<void()> run, std::chrono::milliseconds duration,
                     bool fire) {
    // The first call wins: the new function is dropped and the running timer keeps its deadline.
    if (timers_.count(tag)) return true;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QTimer* raw = timer.get();
    timers_[tag] = std::move(timer);
    // With `fire` the timer carries an empty function, so its timeout just frees the tag.
    // Comparing with raw keeps a timer from removing an entry that belongs to a later one.
    QObject::connect(raw, &QTimer::timeout, [this, tag, raw, run = fire ? std::function<void()>() : run] {
        auto it = timers_.find(tag);
        if (it == timers_.end() || it->second.get() != raw) return;
        // The timer is inside its own signal: it goes once the signal has returned.
        it->second.release()->deleteLater();
        timers_.erase(it);
        // The entry is already gone, so the function may take the same tag again.
        if (run) run();
    });
    // The tag is registered before this runs, so a nested call with the same tag is throttled
    // instead of recursing.
    if (fire) run();
    raw->start(duration);
    return false;
}

void Debouncer::cancel(const Tag& tag) { pending_.erase(tag); }

void Debouncer::schedule(const Tag& tag, std::function<void()> run, std::chrono::milliseconds duration) {
    auto& entry = pending_[tag];
    entry.run = std::move(run);
    // Replacing the timer destroys the earlier one and restarts the wait: with 600 ms, calls at 0
    // and 400 lead to one run at about 1000.
    entry.timer = std::make_unique<QTimer>();
    entry.timer->setSingleShot(true);
    QTimer* raw = entry.timer.get();
    QObject::connect(raw, &QTimer::timeout, [this, tag, raw] {
        auto it = pending_.find(tag);
        if (it == pending_.end() || it->second.timer.get() != raw) return;
        // Moved out first, since erasing the entry destroys its function; running it last lets it
        // schedule the same tag anew.
        std::function<void()> call = std::move(it->second.run);
        it->second.timer.release()->deleteLater();
        pending_.erase(it);
        if (call) call();
    });
    raw->start(duration);
}

Throttler& throttler() {
    static Throttler instance;
    return instance;
}

Debouncer& debouncer() {
    static Debouncer instance;
    return instance;
}

namespace {

// The decimal integer a name stands for: an optional sign and digits, nothing else.
std::optional<std::int64_t> ParseId(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        // The sign is taken off by hand because from_chars accepts no '+', and no '-' for an
        // unsigned value; a second sign therefore fails.
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The negative range reaches one further, to 2^63. Negating in unsigned arithmetic below lets
    // that value become the minimum without signed overflow.
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    if (value > limit) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

void Scan(const fs::path& dir, bool foldersToo, const std::set<std::int64_t>& ids,
          std::vector<fs::path>& out) {
    std::error_code ec;
    // A missing folder, or one that is itself a link, adds nothing. Errors while listing do throw.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Links are not followed: a link is neither a file nor a folder here.
        auto type = entry.symlink_status().type();
        bool wanted = type == fs::file_type::regular || (foldersToo && type == fs::file_type::directory);
        if (!wanted) continue;
        // Only the last extension is dropped: "42.yaml" belongs to id 42, while "42.yaml.bak"
        // leaves "42.yaml", which is no number and so counts as an orphan.
        auto id = ParseId(entry.path().stem().string());
        if (!id || !ids.count(*id)) out.push_back(entry.path());
    }
}

}  // namespace

std::vector<fs::path> shakeOrphanFiles(const fs::path& profilesPath, const fs::path& providersRootPath,
                                       const fs::path& scriptsDirPath,
                                       const std::vector<std::int64_t>& profileIds,
                                       const std::vector<std::int64_t>& scriptIds) {
    const std::set<std::int64_t> profiles(profileIds.begin(), profileIds.end());
    const std::set<std::int64_t> scripts(scriptIds.begin(), scriptIds.end());
    std::vector<fs::path> out;
    Scan(profilesPath, false, profiles, out);
    // Provider entries are named by profile id too; a folder is judged as a whole and not entered.
    Scan(providersRootPath, true, profiles, out);
    Scan(scriptsDirPath, false, scripts, out);
    return out;
}

QFuture<std::vector<fs::path>> shakingProfileTask(std::vector<std::int64_t> profileIds,
                                                  std::vector<std::int64_t> scriptIds,
                                                  PlatformFolders folders) {
    struct Input {
        std::vector<std::int64_t> profileIds, scriptIds;
        PlatformFolders folders;
    };
    return runInBackground(
        [](Input& in) {
            // The worker owns its Input, so the folders can be moved out of it.
            AppPath paths(std::move(in.folders));
            return shakeOrphanFiles(paths.profilesPath(), paths.getProvidersRootPath(),
                                    paths.scriptsDirPath(), in.profileIds, in.scriptIds);
        },
        Input{std::move(profileIds), std::move(scriptIds), std::move(folders)});
}

}  // namespace app::common
