/*
 * Works out where the app keeps its files, guards against a second running instance and provides
 * the file writes, copies and deletes that go with it. The path methods build on a few base
 * folders, each looked up on first use and then remembered with its answer or failure. The
 * instance lock takes its file from those paths and is held through an open descriptor until the
 * process ends. The writing helpers create missing parent folders themselves and report errors by
 * exceptions, whereas acquiring the lock turns them into a log line and false.
 */
#include "app/common/paths.h"

#include <QByteArray>
#include <QStandardPaths>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "app/common/date_time.h"
#include "app/common/format.h"
#include "app/common/ids.h"
#include "app/common/log.h"

namespace app::common {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFolderName = 255;

// The XDG data home: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
fs::path XdgDataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".local" / "share";
    throw std::runtime_error("no home folder: neither XDG_DATA_HOME nor HOME is set");
}

// Runs a folder look-up once and keeps its answer or its failure.
fs::path Lookup(std::once_flag& once, std::optional<fs::path>& value, std::string& error,
                const std::function<fs::path()>& find) {
    // The failure is caught inside because an exception leaving call_once would leave the flag
    // unset and run the look-up again. Later calls throw the stored message as a runtime_error.
    std::call_once(once, [&] {
        try {
            value = find();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!value) throw std::runtime_error(error);
    return *value;
}

std::string Decimal(std::int64_t id) { return std::to_string(id); }

// Reads errno, so call it directly after the system call that failed.
[[noreturn]] void Fail(const char* what, const fs::path& file) {
    throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

// An open descriptor, closed when it goes.
struct File {
    int fd;
    // A throw here skips the destructor, so close() never sees a negative descriptor. 0644 applies
    // only when the call creates the file.
    File(const fs::path& file, int flags) : fd(::open(file.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd < 0) Fail("open", file);
    }
    ~File() { ::close(fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void writeAll(const fs::path& file, std::string_view bytes) const {
        while (!bytes.empty()) {
            // write may take fewer bytes than offered: if 4 of 10 go out, the next round offers
            // the other 6. An interrupted call consumed nothing and is repeated.
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail("write", file);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

void CreateParents(const fs::path& file) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
}

}  // namespace

PlatformFolders platformFolders() {
    PlatformFolders f;
    f.applicationSupportRoot = XdgDataHome;
    f.productNames = [] { return std::pair<std::string, std::string>("tovisk", "zelk-varnel"); };
    f.temporary = [] { return fs::temp_directory_path(); };
    f.downloads = []() -> std::optional<fs::path> {
        QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (dir.isEmpty()) return std::nullopt;
        return fs::path(dir.toStdString());
    };
    f.executable = [] { return fs::read_symlink("/proc/self/exe"); };
    return f;
}

// "My: App. " becomes "My_ App. ", then loses the blank and the dot and ends as "My_ App". A name
// of nothing but dots comes out empty, which homeDirPath handles.
std::string cleanFolderName(std::string_view name) {
    std::string out;
    for (char c : name) out += std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos ? '_' : c;
    while (!out.empty() && std::string_view(" \t\r\n\v\f").find(out.back()) != std::string_view::npos)
        out.pop_back();
    while (!out.empty() && out.back() == '.') out.pop_back();
    if (out.size() > kMaxFolderName) out.resize(kMaxFolderName);
    return out;
}

AppPath::AppPath(PlatformFolders folders) : folders_(std::move(folders)) {}

fs::path AppPath::homeDirPath() {
    return Lookup(homeOnce_, home_, homeError_, [this] {
        auto [company, product] = folders_.productNames();
        company = cleanFolderName(company);
        product = cleanFolderName(product);
        // Without a usable product name the executable's name stands in, since an empty one would
        // give the app no folder of its own. An empty company just leaves out its level.
        if (product.empty()) product = folders_.executable().stem().string();
        fs::path home = folders_.applicationSupportRoot();
        if (!company.empty()) home /= company;
        home /= product;
        fs::create_directories(home);
        return home;
    });
}

// These methods only join names; subfolders such as profiles may not exist yet. The home folder
// itself is created by the first look-up.
fs::path AppPath::databasePath() { return homeDirPath() / "database.sqlite"; }
fs::path AppPath::configFilePath() { return homeDirPath() / "config.yaml"; }
fs::path AppPath::sharedPreferencesPath() { return homeDirPath() / "shared_preferences.json"; }
fs::path AppPath::lockFilePath() { return homeDirPath() / "zelk-varnel.lock"; }
fs::path AppPath::backupFilePath() { return homeDirPath() / "backup.zip"; }
fs::path AppPath::restoreDirPath() { return homeDirPath() / "restore"; }
fs::path AppPath::profilesPath() { return homeDirPath() / "profiles"; }
fs::path AppPath::getProfilePath(std::int64_t id) { return profilesPath() / (Decimal(id) + ".yaml"); }
fs::path AppPath::getProvidersRootPath() { return profilesPath() / "providers"; }
fs::path AppPath::getProviderDirPath(std::int64_t profileId, std::string_view kind) {
    return getProvidersRootPath() / Decimal(profileId) / std::string(kind);
}
fs::path AppPath::scriptsDirPath() { return homeDirPath() / "scripts"; }
fs::path AppPath::getScriptPath(std::int64_t id) { return scriptsDirPath() / (Decimal(id) + ".js"); }

fs::path AppPath::tempPath() {
    return Lookup(tempOnce_, temp_, tempError_, [this] {
        fs::path temp = folders_.temporary();
        fs::create_directories(temp);
        return temp;
    });
}

// Makes a new name on each call and creates no file, so keep the result to use it again.
fs::path AppPath::tempFilePath() { return tempPath() / ("temp" + uniqueId()); }

fs::path AppPath::downloadDirPath() {
    // The nested home look-up uses its own once_flag, so it cannot block on this one.
    return Lookup(downloadsOnce_, downloads_, downloadsError_, [this] {
        auto dir = folders_.downloads();
        return dir ? *dir : homeDirPath();
    });
}

fs::path AppPath::executableDirPath() {
    return Lookup(exeOnce_, exeDir_, exeError_, [this] { return folders_.executable().parent_path(); });
}

fs::path AppPath::corePath() { return executableDirPath() / ("ZelkVarnelCore" + executableExtension()); }
fs::path AppPath::helperPath() {
    return executableDirPath() / ("ZelkVarnelHelperService" + executableExtension());
}

fs::path AppPath::bundleDirPath() {
    const fs::path exe = executableDirPath();
    std::error_code ec;
    // A data folder beside the executable selects that folder; otherwise /usr/bin leads to
    // /usr/lib/zelk-varnel. With `ec` an error counts as no folder instead of throwing.
    if (fs::is_directory(exe / "data", ec)) return exe;
    return exe.parent_path() / "lib" / "zelk-varnel";
}

void AppPath::ensureProviderDirs(std::int64_t profileId) {
    for (std::string_view kind : {"proxies", "rules"}) {
        fs::path dir = getProviderDirPath(profileId, kind);
        if (!fs::exists(dir)) fs::create_directories(dir);
    }
}

AppPath& appPath() {
    static AppPath instance;
    return instance;
}

std::string getBackupFileName() { return "zelk-varnel_backup_" + show(DateTime::now()) + ".zip"; }
std::string logFileName() { return "zelk-varnel_" + show(DateTime::now()) + ".log"; }

std::string createCoreSessionId() {
    std::string bytes = secureRandomBytes(16);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toHex().toStdString();
}

const std::string& windowsPipeName() {
    static const std::string name = "\\\\.\\pipe\\ZelkVarnelCore_" + createCoreSessionId();
    return name;
}

SingleInstanceLock::SingleInstanceLock() : resolvePath([] { return appPath().lockFilePath(); }) {}

// The descriptor is kept open on purpose: closing it would drop the lock.
SingleInstanceLock::~SingleInstanceLock() = default;

bool SingleInstanceLock::acquire() {
    if (held_) return true;
    try {
        fs::path path = resolvePath();
        // Truncation happens before the lock is tried, so even a losing attempt empties the file:
        // store nothing in it.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) Fail("open", path);
        if (fd_ >= 0) ::close(fd_);  // the handle of an earlier failed attempt
        fd_ = fd;
        // An open-file-description lock: it belongs to this descriptor, not to the process, so a
        // second acquire in the same process conflicts too, and the close-on-exec descriptor keeps
        // the core and other children from holding it past the app.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;
        // Does not wait: if another descriptor holds the lock this fails at once and acquire()
        // returns false. The descriptor stays in `fd_` until the next attempt.
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) Fail("lock", path);
        held_ = true;
        return true;
    } catch (const std::exception& e) {
        commonPrint.log(std::string("single instance lock acquire failed ") + e.what(),
                        enums::LogLevel::warning);
        return false;
    }
}

SingleInstanceLock& singleInstanceLock() {
    static SingleInstanceLock* instance = new SingleInstanceLock();  // never destroyed: the lock lives on
    return *instance;
}

const fs::path& safeWriteAsString(const fs::path& file, std::string_view text) {
    return safeWriteAsBytes(file, text);
}

const fs::path& safeWriteAsBytes(const fs::path& file, std::string_view bytes) {
    if (!fs::exists(file)) CreateParents(file);
    // Overwrites in place, so a failure midway leaves a partial file; writeFileAtomically avoids
    // that.
    File(file, O_WRONLY | O_CREAT | O_TRUNC).writeAll(file, bytes);
    return file;
}

void safeCopy(const fs::path& source, const fs::path& target) {
    // A missing source is created empty and nothing is copied, so the target stays as it was.
    if (!fs::exists(source)) {
        CreateParents(source);
        File created(source, O_WRONLY | O_CREAT);
        return;
    }
    if (!fs::exists(target)) CreateParents(target);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

void safeDelete(const fs::path& entry, bool recursive) {
    // Looks at the entry itself without following a link, so a dangling symlink is still found and
    // removed.
    auto status = fs::symlink_status(entry);
    if (!fs::exists(status)) return;
    if (recursive) {
        fs::remove_all(entry);
    } else {
        fs::remove(entry);
    }
}

void safeDeletePath(const fs::path& path) { safeDelete(path, true); }

void writeFileAtomically(const fs::path& file, std::string_view bytes) {
    CreateParents(file);
    fs::path temp = file;
    // The temporary sits beside the target because rename cannot cross file systems.
    temp += ".tmp-" + uniqueId();
    try {
        File out(temp, O_WRONLY | O_CREAT | O_EXCL);
        out.writeAll(temp, bytes);
        // Forces the data to disk before the rename, so that a crash does not leave the target's
        // name on unwritten content.
        if (::fsync(out.fd) != 0) Fail("fsync", temp);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    std::error_code ec;
    // Replaces the target in one step: readers see the old or the new content. A target that is a
    // symlink is itself replaced, and the new file has the temporary's permissions.
    fs::rename(temp, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("rename", temp, file, ec);
    }
}

}  // namespace app::common
